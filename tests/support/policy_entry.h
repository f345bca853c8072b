// Builds packed variable policy entries and 'VCPC' messages for tests.
//
//   auto e = nvtest::policy_entry({.ns = kNs, .name = u"Boot####", .lock = POLICY_LOCK_NOW});
//   policy_register(e.data());
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "efi_types.h"

namespace nvtest {

struct PolicySpec {
  EFI_GUID ns{};
  std::optional<std::u16string> name;  // none: the whole namespace
  uint32_t min_size = 0;
  uint32_t max_size = 0xFFFFFFFF;
  uint32_t must = 0;
  uint32_t cant = 0;
  uint8_t lock = 0;  // POLICY_*
  // POLICY_LOCK_ON_VAR_STATE only.
  EFI_GUID lock_guid{};
  uint8_t lock_value = 0;
  std::u16string lock_name;
};

// A valid entry as described (sizes and offsets filled in).
std::vector<uint8_t> policy_entry(const PolicySpec &spec);

// A 'VCPC' message: header with the command, then the payload.
std::vector<uint8_t> vcpc_message(uint32_t command, const std::vector<uint8_t> &payload = {},
                                  uint32_t signature = 0x43504356, uint32_t revision = 1);
uint64_t vcpc_result(const std::vector<uint8_t> &message);

}  // namespace nvtest
