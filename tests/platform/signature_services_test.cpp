// The platform's signature services protocol on OpenSSL, against .auth
// files made by efitools and signatures made by OpenSSL at test time: good
// payloads verify, tampered payloads and signatures, wrong keys and a
// signer certificate embedded by someone who did not sign are refused, and
// allocation failures never turn into success.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/platform.h"
#include "nv_signature.h"
#include "support/auth_fixture.h"

using nvtest::AuthBytes;

namespace {

// OpenSSL allocations that can be made to fail: the countdown reaches 0 at
// the allocation that fails; negative: none fails.
std::atomic<long> g_fail_countdown{-1};
std::atomic<long> g_failed{0};

bool take_failure() {
  long c = g_fail_countdown.load();
  if (c < 0) return false;
  g_fail_countdown = c - 1;
  if (c == 0) {
    g_failed++;
    return true;
  }
  return false;
}
void *fail_malloc(size_t n, const char *, int) { return take_failure() ? nullptr : std::malloc(n); }
void *fail_realloc(void *p, size_t n, const char *, int) { return take_failure() ? nullptr : std::realloc(p, n); }
void fail_free(void *p, const char *, int) { std::free(p); }
// Set before OpenSSL allocates anything; false when that was too late.
const bool g_mem_hooks = CRYPTO_set_mem_functions(fail_malloc, fail_realloc, fail_free) == 1;

// One fixture for the whole suite: key generation is slow.
class SignatureServicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new nvtest::TestPki();
    pk_ = new nvtest::TestSigner(pki_->make("Test PK"));
    other_ = new nvtest::TestSigner(pki_->make("Other PK"));
    ca_ = new nvtest::TestSigner(pki_->make("Test CA"));
    leaf_ = new nvtest::TestSigner(pki_->make("Test Leaf", ca_, -1, 3650, false));
    expired_ = new nvtest::TestSigner(pki_->make("Expired", nullptr, -4000, -3000));
    kek_esl_ = new AuthBytes(pki_->esl(*other_));
  }
  static void TearDownTestSuite() {
    delete kek_esl_;
    delete expired_;
    delete leaf_;
    delete ca_;
    delete other_;
    delete pk_;
    delete pki_;
  }

  std::unique_ptr<nvhost::SignatureServices> svc_ = std::make_unique<nvhost::SignatureServices>();
  SIGNATURE_SERVICES_PROTOCOL *proto() { return svc_->protocol(); }
  // A new instance, with nothing parsed yet.
  void fresh_services() { svc_ = std::make_unique<nvhost::SignatureServices>(); }

  EFI_STATUS op(const AuthBytes &p7, const AuthBytes *trusted, AuthBytes digest, UINT8 code, UINT32 flags,
                AuthBytes *out = nullptr) {
    VOID *data = digest.data();
    UINTN size = digest.size();
    EFI_STATUS st = proto()->Pkcs7Operation(proto(), const_cast<uint8_t *>(p7.data()), p7.size(),
                                            trusted ? const_cast<uint8_t *>(trusted->data()) : nullptr,
                                            trusted ? trusted->size() : 0, &data, &size, code, flags);
    if (out) {
      auto *p = static_cast<const uint8_t *>(data);
      out->assign(p, p + size);
    }
    return st;
  }

  // A KEK update signed by `s`: its CertData and the digest it signs.
  struct Signed {
    AuthBytes p7, digest;
  };
  Signed signed_by(const nvtest::TestSigner &s, const std::string &var = "KEK") {
    AuthBytes auth = pki_->auth(var, *kek_esl_, s);
    nvtest::AuthParts parts = nvtest::auth_split(auth);
    return {parts.cert_data, nvtest::sha256_of(pki_->bundle(var, *kek_esl_))};
  }

  static nvtest::TestPki *pki_;
  static nvtest::TestSigner *pk_, *other_, *ca_, *leaf_, *expired_;
  static AuthBytes *kek_esl_;
};
nvtest::TestPki *SignatureServicesTest::pki_;
nvtest::TestSigner *SignatureServicesTest::pk_, *SignatureServicesTest::other_, *SignatureServicesTest::ca_,
    *SignatureServicesTest::leaf_, *SignatureServicesTest::expired_;
AuthBytes *SignatureServicesTest::kek_esl_;

AuthBytes spki_digest(const nvtest::TestSigner &s) {
  unsigned char *der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(s.cert.get()), &der);
  AuthBytes d = nvtest::sha256_of(AuthBytes(der, der + n));
  OPENSSL_free(der);
  return d;
}

AuthBytes modulus(const nvtest::TestSigner &s) {
  BIGNUM *n = nullptr;
  EVP_PKEY_get_bn_param(s.key.get(), "n", &n);
  AuthBytes m(256);
  BN_bn2binpad(n, m.data(), 256);
  BN_free(n);
  return m;
}

// A SignedData made by OpenSSL over `content`: bare or in a ContentInfo,
// with or without signed attributes. With `claimed`, the signer info and
// the embedded certificate are made to name that signer instead.
AuthBytes openssl_signed(const nvtest::TestSigner &by, const AuthBytes &content, bool attributes, bool wrapped,
                         const nvtest::TestSigner *claimed = nullptr) {
  BIO *in = BIO_new_mem_buf(content.data(), int(content.size()));
  int flags = PKCS7_BINARY | PKCS7_DETACHED | (attributes ? 0 : PKCS7_NOATTR);
  PKCS7 *p7 = PKCS7_sign(by.cert.get(), by.key.get(), nullptr, in, flags);
  BIO_free(in);
  if (!p7) throw std::runtime_error("PKCS7_sign");
  PKCS7_SIGNED *sd = p7->d.sign;
  if (claimed) {
    sk_X509_pop_free(sd->cert, X509_free);
    sd->cert = sk_X509_new_null();
    sk_X509_push(sd->cert, X509_dup(claimed->cert.get()));
    PKCS7_ISSUER_AND_SERIAL *ias = sk_PKCS7_SIGNER_INFO_value(sd->signer_info, 0)->issuer_and_serial;
    X509_NAME_set(&ias->issuer, X509_get_issuer_name(claimed->cert.get()));
    ASN1_INTEGER_free(ias->serial);
    ias->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(claimed->cert.get()));
  }
  unsigned char *der = nullptr;
  int n = wrapped ? i2d_PKCS7(p7, &der) : i2d_PKCS7_SIGNED(sd, &der);
  AuthBytes out(der, der + n);
  OPENSSL_free(der);
  PKCS7_free(p7);
  return out;
}

}  // namespace

TEST_F(SignatureServicesTest, DigestsOverSeveralBuffersAgreeWithOneShotDigests) {
  AuthBytes a{1, 2, 3}, b(1000, 0x5A), whole = a;
  whole.insert(whole.end(), b.begin(), b.end());
  VOID *bufs[] = {a.data(), nullptr, b.data()};
  UINTN lens[] = {a.size(), 0, b.size()};
  struct Alg {
    const EFI_GUID *guid;
    const EVP_MD *md;
  } algs[] = {{&EFI_HASH_ALGORITHM_SHA256_GUID, EVP_sha256()},
              {&EFI_HASH_ALGORITHM_SHA384_GUID, EVP_sha384()},
              {&EFI_HASH_ALGORITHM_SHA512_GUID, EVP_sha512()}};
  for (const Alg &alg : algs) {
    uint8_t out[64] = {}, want[64] = {};
    unsigned int n = 0;
    EVP_Digest(whole.data(), whole.size(), want, &n, alg.md, nullptr);
    ASSERT_EQ(proto()->HashBuffers(proto(), alg.guid, 3, bufs, lens, out), EFI_SUCCESS);
    EXPECT_EQ(0, std::memcmp(out, want, n));
  }
  uint8_t out[64] = {};
  EXPECT_EQ(proto()->HashBuffers(proto(), &EFI_CERT_RSA2048_GUID, 3, bufs, lens, out), EFI_UNSUPPORTED);
  UINTN bad_lens[] = {a.size(), 4, b.size()};
  EXPECT_EQ(proto()->HashBuffers(proto(), &EFI_HASH_ALGORITHM_SHA256_GUID, 3, bufs, bad_lens, out),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(proto()->HashBuffers(proto(), &EFI_HASH_ALGORITHM_SHA256_GUID, 3, bufs, lens, nullptr),
            EFI_INVALID_PARAMETER);
  // No buffer at all: the digest of nothing.
  ASSERT_EQ(proto()->HashBuffers(proto(), &EFI_HASH_ALGORITHM_SHA256_GUID, 0, nullptr, nullptr, out), EFI_SUCCESS);
  EXPECT_EQ(AuthBytes(out, out + 32), nvtest::sha256_of({}));
}

TEST_F(SignatureServicesTest, RsaVerificationFromAModulus) {
  AuthBytes digest = nvtest::sha256_of({'p', 'a', 'y'});
  auto sign = [&](const nvtest::TestSigner &s, const AuthBytes &d) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(s.key.get(), nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    AuthBytes sig(256);
    size_t n = sig.size();
    EVP_PKEY_sign(ctx, sig.data(), &n, d.data(), d.size());
    EVP_PKEY_CTX_free(ctx);
    return sig;
  };
  AuthBytes sig = sign(*pk_, digest);
  AuthBytes mod = modulus(*pk_), other_mod = modulus(*other_);
  auto verify = [&](AuthBytes key, AuthBytes d, AuthBytes s, EFI_GUID key_guid = EFI_CERT_RSA2048_GUID,
                    UINT32 flags = SIGNATURE_RSA_PKCS1_V15) {
    SIGNATURE_KEY_HANDLE k{key_guid, UINT32(key.size()), key.data()};
    SIGNATURE_KEY_HANDLE h{EFI_HASH_ALGORITHM_SHA256_GUID, UINT32(d.size()), d.data()};
    return proto()->VerifyRsa(proto(), &k, &h, s.data(), s.size(), flags);
  };
  EXPECT_EQ(verify(mod, digest, sig), EFI_SUCCESS);
  AuthBytes tampered_digest = digest;
  tampered_digest[0] ^= 1;
  EXPECT_EQ(verify(mod, tampered_digest, sig), EFI_SECURITY_VIOLATION);
  AuthBytes tampered_sig = sig;
  tampered_sig[100] ^= 0x40;
  EXPECT_EQ(verify(mod, digest, tampered_sig), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(verify(other_mod, digest, sig), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(verify(mod, digest, AuthBytes(sig.begin(), sig.end() - 1)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(verify(mod, digest, sig, EFI_HASH_ALGORITHM_SHA256_GUID), EFI_UNSUPPORTED);
  EXPECT_EQ(verify(mod, digest, sig, EFI_CERT_RSA2048_GUID, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(verify(AuthBytes(mod.begin(), mod.end() - 1), digest, sig), EFI_UNSUPPORTED);
  EXPECT_EQ(proto()->VerifyRsa(proto(), nullptr, nullptr, sig.data(), 256, 1), EFI_INVALID_PARAMETER);
}

TEST_F(SignatureServicesTest, EfitoolsAuthFilesVerifyFromTheVariableDigest) {
  Signed s = signed_by(*pk_);
  // efitools writes a bare SignedData without signed attributes.
  ASSERT_EQ(s.p7.at(0), 0x30);
  AuthBytes alg;
  AuthBytes zero{0};
  ASSERT_EQ(op(s.p7, nullptr, zero, SIGNATURE_PKCS7_DIGEST_ALGORITHM, SIGNATURE_PKCS7_QUERY, &alg), EFI_SUCCESS);
  EXPECT_EQ(alg, AuthBytes{SIGNATURE_DIGEST_SHA256});

  // Code 1: the signature chains to the trusted certificate, and the data
  // cells are left as they were (a database walk reuses them).
  {
    AuthBytes digest = s.digest;
    VOID *data = digest.data();
    UINTN size = digest.size();
    ASSERT_EQ(proto()->Pkcs7Operation(proto(), s.p7.data(), s.p7.size(), pk_->cert_der.data(), pk_->cert_der.size(),
                                      &data, &size, SIGNATURE_PKCS7_VERIFY, SIGNATURE_PKCS7_DIGEST),
              EFI_SUCCESS);
    EXPECT_EQ(data, digest.data());
    EXPECT_EQ(size, 32u);
  }
  AuthBytes out;
  ASSERT_EQ(op(s.p7, &pk_->cert_der, s.digest, SIGNATURE_PKCS7_SIGNER_CERTIFICATE, SIGNATURE_PKCS7_DIGEST, &out),
            EFI_SUCCESS);
  EXPECT_EQ(out, pk_->cert_der);
  ASSERT_EQ(op(s.p7, nullptr, s.digest, SIGNATURE_PKCS7_SIGNER_DIGEST, SIGNATURE_PKCS7_DIGEST, &out), EFI_SUCCESS);
  EXPECT_EQ(out, spki_digest(*pk_));
  ASSERT_EQ(op(s.p7, nullptr, s.digest, SIGNATURE_PKCS7_SIGNER_RSA_KEY, SIGNATURE_PKCS7_DIGEST, &out), EFI_SUCCESS);
  EXPECT_EQ(out, modulus(*pk_));
  // The same signer on another payload is the same signer.
  Signed db = signed_by(*pk_, "db");
  ASSERT_EQ(op(db.p7, nullptr, db.digest, SIGNATURE_PKCS7_SIGNER_DIGEST, SIGNATURE_PKCS7_DIGEST, &out), EFI_SUCCESS);
  EXPECT_EQ(out, spki_digest(*pk_));
}

TEST_F(SignatureServicesTest, TamperedWrongKeyAndFalseSignerAreRefused) {
  Signed s = signed_by(*pk_);
  AuthBytes tampered_digest = s.digest;  // the payload changed after signing
  tampered_digest[31] ^= 0x01;
  AuthBytes tampered_sig = s.p7;  // a byte of the RSA signature, at the end of the SignerInfo
  tampered_sig[tampered_sig.size() - 10] ^= 0x01;
  AuthBytes short_digest(s.digest.begin(), s.digest.end() - 1);
  // Someone else's signature, presented as PK's: PK's certificate embedded
  // and named in the signer info, the signature made with another key.
  AuthBytes bundle = pki_->bundle("KEK", *kek_esl_);
  AuthBytes forged = openssl_signed(*other_, bundle, false, false, pk_);
  AuthBytes forged_attrs = openssl_signed(*other_, bundle, true, true, pk_);

  struct Case {
    const char *what;
    const AuthBytes &p7;
    const AuthBytes &digest;
  };
  const Case cases[] = {
      {"tampered payload", s.p7, tampered_digest},
      {"tampered signature", tampered_sig, s.digest},
      {"digest of another size", s.p7, short_digest},
      {"signer embedded but not signing", forged, s.digest},
      {"signer embedded but not signing, with attributes", forged_attrs, s.digest},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (UINT8 code : {SIGNATURE_PKCS7_VERIFY, SIGNATURE_PKCS7_SIGNER_CERTIFICATE, SIGNATURE_PKCS7_SIGNER_DIGEST,
                       SIGNATURE_PKCS7_SIGNER_RSA_KEY}) {
      const AuthBytes *trusted = code == SIGNATURE_PKCS7_VERIFY || code == SIGNATURE_PKCS7_SIGNER_CERTIFICATE
                                     ? &pk_->cert_der
                                     : nullptr;
      AuthBytes digest = c.digest;
      VOID *data = digest.data();
      UINTN size = digest.size();
      EXPECT_EQ(proto()->Pkcs7Operation(proto(), const_cast<uint8_t *>(c.p7.data()), c.p7.size(),
                                        trusted ? const_cast<uint8_t *>(trusted->data()) : nullptr,
                                        trusted ? trusted->size() : 0, &data, &size, code, SIGNATURE_PKCS7_DIGEST),
                EFI_SECURITY_VIOLATION)
          << int(code);
      EXPECT_EQ(data, digest.data()) << "a refusal leaves the data cells alone";
      EXPECT_EQ(size, c.digest.size());
    }
  }
  // A good signature that does not chain to the trusted certificate.
  EXPECT_EQ(op(s.p7, &other_->cert_der, s.digest, SIGNATURE_PKCS7_VERIFY, SIGNATURE_PKCS7_DIGEST),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(op(s.p7, &other_->cert_der, s.digest, SIGNATURE_PKCS7_SIGNER_CERTIFICATE, SIGNATURE_PKCS7_DIGEST),
            EFI_SECURITY_VIOLATION);
  // The forged one is fine as what it really is: other's signature does
  // verify once other's certificate is the one named.
  AuthBytes honest = openssl_signed(*other_, bundle, false, false);
  EXPECT_EQ(op(honest, &other_->cert_der, s.digest, SIGNATURE_PKCS7_VERIFY, SIGNATURE_PKCS7_DIGEST), EFI_SUCCESS);
}

// One verification asks several questions of the same SignedData; the
// answers follow the bytes, also when the caller refills the same buffers
// between calls.
TEST_F(SignatureServicesTest, RefilledBuffersAreReadAgain) {
  Signed s = signed_by(*pk_);
  AuthBytes tampered_sig = s.p7;
  tampered_sig[tampered_sig.size() - 10] ^= 0x01;
  Signed by_other = signed_by(*other_);
  const size_t p7_room = std::max({s.p7.size(), by_other.p7.size()});
  const size_t cert_room = std::max(pk_->cert_der.size(), other_->cert_der.size());
  struct Step {
    const char *what;
    const AuthBytes &p7;
    const AuthBytes &trusted;
    const AuthBytes &digest;
    EFI_STATUS want;
  };
  const Step steps[] = {
      {"signed by PK, against PK", s.p7, pk_->cert_der, s.digest, EFI_SUCCESS},
      {"the signature broken in place", tampered_sig, pk_->cert_der, s.digest, EFI_SECURITY_VIOLATION},
      {"mended again", s.p7, pk_->cert_der, s.digest, EFI_SUCCESS},
      {"against another certificate in the same buffer", s.p7, other_->cert_der, s.digest, EFI_SECURITY_VIOLATION},
      {"another signer's SignedData, against it", by_other.p7, other_->cert_der, by_other.digest, EFI_SUCCESS},
      {"that SignedData against PK", by_other.p7, pk_->cert_der, by_other.digest, EFI_SECURITY_VIOLATION},
      {"PK's again", s.p7, pk_->cert_der, s.digest, EFI_SUCCESS},
  };
  AuthBytes p7_buffer(p7_room), cert_buffer(cert_room);
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    std::copy(step.p7.begin(), step.p7.end(), p7_buffer.begin());
    std::copy(step.trusted.begin(), step.trusted.end(), cert_buffer.begin());
    auto ask = [&](UINT8 code, bool trusted, AuthBytes *out) {
      AuthBytes digest = step.digest;
      VOID *data = digest.data();
      UINTN size = digest.size();
      EFI_STATUS st = proto()->Pkcs7Operation(proto(), p7_buffer.data(), step.p7.size(),
                                              trusted ? cert_buffer.data() : nullptr,
                                              trusted ? step.trusted.size() : 0, &data, &size, code,
                                              SIGNATURE_PKCS7_DIGEST);
      if (out && st == EFI_SUCCESS) out->assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
      return st;
    };
    EXPECT_EQ(ask(SIGNATURE_PKCS7_VERIFY, true, nullptr), step.want);
    // The signer of what the buffer holds now, whatever it was checked against.
    const bool intact = &step.p7 != &tampered_sig;
    AuthBytes signer;
    EXPECT_EQ(ask(SIGNATURE_PKCS7_SIGNER_DIGEST, false, &signer), intact ? EFI_SUCCESS : EFI_SECURITY_VIOLATION);
    if (intact) EXPECT_EQ(signer, spki_digest(&step.p7 == &s.p7 ? *pk_ : *other_));
  }
}

TEST_F(SignatureServicesTest, ChainsExpiredCertificatesAndContentInfoWithAttributes) {
  AuthBytes bundle = pki_->bundle("db", *kek_esl_);
  AuthBytes digest = nvtest::sha256_of(bundle);
  // A leaf issued by a CA verifies against the CA, not against another root.
  Signed leaf = signed_by(*leaf_, "db");
  EXPECT_EQ(op(leaf.p7, &ca_->cert_der, leaf.digest, SIGNATURE_PKCS7_VERIFY, SIGNATURE_PKCS7_DIGEST), EFI_SUCCESS);
  EXPECT_EQ(op(leaf.p7, &leaf_->cert_der, leaf.digest, SIGNATURE_PKCS7_VERIFY, SIGNATURE_PKCS7_DIGEST), EFI_SUCCESS);
  EXPECT_EQ(op(leaf.p7, &pk_->cert_der, leaf.digest, SIGNATURE_PKCS7_VERIFY, SIGNATURE_PKCS7_DIGEST),
            EFI_SECURITY_VIOLATION);
  // Validity periods are not enforced: there is no trusted time in SMM.
  Signed old = signed_by(*expired_, "db");
  EXPECT_EQ(op(old.p7, &expired_->cert_der, old.digest, SIGNATURE_PKCS7_VERIFY, SIGNATURE_PKCS7_DIGEST), EFI_SUCCESS);
  // A ContentInfo with signed attributes: the messageDigest must be the digest.
  AuthBytes wrapped = openssl_signed(*pk_, bundle, true, true);
  EXPECT_EQ(op(wrapped, &pk_->cert_der, digest, SIGNATURE_PKCS7_VERIFY, SIGNATURE_PKCS7_DIGEST), EFI_SUCCESS);
  AuthBytes other_digest = digest;
  other_digest[0] ^= 0x80;
  EXPECT_EQ(op(wrapped, &pk_->cert_der, other_digest, SIGNATURE_PKCS7_VERIFY, SIGNATURE_PKCS7_DIGEST),
            EFI_SECURITY_VIOLATION);
  AuthBytes out;
  ASSERT_EQ(op(wrapped, nullptr, digest, SIGNATURE_PKCS7_SIGNER_RSA_KEY, SIGNATURE_PKCS7_DIGEST, &out), EFI_SUCCESS);
  EXPECT_EQ(out, modulus(*pk_));
}

TEST_F(SignatureServicesTest, BadRequestsGetAClearStatus) {
  Signed s = signed_by(*pk_);
  AuthBytes garbage(200, 0x30);
  AuthBytes truncated(s.p7.begin(), s.p7.begin() + 100);
  AuthBytes not_a_cert{0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(op(garbage, nullptr, s.digest, SIGNATURE_PKCS7_SIGNER_DIGEST, SIGNATURE_PKCS7_DIGEST),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(op(truncated, nullptr, s.digest, SIGNATURE_PKCS7_SIGNER_DIGEST, SIGNATURE_PKCS7_DIGEST),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(op(s.p7, &not_a_cert, s.digest, SIGNATURE_PKCS7_VERIFY, SIGNATURE_PKCS7_DIGEST), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(op(s.p7, nullptr, s.digest, SIGNATURE_PKCS7_VERIFY, SIGNATURE_PKCS7_DIGEST), EFI_INVALID_PARAMETER);
  EXPECT_EQ(op(s.p7, nullptr, s.digest, 7, SIGNATURE_PKCS7_DIGEST), EFI_UNSUPPORTED);
  EXPECT_EQ(op(s.p7, nullptr, s.digest, SIGNATURE_PKCS7_SIGNER_DIGEST, 0), EFI_UNSUPPORTED);
  VOID *data = nullptr;
  UINTN size = 0;
  EXPECT_EQ(proto()->Pkcs7Operation(proto(), nullptr, 0, nullptr, 0, &data, &size, 9, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(proto()->Pkcs7Operation(proto(), s.p7.data(), s.p7.size(), nullptr, 0, nullptr, &size, 9, 2),
            EFI_INVALID_PARAMETER);
  // After all that, the service still answers correctly.
  EXPECT_EQ(op(s.p7, &pk_->cert_der, s.digest, SIGNATURE_PKCS7_VERIFY, SIGNATURE_PKCS7_DIGEST), EFI_SUCCESS);
}

// Every OpenSSL allocation of a call failing in turn: a refused signature
// is never reported as good, and a good one is either verified or gets an
// error status, with the right output when it succeeds.
TEST_F(SignatureServicesTest, AllocationFailuresNeverGiveSuccess) {
  if (!g_mem_hooks) GTEST_SKIP() << "OpenSSL allocated before the test could hook its allocator";
  Signed s = signed_by(*pk_);
  AuthBytes bad = s.digest;
  bad[0] ^= 1;
  struct Call {
    UINT8 code;
    const AuthBytes *trusted;
  } calls[] = {{SIGNATURE_PKCS7_VERIFY, &pk_->cert_der},
               {SIGNATURE_PKCS7_SIGNER_CERTIFICATE, &pk_->cert_der},
               {SIGNATURE_PKCS7_SIGNER_DIGEST, nullptr},
               {SIGNATURE_PKCS7_SIGNER_RSA_KEY, nullptr}};
  for (const Call &c : calls) {
    SCOPED_TRACE(int(c.code));
    AuthBytes want;
    ASSERT_EQ(op(s.p7, c.trusted, s.digest, c.code, SIGNATURE_PKCS7_DIGEST, &want), EFI_SUCCESS);
    for (long k = 0;; ++k) {
      // Each call on an instance that has parsed nothing yet, so that the
      // failures also strike the parsing.
      fresh_services();
      g_failed = 0;
      g_fail_countdown = k;
      AuthBytes out;
      EFI_STATUS good = op(s.p7, c.trusted, s.digest, c.code, SIGNATURE_PKCS7_DIGEST, &out);
      bool hit = g_failed > 0;
      fresh_services();
      g_fail_countdown = k;
      g_failed = 0;
      EFI_STATUS tampered = op(s.p7, c.trusted, bad, c.code, SIGNATURE_PKCS7_DIGEST);
      g_fail_countdown = -1;
      EXPECT_TRUE(EFI_ERROR(tampered)) << k;
      if (good == EFI_SUCCESS) {
        if (c.code != SIGNATURE_PKCS7_VERIFY) EXPECT_EQ(out, want) << k;
      } else {
        EXPECT_TRUE(EFI_ERROR(good)) << k;
      }
      if (!hit) break;  // the call made fewer than k + 1 allocations
      ASSERT_LT(k, 100000);
    }
    EXPECT_EQ(op(s.p7, c.trusted, s.digest, c.code, SIGNATURE_PKCS7_DIGEST), EFI_SUCCESS);
  }
}

namespace {

int g_window_notified = 0;
EFI_STATUS EFIAPI note_window(const EFI_GUID *, VOID *, EFI_HANDLE) {
  g_window_notified++;
  return EFI_SUCCESS;
}

}  // namespace

TEST(SignatureServicesPlatform, InstalledInSmmWithTheWindowClosingProtocolLater) {
  {
  nvhost::Platform p;
  void *iface = nullptr;
  ASSERT_EQ(p.smm().locate_protocol(SIGNATURE_SERVICES_PROTOCOL_GUID, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, p.signature_services().protocol());
  EXPECT_NE(p.smm().locate_protocol(WINDOW_CLOSING_PROTOCOL_GUID, &iface), EFI_SUCCESS);
  g_window_notified = 0;
  void *reg = nullptr;
  ASSERT_EQ(p.smm().register_protocol_notify(WINDOW_CLOSING_PROTOCOL_GUID, note_window, &reg), EFI_SUCCESS);
  p.close_provisioning_window();
  p.close_provisioning_window();  // once per boot
  EXPECT_EQ(g_window_notified, 1);
  EXPECT_EQ(p.smm().locate_protocol(WINDOW_CLOSING_PROTOCOL_GUID, &iface), EFI_SUCCESS);
  }

  // A platform whose signature services come later.
  nvhost::PlatformOptions late;
  late.signature_services = false;
  nvhost::Platform q(late);
  void *iface = nullptr;
  EXPECT_NE(q.smm().locate_protocol(SIGNATURE_SERVICES_PROTOCOL_GUID, &iface), EFI_SUCCESS);
  q.install_signature_services();
  EXPECT_EQ(q.smm().locate_protocol(SIGNATURE_SERVICES_PROTOCOL_GUID, &iface), EFI_SUCCESS);
}
