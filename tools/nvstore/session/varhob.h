// --variable-hob: a variable store in the published open-source reference
// format, raw or inside a firmware volume, turned into the data of the
// variable HOB that the earlier boot phase would leave.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "efi_types.h"

namespace nvtool {

// Store signatures, which are also the HOB GUIDs that name the header format.
constexpr EFI_GUID kAuthVariableStoreGuid = {
    0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
constexpr EFI_GUID kVariableStoreGuid = {
    0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};

struct VariableHob {
  EFI_GUID guid;              // which header format the records use
  std::vector<uint8_t> data;  // the store: header, then the variable records
};

// A variable the import brings in: a record in the added state.
struct HobVariable {
  std::u16string name;  // up to the first NUL
  bool name_terminated = false;  // the import refuses a name without its NUL
  EFI_GUID guid;
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

// Throws UsageError when the file holds no such store.
VariableHob variable_hob_load(const std::string &path);
VariableHob variable_hob_parse(const std::vector<uint8_t> &file, const std::string &what);
// The added variables of a store, walked as the import at start-up walks them.
std::vector<HobVariable> variable_hob_records(const VariableHob &h);

}  // namespace nvtool
