// One Secure Boot verification, two ways, over the same payload: a db write
// signed by the KEK, checked against the KEK certificate.
//  - through the signature services protocol, with the calls the driver's
//    authentication step makes (digest algorithm, digest of the signed
//    content, verification against the trusted certificate);
//  - in process with OpenSSL: parse the SignedData and the certificate, then
//    PKCS7_verify over the signed content.
#pragma once
#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "host/signature_services.h"
#include "support/auth_fixture.h"

namespace bench {

// Two signers, each with its own signed payload; the verifications alternate
// between them, so that nothing one verification parsed is there for the
// next, as with the writes of a real boot.
struct Verification {
  struct Signed {
    nvtest::TestSigner kek;
    nvtest::AuthBytes cert_data;  // the SignedData
    nvtest::AuthBytes content;    // what it signs
  };
  nvtest::TestPki pki;
  Signed signed_[2] = {make(pki, "bench KEK 1"), make(pki, "bench KEK 2")};
  unsigned turn = 0;
  nvhost::SignatureServices services;

  static Signed make(nvtest::TestPki &pki, const char *cn) {
    Signed s{pki.make(cn), {}, {}};
    const nvtest::AuthBytes payload = pki.esl(pki.make(std::string(cn) + " db"));
    s.cert_data = nvtest::auth_split(pki.auth("db", payload, s.kek)).cert_data;
    s.content = pki.bundle("db", payload);
    return s;
  }
  Signed &next() { return signed_[turn++ % 2]; }

  bool through_services() {
    Signed &v = next();
    SIGNATURE_SERVICES_PROTOCOL *svc = services.protocol();
    uint8_t zero = 0;
    VOID *cell = &zero;
    UINTN cell_size = 1;
    if (svc->Pkcs7Operation(svc, v.cert_data.data(), v.cert_data.size(), nullptr, 0, &cell, &cell_size,
                            SIGNATURE_PKCS7_DIGEST_ALGORITHM, SIGNATURE_PKCS7_QUERY) != EFI_SUCCESS ||
        *static_cast<uint8_t *>(cell) != SIGNATURE_DIGEST_SHA256)
      return false;
    uint8_t digest[32];
    VOID *buffers[1] = {v.content.data()};
    UINTN lengths[1] = {v.content.size()};
    if (svc->HashBuffers(svc, &EFI_HASH_ALGORITHM_SHA256_GUID, 1, buffers, lengths, digest) != EFI_SUCCESS)
      return false;
    cell = digest;
    cell_size = sizeof(digest);
    return svc->Pkcs7Operation(svc, v.cert_data.data(), v.cert_data.size(), v.kek.cert_der.data(),
                               v.kek.cert_der.size(), &cell, &cell_size, SIGNATURE_PKCS7_VERIFY,
                               SIGNATURE_PKCS7_DIGEST) == EFI_SUCCESS;
  }

  bool in_process() {
    Signed &v = next();
    const unsigned char *p = v.cert_data.data();
    PKCS7_SIGNED *sd = d2i_PKCS7_SIGNED(nullptr, &p, long(v.cert_data.size()));
    p = v.kek.cert_der.data();
    X509 *trusted = d2i_X509(nullptr, &p, long(v.kek.cert_der.size()));
    // The bare SignedData as a ContentInfo, as d2i_PKCS7 would give it.
    PKCS7 *p7 = PKCS7_new();
    X509_STORE *store = X509_STORE_new();
    BIO *in = BIO_new_mem_buf(v.content.data(), int(v.content.size()));
    bool ok = sd && trusted && p7 && store && in;
    if (ok) {
      p7->type = OBJ_nid2obj(NID_pkcs7_signed);
      p7->d.sign = sd;
      sd = nullptr;
      X509_STORE_add_cert(store, trusted);
      X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
      X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
      ok = PKCS7_verify(p7, nullptr, store, in, nullptr, PKCS7_BINARY) == 1;
    }
    BIO_free(in);
    X509_STORE_free(store);
    PKCS7_free(p7);
    PKCS7_SIGNED_free(sd);
    X509_free(trusted);
    return ok;
  }
};

}  // namespace bench
