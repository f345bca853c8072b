// X.509 structure readers and the certificate parse. Each reader stays
// inside the bytes it is given; the enclosing element bounds every inner one.
#include "nv_mem.h"
#include "x509/x509.h"

namespace {

const UINT8 *element_end(const DerHeader &h) { return h.payload + h.length; }

// Gives 0 once `at` has reached or passed `end`, so the unsigned difference cannot wrap into a
// huge length for the next header read.
UINT64 bytes_left(const UINT8 *at, const UINT8 *end) { return at < end ? UINT64(end - at) : 0; }

bool is_universal(const DerHeader &h, UINT32 tag) { return h.cls == DER_CLASS_UNIVERSAL && h.tag == tag; }

// The counts are compared first, so neither a prefix of `arcs` nor a longer OID below it matches.
bool oid_is(const X509Oid &oid, const UINT32 *arcs, UINT64 count) {
  if (oid.count != count) return false;
  for (UINT64 i = 0; i < count; ++i) {
    if (oid.arcs[i] != arcs[i]) return false;
  }
  return true;
}

constexpr UINT32 DOMAIN_COMPONENT_ARCS[] = {0, 9, 2342, 19200300, 100, 1, 25};
constexpr UINT32 EMAIL_ADDRESS_ARCS[] = {1, 2, 840, 113549, 1, 9, 1};

// Name attribute code of an OID; 0 when the attribute is not recorded.
UINT32 name_code(const X509Oid &oid) {
  if (oid_is(oid, DOMAIN_COMPONENT_ARCS, 7)) return X509_NAME_DOMAIN_COMPONENT;
  if (oid.count != 4 || oid.arcs[0] != 2 || oid.arcs[1] != 5 || oid.arcs[2] != 4) return 0;
  switch (oid.arcs[3]) {
    case 3: return X509_NAME_COMMON_NAME;
    case 6: return X509_NAME_COUNTRY;
    case 7: return X509_NAME_LOCALITY;
    case 8: return X509_NAME_STATE;
    case 10: return X509_NAME_ORGANIZATION;
    case 11: return X509_NAME_ORGANIZATIONAL_UNIT;
    default: return 0;
  }
}

// A NUL-terminated pool copy of `n` octets, the 0x00 octets left out when
// `drop_zeros`.
CHAR8 *pool_string(X509Pool *pool, const UINT8 *src, UINT32 n, bool drop_zeros) {
  // The sum is made in 64 bits, so the terminator's extra byte cannot wrap even the largest `n` to
  // 0. With `drop_zeros` the block may be longer than the string it holds.
  auto *out = static_cast<CHAR8 *>(x509_pool_allocate(pool, UINT64(n) + 1));
  if (out == nullptr) return nullptr;
  UINT32 k = 0;
  for (UINT32 i = 0; i < n; ++i) {
    // Leaving out zeros reduces two-byte characters to plain text: 00 41 00 42 becomes "AB".
    if (drop_zeros && src[i] == 0) continue;
    out[k++] = CHAR8(src[i]);
  }
  out[k] = 0;
  return out;
}

// Moves bit i to bit 7 - i, so 0x80 becomes 0x01 and 0x06 becomes 0x60. DER numbers the bits of a
// BIT STRING from the top of each octet; after the reversal, named bit n has the value 1 << n.
UINT8 reverse_bits(UINT8 b) {
  UINT8 r = 0;
  for (int i = 0; i < 8; ++i) r = UINT8(r | (((b >> i) & 1) << (7 - i)));
  return r;
}

// A universal SEQUENCE at `p`; its end cannot pass `available` (the header
// reader refuses a length beyond the bytes that remain).
bool read_sequence(const UINT8 *p, UINT64 available, DerHeader *h) {
  return der_read_header(p, available, h) && is_universal(*h, DER_TAG_SEQUENCE);
}

// `value` is the extension's OCTET STRING, whose payload is itself DER and must hold a BIT STRING.
bool read_key_usage(const DerHeader &value, X509Certificate *cert) {
  DerHeader bits;
  if (!der_read_header(value.payload, value.length, &bits) || !is_universal(bits, DER_TAG_BIT_STRING) ||
      bits.length < 1) {
    return false;
  }
  cert->extension_flags |= X509_EXT_KEY_USAGE;
  UINT32 usage = 0;
  // Octet 0 holds the count of unused bits, so usage bits start at index 1; at most four octets
  // are taken, the first into the low byte. Payload 01 06 gives 0x60, and 07 00 80 gives 0x100.
  for (UINT32 i = 1; i < bits.length && i <= 4; ++i) usage |= UINT32(reverse_bits(bits.payload[i])) << (8 * (i - 1));
  cert->key_usage = usage;
  return true;
}

}  // namespace

// Keeps only the OID. Algorithm parameters are stepped over because `end` is set to the end of the
// whole SEQUENCE, not to the end of the OID.
bool x509_read_algorithm(const UINT8 *p, UINT64 available, X509Oid *oid, const UINT8 **end) {
  DerHeader seq;
  if (!read_sequence(p, available, &seq)) return false;
  if (!der_read_oid(seq.payload, seq.length, oid, nullptr)) return false;
  *end = element_end(seq);
  return true;
}

// Adds to whatever `name` already holds, so `count` and `email` must be zero beforehand;
// x509_parse_certificate ensures this by clearing the certificate. An empty SEQUENCE succeeds and
// adds nothing. After a failure, entries stored so far stay in `name`.
bool x509_read_name(X509Pool *pool, const UINT8 *p, UINT64 available, X509Name *name, const UINT8 **end) {
  DerHeader seq;
  if (!read_sequence(p, available, &seq)) return false;
  const UINT8 *stop = element_end(seq);
  for (const UINT8 *at = seq.payload; at < stop;) {
    DerHeader set;
    if (!der_read_header(at, bytes_left(at, stop), &set) || !is_universal(set, DER_TAG_SET)) return false;
    // The first AttributeTypeAndValue of the SET; further values are ignored.
    DerHeader atv;
    if (!read_sequence(set.payload, set.length, &atv)) return false;
    X509Oid type;
    const UINT8 *value_at = nullptr;
    if (!der_read_oid(atv.payload, atv.length, &type, &value_at)) return false;
    DerHeader value;
    // The value's tag is not examined beyond its class, so the different universal string types
    // are all copied octet by octet without conversion.
    if (!der_read_header(value_at, bytes_left(value_at, element_end(atv)), &value) ||
        value.cls != DER_CLASS_UNIVERSAL) {
      return false;
    }
    if (UINT32 code = name_code(type); code != 0) {
      // A full table fails the whole name instead of dropping an entry. Unrecorded attributes and
      // e-mail addresses take no slot.
      if (name->count >= X509_MAX_NAME_ENTRIES) return false;
      CHAR8 *copy = pool_string(pool, value.payload, value.length, true);
      if (copy == nullptr) return false;
      name->entries[name->count].code = code;
      name->entries[name->count].value = copy;
      name->count++;
    } else if (oid_is(type, EMAIL_ADDRESS_ARCS, 7)) {
      // A later address replaces an earlier one. The field is cleared before the new copy is made,
      // so a failed allocation leaves null there and not a pointer to freed memory.
      if (name->email != nullptr) x509_pool_free(pool, const_cast<CHAR8 *>(name->email));
      name->email = nullptr;
      CHAR8 *copy = pool_string(pool, value.payload, value.length, false);
      if (copy == nullptr) return false;
      name->email = copy;
    }
    at = element_end(set);
  }
  *end = stop;
  return true;
}

bool x509_read_validity(const UINT8 *p, UINT64 available, UINT32 *not_before, UINT32 *not_after,
                        const UINT8 **end) {
  DerHeader seq;
  if (!read_sequence(p, available, &seq)) return false;
  const UINT8 *stop = element_end(seq);
  DerHeader t;
  if (!der_read_header(seq.payload, seq.length, &t) || t.cls != DER_CLASS_UNIVERSAL) return false;
  if (!x509_read_time(t.payload, t.length, t.tag, not_before)) return false;
  // Has to be taken before the next read, which overwrites `t` with the second time's header.
  const UINT8 *next = element_end(t);
  if (!der_read_header(next, bytes_left(next, stop), &t) || t.cls != DER_CLASS_UNIVERSAL) return false;
  if (!x509_read_time(t.payload, t.length, t.tag, not_after)) return false;
  *end = stop;
  return true;
}

bool x509_read_public_key(const UINT8 *p, UINT64 available, X509Certificate *cert, const UINT8 **end) {
  DerHeader seq;
  if (!read_sequence(p, available, &seq)) return false;
  const UINT8 *stop = element_end(seq);
  const UINT8 *at = nullptr;
  if (!x509_read_algorithm(seq.payload, seq.length, &cert->public_key_algorithm, &at)) return false;
  DerHeader key;
  // Requiring one octet keeps `key.length - 1` below from wrapping.
  if (!der_read_header(at, bytes_left(at, stop), &key) || !is_universal(key, DER_TAG_BIT_STRING) ||
      key.length < 1) {
    return false;
  }
  // Skips the unused-bits octet. The key is not copied: the pointer leads into the input buffer,
  // which must outlive the certificate.
  cert->public_key = key.payload + 1;
  cert->public_key_length = key.length - 1;
  *end = stop;
  return true;
}

bool x509_read_basic_constraints(const UINT8 *p, UINT64 available, X509Certificate *cert) {
  DerHeader seq;
  if (!read_sequence(p, available, &seq)) return false;
  // Set before the contents are looked at, so an empty SEQUENCE still counts as a present
  // extension, with `ca` and `path_len` left as they were.
  cert->extension_flags |= X509_EXT_BASIC_CONSTRAINTS;
  if (seq.length == 0) return true;
  const UINT8 *stop = element_end(seq);
  DerHeader e;
  if (!der_read_header(seq.payload, seq.length, &e) || e.cls != DER_CLASS_UNIVERSAL) return false;
  // The BOOLEAN may be absent, in which case `e` is already the path length. If nothing follows
  // the BOOLEAN, no path length is recorded.
  if (e.tag == DER_TAG_BOOLEAN) {
    cert->ca = e.payload[0];
    const UINT8 *next = element_end(e);
    if (next >= stop) return true;
    if (!der_read_header(next, bytes_left(next, stop), &e) || e.cls != DER_CLASS_UNIVERSAL) return false;
  }
  if (e.tag != DER_TAG_INTEGER) return false;
  UINT32 v = 0;
  for (UINT32 i = 0; i < e.length; ++i) v = (v << 8) | e.payload[i];
  cert->path_len = v;
  // Tells a stated path length of 0 from an absent one, since `path_len` is 0 in both cases after
  // the initial clearing.
  cert->extension_flags |= X509_EXT_PATH_LEN;
  return true;
}

bool x509_read_extensions(const UINT8 *p, UINT64 available, X509Certificate *cert) {
  DerHeader seq;
  if (!read_sequence(p, available, &seq)) return false;
  const UINT8 *stop = element_end(seq);
  for (const UINT8 *at = seq.payload; at < stop;) {
    DerHeader ext;
    if (!read_sequence(at, bytes_left(at, stop), &ext)) return false;
    const UINT8 *ext_end = element_end(ext);
    X509Oid id;
    const UINT8 *next = nullptr;
    if (!der_read_oid(ext.payload, ext.length, &id, &next)) return false;
    DerHeader e;
    if (!der_read_header(next, bytes_left(next, ext_end), &e) || e.cls != DER_CLASS_UNIVERSAL) return false;
    if (e.tag == DER_TAG_BOOLEAN) {
      // DER never encodes the default FALSE; an encoded one is refused.
      if (e.payload[0] != 0xFF) return false;
      next = element_end(e);
      // The class of this header is checked by the test below, which serves both the path with a
      // BOOLEAN and the one without.
      if (!der_read_header(next, bytes_left(next, ext_end), &e)) return false;
    }
    if (e.tag != DER_TAG_OCTET_STRING || e.cls != DER_CLASS_UNIVERSAL) return false;
    if (id.count >= 4 && id.arcs[0] == 2 && id.arcs[1] == 5 && id.arcs[2] == 29) {
      if (id.arcs[3] == 15) {
        if (!read_key_usage(e, cert)) return false;
      } else if (id.arcs[3] == 19) {
        if (!x509_read_basic_constraints(e.payload, e.length, cert)) return false;
      }
    }
    // Advances by the extension's own SEQUENCE, so an extension that is not decoded here is
    // stepped over whole.
    at = ext_end;
  }
  return true;
}

bool x509_read_tbs(X509Pool *pool, const UINT8 *p, UINT64 available, X509Certificate *cert, const UINT8 **end) {
  DerHeader seq;
  if (!read_sequence(p, available, &seq)) return false;
  const UINT8 *stop = element_end(seq);
  *end = stop;

  // Version wrapper (any context-specific tag) or straight the serial number.
  DerHeader e;
  if (!der_read_header(seq.payload, seq.length, &e)) return false;
  const UINT8 *at = nullptr;
  // Holds the encoded value, one less than the usual version number: 0 is v1 and 2 is v3. It stays
  // 0 when the wrapper is absent.
  cert->version = 0;
  if (e.cls == DER_CLASS_CONTEXT) {
    DerHeader v;
    if (!der_read_header(e.payload, e.length, &v) || !is_universal(v, DER_TAG_INTEGER) || v.length != 1 ||
        v.payload[0] > 2) {
      return false;
    }
    cert->version = v.payload[0];
    at = element_end(e);
    // From here `e` is the serial number's header on both paths.
    if (!der_read_header(at, bytes_left(at, stop), &e)) return false;
  }
  // The limit applies to the encoded length, before leading zeros are removed, which keeps the
  // copy below inside `serial`.
  if (!is_universal(e, DER_TAG_INTEGER) || e.length < 1 || e.length > sizeof(cert->serial)) return false;
  UINT32 skip = 0;
  while (skip < e.length && e.payload[skip] == 0) ++skip;
  // Leading zeros are not stored: 00 8F 01 becomes 8F 01 with length 2, and a serial number of
  // zero gets length 0.
  cert->serial_length = e.length - skip;
  nv_copy(cert->serial, e.payload + skip, cert->serial_length);
  at = element_end(e);

  // From here to the public key, each reader takes `at` as its start and moves it to the end of
  // its element, so the calls must keep the order of the encoding.
  if (!x509_read_algorithm(at, bytes_left(at, stop), &cert->tbs_signature, &at)) return false;
  if (!x509_read_name(pool, at, bytes_left(at, stop), &cert->issuer, &at)) return false;
  if (!x509_read_validity(at, bytes_left(at, stop), &cert->not_before, &cert->not_after, &at)) return false;
  if (!x509_read_name(pool, at, bytes_left(at, stop), &cert->subject, &at)) return false;
  if (!x509_read_public_key(at, bytes_left(at, stop), cert, &at)) return false;

  // A v1 TBSCertificate ends here, whatever else it holds.
  if (at >= stop || cert->version == 0) return true;
  if (!der_read_header(at, bytes_left(at, stop), &e) || e.cls != DER_CLASS_CONTEXT) return false;
  // Steps over the optional unique identifiers, tags 1 and 2, in that order. With tags 1, 2, 3
  // each pass replaces `e` by the next element and the loop ends on 3; with tag 3 at once, neither
  // pass does anything.
  for (UINT32 unique = 1; unique <= 2; ++unique) {
    if (e.tag != unique) continue;
    at = element_end(e);
    if (at >= stop) return true;
    if (!der_read_header(at, bytes_left(at, stop), &e) || e.cls != DER_CLASS_CONTEXT) return false;
  }
  if (e.tag != 3) return true;
  // Extensions are accepted only in a v3 certificate, encoded as 2.
  if (cert->version != 2) return false;
  return x509_read_extensions(e.payload, e.length, cert);
}

// Only parses; the signature is located but not verified here. The result points into `input` for
// the certificate, the signed part, the key and the signature, so `input` must outlive it. Bytes
// after the outer SEQUENCE are ignored, and any failure returns null.
const X509Certificate *x509_parse_certificate(X509Pool *pool, const UINT8 *input, UINT64 length) {
  auto *cert = static_cast<X509Certificate *>(x509_pool_allocate(pool, sizeof(X509Certificate)));
  if (cert == nullptr) return nullptr;
  // The readers rely on this: they OR bits into `extension_flags`, count up name entries and test
  // `email` for null.
  nv_fill(cert, 0, sizeof(*cert));
  cert->certificate = input;

  DerHeader seq;
  if (!read_sequence(input, length, &seq)) return nullptr;
  const UINT8 *stop = element_end(seq);
  cert->certificate_length = UINT64(stop - input);

  const UINT8 *at = nullptr;
  cert->tbs = seq.payload;
  if (!x509_read_tbs(pool, seq.payload, seq.length, cert, &at)) return nullptr;
  // Measured from the tag of the inner SEQUENCE, so the range includes its header, as the
  // signature covers the complete encoding.
  cert->tbs_length = UINT64(at - seq.payload);

  if (!x509_read_algorithm(at, bytes_left(at, stop), &cert->signature_algorithm, &at)) return nullptr;
  DerHeader sig;
  // The first octet counts unused bits and must be 0, so the signature is a whole number of
  // octets; the pointer and length below leave that octet out.
  if (!der_read_header(at, bytes_left(at, stop), &sig) || !is_universal(sig, DER_TAG_BIT_STRING) ||
      sig.length < 1 || sig.payload[0] != 0) {
    return nullptr;
  }
  cert->signature = sig.payload + 1;
  cert->signature_length = sig.length - 1;
  return cert;
}
