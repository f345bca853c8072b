/*
 * Builds and parses payloads made of back-to-back signature lists, each a 28-byte header followed
 * by equal-sized entries of a 16-byte owner GUID and its data. The two builders share one layout
 * routine; the parser checks the sizes in each header before it reads the bytes they describe. A
 * separate lookup turns a type GUID into a short display name.
 */
#include "convert/signature_list.h"

#include <cstring>

#include "convert/conventions.h"
#include "nv_guid_bytes.h"
#include "nv_le.h"

namespace nvtool {

namespace {

constexpr size_t kListHeader = 28;  // type, list size, header size, signature size
constexpr size_t kOwner = 16;

// Each item in `datas` must hold exactly `data_size` bytes, because the slots are spaced by that
// size and the copy uses the item's own length. Three hashes give 28 + 3 * 48 = 172 bytes.
Bytes list_of(const EFI_GUID &type, const EFI_GUID &owner, const std::vector<const Bytes *> &datas, size_t data_size) {
  size_t sig_size = kOwner + data_size;
  Bytes l(kListHeader + sig_size * datas.size());
  guid_to_bytes(l.data(), &type);
  st32(l.data() + 16, uint32_t(l.size()));
  st32(l.data() + 20, 0);
  st32(l.data() + 24, uint32_t(sig_size));
  size_t at = kListHeader;
  for (const Bytes *d : datas) {
    guid_to_bytes(l.data() + at, &owner);
    std::memcpy(l.data() + at + kOwner, d->data(), d->size());
    at += sig_size;
  }
  return l;
}

}  // namespace

Bytes esl_x509(const EFI_GUID &owner, const Bytes &der) { return list_of(kCertX509Guid, owner, {&der}, der.size()); }

Bytes esl_sha256(const EFI_GUID &owner, const std::vector<std::array<uint8_t, 32>> &hashes) {
  std::vector<Bytes> copies;
  for (const auto &h : hashes) copies.emplace_back(h.begin(), h.end());
  std::vector<const Bytes *> p;
  // Addresses are taken only after `copies` is complete, since growing the vector would move its
  // elements.
  for (const Bytes &c : copies) p.push_back(&c);
  return list_of(kCertSha256Guid, owner, p, 32);
}

std::vector<SignatureList> esl_parse(const Bytes &payload, const std::string &what) {
  std::vector<SignatureList> out;
  size_t at = 0;
  while (at < payload.size()) {
    std::string where = what + ": the signature list at byte " + std::to_string(at);
    if (payload.size() - at < kListHeader) throw UsageError(where + " is cut off");
    const uint8_t *l = payload.data() + at;
    uint32_t list_size = le32(l + 16), header_size = le32(l + 20), sig_size = le32(l + 24);
    // The lower bound of 28 also guarantees that `at` advances, so the loop ends.
    if (list_size < kListHeader || list_size > payload.size() - at)
      throw UsageError(where + " gives a size of " + std::to_string(list_size) + ", which does not fit");
    // The first test rules out a zero divisor, and the 64-bit sum keeps the subtraction below from
    // wrapping. A list of 76 bytes with no header and 48-byte signatures leaves 48 % 48 = 0, so it
    // holds one entry.
    if (sig_size <= kOwner || uint64_t(header_size) + kListHeader > list_size ||
        (list_size - kListHeader - header_size) % sig_size)
      throw UsageError(where + " has sizes that do not add up");
    SignatureList sl;
    guid_from_bytes(&sl.type, l);
    sl.signature_size = sig_size;
    sl.header.assign(l + kListHeader, l + kListHeader + header_size);
    for (size_t s = kListHeader + header_size; s < list_size; s += sig_size) {
      SignatureEntry e;
      guid_from_bytes(&e.owner, l + s);
      e.data.assign(l + s + kOwner, l + s + sig_size);
      sl.entries.push_back(std::move(e));
    }
    sl.bytes.assign(l, l + list_size);
    out.push_back(std::move(sl));
    at += list_size;
  }
  // Reached with no lists only for an empty payload, as a malformed one has already thrown.
  if (out.empty()) throw UsageError(what + ": no signature list");
  return out;
}

std::string signature_type_name(const EFI_GUID &type) {
  // The signature types the firmware takes in a key database.
  static const struct {
    EFI_GUID guid;
    const char *name;
  } kTypes[] = {
      {kCertX509Guid, "x509"},
      {kCertSha256Guid, "sha256"},
      {{0x3BD2A492, 0x96C0, 0x4079, {0xB4, 0x20, 0xFC, 0xF9, 0x8E, 0xF1, 0x03, 0xED}}, "x509-sha256"},
      {{0x7076876E, 0x80C2, 0x4EE6, {0xAA, 0xD2, 0x28, 0xB3, 0x49, 0xA6, 0x86, 0x5B}}, "x509-sha384"},
      {{0x446DBF63, 0x2502, 0x4CDA, {0xBC, 0xFA, 0x24, 0x65, 0xD2, 0xB0, 0xFE, 0x9D}}, "x509-sha512"},
      {{0x3C5766E8, 0x269C, 0x4E34, {0xAA, 0x14, 0xED, 0x77, 0x6E, 0x85, 0xB3, 0xB6}}, "rsa2048"},
      {{0xE2B36190, 0x879B, 0x4A3D, {0xAD, 0x8D, 0xF2, 0xE7, 0xBB, 0xA3, 0x27, 0x84}}, "rsa2048-sha256"},
      {{0x67F8444F, 0x8743, 0x48F1, {0xA3, 0x28, 0x1E, 0xAA, 0xB8, 0x73, 0x60, 0x80}}, "rsa2048-sha1"},
      {{0x452E8CED, 0xDFFF, 0x4B8C, {0xAE, 0x01, 0x51, 0x18, 0x86, 0x2E, 0x68, 0x2C}}, "external-management"},
  };
  for (const auto &t : kTypes)
    if (guid_same(type, t.guid)) return t.name;
  return guid_str(type);
}

}  // namespace nvtool
