#!/usr/bin/env bash
# Compiles every driver source freestanding, links them into one object with
# `ld -r`, and fails on any undefined symbol but memcpy/memset/memmove/memcmp
# or on any static initializer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/freestanding}"
CXX="${FREESTANDING_CXX:-g++}"
rm -rf "$out"; mkdir -p "$out"
flags=(-std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
       -mno-red-zone -fno-stack-protector -fno-threadsafe-statics -fno-pic -Wall -Werror=return-type
       -I"$root/include" -I"$root/nvstore" -I"$root")
objs=()
while IFS= read -r src; do
  obj="$out/$(echo "${src#$root/}" | tr '/' '_').o"
  "$CXX" "${flags[@]}" -c "$src" -o "$obj"
  objs+=("$obj")
done < <(find "$root/include" "$root/nvstore" "$root/setupmap" -name '*.cpp' | sort)
if ((${#objs[@]} == 0)); then echo "freestanding: no driver sources"; exit 1; fi
ld -r -o "$out/driver.o" "${objs[@]}"
bad=$(nm -u "$out/driver.o" | awk '{print $2}' | grep -v -x -E 'memcpy|memset|memmove|memcmp' || true)
if [ -n "$bad" ]; then
  echo "freestanding: undefined symbols other than mem*:"; echo "$bad"; exit 1
fi
if objdump -h "$out/driver.o" | grep -E '\.(init_array|ctors)' >/dev/null; then
  echo "freestanding: the driver has static initializers"; exit 1
fi
echo "freestanding: ${#objs[@]} driver sources, one object, only mem* undefined, no static initializers"
