#!/usr/bin/env bash
# Compiles each driver's sources freestanding and links each driver into one
# object of its own with `ld -r`: nvstore_smm (include/, nvstore/) and
# setup_field_map (setupmap/ with its generated field tables, compiled without
# nvstore/ on the include path). Fails on any undefined symbol but
# memcpy/memset/memmove/memcmp or on any static initializer in either.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/freestanding}"
CXX="${FREESTANDING_CXX:-g++}"
PYTHON="${PYTHON:-python3}"
rm -rf "$out"; mkdir -p "$out"
common=(-std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
        -mno-red-zone -fno-stack-protector -fno-threadsafe-statics -fno-pic -Wall -Werror=return-type)

# check_driver NAME INCLUDE_FLAGS... -- SOURCES...
check_driver() {
  local name="$1"; shift
  local incs=()
  while [ "$1" != "--" ]; do incs+=("$1"); shift; done
  shift
  local objs=() src obj
  for src in "$@"; do
    obj="$out/$name/$(echo "${src#$root/}" | tr '/' '_').o"
    mkdir -p "$out/$name"
    "$CXX" "${common[@]}" "${incs[@]}" -c "$src" -o "$obj"
    objs+=("$obj")
  done
  if ((${#objs[@]} == 0)); then echo "freestanding: $name: no driver sources"; exit 1; fi
  ld -r -o "$out/$name.o" "${objs[@]}"
  local bad
  bad=$(nm -u "$out/$name.o" | awk '{print $2}' | grep -v -x -E 'memcpy|memset|memmove|memcmp' || true)
  if [ -n "$bad" ]; then
    echo "freestanding: $name: undefined symbols other than mem*:"; echo "$bad"; exit 1
  fi
  if objdump -h "$out/$name.o" | grep -E '\.(init_array|ctors)' >/dev/null; then
    echo "freestanding: $name has static initializers"; exit 1
  fi
  echo "freestanding: $name: ${#objs[@]} sources, one object, only mem* undefined, no static initializers"
}

mapfile -t nv_sources < <(find "$root/include" "$root/nvstore" -name '*.cpp' | sort)
check_driver nvstore_smm -I"$root/include" -I"$root/nvstore" -I"$root" -- "${nv_sources[@]}"

"$PYTHON" "$root/setupmap/gen_field_tables.py" "$out/field_tables.cpp"
mapfile -t map_sources < <(find "$root/setupmap" -name '*.cpp' | sort)
check_driver setup_field_map -I"$root/include" -I"$root/setupmap" -- "${map_sources[@]}" "$out/field_tables.cpp"
