#!/usr/bin/env bash
# Builds tmsh and runs it with the given arguments (a script and its
# arguments, or nothing for the interactive shell), from the directory it
# was called in.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
# Building keeps off the program's standard input and output, which are the
# program's own (the messages of a stdio MCP server, say).
{
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$root/build" --target tmsh
} </dev/null >&2
exec "$root/build/tmsh" "$@"
