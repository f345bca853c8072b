// Little-endian load/store on byte pointers. Every stored or exchanged field
// goes through these: no casts of byte pointers to wider types.
#pragma once
#include <stdint.h>

inline uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t le24(const uint8_t *p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16); }
inline uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t le64(const uint8_t *p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }

inline void st16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void st24(uint8_t *p, uint32_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); }
inline void st32(uint8_t *p, uint32_t v) { st16(p, uint16_t(v)); st16(p + 2, uint16_t(v >> 16)); }
inline void st64(uint8_t *p, uint64_t v) { st32(p, uint32_t(v)); st32(p + 4, uint32_t(v >> 32)); }
