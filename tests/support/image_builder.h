// Store-image builder for tests. Composes NVAR records byte by byte from the
// record format, independently of the driver's writer, so that tests can
// build any image (including damaged ones) and check written records byte
// for byte.
//
//   nvt::StoreImage img(0x1000);
//   size_t a = img.head({.name = u"Boot0001", .guid = nvt::kVendor, .data = {1, 2}});
//   size_t u = img.update(a, {.data = {3, 4}});   // appended and linked to `a`
//   StoreDescriptor d = nvt::describe(img, STORE_FLAG_NV);
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "efi_types.h"
#include "nvar.h"
#include "store.h"

namespace nvt {

using Bytes = std::vector<uint8_t>;

// Vendor GUIDs for tests.
constexpr EFI_GUID kVendor = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kVendor2 = {0xA0A0A0A0, 0xB1B1, 0xC2C2, {0xD3, 0xD3, 0xE4, 0xE4, 0xE4, 0xE4, 0xE4, 0xE4}};
// Distinct deterministic GUID number n.
EFI_GUID guid_n(uint32_t n);
Bytes guid_bytes(const EFI_GUID &g);
std::string guid_str(const EFI_GUID &g);

enum class NameForm { Auto, Ascii, Ucs2 };

// Extended header: flags byte, body, 16-bit size E (E = 3 + body size unless
// size_field overrides it). With checksum, NVAR_EXT_FLAG_CHECKSUM is set and
// body[checksum_at] is chosen so that the record sum is 0 (computed before a
// deletion clears the valid flag, as on a real store).
struct Ext {
  uint8_t flags = 0;
  Bytes body;
  bool checksum = false;
  size_t checksum_at = 0;
  std::optional<uint16_t> size_field;
};

// Authenticated-write state carried in a head record's 43-byte extended header.
struct Auth {
  uint8_t attr_bits = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;  // 0x10 and/or 0x20
  uint64_t stamp = 0;
  std::array<uint8_t, 32> digest{};
};
Ext auth_head_ext(const Auth &a);          // E = 43
Ext auth_update_ext(uint64_t stamp);       // E = 11
// The checksummed extended headers the driver writes: a head's (E = 4, or 44
// with the authenticated state), an update's with its back link (E = 7, or
// 15 with a stamp).
Ext written_head_ext(const std::optional<Auth> &a);
Ext written_update_ext(uint32_t back, std::optional<uint64_t> stamp);

struct Head {
  std::u16string name;
  EFI_GUID guid = kVendor;
  // Full GUID in the record (NVAR_FLAG_GUID). Without it the GUID goes through
  // the image's GUID table (entry added when new; full GUID once 256 are used).
  bool full_guid = false;
  // Raw index byte: no table lookup, no entry written.
  std::optional<uint8_t> guid_index;
  NameForm form = NameForm::Auto;
  bool runtime = false;
  bool hw_error = false;
  Bytes data;
  std::optional<Auth> auth;  // NVAR_FLAG_AUTH_WRITE with the 43-byte extended header
  std::optional<Ext> ext;    // another extended header (replaces the auth one)
  bool deleted = false;      // NVAR_FLAG_VALID cleared
  bool torn = false;         // signature left erased
  uint32_t next = NVAR_NEXT_NONE;
  uint8_t extra_flags = 0;         // OR-ed into the computed flags
  std::optional<uint8_t> flags;    // raw flags byte, overrides every flag above
  std::optional<uint16_t> size;    // raw size field
  // In the form the driver writes: full GUID and a checksummed extended
  // header (written_head_ext; replaces `ext`).
  bool written = false;
};

struct Update {
  Bytes data;
  std::optional<uint64_t> auth_stamp;  // flags 0xD8 with the 11-byte extended header
  std::optional<Ext> ext;
  bool torn = false;
  uint32_t next = NVAR_NEXT_NONE;
  std::optional<uint8_t> flags;
  std::optional<uint16_t> size;
  // In the form the driver writes: checksummed, with the back link to the
  // record it extends (written_update_ext; replaces `ext`).
  bool written = false;
};

// Encodings, byte for byte. `index` is the GUID index byte used when the head
// does not carry its GUID in full.
Bytes encode_head(const Head &h, uint8_t index);
Bytes encode_update(const Update &u);
// Flags byte a writer gives the record (before `flags` overrides).
uint8_t head_flags(const Head &h);
bool name_is_8bit(const std::u16string &name);

class StoreImage {
 public:
  // All bytes 0xFF; the record area starts at header_size. The byte buffer
  // has exactly `size` bytes, so AddressSanitizer catches any read past it.
  explicit StoreImage(size_t size = 0x2000, size_t header_size = 0);

  uint8_t *base() { return bytes_.data(); }
  const uint8_t *base() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  size_t header_size() const { return header_; }
  Bytes &bytes() { return bytes_; }
  const Bytes &bytes() const { return bytes_; }
  uint8_t *at(size_t off) { return bytes_.data() + off; }
  Bytes slice(size_t off, size_t len) const;

  // Where the next record goes; records are appended back to back.
  size_t end() const { return end_; }
  void seek(size_t off) { end_ = off; }

  // GUID table. index_of adds an entry for a new GUID (nullopt when 256 are
  // in use); set_guid_entry programs a raw entry without touching the count.
  std::optional<uint8_t> index_of(const EFI_GUID &g, bool add = true);
  void set_guid_entry(unsigned index, const EFI_GUID &g);
  unsigned guid_count() const { return guid_count_; }
  size_t guid_entry_offset(unsigned index) const { return size() - 16 - 16 * size_t(index); }

  // Appends; each returns the record's offset.
  size_t head(const Head &h);
  // Appends an update record and, with link, programs the next field of
  // `prev` (the old tail) with the distance to it.
  size_t update(size_t prev, const Update &u, bool link = true);
  size_t raw(std::span<const uint8_t> bytes);
  // Only the size field programmed (a write cut right after it).
  size_t torn(uint16_t size);

  void link(size_t from, size_t to);
  void set_next(size_t rec, uint32_t next);
  void clear_valid(size_t rec);  // delete in place
  void poke(size_t off, std::span<const uint8_t> bytes);

 private:
  Bytes bytes_;
  size_t header_;
  size_t end_;
  unsigned guid_count_ = 0;
};

// A defaults image embedded as the data of "StdDefaults" / "MfgDefaults".
size_t add_defaults(StoreImage &nv, const char16_t *name, const StoreImage &defaults);

// Descriptor over an image: base, size, header size, flags and interface set,
// store_init, and store_finish_scan when `scan`.
StoreDescriptor describe(StoreImage &img, uint8_t flags = 0, bool scan = true, FlashAccess *flash = nullptr);

// Builds g_nv.list the way start-up orders it: "MfgDefaults" (MFG_MODE and
// present in nv), then "StdDefaults" and the NV store in the order that
// STORE_LIST_DEFAULTS_FIRST gives (the NV store shadowed when defaults or
// mfg come first), then the volatile store. Calls nv_state_reset() first.
// Either image may be null.
struct ListSetup {
  StoreImage *nv = nullptr;
  StoreImage *vol = nullptr;
  uint32_t flags = 0;  // STORE_LIST_*
  FlashAccess *nv_flash = nullptr;
  FlashAccess *vol_flash = nullptr;
};
void build_store_list(const ListSetup &setup);
// Re-orders g_nv.list in that way around `nv` (its shadow flag recomputed)
// and `vol` when given.
void order_store_list(StoreDescriptor nv, const StoreDescriptor *vol);
// Index of the store in g_nv.list, or -1.
int store_index(const StoreDescriptor *s);

}  // namespace nvt
