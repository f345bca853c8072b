// EFI_GUID to and from its 16-byte stored form (first three fields
// little-endian, then the eight bytes as they are).
#pragma once
#include "efi_types.h"
#include "nv_le.h"

inline void guid_to_bytes(uint8_t *p, const EFI_GUID *g) {
  st32(p, g->Data1);
  st16(p + 4, g->Data2);
  st16(p + 6, g->Data3);
  for (int i = 0; i < 8; ++i) p[8 + i] = g->Data4[i];
}

inline void guid_from_bytes(EFI_GUID *g, const uint8_t *p) {
  g->Data1 = le32(p);
  g->Data2 = le16(p + 4);
  g->Data3 = le16(p + 6);
  for (int i = 0; i < 8; ++i) g->Data4[i] = p[8 + i];
}
