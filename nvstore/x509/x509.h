// Certificate parser: a bounded DER and X.509 reader that decides which
// certificates the key databases take, and the fixed 64 KB parser pool it
// allocates from. The pool is reset before and after each parse, so nothing
// of one parse survives into the next and the SMM heap is never touched
// while a SetVariable runs. No recursion: every reader works in one frame.
#pragma once
#include "efi_types.h"

// ---- Parser pool -------------------------------------------------------
//
// One block of X509_POOL_SIZE bytes. The header below starts the block; the
// rest is the data area. Blocks of 128-byte units are carved upward from the
// data start, their descriptors stacked downward from the last descriptor
// slot of the block. Freed blocks are zeroed and kept for reuse.

constexpr UINT64 X509_POOL_SIZE = 65536;
constexpr UINT64 X509_POOL_UNIT = 128;
constexpr UINT64 X509_POOL_MAX_UNITS = 255;  // one block: at most 32,640 bytes

struct X509PoolDescriptor {
  UINT8 *block;
  UINT8 units;
  UINT8 in_use;
};

struct X509Pool {
  UINT8 *data;                  // data start
  UINT64 data_size;             // bytes from the data start to the end of the block
  X509PoolDescriptor *lowest;   // lowest descriptor in use; null until the first reset
  X509PoolDescriptor *top;      // the last descriptor-sized slot of the block
  UINT8 *high_water;            // highest block end handed out since the last reset
};

// Lays the pool header into `block` (X509_POOL_SIZE bytes, 16-byte aligned)
// and returns the pool; no reset is done yet. Null block: null.
X509Pool *x509_pool_init(VOID *block);
// Zeroes the data area and leaves one empty descriptor in the top slot.
// Null pool: nothing.
void x509_pool_reset(X509Pool *pool);
// First fit over the descriptors, else a new block above the last one.
// Null: no pool, more than 255 units, or no room under the descriptors.
// A request of 0 bytes takes one unit, so every block handed out is its own.
VOID *x509_pool_allocate(X509Pool *pool, UINT64 size);
// Marks the in-use block at `p` free and zeroes it; any other `p` changes
// nothing.
void x509_pool_free(X509Pool *pool, VOID *p);

// ---- Records -------------------------------------------------------------

// One DER element's identifier and length octets.
struct DerHeader {
  const UINT8 *payload;  // first content octet
  UINT8 identifier;
  UINT8 cls;             // 0 universal, 1 application, 2 context-specific, 3 private
  UINT8 constructed;
  UINT32 tag;
  UINT32 length;
};
constexpr UINT8 DER_CLASS_UNIVERSAL = 0;
constexpr UINT8 DER_CLASS_CONTEXT = 2;
constexpr UINT32 DER_TAG_BOOLEAN = 1;
constexpr UINT32 DER_TAG_INTEGER = 2;
constexpr UINT32 DER_TAG_BIT_STRING = 3;
constexpr UINT32 DER_TAG_OCTET_STRING = 4;
constexpr UINT32 DER_TAG_OID = 6;
constexpr UINT32 DER_TAG_SEQUENCE = 16;
constexpr UINT32 DER_TAG_SET = 17;
constexpr UINT32 DER_TAG_UTC_TIME = 23;
constexpr UINT32 DER_TAG_GENERALIZED_TIME = 24;

constexpr UINT32 X509_MAX_ARCS = 20;
struct X509Oid {
  UINT32 arcs[X509_MAX_ARCS];
  UINT64 count;
};

// Name attribute codes.
constexpr UINT32 X509_NAME_DOMAIN_COMPONENT = 1;
constexpr UINT32 X509_NAME_COMMON_NAME = 2;
constexpr UINT32 X509_NAME_COUNTRY = 3;
constexpr UINT32 X509_NAME_LOCALITY = 4;
constexpr UINT32 X509_NAME_STATE = 5;
constexpr UINT32 X509_NAME_ORGANIZATION = 6;
constexpr UINT32 X509_NAME_ORGANIZATIONAL_UNIT = 7;

constexpr UINT32 X509_MAX_NAME_ENTRIES = 20;
struct X509NameEntry {
  UINT32 code;
  const CHAR8 *value;  // NUL-terminated pool copy, 0x00 octets left out
};
struct X509Name {
  X509NameEntry entries[X509_MAX_NAME_ENTRIES];
  UINT64 count;
  const CHAR8 *email;  // NUL-terminated pool copy of all value octets, or null
};

// Extension flags.
constexpr UINT32 X509_EXT_BASIC_CONSTRAINTS = 1u << 0;
constexpr UINT32 X509_EXT_PATH_LEN = 1u << 1;
constexpr UINT32 X509_EXT_KEY_USAGE = 1u << 2;

// The certificate record. Addresses point into the caller's input or into
// the pool; the record lives until the next pool reset.
struct X509Certificate {
  UINT32 version;  // 0 (v1), 1 (v2), 2 (v3)
  UINT8 serial[20];
  UINT64 serial_length;  // after leading 0x00 octets are dropped
  X509Oid tbs_signature;
  X509Name issuer;
  X509Name subject;
  UINT32 not_before;  // seconds since 1970-01-01 00:00:00
  UINT32 not_after;
  X509Oid public_key_algorithm;
  const UINT8 *public_key;  // subjectPublicKey content after its unused-bits octet
  UINT64 public_key_length;
  X509Oid signature_algorithm;
  const UINT8 *signature;  // signatureValue content after its unused-bits octet
  UINT64 signature_length;
  UINT32 extension_flags;
  UINT32 ca;         // the octet of the cA BOOLEAN
  UINT32 path_len;
  UINT32 key_usage;  // digitalSignature is bit 0
  const UINT8 *certificate;  // the whole DER element
  UINT64 certificate_length;
  const UINT8 *tbs;  // TBSCertificate, header included
  UINT64 tbs_length;
};

// ---- Readers -------------------------------------------------------------
//
// Each takes a position and the bytes available there and refuses anything
// that would read past them. On success those that consume a structure set
// `*end` to the octet after it, where the next reader starts.

// Identifier and length octets. Fails on no octet, a tag number beyond 32
// bits, 0xFF or more than 4 length octets, a length beyond the bytes that
// remain, and a universal BOOLEAN that is not one octet 0x00 or 0xFF. The
// indefinite form (0x80) reads as length 0.
bool der_read_header(const UINT8 *p, UINT64 available, DerHeader *h);
// A universal OBJECT IDENTIFIER of at most 20 arcs, none beyond 32 bits.
bool der_read_oid(const UINT8 *p, UINT64 available, X509Oid *oid, const UINT8 **end);
// SEQUENCE { OID, parameters ignored }.
bool x509_read_algorithm(const UINT8 *p, UINT64 available, X509Oid *oid, const UINT8 **end);
// Name: the recognised attributes and emailAddress, copied into the pool.
bool x509_read_name(X509Pool *pool, const UINT8 *p, UINT64 available, X509Name *name, const UINT8 **end);
// A UTCTime or GeneralizedTime content as seconds since 1970. A date before
// 1970 that does not convert reads as 0; one from 1970 on that does not
// convert fails; one beyond 32-bit seconds (2106-02-07T06:28:15Z) reads as
// 0xFFFFFFFF, never wrapped.
bool x509_read_time(const UINT8 *content, UINT32 length, UINT32 tag, UINT32 *seconds);
// SEQUENCE { notBefore, notAfter, ... }.
bool x509_read_validity(const UINT8 *p, UINT64 available, UINT32 *not_before, UINT32 *not_after,
                        const UINT8 **end);
// SEQUENCE { AlgorithmIdentifier, BIT STRING }.
bool x509_read_public_key(const UINT8 *p, UINT64 available, X509Certificate *cert, const UINT8 **end);
// The content of the [3] wrapper: SEQUENCE OF Extension; keyUsage and
// basicConstraints are read, the rest stepped over.
bool x509_read_extensions(const UINT8 *p, UINT64 available, X509Certificate *cert);
// The content of a basicConstraints extnValue.
bool x509_read_basic_constraints(const UINT8 *p, UINT64 available, X509Certificate *cert);
// TBSCertificate.
bool x509_read_tbs(X509Pool *pool, const UINT8 *p, UINT64 available, X509Certificate *cert, const UINT8 **end);

// Parses one DER certificate into a record allocated from the pool. Null
// when the input is not an acceptable certificate or the pool has no room
// (whatever a failed parse allocated stays until the next reset).
const X509Certificate *x509_parse_certificate(X509Pool *pool, const UINT8 *input, UINT64 length);
