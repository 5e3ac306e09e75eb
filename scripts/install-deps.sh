#!/usr/bin/env bash
# Installs the Debian packages the build needs (and, with --test, those the
# tests need). Does nothing when they are all present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  tcl8.6-dev tk8.6-dev tcl-vfs tclx8.4 tclx8.4-dev tdom tdom-dev tkdnd tcl-tls
  libexpat1 libgumbo1 libxft2 libxss1
  libssl-dev zlib1g-dev libcurl4-openssl-dev libboost1.74-dev libboost-system1.74-dev
  libfyaml-dev libpcre2-dev
)
if [[ "${1:-}" == --test ]]; then
  packages+=(libgtest-dev xvfb xauth tcllib tcllib-critcl coreutils openssl clang libclang-rt-14-dev libbenchmark-dev
            hyperfine jq util-linux wrk)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
