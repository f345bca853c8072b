// Small helpers shared by the writer and reclaim tests.
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "flash/flash.h"
#include "nv_state.h"
#include "record/record.h"
#include "support/image_builder.h"
#include "update/writer.h"

namespace wt {

using nvt::Bytes;

constexpr UINT32 NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 NV_BS_RT = NV_BS | EFI_VARIABLE_RUNTIME_ACCESS;

inline FlashAccess *mem_iface() { return const_cast<FlashAccess *>(&memory_flash_access); }

// A g_nv with a scratch pool big enough for stores of `store_size` bytes.
class Pool {
 public:
  explicit Pool(size_t store_size) : bytes_(3 * store_size) {
    nv_state_reset();
    scratch_pool_set(bytes_.data(), uint32_t(bytes_.size()));
  }
  ~Pool() { nv_state_reset(); }

 private:
  std::vector<uint8_t> bytes_;
};

// A memory-backed store over a builder image.
struct MemStore {
  nvt::StoreImage img;
  StoreDescriptor d{};
  explicit MemStore(size_t size, uint8_t flags = STORE_FLAG_NV, size_t header = 0) : img(size, header) {
    d = nvt::describe(img, flags, true, mem_iface());
  }
  void rescan() { d = nvt::describe(img, d.flags, true, d.flash); }
};

inline EFI_STATUS put_head(StoreDescriptor &d, const char16_t *name, const EFI_GUID &g, UINT32 attrs,
                           const Bytes &data, const AuthState *auth = nullptr) {
  return record_append_head(name, &g, attrs, data.size(), data.data(), &d, nullptr, auth, nullptr, 0);
}

// Appends an update record to the variable's chain (head found by name).
inline EFI_STATUS put_update(StoreDescriptor &d, const char16_t *name, const EFI_GUID &g, UINT32 attrs,
                             const Bytes &data, const AuthState *auth = nullptr) {
  uint32_t ns = 0;
  uint8_t *h = store_find(name, &g, &d, &ns);
  if (h == nullptr) return EFI_NOT_FOUND;
  return record_append_update(h, ns, attrs, data.size(), data.data(), nvar_chain_tail(h, &d), auth, &d, d.flash);
}

// Current value of a variable in one store, or nullopt when it is not there.
inline std::optional<Bytes> value(const StoreDescriptor &d, const char16_t *name, const EFI_GUID &g) {
  uint32_t ns = 0;
  uint8_t *h = store_find(name, &g, &d, &ns);
  if (h == nullptr) return std::nullopt;
  uint32_t n = 0;
  uint8_t *p = nvar_data(h, ns, &d, &n);
  if (p == nullptr) return std::nullopt;
  return Bytes(p, p + n);
}

inline size_t off(const StoreDescriptor &d, const uint8_t *p) { return size_t(p - d.base); }

inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

// First differing offset of two byte ranges, for readable failures.
inline std::string first_diff(const uint8_t *a, const uint8_t *b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i])
      return "first difference at offset " + std::to_string(i) + ": " + std::to_string(a[i]) + " vs " +
             std::to_string(b[i]);
  return "equal";
}

}  // namespace wt
