// Small helpers shared by the writer and reclaim tests.
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "flash/flash.h"
#include "nv_state.h"
#include "record/record.h"
#include "support/flash_fixture.h"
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

struct FlashStore {
  nvtest::FlashRig rig;
  StoreDescriptor d{};
  explicit FlashStore(bool two_copies = false) : rig({.copy_size = 0x4000, .two_copies = two_copies}) {
    rig.put_copy(0, nvtest::make_region(rig.copy_size()));
    open();
  }
  void open() {
    UINT32 hs = 0;
    EFI_STATUS st = rig.iface()->load(rig.iface(), rig.image(), rig.copy_size(), FALSE, &hs);
    EXPECT_FALSE(EFI_ERROR(st)) << "load: " << nvtest::hex(st);
    d = {};
    d.base = rig.image();
    d.size = rig.copy_size();
    d.header_size = hs;
    d.flags = STORE_FLAG_NV;
    d.flash = rig.iface();
    store_init(&d);
    store_finish_scan(&d);
  }
  int active() { return rig.backed().active_copy == rig.copy_addr(0) ? 0 : 1; }
  bool image_is_flash() { return rig.image_matches(active(), 0, rig.copy_size()); }
};

// Ready for appending: the record before the free pointer is valid, the bytes
// at the free pointer and the next GUID slot are erased.
inline bool store_clean(const StoreDescriptor &d) {
  if (d.last_record_size != 0 && !nvar_is_valid(d.free_ptr - d.last_record_size, &d)) return false;
  for (int i = 0; i < 6; ++i)
    if (d.free_ptr[i] != 0xFF) return false;
  const uint8_t *slot = d.guid_top - 16 * size_t(d.guid_count);
  for (int i = 0; i < 4; ++i)
    if (slot[i] != 0xFF) return false;
  return true;
}

// Writes one value the way the SetVariable core does for a plain variable:
// append when the store is ready, else (or when the append does not fit)
// compact the store with the new value in place of the old one and rewrite.
EFI_STATUS write_value(StoreDescriptor &d, const char16_t *name, const EFI_GUID &g, UINT32 attrs, const Bytes &data);

}  // namespace wt

#include "update/reclaim.h"

inline EFI_STATUS wt::write_value(StoreDescriptor &d, const char16_t *name, const EFI_GUID &g, UINT32 attrs,
                                  const Bytes &data) {
  const bool clean = store_clean(d);
  uint32_t ns = 0;
  uint8_t *head = store_find(name, &g, &d, &ns);
  if (clean) {
    EFI_STATUS st = head ? put_update(d, name, g, attrs, data) : put_head(d, name, g, attrs, data);
    if (st != EFI_OUT_OF_RESOURCES && !(st == EFI_DEVICE_ERROR && !store_clean(d))) return st;
    head = store_find(name, &g, &d, &ns);
  }
  // Leave the old value behind: its valid flag is cleared in the image only.
  if (head) head[NVAR_OFF_FLAGS] &= uint8_t(~NVAR_FLAG_VALID);
  StoreDescriptor k{};
  EFI_STATUS st = store_compact(&d, nullptr, nullptr, &k, nullptr);
  if (!EFI_ERROR(st)) {
    st = put_head(k, name, g, attrs, data);
    if (!EFI_ERROR(st)) {
      st = store_rewrite(&d, &k);
      scratch_put(k.base);
      return st;
    }
    scratch_put(k.base);
  }
  if (head) head[NVAR_OFF_FLAGS] |= NVAR_FLAG_VALID;
  return st;
}
