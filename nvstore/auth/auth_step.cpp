// Authentication step of every SetVariable write: descriptor checks, time
// stamp and monotonic count order, and the signature check with the key the
// variable's class calls for. All cryptography is the signature services'.
#include "auth/auth.h"

#include "auth/secure_boot.h"
#include "auth/siglist.h"
#include "lookup/lookup.h"
#include "nv_guid_bytes.h"
#include "nv_le.h"
#include "nv_mem.h"
#include "nv_state.h"
#include "nv_signature.h"
#include "smm_pool.h"
#include "record/record.h"

namespace {

// The two authentication bits taken together. The entry step masks the stored attributes with
// them, so a result of zero means that the stored variable was not authenticated.
constexpr UINT32 AUTH_ATTRIBUTES =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT16 WIN_CERT_TYPE_EFI_GUID = 0x0EF1;
// Smallest time-based write accepted: 16 bytes of time stamp, 8 of certificate header and 16 of
// type GUID. Testing it first keeps the fixed-offset reads that follow in bounds.
constexpr UINT64 AUTH2_MIN = 40;
// Fixed descriptor length of a count-based write: 8 bytes of count, 8 of certificate header, two
// 16-byte GUIDs, a 256-byte key and a 256-byte signature. The payload starts right behind it.
constexpr UINT64 AUTH_COUNT_SIZE = 560;
constexpr EFI_GUID EFI_CERT_TYPE_PKCS7_GUID = {
    0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};
constexpr EFI_GUID EFI_CERT_TYPE_RSA2048_SHA256_GUID = {
    0xA7717414, 0xC616, 0x4977, {0x94, 0x20, 0x84, 0x47, 0x12, 0xA7, 0x35, 0xBF}};

SecureBootState &sb() { return g_nv.secure_boot; }

bool guid_at(const UINT8 *p, const EFI_GUID &g) {
  EFI_GUID v;
  guid_from_bytes(&v, p);
  return guid_equal(v, g);
}

constexpr UINT16 DAYS_BEFORE_MONTH[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool leap(UINT32 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Seconds since 1970 of an EFI_TIME; false when a field is out of range.
bool time_value(const UINT8 *t, UINT64 *out) {
  UINT32 year = le16(t);
  UINT8 month = t[2], day = t[3], hour = t[4], minute = t[5], second = t[6];
  *out = 0;
  // The range test must come before month is used as a table index, so that month - 1 stays within
  // 0 to 11. Second 60 is accepted and gives the same value as second 0 of the next minute.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return false;
  }
  UINT64 days = 0;
  for (UINT32 y = 1970; y < year; y++) days += leap(y) ? 366 : 365;
  // The table holds a common year, so from March on a leap year adds one. For 2024-03-01 at
  // midnight: 19723 days for the earlier years, 59 from the table, 1 leap day and 0 for the day
  // make 19783 days, or 1709251200 seconds.
  days += DAYS_BEFORE_MONTH[month - 1] + (month > 2 && leap(year) ? 1 : 0) + day - 1;
  *out = days * 86400 + UINT64(hour) * 3600 + UINT64(minute) * 60 + second;
  return true;
}

// The services take non-const pointers; they only read what they are handed.
struct Request;
VOID *pkcs7(const Request &r);

// One write as the checks see it. The entry step fills name to size, time_based_check adds the
// PKCS#7 range and the descriptor length, and variable_digest adds the digest length. The pointers
// refer to the caller's memory; nothing is owned here.
struct Request {
  const CHAR16 *name;
  const EFI_GUID *guid;
  UINT32 attributes;  // effective
  const UINT8 *data;
  UINT64 size;
  const UINT8 *pkcs7;
  UINTN pkcs7_size;
  UINT64 descriptor;
  UINTN digest_size;
};

VOID *pkcs7(const Request &r) { return const_cast<UINT8 *>(r.pkcs7); }

// Asks the services which digest algorithm the PKCS#7 data names, then hashes name, GUID,
// attributes, time stamp and payload into the shared digest buffer. Order and widths must equal
// what the signer hashed, or the signature no longer matches.
EFI_STATUS variable_digest(Request &r) {
  SIGNATURE_SERVICES_PROTOCOL *svc = sb().services;
  UINT8 zero = 0;
  VOID *cell = &zero;
  UINTN cell_size = 1;
  EFI_STATUS st = svc->Pkcs7Operation(svc, pkcs7(r), r.pkcs7_size, nullptr, 0, &cell, &cell_size,
                                      SIGNATURE_PKCS7_DIGEST_ALGORITHM, SIGNATURE_PKCS7_QUERY);
  if (EFI_ERROR(st)) return st;
  if (cell == nullptr) return EFI_SECURITY_VIOLATION;
  const EFI_GUID *alg = nullptr;
  switch (*static_cast<UINT8 *>(cell)) {
    case 1: alg = &EFI_HASH_ALGORITHM_SHA256_GUID; r.digest_size = 32; break;
    case 2: alg = &EFI_HASH_ALGORITHM_SHA384_GUID; r.digest_size = 48; break;
    case 3: alg = &EFI_HASH_ALGORITHM_SHA512_GUID; r.digest_size = 64; break;
    default: return EFI_UNSUPPORTED;
  }
  UINT8 attrs[4];
  st32(attrs, r.attributes);
  UINT8 guid[16];
  guid_to_bytes(guid, r.guid);
  // The certificate itself stays out of the hash: the fourth piece is the 16-byte time stamp and
  // the fifth starts behind the descriptor. When the payload is empty, the fifth length is 0.
  VOID *buffers[5] = {const_cast<CHAR16 *>(r.name), guid, attrs, const_cast<UINT8 *>(r.data),
                      const_cast<UINT8 *>(r.data + r.descriptor)};
  UINTN lengths[5] = {UINTN(name_length(r.name) * sizeof(CHAR16)), 16, 4, 16, UINTN(r.size - r.descriptor)};
  return svc->HashBuffers(svc, alg, 5, buffers, lengths, sb().digest);
}

// Accepts the write only if its signer equals the first entry of the stored PK. The services take
// the digest through cell and return the signer through it, so variable_digest must have run
// before.
EFI_STATUS verify_against_pk(Request &r) {
  VOID *pk = nullptr;
  UINTN pk_size = 0;
  if (variable_get_in_place(u"PK", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &pk, &pk_size) != EFI_SUCCESS || pk == nullptr ||
      pk_size == 0) {
    return EFI_SECURITY_VIOLATION;
  }
  SigList list;
  if (!siglist_at(static_cast<const UINT8 *>(pk), pk_size, &list) || list.count == 0) return EFI_SECURITY_VIOLATION;
  // A signature entry opens with a 16-byte owner GUID and the key material follows: a 272-byte
  // RSA-2048 entry leaves 256 bytes to compare.
  const UINT8 *cert = list.first + 16;
  UINTN cert_size = list.signature_size - 16;
  UINT8 op;
  VOID *trusted = nullptr;
  UINTN trusted_size = 0;
  if (guid_at(list.base, EFI_CERT_RSA2048_GUID)) {
    op = SIGNATURE_PKCS7_SIGNER_RSA_KEY;
  } else if (guid_at(list.base, EFI_CERT_X509_GUID)) {
    op = SIGNATURE_PKCS7_SIGNER_CERTIFICATE;
    trusted = const_cast<UINT8 *>(cert);
    trusted_size = cert_size;
  } else {
    return EFI_SECURITY_VIOLATION;
  }
  SIGNATURE_SERVICES_PROTOCOL *svc = sb().services;
  VOID *cell = sb().digest;
  UINTN cell_size = r.digest_size;
  EFI_STATUS st = svc->Pkcs7Operation(svc, pkcs7(r), r.pkcs7_size, trusted, trusted_size, &cell, &cell_size, op,
                                      SIGNATURE_PKCS7_DIGEST);
  if (EFI_ERROR(st)) return st;
  if (cell == nullptr || cell_size != cert_size || nv_cmp(cell, cert, cert_size) != 0) return EFI_SECURITY_VIOLATION;
  return EFI_SUCCESS;
}

// Tries the certificates of the X.509 lists in the named variable in turn as trust anchor, and the
// first that verifies ends the search. Lists of other types are stepped over, and a list that does
// not parse ends the walk, so nothing behind it is tried.
EFI_STATUS verify_against_database(Request &r, const CHAR16 *name, const EFI_GUID *guid) {
  VOID *db = nullptr;
  UINTN db_size = 0;
  if (variable_get_in_place(name, guid, nullptr, &db, &db_size) != EFI_SUCCESS || db == nullptr || db_size == 0) {
    return EFI_SECURITY_VIOLATION;
  }
  const UINT8 *base = static_cast<const UINT8 *>(db);
  SIGNATURE_SERVICES_PROTOCOL *svc = sb().services;
  VOID *cell = sb().digest;
  UINTN cell_size = r.digest_size;
  UINT64 offset = 0;
  SigList list;
  while (offset < db_size && siglist_at(base + offset, db_size - offset, &list)) {
    if (guid_at(list.base, EFI_CERT_X509_GUID)) {
      for (UINT64 i = 0; i < list.count; i++) {
        UINT8 *cert = const_cast<UINT8 *>(list.first + i * list.signature_size + 16);
        if (svc->Pkcs7Operation(svc, pkcs7(r), r.pkcs7_size, cert, list.signature_size - 16, &cell, &cell_size,
                                SIGNATURE_PKCS7_VERIFY, SIGNATURE_PKCS7_DIGEST) == EFI_SUCCESS) {
          return EFI_SUCCESS;
        }
      }
    }
    offset += list.list_size;
  }
  return EFI_SECURITY_VIOLATION;
}

// The class picks the keys: PK and KEK writes need PK, database writes try KEK and then PK,
// recovery writes try dbr, KEK and PK. A private variable is tied to its own first signer instead.
// Failures of any kind come back as EFI_SECURITY_VIOLATION.
EFI_STATUS verify_signature(Request &r, KeyClass cls, bool exists, AuthState *state) {
  if (EFI_ERROR(variable_digest(r))) return EFI_SECURITY_VIOLATION;
  switch (cls) {
    case KeyClass::Pk:
    case KeyClass::Kek:
      return EFI_ERROR(verify_against_pk(r)) ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
    case KeyClass::Database:
      if (verify_against_database(r, u"KEK", &EFI_GLOBAL_VARIABLE_GUID) == EFI_SUCCESS) return EFI_SUCCESS;
      return EFI_ERROR(verify_against_pk(r)) ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
    case KeyClass::Recovery:
      if (verify_against_database(r, u"dbr", &EFI_IMAGE_SECURITY_DATABASE_GUID) == EFI_SUCCESS) return EFI_SUCCESS;
      if (verify_against_database(r, u"KEK", &EFI_GLOBAL_VARIABLE_GUID) == EFI_SUCCESS) return EFI_SUCCESS;
      return EFI_ERROR(verify_against_pk(r)) ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
    case KeyClass::Private: {
      SIGNATURE_SERVICES_PROTOCOL *svc = sb().services;
      VOID *cell = sb().digest;
      UINTN cell_size = r.digest_size;
      EFI_STATUS st = svc->Pkcs7Operation(svc, pkcs7(r), r.pkcs7_size, nullptr, 0, &cell, &cell_size,
                                          SIGNATURE_PKCS7_SIGNER_DIGEST, SIGNATURE_PKCS7_DIGEST);
      if (EFI_ERROR(st) || cell == nullptr) return EFI_SECURITY_VIOLATION;
      // A later write must come from the signer recorded with the variable. A new variable has no
      // record yet, so the signer of this write becomes it.
      if (exists && nv_cmp(cell, state->digest, 32) != 0) return EFI_SECURITY_VIOLATION;
      nv_copy(state->digest, cell, 32);
      return EFI_SUCCESS;
    }
  }
  return EFI_SECURITY_VIOLATION;
}

// The payload of an append is edited by the merge: it works on a copy of its
// own, which the core releases after the write.
EFI_STATUS merge_copy(const UINT8 *payload, UINT64 size, UINT8 **out) {
  uint8_t *buffer = smm_pool_alloc(size);
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  nv_copy(buffer, payload, UINTN(size));
  // Recorded at once, so that auth_release can free the copy on the error paths too. An earlier
  // copy must be released before this point, because the pointer is overwritten.
  sb().merge_buffer = buffer;
  *out = buffer;
  return EFI_SUCCESS;
}

// Parses the descriptor, orders the time stamp, verifies the signature where the class asks for
// it, then checks or merges the payload. The stamp in state changes before the signature is
// checked, so state is good only after EFI_SUCCESS.
EFI_STATUS time_based_check(Request &r, bool exists, const VOID *current, UINT64 current_size, AuthState *state,
                            const VOID **data_out, UINT64 *size_out) {
  if (r.size < AUTH2_MIN) return EFI_SECURITY_VIOLATION;
  UINT64 length = le32(r.data + 16);
  // The size is at least 40 here, so the subtraction cannot wrap. The length includes 24 bytes of
  // header and type GUID: a length of 1024 leaves 1000 bytes of PKCS#7 data and puts the payload
  // at offset 1040.
  if (length > r.size - 16 || length < 24 || le16(r.data + 22) != WIN_CERT_TYPE_EFI_GUID ||
      !guid_at(r.data + 24, EFI_CERT_TYPE_PKCS7_GUID)) {
    return EFI_SECURITY_VIOLATION;
  }
  r.descriptor = 16 + length;
  r.pkcs7 = r.data + 40;
  r.pkcs7_size = UINTN(length - 24);

  bool owner = secure_boot_owner_present();
  // When the owner is present, a write with no payload to an existing variable needs no newer
  // stamp and leaves the stored one alone. For a private variable it also skips the signature
  // check below.
  bool skip_time = owner && exists && r.size == r.descriptor;
  UINT64 old_stamp = exists ? state->stamp : 0;
  const bool append = (r.attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  if (!skip_time) {
    UINT64 t = 0;
    if (!time_value(r.data, &t)) {
      if (!append) {
        // A stamp that is no valid date passes only if its seven date and time bytes are zero. It
        // then counts as 0, which the strict comparison below refuses for an existing variable.
        for (int i = 0; i < 7; i++) {
          if (r.data[i] != 0) return EFI_SECURITY_VIOLATION;
        }
      }
      t = 0;
    }
    if (append) {
      // An append may carry an older stamp but must not turn the stored one back: stored 200 with
      // incoming 150 keeps 200.
      if (exists && state->stamp > t) t = state->stamp;
    } else {
      // Pad1, Nanosecond, TimeZone, Daylight, Pad2.
      for (int i = 7; i < 16; i++) {
        if (r.data[i] != 0) return EFI_SECURITY_VIOLATION;
      }
      // The new stamp must be strictly later, so the same signed write cannot be accepted a second
      // time while the variable exists.
      if (exists && !(state->stamp < t)) return EFI_SECURITY_VIOLATION;
    }
    state->stamp = t;
  }

  KeyClass cls = secure_boot_key_class(r.name, r.guid);
  bool verify;
  if (cls == KeyClass::Private) {
    verify = !skip_time;
  } else {
    if (!(r.attributes & EFI_VARIABLE_NON_VOLATILE)) return EFI_INVALID_PARAMETER;
    // With no PK enrolled there is no key to check against, and a present owner stands in for the
    // signature. Key variables are verified in the remaining case.
    verify = secure_boot_pk_present() && !owner;
  }
  if (verify) {
    EFI_STATUS st = verify_signature(r, cls, exists, state);
    if (EFI_ERROR(st)) return st;
  }

  const UINT8 *payload = r.data + r.descriptor;
  UINT64 payload_size = r.size - r.descriptor;
  *data_out = payload;
  *size_out = payload_size;
  // Recovery and private payloads are passed on without being parsed; the other classes must hold
  // signature lists.
  if (payload_size == 0 || cls == KeyClass::Recovery || cls == KeyClass::Private) return EFI_SUCCESS;

  UINT64 lists = 0;
  EFI_STATUS st = siglist_check(payload, payload_size, &lists);
  if (EFI_ERROR(st)) return st;
  if (cls == KeyClass::Pk && lists > 1) return EFI_INVALID_PARAMETER;
  if (!append) return EFI_SUCCESS;
  if (cls == KeyClass::Pk) return EFI_INVALID_PARAMETER;

  UINT8 *merged = nullptr;
  st = merge_copy(payload, payload_size, &merged);
  if (EFI_ERROR(st)) return st;
  st = siglist_merge(merged, &payload_size, static_cast<const UINT8 *>(current), exists ? current_size : 0);
  *data_out = merged;
  *size_out = payload_size;
  // What the merge leaves is stored only if the check would take it too (a
  // removed first certificate can leave one that does not parse first).
  if (st == EFI_SUCCESS) return siglist_check(merged, payload_size, nullptr);
  if (st != EFI_ALREADY_STARTED) return st;
  // The merge found nothing new to add. If the stamp did not move either, there is nothing to
  // store. If it moved, say from 100 to 200, an empty payload is returned with success so that the
  // later stamp is still recorded.
  if (state->stamp == old_stamp) return EFI_ALREADY_STARTED;
  *size_out = 0;
  return EFI_SUCCESS;
}

// The entry step refuses the count-based attribute in a request, so this is reached when a stored
// count-based variable is written with attributes 0. Only private variables qualify.
EFI_STATUS count_based_check(Request &r, bool exists, AuthState *state, const VOID **data_out, UINT64 *size_out) {
  if (r.size < AUTH2_MIN || le16(r.data + 14) != WIN_CERT_TYPE_EFI_GUID ||
      !guid_at(r.data + 16, EFI_CERT_TYPE_RSA2048_SHA256_GUID) || r.size < AUTH_COUNT_SIZE) {
    return EFI_SECURITY_VIOLATION;
  }
  if (secure_boot_key_class(r.name, r.guid) != KeyClass::Private) return EFI_INVALID_PARAMETER;
  UINT64 count = le64(r.data);
  if (r.attributes & EFI_VARIABLE_APPEND_WRITE) {
    if (!(exists && state->stamp > count)) state->stamp = count;
  } else {
    if (exists && !(state->stamp < count)) return EFI_SECURITY_VIOLATION;
    state->stamp = count;
  }
  SIGNATURE_SERVICES_PROTOCOL *svc = sb().services;
  // The signed message is the payload followed by the 8-byte count, the reverse of their order in
  // the write.
  VOID *buffers[2] = {const_cast<UINT8 *>(r.data + AUTH_COUNT_SIZE), const_cast<UINT8 *>(r.data)};
  UINTN lengths[2] = {UINTN(r.size - AUTH_COUNT_SIZE), 8};
  if (EFI_ERROR(svc->HashBuffers(svc, &EFI_HASH_ALGORITHM_SHA256_GUID, 2, buffers, lengths, sb().digest))) {
    return EFI_SECURITY_VIOLATION;
  }
  SIGNATURE_KEY_HANDLE key = {EFI_CERT_RSA2048_GUID, 256, const_cast<UINT8 *>(r.data + 48)};
  SIGNATURE_KEY_HANDLE hash = {EFI_HASH_ALGORITHM_SHA256_GUID, 32, sb().digest};
  if (EFI_ERROR(svc->VerifyRsa(svc, &key, &hash, const_cast<UINT8 *>(r.data + 304), 256, SIGNATURE_RSA_PKCS1_V15))) {
    return EFI_SECURITY_VIOLATION;
  }
  VOID *key_buffer[1] = {const_cast<UINT8 *>(r.data + 48)};
  UINTN key_length[1] = {256};
  EFI_STATUS st = svc->HashBuffers(svc, &EFI_HASH_ALGORITHM_SHA256_GUID, 1, key_buffer, key_length, sb().key_digest);
  if (EFI_ERROR(st)) return EFI_SECURITY_VIOLATION;
  // The key travels inside the write, so a good signature alone proves little; the hash of the key
  // must also equal the one stored with the variable.
  if (exists && nv_cmp(state->digest, sb().key_digest, 32) != 0) return EFI_SECURITY_VIOLATION;
  nv_copy(state->digest, sb().key_digest, 32);
  *data_out = r.data + AUTH_COUNT_SIZE;
  *size_out = r.size - AUTH_COUNT_SIZE;
  return st;
}

}  // namespace

// Clearing the pointer keeps a second call from handing the same buffer to the pool again.
void auth_release() {
  smm_pool_free(sb().merge_buffer);
  sb().merge_buffer = nullptr;
}

EFI_STATUS auth_authenticate_write(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, const VOID **data,
                                   UINT64 *data_size, const VOID *current_data, UINT64 current_size,
                                   AuthState *state) {
  UINT32 a = *attributes;
  UINT32 existing = state->bits & AUTH_ATTRIBUTES;

  // Count-based variables can be neither created nor rewritten with that attribute.
  if (a & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) return EFI_UNSUPPORTED;
  // Plain variables pass untouched.
  if ((a & AUTH_ATTRIBUTES) == 0 && existing == 0) return EFI_SUCCESS;
  // An authenticated variable is rewritten only under its own kind of
  // authentication, or deleted with attributes 0.
  if (existing != 0 && a != 0 && (a & existing) == 0) return EFI_SECURITY_VIOLATION;
  UINT32 effective = a | existing;
  // Even a deletion of an authenticated variable must carry a descriptor, so empty data is
  // refused.
  if (*data_size == 0 || *data == nullptr) return EFI_SECURITY_VIOLATION;
  if (sb().services == nullptr) return EFI_UNSUPPORTED;

  Request r;
  nv_fill(&r, 0, sizeof(r));
  r.name = name;
  r.guid = guid;
  r.attributes = effective;
  r.data = static_cast<const UINT8 *>(*data);
  r.size = *data_size;
  // The variable exists when a copy of it was found (its state was loaded).
  bool exists = existing != 0 || current_data != nullptr;

  const VOID *out = nullptr;
  UINT64 out_size = 0;
  // The request's pointers are handed over only after success; until then the results stay in
  // locals and the caller's data and size are untouched.
  EFI_STATUS st = (effective & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)
                      ? time_based_check(r, exists, current_data, current_size, state, &out, &out_size)
                      : count_based_check(r, exists, state, &out, &out_size);
  if (st != EFI_SUCCESS) {
    auth_release();
    return st;
  }
  *attributes = effective;
  *data = out;
  *data_size = out_size;
  return EFI_SUCCESS;
}
