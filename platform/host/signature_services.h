// The platform's signature services: the SMM protocol nvstore_smm calls for
// digests, RSA checks and PKCS#7 operations, written on OpenSSL 3 libcrypto.
// No certificate validity period is enforced: SMM has no trusted time, and
// the CA certificates real key databases carry may be past their notAfter.
#pragma once
#include <cstdint>
#include <cstddef>
#include <memory>

#include "nv_signature.h"

namespace nvhost {

class SignatureServices {
 public:
  SignatureServices();
  ~SignatureServices();
  SignatureServices(const SignatureServices &) = delete;
  SignatureServices &operator=(const SignatureServices &) = delete;

  // The interface to install in SMM; its functions act on this instance.
  SIGNATURE_SERVICES_PROTOCOL *protocol() { return &instance_.proto; }
  // Calls answered so far, by slot (VerifyRsa, Pkcs7Operation, HashBuffers).
  const uint64_t *calls() const { return calls_; }

 private:
  struct Instance {
    SIGNATURE_SERVICES_PROTOCOL proto;  // first: the protocol pointer is the instance
    SignatureServices *owner;
  };
  static SignatureServices *owner_of(SIGNATURE_SERVICES_PROTOCOL *p);
  static EFI_STATUS EFIAPI verify_rsa(SIGNATURE_SERVICES_PROTOCOL *self, SIGNATURE_KEY_HANDLE *key,
                                      SIGNATURE_KEY_HANDLE *hash, VOID *signature, UINTN size, UINT32 flags);
  static EFI_STATUS EFIAPI pkcs7_operation(SIGNATURE_SERVICES_PROTOCOL *self, VOID *p7, UINTN p7_size,
                                           VOID *trusted, UINTN trusted_size, VOID **data, UINTN *data_size,
                                           UINT8 operation, UINT32 flags);
  static EFI_STATUS EFIAPI hash_buffers(SIGNATURE_SERVICES_PROTOCOL *self, const EFI_GUID *algorithm, UINTN count,
                                        VOID **buffers, UINTN *lengths, UINT8 *output);
  // What the protocol holds: the functions above, run on the host stack when
  // called from an SMM stack (OpenSSL's frames are not the drivers').
  static EFI_STATUS EFIAPI verify_rsa_host(SIGNATURE_SERVICES_PROTOCOL *self, SIGNATURE_KEY_HANDLE *key,
                                           SIGNATURE_KEY_HANDLE *hash, VOID *signature, UINTN size, UINT32 flags);
  static EFI_STATUS EFIAPI pkcs7_operation_host(SIGNATURE_SERVICES_PROTOCOL *self, VOID *p7, UINTN p7_size,
                                                VOID *trusted, UINTN trusted_size, VOID **data, UINTN *data_size,
                                                UINT8 operation, UINT32 flags);
  static EFI_STATUS EFIAPI hash_buffers_host(SIGNATURE_SERVICES_PROTOCOL *self, const EFI_GUID *algorithm,
                                             UINTN count, VOID **buffers, UINTN *lengths, UINT8 *output);

  EFI_STATUS pkcs7(const uint8_t *p7, size_t p7_size, const uint8_t *trusted, size_t trusted_size, VOID **data,
                   UINTN *data_size, UINT8 operation, UINT32 flags);

  // What the last calls parsed: the SignedData and the trusted certificate.
  // One verification asks several operations of the same SignedData and may
  // try it against the same certificate again (PK after KEK); each is parsed
  // once while it stays the one asked about. Kept by value, so a buffer the
  // caller refills is parsed again.
  struct Parsed;
  std::unique_ptr<Parsed> parsed_;

  // Replaces what the last call handed out by a copy of `bytes`; false
  // when no memory is left (the old output stays).
  bool hand_out(const uint8_t *bytes, size_t size);

  Instance instance_{};
  uint8_t *output_ = nullptr;  // OPENSSL_malloc'd, what the last call handed out
  size_t output_size_ = 0;
  uint64_t calls_[3] = {};
};

}  // namespace nvhost
