#include "support/boot_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "access/access.h"
#include "host/defaults_image.h"
#include "nv_guid_bytes.h"
#include "nv_le.h"
#include "nv_state.h"
#include "access/access.h"

namespace nvtest {

nvhost::PlatformOptions password_logic_on() {
  nvhost::PlatformOptions opt;
  nvhost::DefaultsDescription d = nvhost::defaults_load_json_file(nvhost::firmware_defaults_json_path());
  for (auto &v : d.std_defaults.variables)
    if (v.name == u"Setup") v.value.at(SETUP_PASSWORD_OPTION_OFFSET) = 1;
  opt.defaults = d;
  return opt;
}

Bytes ucs2_bytes(const std::u16string &s) {
  Bytes b;
  for (char16_t c : s) b.insert(b.end(), {uint8_t(c), uint8_t(c >> 8)});
  return b;
}

std::unique_ptr<nvhost::Platform> boot_platform(const nvhost::PlatformOptions &opt) {
  auto p = std::make_unique<nvhost::Platform>(opt);
  EFI_STATUS st = p->boot();
  // EXPECT_EQ records the failure without stopping, so the caller still receives a platform whose
  // boot failed.
  EXPECT_EQ(st, EFI_SUCCESS) << "image entry failed";
  return p;
}

EFI_STATUS comm_set(nvhost::Platform &p, const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                    const Bytes &data) {
  nvhost::comm::Bytes r = nvhost::comm::set_variable(name, guid, attributes, data);
  EFI_STATUS st = p.communicate(r);
  // Two statuses exist: one for the delivery of the buffer and one inside the reply. The reply is
  // read only if delivery succeeded.
  if (EFI_ERROR(st)) return st;
  return nvhost::comm::status_of(r);
}

std::optional<Bytes> comm_get(nvhost::Platform &p, const std::u16string &name, const EFI_GUID &guid,
                              uint32_t *attributes, EFI_STATUS *status) {
  // The first request offers no room for data, so a variable with contents answers
  // EFI_BUFFER_TOO_SMALL and reports its size. The second request then asks for exactly that many
  // bytes.
  nvhost::comm::Bytes r = nvhost::comm::get_variable(name, guid, 0);
  EFI_STATUS st = p.communicate(r);
  if (!EFI_ERROR(st)) st = nvhost::comm::status_of(r);
  if (st == EFI_BUFFER_TOO_SMALL) {
    r = nvhost::comm::get_variable(name, guid, nvhost::comm::u64_at(r, COMM_VAR_OFF_DATA_SIZE));
    st = p.communicate(r);
    if (!EFI_ERROR(st)) st = nvhost::comm::status_of(r);
  }
  if (status) *status = st;
  if (st != EFI_SUCCESS) return std::nullopt;
  if (attributes) *attributes = nvhost::comm::u32_at(r, COMM_VAR_OFF_ATTRIBUTES);
  // Data follows the name and its terminator: "db" takes 2 * (2 + 1) = 6 bytes, so its data begins
  // 6 bytes after the header.
  size_t off = COMM_VAR_HEADER + 2 * (name.size() + 1);
  return Bytes(r.begin() + off, r.begin() + off + nvhost::comm::u64_at(r, COMM_VAR_OFF_DATA_SIZE));
}

Bytes smm_nv_image() {
  const StoreDescriptor *d = g_nv.list.nv;
  return d ? Bytes(d->base, d->base + d->size) : Bytes();
}

Bytes smm_volatile_image() {
  const StoreDescriptor *d = g_nv.list.volatile_store;
  return d ? Bytes(d->base, d->base + d->size) : Bytes();
}

bool boot_copies_equal(nvhost::Platform &p) {
  return p.boot_driver().nv_image() == smm_nv_image() && p.boot_driver().volatile_image() == smm_volatile_image();
}

Bytes reference_store(const std::vector<RefVariable> &vars, bool authenticated, uint32_t store_size) {
  const size_t header = authenticated ? 60 : 32;
  // The store header is reserved as 28 filler bytes and filled in at the end, once the total size
  // is known.
  Bytes out(28, 0xFF);
  for (const RefVariable &v : vars) {
    while (out.size() % 4) out.push_back(0xFF);
    size_t at = out.size();
    Bytes name(2 * (v.name.size() + 1), 0);
    for (size_t i = 0; i < v.name.size(); ++i) st16(name.data() + 2 * i, uint16_t(v.name[i]));
    // Growing the vector can move its storage, so h is taken after this resize and isn't used once
    // the name and data are appended.
    out.resize(at + header, 0);
    uint8_t *h = out.data() + at;
    st16(h, VARIABLE_START_ID);
    h[2] = v.state;
    h[3] = 0;
    st32(h + 4, v.attributes);
    // Overrides change only the header fields; the real name and data bytes are still appended,
    // which lets a test build records whose sizes disagree with their contents.
    uint32_t ns = v.name_size.value_or(uint32_t(name.size()));
    uint32_t ds = v.data_size.value_or(uint32_t(v.data.size()));
    st32(h + (authenticated ? 36 : 8), ns);
    st32(h + (authenticated ? 40 : 12), ds);
    guid_to_bytes(h + (authenticated ? 44 : 16), &v.guid);
    if (v.state == 0xFF) continue;  // an erased record is only a header
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), v.data.begin(), v.data.end());
  }
  while (out.size() % 4) out.push_back(0xFF);
  // Zero means fit the contents. A larger size pads with 0xFF; a smaller one cuts nothing and only
  // lowers the size field.
  uint32_t size = store_size ? store_size : uint32_t(out.size());
  if (out.size() < size) out.resize(size, 0xFF);
  // Store header: signature GUID, size, format, state.
  const EFI_GUID sig = authenticated ? VARIABLE_HOB_AUTH_GUID : VARIABLE_HOB_PLAIN_GUID;
  guid_to_bytes(out.data(), &sig);
  st32(out.data() + 16, size);
  out[20] = 0x5A;
  out[21] = 0xFE;
  std::memset(out.data() + 22, 0, 6);
  return out;
}

// Returns records in store order with their state unfiltered and duplicates kept, so callers
// choose by state. The store must hold at least its size field.
std::vector<RefRecord> reference_records(const Bytes &store, bool authenticated) {
  const size_t header = authenticated ? 60 : 32;
  std::vector<RefRecord> out;
  size_t end = std::min<size_t>(le32(store.data() + 16), store.size());
  size_t pos = 28;
  while (pos + header <= end && le16(store.data() + pos) == VARIABLE_START_ID) {
    const uint8_t *h = store.data() + pos;
    uint32_t ns = le32(h + (authenticated ? 36 : 8));
    uint32_t ds = le32(h + (authenticated ? 40 : 12));
    RefRecord r;
    r.state = h[2];
    r.attributes = le32(h + 4);
    guid_from_bytes(&r.guid, h + (authenticated ? 44 : 16));
    size_t data_start = pos + header + ns;
    // All-ones fields mark an erased record, which has no name or data, so the walk advances by
    // the header alone: a plain one at 28 is followed by 60.
    if (r.state == 0xFF || ds == 0xFFFFFFFF || ns == 0xFFFFFFFF || r.attributes == 0xFFFFFFFF) {
      data_start = pos + header;
      ds = 0;
    } else {
      for (size_t i = 0; i + 1 < ns; i += 2) {
        char16_t c = char16_t(le16(h + header + i));
        if (c == 0) break;
        r.name.push_back(c);
      }
    }
    // A record running past the end stops the walk; those already collected are returned.
    if (data_start + ds > end) break;
    r.data.assign(store.begin() + data_start, store.begin() + data_start + ds);
    out.push_back(r);
    // Rounds up to 4 as the writer does. A plain record at 28 with a 4-byte name and 3 data bytes
    // ends at 67, so the next starts at 68.
    pos = (data_start + ds + 3) & ~size_t(3);
  }
  return out;
}

std::optional<Bytes> ovmf_variable_store(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  Bytes fv((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (fv.size() < 0x48 || le32(fv.data() + 40) != 0x4856465F) return std::nullopt;  // "_FVH"
  // The volume header states its own length, which is where the store begins. The 28-byte store
  // header must fit before its size field is read.
  size_t h = le16(fv.data() + 48);
  if (h + 28 > fv.size()) return std::nullopt;
  size_t size = le32(fv.data() + h + 16);
  if (h + size > fv.size()) return std::nullopt;
  return Bytes(fv.begin() + h, fv.begin() + h + size);
}

std::vector<size_t> smram_values(const nvhost::SmmCore &core, const Bytes &bytes) {
  std::vector<size_t> hits;
  for (size_t i = 0; i + 8 <= bytes.size(); ++i) {
    uint64_t v = le64(bytes.data() + i);
    // Subtracting the base first avoids overflow in base + size. The result holds byte offsets
    // into the input, not the pointers found.
    if (v >= core.smram_base() && v - core.smram_base() < core.smram_size()) hits.push_back(i);
  }
  return hits;
}

}  // namespace nvtest
