// The signature services protocol: the platform's cryptography, reached by
// the authenticated-variable code. Only the three operations used here are
// part of the table.
#pragma once
#include "efi_types.h"

constexpr EFI_GUID SIGNATURE_SERVICES_PROTOCOL_GUID = {
    0x91ABC830, 0x16FC, 0x4D9E, {0xA1, 0x89, 0x5F, 0xC8, 0xBB, 0x41, 0x14, 0x02}};
// Installed by the platform when the provisioning window closes.
constexpr EFI_GUID WINDOW_CLOSING_PROTOCOL_GUID = {
    0x6E057ECF, 0xFA99, 0x4F39, {0x95, 0xBC, 0x59, 0xF9, 0x92, 0x1D, 0x17, 0xE4}};

constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA256_GUID = {
    0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}};
constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA384_GUID = {
    0xEFA96432, 0xDE33, 0x4DD2, {0xAE, 0xE6, 0x32, 0x8C, 0x33, 0xDF, 0x77, 0x7A}};
constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA512_GUID = {
    0xCAA4381E, 0x750C, 0x4770, {0xB8, 0x70, 0x7A, 0x23, 0xB4, 0xE4, 0x21, 0x30}};
constexpr EFI_GUID EFI_CERT_RSA2048_GUID = {
    0x3C5766E8, 0x269C, 0x4E34, {0xAA, 0x14, 0xED, 0x77, 0x6E, 0x85, 0xB3, 0xB6}};
constexpr EFI_GUID EFI_CERT_X509_GUID = {
    0xA5C059A1, 0x94E4, 0x4AA7, {0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72}};

// A key or digest handed to VerifyRsa.
struct SIGNATURE_KEY_HANDLE {
  EFI_GUID algorithm;
  UINT32 size;
  VOID *blob;
};

// Pkcs7Operation codes.
enum : UINT8 {
  PKCS7_VERIFY_TRUSTED = 1,     // the signature over the digest chains to the trusted certificate
  PKCS7_DIGEST_ALGORITHM = 6,   // data out: one byte, 1 SHA-256, 2 SHA-384, 3 SHA-512
  PKCS7_SIGNER_CERTIFICATE = 8, // data out: the signer's certificate (DER)
  PKCS7_SIGNER_DIGEST = 9,      // data out: 32 bytes identifying the signer
  PKCS7_SIGNER_RSA_KEY = 11,    // data out: the signer's RSA modulus
};

struct SIGNATURE_SERVICES_PROTOCOL;

// Success when the PKCS#1 v1.5 RSA signature over the digest verifies.
using SIGNATURE_VERIFY_RSA = EFI_STATUS(EFIAPI *)(SIGNATURE_SERVICES_PROTOCOL *self, SIGNATURE_KEY_HANDLE *public_key,
                                                  SIGNATURE_KEY_HANDLE *hash, const UINT8 *signature,
                                                  UINTN signature_size, UINT32 flags);
// `data`/`data_size` carry the input in and, for the codes that return
// something, the service's own memory out (valid until the next call).
using SIGNATURE_PKCS7_OPERATION = EFI_STATUS(EFIAPI *)(SIGNATURE_SERVICES_PROTOCOL *self, const UINT8 *pkcs7,
                                                       UINTN pkcs7_size, const UINT8 *trusted,
                                                       UINTN trusted_size, UINT8 **data, UINTN *data_size,
                                                       UINT8 operation, UINT32 flags);
using SIGNATURE_HASH_BUFFERS = EFI_STATUS(EFIAPI *)(SIGNATURE_SERVICES_PROTOCOL *self, const EFI_GUID *algorithm,
                                                    UINTN count, const UINT8 *const *buffers,
                                                    const UINTN *lengths, UINT8 *output);

struct SIGNATURE_SERVICES_PROTOCOL {
  SIGNATURE_VERIFY_RSA VerifyRsa;
  SIGNATURE_PKCS7_OPERATION Pkcs7Operation;
  SIGNATURE_HASH_BUFFERS HashBuffers;
};
