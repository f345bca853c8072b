/*
 * Builds a store image by appending to one byte vector: a 28-byte store header, then the records,
 * each starting on a 4-byte boundary, then erased filler. The total size goes into the header
 * last, when it is known.
 */
#include "support/reference_store.h"

#include <algorithm>
#include <cstring>

namespace nvtest {

std::vector<uint8_t> reference_store(const std::vector<RefVar> &vars, const RefStoreOptions &opt) {
  std::vector<uint8_t> s(28, 0);
  const uint8_t sig[16] = {0x78, 0x2c, 0xf3, 0xaa, 0x7b, 0x94, 0x9a, 0x43,
                           0xa1, 0x80, 0x2e, 0x14, 0x4e, 0xc3, 0x77, 0x92};
  const uint8_t plain_sig[16] = {0x16, 0x36, 0xcf, 0xdd, 0x75, 0x32, 0x64, 0x41,
                                 0x98, 0xb6, 0xfe, 0x85, 0x70, 0x7f, 0xfe, 0x7d};
  std::memcpy(s.data(), opt.plain ? plain_sig : sig, 16);
  const size_t header = opt.plain ? 32 : 60, name_at = opt.plain ? 8 : 36, guid_at = opt.plain ? 16 : 44;
  s[20] = 0x5A;
  s[21] = 0xFE;
  // Takes an offset, not a pointer, because s may reallocate as it grows; stores the low byte
  // first.
  auto put32 = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[off + i] = uint8_t(v >> (8 * i));
  };
  for (const RefVar &v : vars) {
    while (s.size() % 4) s.push_back(0xFF);
    size_t h = s.size();
    s.resize(h + header, 0);
    s[h] = 0xAA, s[h + 1] = 0x55, s[h + 2] = v.state;
    put32(h + 4, v.attrs);
    // An explicit name_size changes this field alone, while the name below is written in full.
    // Otherwise "Setup" gives 2 * (5 + 1) = 12.
    put32(h + name_at, v.name_size.value_or(uint32_t(2 * (v.name.size() + 1))));
    put32(h + name_at + 4, uint32_t(v.data.size()));
    std::copy(v.guid.begin(), v.guid.end(), s.begin() + long(h + guid_at));
    for (char16_t c : v.name) s.push_back(uint8_t(c)), s.push_back(uint8_t(c >> 8));
    s.push_back(0), s.push_back(0);
    s.insert(s.end(), v.data.begin(), v.data.end());
  }
  if (opt.free_bytes != 0) {
    while (s.size() % 4) s.push_back(0xFF);
    s.resize(s.size() + opt.free_bytes, 0xFF);
  }
  s.resize(std::max(opt.size, s.size()), 0xFF);
  put32(16, uint32_t(s.size()));
  return s;
}

}  // namespace nvtest
