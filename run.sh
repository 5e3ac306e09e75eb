#!/usr/bin/env bash
# Builds tmsh and runs it with the given arguments (a script and its
# arguments, or nothing for the interactive shell).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tmsh
exec build/tmsh "$@"
