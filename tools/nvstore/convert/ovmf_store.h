// Whole variable stores in the published open-source reference format, as
// the OVMF_VARS*.fd files of virtual machines hold them: read every added
// variable of one, or write a firmware volume that holds a given set.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "efi_types.h"

namespace nvtool {

// One variable as whole-store conversions carry it.
struct StoreVariable {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attrs = 0;
  std::vector<uint8_t> data;
  std::optional<std::array<uint8_t, 16>> time;  // EFI_TIME of an authenticated variable
};

// The two layouts Debian's ovmf package ships: OVMF_VARS.fd (128 KiB) and
// OVMF_VARS_4M.fd (528 KiB). Each is a firmware volume with the variable store
// first and the fault-tolerant-write areas behind it.
constexpr uint64_t kOvmfSize2M = 0x20000;
constexpr uint64_t kOvmfSize4M = 0x84000;

// Every variable in State 0x3F (added) of a store, raw or inside a firmware
// volume, in store order. Throws UsageError naming `what` and the first fault
// (no store, a record cut off, a name without its terminator).
std::vector<StoreVariable> ovmf_store_read(const std::vector<uint8_t> &file, const std::string &what);

// A firmware volume of `file_size` (kOvmfSize2M or kOvmfSize4M) holding the
// variables in the authenticated header format. Throws UsageError when they do
// not fit.
std::vector<uint8_t> ovmf_store_write(const std::vector<StoreVariable> &vars, uint64_t file_size);

// A 64-bit seconds-since-1970 time stamp as an EFI_TIME (UTC).
std::array<uint8_t, 16> efi_time_from_seconds(uint64_t seconds);

}  // namespace nvtool
