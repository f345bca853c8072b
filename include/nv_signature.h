// The signature services protocol nvstore_smm calls for every signature
// check, and the window-closing protocol the platform installs when the
// provisioning window ends. Both live outside the driver: the driver
// locates them in SMM (or is notified of them) and calls through these
// shapes; the platform provides them.
#pragma once
#include "efi_types.h"

// Signature services protocol {91ABC830-16FC-4D9E-A189-5FC8BB411402}.
constexpr EFI_GUID SIGNATURE_SERVICES_PROTOCOL_GUID = {
    0x91ABC830, 0x16FC, 0x4D9E, {0xA1, 0x89, 0x5F, 0xC8, 0xBB, 0x41, 0x14, 0x02}};
// Window-closing protocol {6E057ECF-FA99-4F39-95BC-59F9921D17E4}: its
// installation in SMM is the signal; the interface carries nothing.
constexpr EFI_GUID WINDOW_CLOSING_PROTOCOL_GUID = {
    0x6E057ECF, 0xFA99, 0x4F39, {0x95, 0xBC, 0x59, 0xF9, 0x92, 0x1D, 0x17, 0xE4}};

// Hash algorithms.
constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA256_GUID = {
    0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}};
constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA384_GUID = {
    0xEFA96432, 0xDE33, 0x4DD2, {0xAE, 0xE6, 0x32, 0x8C, 0x33, 0xDF, 0x77, 0x7A}};
constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA512_GUID = {
    0xCAA4381E, 0x750C, 0x4770, {0xB8, 0x70, 0x7A, 0x23, 0xB4, 0xE4, 0x21, 0x30}};
// An RSA-2048 public key given by its 256-byte modulus (exponent 65537).
constexpr EFI_GUID EFI_CERT_RSA2048_GUID = {
    0x3C5766E8, 0x269C, 0x4E34, {0xAA, 0x14, 0xED, 0x77, 0x6E, 0x85, 0xB3, 0xB6}};

// A key or digest handed to VerifyRsa: what it is, its size, its bytes.
struct SIGNATURE_KEY_HANDLE {
  EFI_GUID AlgGuid;
  UINT32 BlobSize;
  VOID *Blob;
};

// VerifyRsa flags: PKCS#1 v1.5 padding.
constexpr UINT32 SIGNATURE_RSA_PKCS1_V15 = 1;

// Pkcs7Operation codes. The PKCS#7 data is a DER SignedData, bare or in a
// ContentInfo. "Digest in" is the precomputed digest of the signed content
// (flag SIGNATURE_PKCS7_DIGEST); the signature is checked from it, with or
// without signed attributes. Every operation that names or returns the
// signer first checks the signer's signature over that digest.
//  - VERIFY: success when the first signer's signature over the digest
//    verifies and the signer chains to the trusted certificate (which may
//    be the signer itself). Data and size are left as they are.
//  - DIGEST_ALGORITHM: data out is one byte: 1 SHA-256, 2 SHA-384,
//    3 SHA-512 (another algorithm: EFI_UNSUPPORTED).
//  - SIGNER_CERTIFICATE: data and size out are the signer's DER
//    certificate; with a trusted certificate, the signer must chain to it.
//  - SIGNER_DIGEST: data out is 32 bytes identifying the signer: SHA-256 of
//    the DER SubjectPublicKeyInfo of the signer's certificate.
//  - SIGNER_RSA_KEY: data and size out are the signer's RSA modulus,
//    big-endian, as many bytes as the key (256 for RSA-2048).
// Memory returned belongs to the service and stays valid until its next
// call. On any error, data and size are left as they are.
constexpr UINT8 SIGNATURE_PKCS7_VERIFY = 1;
constexpr UINT8 SIGNATURE_PKCS7_DIGEST_ALGORITHM = 6;
constexpr UINT8 SIGNATURE_PKCS7_SIGNER_CERTIFICATE = 8;
constexpr UINT8 SIGNATURE_PKCS7_SIGNER_DIGEST = 9;
constexpr UINT8 SIGNATURE_PKCS7_SIGNER_RSA_KEY = 11;
constexpr UINT32 SIGNATURE_PKCS7_QUERY = 1;   // flags of DIGEST_ALGORITHM
constexpr UINT32 SIGNATURE_PKCS7_DIGEST = 2;  // data in is the digest of the content
constexpr UINT8 SIGNATURE_DIGEST_SHA256 = 1;
constexpr UINT8 SIGNATURE_DIGEST_SHA384 = 2;
constexpr UINT8 SIGNATURE_DIGEST_SHA512 = 3;

struct SIGNATURE_SERVICES_PROTOCOL;

// Success when the PKCS#1 v1.5 RSA signature over the digest in `Hash`
// verifies with the key in `PublicKey`. EFI_INVALID_PARAMETER for missing
// arguments, EFI_UNSUPPORTED for other key, digest or flag kinds,
// EFI_SECURITY_VIOLATION when the signature does not verify.
using SIGNATURE_VERIFY_RSA = EFI_STATUS(EFIAPI *)(SIGNATURE_SERVICES_PROTOCOL *This,
                                                   SIGNATURE_KEY_HANDLE *PublicKey, SIGNATURE_KEY_HANDLE *Hash,
                                                   VOID *Signature, UINTN SignatureSize, UINT32 Flags);
// See the operation codes above. EFI_INVALID_PARAMETER for missing
// arguments, EFI_UNSUPPORTED for an unknown code, flag or algorithm,
// EFI_SECURITY_VIOLATION when the data does not parse or does not verify,
// EFI_OUT_OF_RESOURCES when the service runs out of memory.
using SIGNATURE_PKCS7_OPERATION = EFI_STATUS(EFIAPI *)(SIGNATURE_SERVICES_PROTOCOL *This, VOID *P7Data,
                                                        UINTN P7Size, VOID *TrustedCert, UINTN TrustedCertSize,
                                                        VOID **Data, UINTN *DataSize, UINT8 Operation,
                                                        UINT32 Flags);
// Digest of the buffers in order into `Output` (32, 48 or 64 bytes).
// EFI_INVALID_PARAMETER for missing arguments or a null buffer of non-zero
// length, EFI_UNSUPPORTED for another algorithm.
using SIGNATURE_HASH_BUFFERS = EFI_STATUS(EFIAPI *)(SIGNATURE_SERVICES_PROTOCOL *This, const EFI_GUID *HashAlgorithm,
                                                     UINTN Count, VOID **Buffers, UINTN *Lengths, UINT8 *Output);

struct SIGNATURE_SERVICES_PROTOCOL {
  SIGNATURE_VERIFY_RSA VerifyRsa;
  SIGNATURE_PKCS7_OPERATION Pkcs7Operation;
  SIGNATURE_HASH_BUFFERS HashBuffers;
};
