#!/usr/bin/env bash
# Runs the built executable where Debian's Tcl packages are absent: in a
# private mount namespace, empty directories and empty files are laid over
# their libraries and script directories (and over the libraries the
# executable carries for its extensions), and a copy of the executable, alone
# in a directory of its own, runs without_tcl.test with a bare environment.
# A second run hides the X11 client library too, which Tk then asks for; a
# third hides /proc as well, so the carried libraries cannot be loaded from
# memory files and must go through temporary files; a fourth hides OpenSSL
# too, which the executable opens only when a script first needs it.
#
#   tests/isolated/run.sh TMSH
#
# Exits 77 (skipped) where a private mount namespace cannot be made.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

if [[ ${1:-} == --inside ]]; then
  shift
  work=$1
  # Directories that hold nothing but Tcl packages' files.
  for dir in /usr/lib/tcltk /usr/share/tcltk /usr/lib/tcl8.6 /usr/lib/tk8.6 /usr/lib/tclx8.4 \
             /usr/lib/tkdnd2.6 /usr/lib/x86_64-linux-gnu/tcl8.6 /usr/lib/x86_64-linux-gnu/tk8.6; do
    [[ -d $dir ]] && mount -t tmpfs -o ro,size=4k tmsh-hidden "$dir"
  done
  # Tcl's files among others', and the libraries carried for the extensions
  # (libexpat stays: the system's fontconfig, which Tk needs, needs it too).
  shopt -s nullglob
  for file in /usr/lib/x86_64-linux-gnu/lib{tcl,tk}8.6* /usr/lib/x86_64-linux-gnu/lib{tcl,tk}stub* \
              /usr/lib/libtclx8.4* /usr/lib/x86_64-linux-gnu/libgumbo.so* \
              /usr/lib/x86_64-linux-gnu/libXft.so* /usr/lib/x86_64-linux-gnu/libXss.so* \
              /usr/bin/tclsh* /usr/bin/wish*; do
    mount --bind /dev/null "$file"
  done
  environment=(PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8 TMPDIR="$work/tmp"
               TMSH_SOURCE_DIR="$source_dir" TMSH_ISOLATED_WORK="$work")
  [[ -n ${DISPLAY:-} ]] && environment+=(DISPLAY="$DISPLAY")
  [[ -n ${XAUTHORITY:-} ]] && environment+=(XAUTHORITY="$XAUTHORITY")
  run() { env -i "${environment[@]}" "$@" "$work/bin/tmsh" "$source_dir/tests/tcl/run.tcl" \
            "$here/without_tcl.test" ${TMSH_ISOLATED_VERBOSE:+-verbose tpbe}; }
  run
  # Without the X11 client library Tk cannot load, and says why.
  for file in /usr/lib/x86_64-linux-gnu/libX11.so*; do mount --bind /dev/null "$file"; done
  run TMSH_ISOLATED_NO_X11=1
  # Without /proc there are no memory files to map: temporary files serve.
  mount -t tmpfs -o ro,size=4k tmsh-hidden /proc
  run TMSH_ISOLATED_NO_PROC=1 TMSH_ISOLATED_NO_X11=1
  # Without OpenSSL scripts still start; what needs it says why it fails.
  for file in /usr/lib/x86_64-linux-gnu/lib{ssl,crypto}.so*; do mount --bind /dev/null "$file"; done
  run TMSH_ISOLATED_NO_PROC=1 TMSH_ISOLATED_NO_X11=1 TMSH_ISOLATED_NO_SSL=1
  exit
fi

tmsh=$1
if ! unshare --mount --propagation private true 2>/dev/null; then
  echo "SKIP: a private mount namespace cannot be made here (unshare -m is not permitted)," \
       "so the run without the Tcl packages cannot hide them"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/tmp" "$work/tree/inner"
cp "$tmsh" "$work/bin/tmsh"
# A tar archive for tclvfs to mount, and a key and certificate for tls.
echo "inside the archive" > "$work/tree/inner/note.txt"
tar -C "$work/tree" -cf "$work/archive.tar" inner
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
unshare --mount --propagation private "$0" --inside "$work"
