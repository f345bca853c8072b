#!/usr/bin/env bash
# Builds both drivers as PE32+ x86-64 EFI driver images with clang and
# lld-link (no library, no imports, with base relocations, an extern "C"
# entry point), checks their headers, and prints the stack budget of each
# (scripts/stack_budget.py: worst-case stack per entry point from
# -fstack-usage and the call graph; fails on recursion or over 12 KiB), and
# checks that the password code's clearing is in the image
# (scripts/wipe_check.py).
#   scripts/pe_images.sh [output dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/pe}"
CLANGXX="${PE_CXX:-clang++}"
LLD_LINK="${PE_LINK:-lld-link}"
READOBJ="${PE_READOBJ:-llvm-readobj}"
OBJDUMP="${PE_OBJDUMP:-llvm-objdump}"
PYTHON="${PYTHON:-python3}"
rm -rf "$out"
for tool in "$CLANGXX" "$LLD_LINK" "$READOBJ" "$OBJDUMP"; do
  # Exit 77: the test is skipped, and the tests on the images say why.
  command -v "$tool" >/dev/null || { echo "pe_images: skipped: $tool not found (scripts/bootstrap.sh installs clang, lld, llvm)"; exit 77; }
done
mkdir -p "$out"
common=(--target=x86_64-unknown-windows -std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti
        -fno-asynchronous-unwind-tables -mno-red-zone -fno-stack-protector -fno-threadsafe-statics
        -fstack-usage -Wall -Werror=return-type)

# build NAME ENTRY INCLUDE_FLAGS... -- SOURCES...
build() {
  local name="$1" entry="$2"; shift 2
  local incs=()
  while [ "$1" != "--" ]; do incs+=("$1"); shift; done
  shift
  local objs=() src obj extra
  mkdir -p "$out/$name"
  for src in "$@"; do
    obj="$out/$name/$(echo "${src#$root/}" | tr '/' '_').obj"
    extra=()
    # The mem* routines must not be recognised as the builtins they define.
    case "$src" in */image/mem.cpp) extra=(-fno-builtin) ;; esac
    "$CLANGXX" "${common[@]}" "${extra[@]}" "${incs[@]}" -c "$src" -o "$obj"
    objs+=("$obj")
  done
  "$LLD_LINK" /nologo /dll /nodefaultlib /subsystem:efi_runtime_driver /entry:"$entry" \
    /out:"$out/$name.efi" /map:"$out/$name.map" "${objs[@]}"
  check_image "$name" "$out/$name.efi" "$entry"
  "$OBJDUMP" -d --no-show-raw-insn "$out/$name.efi" >"$out/$name.dis"
  "$READOBJ" --file-headers --sections --coff-basereloc "$out/$name.efi" >"$out/$name.relocs"
  "$PYTHON" "$root/scripts/stack_budget.py" --name "$name" --entry "$entry" --disassembly "$out/$name.dis" \
    --map "$out/$name.map" --image "$out/$name.efi" --headers "$out/$name.relocs" --budget 12288 \
    --summary "$out/$name.stack" "${budget_extra[@]}" "$out/$name"/*.su
}

field() { sed -n "s/^ *$2: *//p" "$1" | head -1; }

check_image() {
  local name="$1" image="$2" entry="$3" h="$out/$1.headers"
  "$READOBJ" --file-headers --sections "$image" >"$h"
  local fail=0
  expect() { if [ "$2" != "$3" ]; then echo "pe_images: $name: $1 is '$2', expected '$3'"; fail=1; fi; }
  expect Format "$(field "$h" Format)" "COFF-x86-64"
  expect Machine "$(field "$h" Machine | awk '{print $1}')" "IMAGE_FILE_MACHINE_AMD64"
  expect Magic "$(field "$h" Magic | awk '{print $1}')" "0x20B"
  expect Subsystem "$(field "$h" Subsystem | awk '{print $1}')" "IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER"
  expect "import directory size" "$(field "$h" ImportTableSize)" "0x0"
  local relocs; relocs=$(field "$h" BaseRelocationTableSize)
  if [ -z "$relocs" ] || [ "$relocs" = "0x0" ]; then echo "pe_images: $name: no base relocations"; fail=1; fi
  local ep; ep=$(field "$h" AddressOfEntryPoint)
  # The entry address must lie inside .text.
  local inside
  inside=no
  local sname va vs
  while read -r sname va vs; do
    if [ "$sname" = ".text" ] && (( ep >= va && ep < va + vs )); then inside=yes; fi
  done < <(awk '/Name: / { n = $2 } /VirtualSize: / { s = $2 } /VirtualAddress: / { print n, $2, s }' "$h")
  expect "entry point $ep inside .text" "$inside" "yes"
  grep -q " $entry\$\| $entry " "$out/$name.map" || { echo "pe_images: $name: entry symbol $entry not in the map"; fail=1; }
  if [ "$fail" != 0 ]; then exit 1; fi
  echo "pe_images: $name.efi: PE32+ x86-64 EFI runtime driver, no imports, base relocations $relocs bytes, entry $entry at $ep in .text"
}

mapfile -t nv_sources < <(find "$root/include" "$root/nvstore" -name '*.cpp' | sort)
# The lock mailbox write re-enters the full service from inside a hook.
budget_extra=(--reentry mailbox_write --reentry mailbox_lock --reentry mailbox_unlock --service set_variable_mirroring)
build nvstore_smm nvstore_smm_entry -I"$root/include" -I"$root/nvstore" -I"$root" -- "${nv_sources[@]}"
# The clearing of passwords survives optimisation into the image.
"$PYTHON" "$root/scripts/wipe_check.py" "$out/nvstore_smm.map" "$out/nvstore_smm.dis"

"$PYTHON" "$root/setupmap/gen_field_tables.py" "$out/field_tables.cpp"
budget_extra=()
mapfile -t map_sources < <(find "$root/setupmap" -name '*.cpp' | sort)
build setup_field_map setup_field_map_entry -I"$root/include" -I"$root/setupmap" -- "${map_sources[@]}" \
  "$out/field_tables.cpp"
