// Test pieces for booting the driver on the simulated platform: variable
// access through the communication buffer, image comparisons, variable
// stores in the two reference formats of the variable HOB, and the variable
// store of the ovmf package's OVMF_VARS files.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/platform.h"

namespace nvtest {

using Bytes = std::vector<uint8_t>;

// Platform options whose firmware defaults switch the setup password logic on.
nvhost::PlatformOptions password_logic_on();

// A platform booted with `opt`; fails the test when the entry fails.
std::unique_ptr<nvhost::Platform> boot_platform(const nvhost::PlatformOptions &opt = {});

// Through the communication buffer, as the boot-time driver forwards calls.
EFI_STATUS comm_set(nvhost::Platform &p, const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                    const Bytes &data);
// nullopt unless EFI_SUCCESS; `status` receives the status.
std::optional<Bytes> comm_get(nvhost::Platform &p, const std::u16string &name, const EFI_GUID &guid,
                              uint32_t *attributes = nullptr, EFI_STATUS *status = nullptr);

// SMM images of the NV and volatile stores, and whether the boot-time
// copies equal them byte for byte.
Bytes smm_nv_image();
Bytes smm_volatile_image();
bool boot_copies_equal(nvhost::Platform &p);

// A variable store of the reference format: 28-byte store header, then
// 4-byte aligned records (60-byte headers when `authenticated`, else 32).
struct RefVariable {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  Bytes data;
  uint8_t state = 0x3F;
  std::optional<uint32_t> name_size, data_size;  // raw header fields
};
Bytes reference_store(const std::vector<RefVariable> &vars, bool authenticated, uint32_t store_size = 0);
// A record a reader would see in such a store: the variables whose state is
// 0x3F, last one of a name winning.
struct RefRecord {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  uint8_t state;
  Bytes data;
};
std::vector<RefRecord> reference_records(const Bytes &store, bool authenticated);

// The variable store inside an OVMF_VARS firmware volume (after its header).
std::optional<Bytes> ovmf_variable_store(const std::string &path);

// Every 8-byte little-endian value in `bytes` (at every byte offset) that
// points into SMRAM.
std::vector<size_t> smram_values(const nvhost::SmmCore &core, const Bytes &bytes);

}  // namespace nvtest
