// Small wrappers the SetVariable tests share.
#pragma once
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "efi_types.h"
#include "lookup/lookup.h"
#include "update/setvar.h"

namespace setvar_test {

using Bytes = std::vector<uint8_t>;

inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7);
  return b;
}

inline EFI_STATUS set(const char16_t *name, const EFI_GUID &guid, uint32_t attrs, const Bytes &data) {
  return variable_set_core(name, &guid, attrs, data.size(), data.empty() ? nullptr : data.data());
}

inline EFI_STATUS dispatch(const char16_t *name, const EFI_GUID &guid, uint32_t attrs, const Bytes &data) {
  return variable_set_dispatch(name, &guid, attrs, data.size(), data.empty() ? nullptr : data.data());
}

// Bytes a new record may still take in `s`: up to the slot of the next new
// GUID, less the 10-byte erased gap a writer keeps.
inline uint64_t room(const StoreDescriptor *s) {
  return uint64_t(s->guid_top - 16 * (s->guid_count + 1) - 10 - s->free_ptr);
}

struct Value {
  uint32_t attributes;
  Bytes data;
  bool operator==(const Value &) const = default;
};

inline void PrintTo(const Value &v, std::ostream *os) {
  *os << "attributes 0x" << std::hex << v.attributes << ", " << std::dec << v.data.size() << " bytes:";
  for (size_t i = 0; i < v.data.size() && i < 24; i++) *os << ' ' << std::hex << int(v.data[i]);
  if (v.data.size() > 24) *os << " ...";
  *os << std::dec;
}

// The value a reader sees, or nothing when GetVariable finds none.
inline std::optional<Value> get(const char16_t *name, const EFI_GUID &guid) {
  UINTN size = 0;
  uint32_t attrs = 0;
  EFI_STATUS st = variable_get_core(name, &guid, &attrs, &size, nullptr);
  if (st == EFI_NOT_FOUND) return std::nullopt;
  Bytes data(size);
  if (st == EFI_BUFFER_TOO_SMALL) st = variable_get_core(name, &guid, &attrs, &size, data.data());
  if (st != EFI_SUCCESS) return Value{0xDEAD, {}};
  return Value{attrs, data};
}

inline std::string status_name(EFI_STATUS st) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(st));
  return b;
}

}  // namespace setvar_test
