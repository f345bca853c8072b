#include "support/image_builder.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "nv_le.h"
#include "nv_state.h"
#include "startup/startup.h"
#include "record/record.h"

namespace nvt {

EFI_GUID guid_n(uint32_t n) {
  // n is stored whole in the last four bytes, so different numbers give different GUIDs; 0x12345
  // gives Data1 0x6E7B2345, Data2 0x1345 and a tail of 00 01 23 45.
  EFI_GUID g{0x6E7A0000u + n, uint16_t(0x1000 + (n & 0xFFF)), 0x4ABC, {0x80, 0x11, 0, 0, 0, 0, 0, 0}};
  g.Data4[4] = uint8_t(n >> 24);
  g.Data4[5] = uint8_t(n >> 16);
  g.Data4[6] = uint8_t(n >> 8);
  g.Data4[7] = uint8_t(n);
  return g;
}

Bytes guid_bytes(const EFI_GUID &g) {
  Bytes b(16);
  st32(b.data(), g.Data1);
  st16(b.data() + 4, g.Data2);
  st16(b.data() + 6, g.Data3);
  std::memcpy(b.data() + 8, g.Data4, 8);
  return b;
}

std::string guid_str(const EFI_GUID &g) {
  char s[40];
  std::snprintf(s, sizeof s, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return s;
}

Ext auth_head_ext(const Auth &a) {
  Ext e;
  e.flags = a.attr_bits;
  e.body.resize(8);
  st64(e.body.data(), a.stamp);
  e.body.insert(e.body.end(), a.digest.begin(), a.digest.end());
  return e;  // 1 + 8 + 32 + 2 = 43
}

Ext auth_update_ext(uint64_t stamp) {
  Ext e;
  e.body.resize(8);
  st64(e.body.data(), stamp);
  return e;  // 1 + 8 + 2 = 11
}

bool name_is_8bit(const std::u16string &name) {
  for (char16_t c : name)
    if (c >= 0x100) return false;
  return true;
}

namespace {

void append_name(Bytes &out, const std::u16string &name, bool ascii) {
  for (char16_t c : name) {
    out.push_back(uint8_t(c));
    if (!ascii) out.push_back(uint8_t(c >> 8));
  }
  out.push_back(0);
  if (!ascii) out.push_back(0);
}

void append_ext(Bytes &out, const Ext &e) {
  out.push_back(uint8_t(e.flags | (e.checksum ? NVAR_EXT_FLAG_CHECKSUM : 0)));
  out.insert(out.end(), e.body.begin(), e.body.end());
  // The 3 counts the flags byte and this two-byte size; the 40-byte body of an auth head gives 43.
  uint16_t size = e.size_field ? *e.size_field : uint16_t(3 + e.body.size());
  out.push_back(uint8_t(size));
  out.push_back(uint8_t(size >> 8));
}

// Header fields, then the checksum (if any) over the composed bytes, then
// deletion and tearing, in the order a real record goes through them.
void finish_record(Bytes &r, uint8_t flags, std::optional<uint16_t> size, uint32_t next, const Ext *ext,
                   size_t ext_pos, bool deleted, bool torn) {
  st32(r.data(), NVAR_SIGNATURE);
  st16(r.data() + NVAR_OFF_SIZE, size ? *size : uint16_t(r.size()));
  st24(r.data() + NVAR_OFF_NEXT, next);
  r[NVAR_OFF_FLAGS] = flags;
  if (ext != nullptr && ext->checksum) {
    size_t at = ext_pos + 1 + ext->checksum_at;
    if (ext->checksum_at >= ext->body.size()) throw std::invalid_argument("checksum_at outside the ext body");
    r[at] = 0;
    // The signature and the next field are left out of the sum, so linking a record later does not
    // upset its checksum. A sum of 0x3C stores 0xC4.
    uint8_t sum = uint8_t(r[4] + r[5] + r[9]);
    for (size_t i = NVAR_OFF_GUID; i < r.size(); i++) sum = uint8_t(sum + r[i]);
    r[at] = uint8_t(0u - sum);
  }
  if (deleted) r[NVAR_OFF_FLAGS] &= uint8_t(~NVAR_FLAG_VALID);
  if (torn) std::memset(r.data(), 0xFF, 4);
}

}  // namespace

uint8_t head_flags(const Head &h) {
  bool ascii = h.form == NameForm::Ascii || (h.form == NameForm::Auto && name_is_8bit(h.name));
  uint8_t f = NVAR_FLAG_VALID;
  if (h.runtime) f |= NVAR_FLAG_RUNTIME;
  if (ascii) f |= NVAR_FLAG_ASCII_NAME;
  if (h.full_guid) f |= NVAR_FLAG_GUID;
  if (h.hw_error) f |= NVAR_FLAG_HW_ERROR_RECORD;
  if (h.auth) f |= NVAR_FLAG_AUTH_WRITE | NVAR_FLAG_EXT_HEADER;
  if (h.ext) f |= NVAR_FLAG_EXT_HEADER;
  return uint8_t(f | h.extra_flags);
}

// The layout follows the fields of h and not its flags byte, so a raw flags value can contradict
// the bytes after it. Name A with data 01 02 and index 5 gives 05 41 00 01 02 after the header.
Bytes encode_head(const Head &h, uint8_t index) {
  uint8_t flags = h.flags ? *h.flags : head_flags(h);
  Bytes r(NVAR_HEADER_SIZE, 0xFF);
  if (h.full_guid) {
    Bytes g = guid_bytes(h.guid);
    r.insert(r.end(), g.begin(), g.end());
  } else {
    r.push_back(index);
  }
  bool ascii = h.form == NameForm::Ascii || (h.form == NameForm::Auto && name_is_8bit(h.name));
  append_name(r, h.name, ascii);
  r.insert(r.end(), h.data.begin(), h.data.end());
  std::optional<Ext> ext = h.ext;
  if (!ext && h.auth) ext = auth_head_ext(*h.auth);
  size_t ext_pos = r.size();
  if (ext) append_ext(r, *ext);
  // The size field has 16 bits, so a longer record passes only when the caller gives the raw size.
  if (r.size() > NVAR_MAX_SIZE && !h.size) throw std::length_error("record larger than 65534 bytes");
  finish_record(r, flags, h.size, h.next, ext ? &*ext : nullptr, ext_pos, h.deleted, h.torn);
  return r;
}

Bytes encode_update(const Update &u) {
  std::optional<Ext> ext = u.ext;
  if (!ext && u.auth_stamp) ext = auth_update_ext(*u.auth_stamp);
  uint8_t flags = NVAR_FLAG_VALID | NVAR_FLAG_DATA_ONLY;
  if (ext) flags |= NVAR_FLAG_EXT_HEADER;
  if (u.auth_stamp) flags |= NVAR_FLAG_AUTH_WRITE;
  if (u.flags) flags = *u.flags;
  Bytes r(NVAR_HEADER_SIZE, 0xFF);
  r.insert(r.end(), u.data.begin(), u.data.end());
  size_t ext_pos = r.size();
  if (ext) append_ext(r, *ext);
  if (r.size() > NVAR_MAX_SIZE && !u.size) throw std::length_error("record larger than 65534 bytes");
  finish_record(r, flags, u.size, u.next, ext ? &*ext : nullptr, ext_pos, false, u.torn);
  return r;
}

StoreImage::StoreImage(size_t size, size_t header_size) : bytes_(size, 0xFF), header_(header_size), end_(header_size) {
  if (header_size > size) throw std::invalid_argument("header larger than the image");
}

Bytes StoreImage::slice(size_t off, size_t len) const {
  if (off + len > size()) throw std::out_of_range("slice outside the image");
  return Bytes(bytes_.begin() + long(off), bytes_.begin() + long(off + len));
}

// Entry 0 takes the last 16 bytes and later ones lie below it: in a 0x1000-byte image they start
// at 0xFF0, 0xFE0 and so on. Only counted entries are searched, so one programmed beyond the count
// with set_guid_entry is not found, and a later add can overwrite it.
std::optional<uint8_t> StoreImage::index_of(const EFI_GUID &g, bool add) {
  Bytes want = guid_bytes(g);
  for (unsigned i = 0; i < guid_count_; i++)
    if (std::memcmp(at(guid_entry_offset(i)), want.data(), 16) == 0) return uint8_t(i);
  if (!add || guid_count_ >= GUID_TABLE_MAX) return std::nullopt;
  set_guid_entry(guid_count_, g);
  return uint8_t(guid_count_++);
}

void StoreImage::set_guid_entry(unsigned index, const EFI_GUID &g) {
  Bytes b = guid_bytes(g);
  poke(guid_entry_offset(index), b);
}

Ext written_head_ext(const std::optional<Auth> &a) {
  Ext e{.flags = 0, .body = {0}, .checksum = true, .checksum_at = 0};
  if (a) {
    e = auth_head_ext(*a);
    e.checksum = true;
    e.checksum_at = e.body.size();
    e.body.push_back(0);
  }
  return e;
}

Ext written_update_ext(uint32_t back, std::optional<uint64_t> stamp) {
  Ext e{.flags = NVAR_EXT_FLAG_BACK_LINK, .body = {}, .checksum = true};
  if (stamp) e.body = auth_update_ext(*stamp).body;
  e.body.push_back(uint8_t(back));
  e.body.push_back(uint8_t(back >> 8));
  e.body.push_back(uint8_t(back >> 16));
  e.checksum_at = e.body.size();
  e.body.push_back(0);
  return e;
}

size_t StoreImage::head(const Head &h) {
  Head copy = h;
  if (h.written) {
    copy.full_guid = true;
    copy.ext = written_head_ext(h.auth);
  }
  uint8_t index = 0;
  if (h.guid_index) {
    index = *h.guid_index;
  } else if (!copy.full_guid) {
    std::optional<uint8_t> i = index_of(h.guid);
    if (i) index = *i;
    else copy.full_guid = true;  // table full: the record carries the GUID
  }
  return raw(encode_head(copy, index));
}

size_t StoreImage::update(size_t prev, const Update &u, bool do_link) {
  Update copy = u;
  if (u.written) copy.ext = written_update_ext(uint32_t(end_ - prev), u.auth_stamp);
  size_t off = raw(encode_update(copy));
  if (do_link) link(prev, off);
  return off;
}

size_t StoreImage::raw(std::span<const uint8_t> b) {
  size_t off = end_;
  // poke throws before end_ moves, so a failed append leaves the position as it was.
  poke(off, b);
  end_ += b.size();
  return off;
}

// Skips the whole claimed size and leaves all bytes but the size field as they were, which is
// erased in a fresh image.
size_t StoreImage::torn(uint16_t size) {
  size_t off = end_;
  uint8_t f[2] = {uint8_t(size), uint8_t(size >> 8)};
  poke(off + NVAR_OFF_SIZE, f);
  end_ += size;
  return off;
}

// The distance is counted from the start of the older record: 0x40 to 0x100 stores 0xC0.
void StoreImage::link(size_t from, size_t to) { set_next(from, uint32_t(to - from)); }

void StoreImage::set_next(size_t rec, uint32_t next) {
  uint8_t b[3];
  st24(b, next);
  poke(rec + NVAR_OFF_NEXT, b);
}

// Only clears a bit and leaves a stored checksum as it is.
void StoreImage::clear_valid(size_t rec) { bytes_.at(rec + NVAR_OFF_FLAGS) &= uint8_t(~NVAR_FLAG_VALID); }

void StoreImage::poke(size_t off, std::span<const uint8_t> b) {
  if (off > size() || b.size() > size() - off) throw std::out_of_range("write outside the image");
  std::memcpy(bytes_.data() + off, b.data(), b.size());
}

size_t add_defaults(StoreImage &nv, const char16_t *name, const StoreImage &defaults) {
  // The whole defaults image becomes one record's data, so it must fit the record size limit or
  // encode_head throws.
  return nv.head({.name = name, .guid = DEFAULTS_VARIABLE_GUID, .runtime = true, .data = defaults.bytes()});
}

StoreDescriptor describe(StoreImage &img, uint8_t flags, bool scan, FlashAccess *flash) {
  StoreDescriptor d{};
  d.base = img.base();
  d.size = img.size();
  d.header_size = uint32_t(img.header_size());
  d.flags = flags;
  d.flash = flash;
  store_init(&d);
  if (scan) store_finish_scan(&d);
  return d;
}

namespace {
StoreDescriptor *list_push(const StoreDescriptor &d) {
  StoreList &list = g_nv.list;
  list.stores[list.count] = d;
  return &list.stores[list.count++];
}
}  // namespace

// nv comes by value, so it may be an entry of the list that is rebuilt here. With MFG_MODE alone
// and both defaults present the order is MfgDefaults, NV, StdDefaults, volatile; with
// DEFAULTS_FIRST alone it is StdDefaults, NV, volatile. The NV store is marked shadowed by these
// flags, whether or not a defaults store was found.
void order_store_list(StoreDescriptor nv, const StoreDescriptor *vol) {
  StoreList &list = g_nv.list;
  nv.flags &= uint8_t(~STORE_FLAG_SHADOWED);
  StoreDescriptor std_defaults{}, mfg{};
  bool have_std = store_open_defaults(u"StdDefaults", &nv, &std_defaults) != nullptr;
  bool have_mfg = store_open_defaults(u"MfgDefaults", &nv, &mfg) != nullptr;
  bool mfg_mode = (list.flags & STORE_LIST_MFG_MODE) != 0;
  list.count = 0;
  if (mfg_mode && have_mfg) list_push(mfg);
  if (list.flags & STORE_LIST_DEFAULTS_FIRST) {
    if (have_std) list_push(std_defaults);
    nv.flags |= STORE_FLAG_SHADOWED;
    list.nv = list_push(nv);
  } else {
    if (mfg_mode) nv.flags |= STORE_FLAG_SHADOWED;
    list.nv = list_push(nv);
    if (have_std) list_push(std_defaults);
  }
  if (vol != nullptr) list.volatile_store = list_push(*vol);
  list.store_cursor = 0;
}

void build_store_list(const ListSetup &setup) {
  nv_state_reset();
  startup_install_layers();
  // Set after the reset and before order_store_list, which reads the flags.
  g_nv.list.flags = setup.flags;
  StoreDescriptor vol{};
  if (setup.vol != nullptr) vol = describe(*setup.vol, 0, true, setup.vol_flash);
  const StoreDescriptor *volp = setup.vol != nullptr ? &vol : nullptr;
  if (setup.nv != nullptr) {
    order_store_list(describe(*setup.nv, STORE_FLAG_NV, true, setup.nv_flash), volp);
  } else if (volp != nullptr) {
    g_nv.list.volatile_store = list_push(vol);
  }
}

// Compares addresses, so a descriptor from describe gives -1 even when the list holds a copy of
// it.
int store_index(const StoreDescriptor *s) {
  for (uint32_t i = 0; i < g_nv.list.count; i++)
    if (&g_nv.list.stores[i] == s) return int(i);
  return -1;
}

}  // namespace nvt
