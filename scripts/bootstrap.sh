#!/usr/bin/env bash
# Installs the Debian packages the build, the tool and the tests need, when
# any is missing. Quick when everything is present.
set -euo pipefail
PACKAGES=(
  cmake ninja-build g++ clang libclang-rt-14-dev binutils python3
  lld llvm valgrind
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libcli11-dev nlohmann-json3-dev libfuse3-dev fuse3 libicu-dev
  ovmf efitools sbsigntool ca-certificates efibootmgr efivar mokutil gdisk
  pkgconf libefivar-dev libefiboot-dev libpng-dev chromium
)
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
