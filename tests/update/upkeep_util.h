// Helpers for the store upkeep tests: records placed directly into a store,
// region images that another agent might leave in flash, and whole-store views.
#pragma once
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "flash/flash.h"
#include "lookup/lookup.h"
#include "lookup/next_name.h"
#include "nv_state.h"
#include "record/record.h"
#include "support/flash_fixture.h"
#include "support/image_builder.h"
#include "update/setvar_util.h"
#include "update/writer.h"

namespace upkeep_test {

using setvar_test::Bytes;
using setvar_test::pattern;

// A head record written straight into `store` (through its interface),
// bypassing every SetVariable rule: for set-up only.
inline EFI_STATUS put(StoreDescriptor *store, const char16_t *name, const EFI_GUID &guid, uint32_t attrs,
                      const Bytes &data, const AuthState *auth = nullptr) {
  return record_append_head(name, &guid, attrs, data.size(), data.data(), store, nullptr, auth, nullptr, 0);
}

// A memory-backed descriptor over a region image (FV + FFS header first).
inline StoreDescriptor describe_region(std::vector<uint8_t> &img, uint8_t flags = STORE_FLAG_NV) {
  StoreDescriptor d{};
  d.base = img.data();
  d.size = img.size();
  d.flags = flags;
  d.header_size = region_header_size(img.data()) + FFS_HEADER_SIZE;
  d.flash = memory_flash_iface();
  store_init(&d);
  store_finish_scan(&d);
  return d;
}

struct Var {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attrs;
  Bytes data;
};

// A region image holding `vars`, with the given state byte.
inline std::vector<uint8_t> region_with(uint64_t size, uint8_t state, const std::vector<Var> &vars) {
  std::vector<uint8_t> img = nvtest::make_region(size, {.state = state});
  StoreDescriptor d = describe_region(img);
  for (const Var &v : vars)
    if (put(&d, v.name.c_str(), v.guid, v.attrs, v.data) != EFI_SUCCESS) throw std::runtime_error("region full");
  return img;
}

// Every variable of one store by name, with its attributes (the tests keep
// names unique across GUIDs).
inline std::map<std::u16string, std::pair<UINT32, Bytes>> contents_with_attributes(StoreDescriptor *store) {
  std::map<std::u16string, std::pair<UINT32, Bytes>> out;
  std::vector<CHAR16> name(4096, 0);
  EFI_GUID guid{};
  for (;;) {
    UINTN size = name.size() * sizeof(CHAR16);
    if (store_get_next_name(&size, name.data(), &guid, store) != EFI_SUCCESS) break;
    UINT32 attrs = 0;
    UINTN dsize = 0;
    store_get_variable(name.data(), &guid, nullptr, &dsize, nullptr, store, nullptr);
    Bytes data(dsize);
    store_get_variable(name.data(), &guid, &attrs, &dsize, data.data(), store, nullptr);
    out[std::u16string(name.data())] = {attrs, data};
  }
  return out;
}

// Every variable of one store by name.
inline std::map<std::u16string, Bytes> contents(StoreDescriptor *store) {
  std::map<std::u16string, Bytes> out;
  for (auto &[name, v] : contents_with_attributes(store)) out[name] = v.second;
  return out;
}

inline std::string narrow(const std::u16string &s) { return std::string(s.begin(), s.end()); }

}  // namespace upkeep_test
