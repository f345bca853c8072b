// EFI_SIGNATURE_LIST payloads of the Secure Boot key variables: built from
// certificates and hashes, and taken apart again.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "efi_types.h"

namespace nvtool {

constexpr EFI_GUID kCertX509Guid = {0xA5C059A1, 0x94E4, 0x4AA7, {0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72}};
constexpr EFI_GUID kCertSha256Guid = {0xC1C41626, 0x504C, 0x4092, {0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28}};
constexpr EFI_GUID kImageSecurityDatabaseGuid = {
    0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};
// The owner Microsoft's entries carry.
constexpr EFI_GUID kMicrosoftOwnerGuid = {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};
// The owner this tool gives its entries unless told otherwise.
constexpr EFI_GUID kToolOwnerGuid = {0x6E7A2B3C, 0x91D4, 0x4F0E, {0x8C, 0x55, 0x2A, 0x1D, 0x9B, 0x70, 0x3E, 0x61}};

using Bytes = std::vector<uint8_t>;

struct SignatureEntry {
  EFI_GUID owner{};
  Bytes data;  // SignatureData: a DER certificate, a hash, ...
};

struct SignatureList {
  EFI_GUID type{};
  uint32_t signature_size = 0;
  Bytes header;
  std::vector<SignatureEntry> entries;
  Bytes bytes;  // the whole list as stored
};

// One EFI_CERT_X509_GUID list holding one certificate.
Bytes esl_x509(const EFI_GUID &owner, const Bytes &der);
// One EFI_CERT_SHA256_GUID list holding the hashes.
Bytes esl_sha256(const EFI_GUID &owner, const std::vector<std::array<uint8_t, 32>> &hashes);

// The lists of a payload. Throws UsageError naming `what` when the bytes are
// not a sequence of well-formed lists (a cut-off list, sizes that do not add
// up, no list at all).
std::vector<SignatureList> esl_parse(const Bytes &payload, const std::string &what);

// A short name of a signature type the firmware takes in a key database
// (x509, sha256, x509-sha256, ...); the GUID for any other.
std::string signature_type_name(const EFI_GUID &type);

}  // namespace nvtool
