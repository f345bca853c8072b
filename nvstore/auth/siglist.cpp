// Signature list check and append merge over plain byte buffers.
#include "auth/siglist.h"

#include "nv_guid_bytes.h"
#include "nv_le.h"
#include "nv_mem.h"
#include "nv_signature.h"
#include "auth/cert_gate.h"

namespace {

// A 28-byte list header, the 16-byte owner GUID and at least one byte of data: 28 + 16 + 1 = 45.
constexpr UINT32 SIGLIST_MIN = 45;
constexpr UINT32 SIGNATURE_OWNER_SIZE = 16;

// A whole list of a type outside this table makes siglist_check refuse the entire payload. The
// merge does not consult the table.
const EFI_GUID g_accepted_types[] = {
    {0x3BD2A492, 0x96C0, 0x4079, {0xB4, 0x20, 0xFC, 0xF9, 0x8E, 0xF1, 0x03, 0xED}},  // X509_SHA256
    {0x7076876E, 0x80C2, 0x4EE6, {0xAA, 0xD2, 0x28, 0xB3, 0x49, 0xA6, 0x86, 0x5B}},  // X509_SHA384
    {0x446DBF63, 0x2502, 0x4CDA, {0xBC, 0xFA, 0x24, 0x65, 0xD2, 0xB0, 0xFE, 0x9D}},  // X509_SHA512
    {0xC1C41626, 0x504C, 0x4092, {0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28}},  // SHA256
    EFI_CERT_X509_GUID,
    EFI_CERT_RSA2048_GUID,
    {0xE2B36190, 0x879B, 0x4A3D, {0xAD, 0x8D, 0xF2, 0xE7, 0xBB, 0xA3, 0x27, 0x84}},  // RSA2048_SHA256
    {0x67F8444F, 0x8743, 0x48F1, {0xA3, 0x28, 0x1E, 0xAA, 0xB8, 0x73, 0x60, 0x80}},  // RSA2048_SHA1
    {0x452E8CED, 0xDFFF, 0x4B8C, {0xAE, 0x01, 0x51, 0x18, 0x86, 0x2E, 0x68, 0x2C}},  // EXTERNAL_MANAGEMENT
};

bool type_accepted(const UINT8 *type) {
  EFI_GUID g;
  guid_from_bytes(&g, type);
  for (const EFI_GUID &t : g_accepted_types) {
    if (guid_equal(g, t)) return true;
  }
  return false;
}

bool is_x509(const UINT8 *type) {
  EFI_GUID g;
  guid_from_bytes(&g, type);
  return guid_equal(g, EFI_CERT_X509_GUID);
}

}  // namespace

// Looser than siglist_check: the type is not looked at, a non-zero header_size is allowed and
// bytes left over after the last signature are ignored. `out` is written only after every size has
// passed, so it is unchanged on false.
bool siglist_at(const UINT8 *p, UINT64 remaining, SigList *out) {
  if (remaining < SIGLIST_HEADER_SIZE) return false;
  UINT32 list_size = le32(p + 16);
  UINT32 header_size = le32(p + 20);
  UINT32 signature_size = le32(p + 24);
  // Sizes that could not describe a list end every walk: no endless loop on
  // a size of 0, nothing read past the buffer, no negative data length.
  if (list_size < SIGLIST_HEADER_SIZE || list_size > remaining) return false;
  if (signature_size < SIGNATURE_OWNER_SIZE) return false;
  // list_size is at least 28 here, so the subtraction cannot wrap, and this test in turn keeps the
  // one for `count` from wrapping.
  if (header_size > list_size - SIGLIST_HEADER_SIZE) return false;
  out->base = p;
  out->list_size = list_size;
  out->header_size = header_size;
  out->signature_size = signature_size;
  // Rounds down: a list of 124 bytes with 48-byte signatures and no extra header holds (124 - 28)
  // / 48 = 2.
  out->count = (list_size - SIGLIST_HEADER_SIZE - header_size) / signature_size;
  out->first = p + SIGLIST_HEADER_SIZE + header_size;
  return true;
}

EFI_STATUS siglist_check(const UINT8 *payload, UINT64 size, UINT64 *count) {
  if (payload == nullptr || size == 0 || size > SIGLIST_PAYLOAD_MAX) return EFI_SECURITY_VIOLATION;
  UINT64 lists = 0;
  UINT64 offset = 0;
  while (offset < size) {
    const UINT8 *p = payload + offset;
    UINT64 remaining = size - offset;
    // The list size field ends at byte 20, so the length is tested before it is read.
    if (remaining < 20 || remaining < le32(p + 16)) {
      if (lists == 0) return EFI_SECURITY_VIOLATION;
      break;  // trailing bytes stay in the payload as they are
    }
    // A claimed size below 28 can still fit, such as 20 with 24 bytes remaining, so the full
    // header is tested separately.
    if (remaining < SIGLIST_HEADER_SIZE) return EFI_INVALID_PARAMETER;
    if (!type_accepted(p)) return EFI_INVALID_PARAMETER;
    UINT32 list_size = le32(p + 16);
    UINT32 header_size = le32(p + 20);
    UINT32 signature_size = le32(p + 24);
    // Refusing small list sizes keeps `offset` moving forward, and the zero test must stand before
    // the modulo.
    if (list_size < SIGLIST_MIN || list_size > SIGLIST_PAYLOAD_MAX || header_size != 0 || signature_size == 0 ||
        (list_size - SIGLIST_HEADER_SIZE) % signature_size != 0) {
      return EFI_INVALID_PARAMETER;
    }
    // A signature shorter than its owner GUID has no data.
    if (signature_size < SIGNATURE_OWNER_SIZE) return EFI_INVALID_PARAMETER;
    if (is_x509(p)) {
      if (!auth_certificate_parses(p + SIGLIST_HEADER_SIZE + SIGNATURE_OWNER_SIZE,
                                       signature_size - SIGNATURE_OWNER_SIZE)) {
        return EFI_INVALID_PARAMETER;
      }
    }
    lists++;
    offset += list_size;
  }
  if (count != nullptr) *count = lists;
  return EFI_SUCCESS;
}

// Edits `payload` in place and only ever shrinks `*size`. Each stored signature is compared with
// the whole payload by list type, signature size and data; the owner GUID is left out, so the same
// data under another owner counts as a duplicate.
EFI_STATUS siglist_merge(UINT8 *payload, UINT64 *size, const UINT8 *stored, UINT64 stored_size) {
  if (stored == nullptr || stored_size == 0 || stored == payload) return EFI_SUCCESS;
  UINT64 e_off = 0;
  SigList e;
  while (e_off < stored_size && siglist_at(stored + e_off, stored_size - e_off, &e)) {
    for (UINT64 s = 0; s < e.count; s++) {
      const UINT8 *sig = e.first + s * e.signature_size;
      const UINT32 data_len = e.signature_size - SIGNATURE_OWNER_SIZE;
      UINT64 n_off = 0;
      SigList n;
      while (n_off < *size && siglist_at(payload + n_off, *size - n_off, &n)) {
        UINT8 *list = payload + n_off;
        if (nv_cmp(list, e.base, 16) != 0 || n.signature_size != e.signature_size || n.count == 0) {
          n_off += n.list_size;
          continue;
        }
        // Counts the signatures present at the start. After a removal `index` stays put, because
        // the next signature has slid into that slot.
        UINT64 remaining = n.count;
        UINT64 index = 0;
        bool list_removed = false;
        while (remaining > 0) {
          UINT8 *candidate = list + SIGLIST_HEADER_SIZE + n.header_size + index * n.signature_size;
          remaining--;
          if (nv_cmp(candidate + SIGNATURE_OWNER_SIZE, sig + SIGNATURE_OWNER_SIZE, data_len) != 0) {
            index++;
            continue;
          }
          UINT32 list_size = le32(list + 16);
          // Uses the list size as it is now, since n.count goes stale after a removal. With
          // 48-byte signatures, a list of 124 bytes shrinks to 76, and then (76 - 28) / 48 = 1
          // marks the last one.
          bool last = (list_size - SIGLIST_HEADER_SIZE - n.header_size) / n.signature_size == 1;
          if (last) {
            // A list left without signatures would be refused by the check:
            // it goes whole.
            nv_copy(list, list + list_size, *size - (n_off + list_size));
            *size -= list_size;
            list_removed = true;
            break;
          }
          UINT8 *end = payload + *size;
          // Everything behind the signature moves down, later lists included. Source and
          // destination can overlap, so nv_copy has to cope with that.
          nv_copy(candidate, candidate + n.signature_size, UINT64(end - (candidate + n.signature_size)));
          st32(list + 16, list_size - n.signature_size);
          *size -= n.signature_size;
        }
        // After a whole list is removed the next one already starts at n_off. Otherwise the size
        // is read again, as n.list_size may predate a removal.
        if (!list_removed) n_off += le32(list + 16);
      }
    }
    e_off += e.list_size;
  }
  // Stray bytes with no list before them are not worth a write of their own.
  SigList first;
  if (*size != 0 && !siglist_at(payload, *size, &first)) *size = 0;
  return *size == 0 ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}
