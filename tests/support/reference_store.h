// Variable stores in the open-source reference format (the OVMF variable
// store), built byte by byte: the authenticated header format or the plain
// one.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nvtest {

struct RefVar {
  std::u16string name;
  std::vector<uint8_t> data;
  std::array<uint8_t, 16> guid = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                  0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};  // stored byte order
  uint32_t attrs = 7;
  uint8_t state = 0x3F;                // added
  std::optional<uint32_t> name_size;  // a raw NameSize instead of the name's
};

struct RefStoreOptions {
  size_t size = 4096;     // the store is padded with 0xFF to at least this
  bool plain = false;     // plain variable headers instead of authenticated ones
  size_t free_bytes = 0;  // erased bytes behind the 4-byte aligned last record
};

std::vector<uint8_t> reference_store(const std::vector<RefVar> &vars, const RefStoreOptions &opt = {});

}  // namespace nvtest
