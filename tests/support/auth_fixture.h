// Test keys and authenticated-variable payloads made at test time: RSA-2048
// certificates made with OpenSSL, signature lists and .auth files made by
// efitools' cert-to-efi-sig-list and sign-efi-sig-list, and the pieces of
// an EFI_VARIABLE_AUTHENTICATION_2 descriptor.
#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nvtest {

using AuthBytes = std::vector<uint8_t>;

struct TestSigner {
  std::string name;
  std::string key_path, cert_path;  // PEM files in the fixture's directory
  AuthBytes cert_der;
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki &) = delete;
  TestPki &operator=(const TestPki &) = delete;

  // An RSA-2048 certificate for `cn`, self-signed or issued by `issuer`,
  // valid from now + from_days to now + to_days, or to `not_after` when given
  // (GeneralizedTime text: "99991231235959Z" is RFC 5280's "no well-defined
  // expiration").
  TestSigner make(const std::string &cn, const TestSigner *issuer = nullptr, long from_days = -1,
                  long to_days = 3650, bool ca = true, const std::string &not_after = "");
  // cert-to-efi-sig-list: one EFI_CERT_X509_GUID list holding the signer's certificate.
  AuthBytes esl(const TestSigner &s);
  // sign-efi-sig-list over `payload` for the variable `var` (PK, KEK, db, ...).
  // `guid`: the vendor GUID, needed for names other than PK, KEK, db, dbx.
  AuthBytes auth(const std::string &var, const AuthBytes &payload, const TestSigner &s, bool append = false,
                 const std::string &timestamp = "2025-01-02 03:04:05", const std::string &guid = "");
  // As `auth`, but the signature covers `attributes` instead of the NV, BS,
  // RT, time-based attributes sign-efi-sig-list always signs: a write that
  // verifies under other attributes (PKCS#7 made with OpenSSL the way
  // sign-efi-sig-list makes it).
  AuthBytes auth_for_attributes(const std::string &var, const AuthBytes &payload, const TestSigner &s,
                                uint32_t attributes, const std::string &timestamp = "2025-01-02 03:04:05");
  // What sign-efi-sig-list signs: name, GUID, attributes, TimeStamp, payload.
  AuthBytes bundle(const std::string &var, const AuthBytes &payload, bool append = false,
                   const std::string &timestamp = "2025-01-02 03:04:05");
  const std::string &dir() const { return dir_; }

 private:
  std::string write(const std::string &name, const AuthBytes &bytes);
  std::string dir_;
  int counter_ = 0;
};

// EFI_VARIABLE_AUTHENTICATION_2 and payload for a write of `name` under
// `guid` with `attributes` at the 16-byte EFI_TIME `stamp`, signed by `s`
// with OpenSSL alone (PKCS#7 SignedData without its ContentInfo, as
// sign-efi-sig-list makes it).
AuthBytes auth_signed(const std::u16string &name, const AuthBytes &guid_bytes, uint32_t attributes,
                      const AuthBytes &stamp, const AuthBytes &payload, const TestSigner &s);
// One EFI_CERT_X509_GUID signature list holding `der`, owned by 11111111-2222-3333-4444-555555555555
// (what cert-to-efi-sig-list -g with that GUID makes).
AuthBytes x509_list(const AuthBytes &der);

// The RSA-2048 modulus of `key`, 256 bytes big-endian.
AuthBytes rsa_modulus(EVP_PKEY *key);
// EFI_VARIABLE_AUTHENTICATION (count-based, 560 bytes) and payload: the
// PKCS#1 v1.5 signature by `key` over SHA-256(payload || count).
AuthBytes count_based_write(EVP_PKEY *key, uint64_t count, const AuthBytes &payload);

// The pieces of an EFI_VARIABLE_AUTHENTICATION_2 payload.
struct AuthParts {
  AuthBytes timestamp;  // 16 bytes
  AuthBytes cert_data;  // the PKCS#7 SignedData
  AuthBytes payload;    // what follows the descriptor
};
AuthParts auth_split(const AuthBytes &auth);
AuthBytes sha256_of(const AuthBytes &bytes);
AuthBytes read_file_bytes(const std::string &path);

}  // namespace nvtest
