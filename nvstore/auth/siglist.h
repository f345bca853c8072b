// EFI_SIGNATURE_LIST payloads of the key variables: the well-formedness check
// and the append merge that drops signatures already stored.
#pragma once
#include "efi_types.h"

constexpr EFI_GUID EFI_CERT_X509_GUID = {
    0xA5C059A1, 0x94E4, 0x4AA7, {0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72}};

constexpr UINT32 SIGLIST_HEADER_SIZE = 28;
constexpr UINT64 SIGLIST_PAYLOAD_MAX = 0x30000;

// EFI_SECURITY_VIOLATION for a missing, oversized or truncated payload,
// EFI_INVALID_PARAMETER for a malformed list or an X.509 certificate that
// does not parse. `count` (optional) receives the number of lists.
EFI_STATUS siglist_check(const UINT8 *payload, UINT64 size, UINT64 *count);

// Removes from `payload` every signature that `stored` already holds; lists
// left without a signature are removed whole. EFI_ALREADY_STARTED when
// nothing is left.
EFI_STATUS siglist_merge(UINT8 *payload, UINT64 *size, const UINT8 *stored, UINT64 stored_size);

// One list of a walk, bounded by the buffer it lies in.
struct SigList {
  const UINT8 *base;
  UINT32 list_size;
  UINT32 header_size;
  UINT32 signature_size;
  UINT64 count;  // signatures
  const UINT8 *first;  // first EFI_SIGNATURE_DATA
};
// Reads the list at `p` with `remaining` bytes; false when no whole,
// consistent list stands there (a walk stops).
bool siglist_at(const UINT8 *p, UINT64 remaining, SigList *out);
