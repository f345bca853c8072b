// Time-based authenticated writes made in the tool: certificates and keys
// read (PEM or DER) or made, and the EFI_VARIABLE_AUTHENTICATION_2 descriptor
// signed with OpenSSL (a detached PKCS#7 SignedData over name, GUID,
// attributes, time stamp and payload).
#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "efi_types.h"

namespace nvtool {

struct Signer {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::vector<uint8_t> cert_der;
};

// A certificate file, PEM or DER. Throws UsageError naming the file when it
// is not an X.509 certificate.
std::shared_ptr<X509> certificate_load(const std::string &path);
std::vector<uint8_t> certificate_der(X509 *cert);
// A certificate and its private key (PEM or DER); throws UsageError when
// either cannot be read or the key is not the certificate's.
Signer signer_load(const std::string &key_path, const std::string &cert_path);
// A new RSA-2048 key and a self-signed certificate for it (CN = `cn`), valid
// for ten years from now.
Signer signer_generate(const std::string &cn);
// Writes the key and the certificate as PEM files (the key readable by the
// owner only). Throws UsageError when a file cannot be written.
void signer_write_pem(const Signer &s, const std::string &key_path, const std::string &cert_path);

using EfiTime = std::array<uint8_t, 16>;

// A time stamp for a write that must be newer than `stored` (seconds since
// 1970; 0 when there is none): now, or one second after the stored stamp.
EfiTime auth_time_after(uint64_t stored);
// Seconds since 1970 of an EFI_TIME whose fields are in range and whose
// nanoseconds, time zone, daylight and pad bytes are 0; 0 otherwise.
uint64_t auth_time_seconds(const EfiTime &t);

// The data of a time-based authenticated SetVariable: the descriptor signed
// by `s` over name, GUID, `attrs`, `time` and `payload`, then the payload.
std::vector<uint8_t> auth_signed_write(const std::u16string &name, const EFI_GUID &guid, uint32_t attrs,
                                       const EfiTime &time, const std::vector<uint8_t> &payload, const Signer &s);

}  // namespace nvtool
