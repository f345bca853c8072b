// nvstore cert: every certificate of the ca-certificates package and of the
// ovmf package's Microsoft key databases is read with the fields OpenSSL
// reports; malformed input is refused with exit status 1.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "support/auth_fixture.h"
#include "support/cert_corpus.h"
#include "tools/tool_runner.h"

using nvtool_test::Result;
using nvtool_test::ToolDir;

namespace {

// Lower-case and two digits a byte, high nibble first, because the results are compared as strings
// with the tool's JSON: byte 0x0A gives "0a".
std::string hex(const unsigned char *p, size_t n) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// ASN1_TIME_to_tm reads both UTCTime and GeneralizedTime. timegm takes the fields as UTC; mktime
// would shift the result by the local time zone of the machine that runs the test.
int64_t seconds(const ASN1_TIME *t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  return int64_t(timegm(&tm));
}

// BN_num_bytes counts the bytes without leading zeros, so the 00 octet that DER puts before a high
// first bit is not in the result. A zero number has no bytes and gives an empty string.
std::string bn_hex(const BIGNUM *b) {
  std::vector<unsigned char> v(size_t(BN_num_bytes(b)));
  BN_bn2bin(b, v.data());
  return hex(v.data(), v.size());
}

// Compares one certificate in two readings, the tool's JSON and OpenSSL's own decoding of the same
// bytes. An ASSERT here leaves only this function, so the caller's loop goes on with the next
// certificate.
void expect_as_openssl(const ToolDir &dir, const nvtest::CorpusCert &c, int index) {
  SCOPED_TRACE(c.origin);
  std::string name = "c" + std::to_string(index) + ".der";
  dir.write(name, c.der);
  Result r = dir.run("cert " + name + " --json");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  nlohmann::json j = nlohmann::json::parse(r.out);
  // d2i_X509 moves the pointer it is given past what it has read, hence a separate variable.
  const unsigned char *p = c.der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, long(c.der.size())), X509_free);
  ASSERT_TRUE(x);
  EXPECT_FALSE(j["refused"].get<bool>());
  // Both sides hold the encoded number, which is one less than the usual name: a v3 certificate
  // has 2.
  EXPECT_EQ(j["version"].get<long>(), X509_get_version(x.get()));
  // With a null second argument ASN1_INTEGER_to_BN allocates the number, so it has to be freed
  // here. The serial it is made from still belongs to the certificate.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr),
                                                     BN_free);
  EXPECT_EQ(j["serial"].get<std::string>(), BN_is_zero(serial.get()) ? "" : bn_hex(serial.get()));
  EXPECT_EQ(j["not_after"].get<int64_t>(), seconds(X509_get0_notAfter(x.get())));
  // A start before 1970 is negative in Unix seconds and is expected as 0: one day before the
  // epoch, -86400 here, must read as 0 in the JSON.
  EXPECT_EQ(j["not_before"].get<int64_t>(), std::max<int64_t>(0, seconds(X509_get0_notBefore(x.get()))));
  // The last commonName of the subject.
  X509_NAME *subject = X509_get_subject_name(x.get());
  // The search resumes after the index it is given, so -1 starts at the first entry and each hit
  // starts the next search. The loop ends on a negative result, and last stays -1 for a subject
  // without a commonName, which skips the check.
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1), last = -1;
  for (; at >= 0; at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) last = at;
  if (last >= 0) {
    const ASN1_STRING *v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
    // Zero bytes are dropped before the comparison, so a BMPString "AB", stored as 00 41 00 42, is
    // expected as "4142", the same as a UTF8String "AB".
    std::string kept;
    for (int i = 0; i < ASN1_STRING_length(v); ++i)
      if (ASN1_STRING_get0_data(v)[i]) kept += char(ASN1_STRING_get0_data(v)[i]);
    std::string want = hex(reinterpret_cast<const unsigned char *>(kept.data()), kept.size());
    bool found = false;
    for (const auto &e : j["subject"]["entries"])
      if (e["code"] == 2 && e["value"] == want) found = true;
    EXPECT_TRUE(found) << j["subject"].dump();
  }
  // The key is borrowed from the certificate and must not be freed. It is null when OpenSSL cannot
  // decode it; that case, like a key of another type, goes to the branch that expects no "rsa"
  // member.
  EVP_PKEY *key = X509_get0_pubkey(x.get());
  if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    // Starting from null makes EVP_PKEY_get_bn_param allocate both numbers, which is why they are
    // freed below.
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    EXPECT_EQ(j["public_key"]["rsa"]["modulus"].get<std::string>(), bn_hex(n));
    EXPECT_EQ(j["public_key"]["rsa"]["exponent"].get<std::string>(), bn_hex(e));
    EXPECT_EQ(j["public_key"]["rsa"]["modulus_bits"].get<int>(), BN_num_bits(n));
    BN_free(n);
    BN_free(e);
  } else {
    EXPECT_FALSE(j["public_key"].contains("rsa"));
  }
  // Each side is reduced to a yes or no, since the tool numbers its flag bits differently from
  // OpenSSL: key usage is 4 in the JSON but has another value in EXFLAG_KUSAGE.
  uint32_t flags = X509_get_extension_flags(x.get());
  EXPECT_EQ((j["extension_flags"].get<uint32_t>() & 1) != 0, (flags & EXFLAG_BCONS) != 0);
  EXPECT_EQ((j["extension_flags"].get<uint32_t>() & 4) != 0, (flags & EXFLAG_KUSAGE) != 0);
  EXPECT_EQ(j["certificate_length"].get<size_t>(), c.der.size());
}

}  // namespace

// Both sources are needed, so one that is empty skips the test instead of passing on half the
// corpus. The index gives each certificate its own file name in the shared directory.
TEST(ToolCert, ReadsEveryRealCertificateWithTheFieldsOpenSslReports) {
  std::vector<nvtest::CorpusCert> certs = nvtest::ca_certificates();
  std::vector<nvtest::CorpusCert> keys = nvtest::key_database_certificates();
  if (certs.empty() || keys.empty()) GTEST_SKIP() << "ca-certificates or ovmf missing (scripts/bootstrap.sh)";
  certs.insert(certs.end(), keys.begin(), keys.end());
  ToolDir dir;
  for (size_t i = 0; i < certs.size(); ++i) expect_as_openssl(dir, certs[i], int(i));
}

TEST(ToolCert, TextOutputRefusalsAndBadFiles) {
  std::vector<nvtest::CorpusCert> keys = nvtest::key_database_certificates();
  if (keys.empty()) GTEST_SKIP() << "ovmf missing";
  ToolDir dir;
  const std::vector<uint8_t> &der = keys.front().der;
  dir.write("good.der", der);
  Result text = dir.run("cert good.der");
  ASSERT_EQ(text.exit_code, 0) << text.err;
  for (const char *field : {"version: 3 (2)", "serial: ", "issuer:", "subject:", "not after: ", "rsa modulus: ",
                            "extension flags: ", "tbs certificate: "})
    EXPECT_NE(text.out.find(field), std::string::npos) << field << "\n" << text.out;

  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
  };
  // One byte less leaves the outer SEQUENCE announcing more content than the file holds.
  std::vector<uint8_t> cut(der.begin(), der.end() - 1);
  // The signature BIT STRING's unused-bits octet, right before the signature.
  const unsigned char *p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, long(der.size())), X509_free);
  ASSERT_TRUE(x);
  const ASN1_BIT_STRING *sig = nullptr;
  X509_get0_signature(&sig, nullptr, x.get());
  std::vector<uint8_t> unused_bits = der;
  // The signature is the last element, so its place is counted from the end. With a 256-byte
  // signature the octet is at size - 257. Only its value changes, so all lengths stay right and
  // the unused bit is the sole defect.
  unused_bits[unused_bits.size() - size_t(ASN1_STRING_length(sig)) - 1] = 1;
  const Case cases[] = {
      {"empty", {}},
      {"one byte short", cut},
      {"signature with unused bits", unused_bits},
      {"not DER", {'h', 'e', 'l', 'l', 'o'}},
  };
  // A refusal is a result and not a failure to run: it is printed on standard output with status
  // 1, and with --json the output must still parse.
  for (const Case &c : cases) {
    dir.write("bad.der", c.bytes);
    Result r = dir.run("cert bad.der");
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(r.out, "refused\n") << c.what;
    Result j = dir.run("cert bad.der --json");
    EXPECT_EQ(j.exit_code, 1) << c.what;
    EXPECT_TRUE(nlohmann::json::parse(j.out)["refused"].get<bool>()) << c.what;
  }
  // PEM text gets the status of a refusal but also a message that names the format. A file that
  // cannot be found has status 2 instead, so scripts can tell the two apart.
  dir.write_text("pem.crt", "-----BEGIN CERTIFICATE-----\nMII=\n-----END CERTIFICATE-----\n");
  Result pem = dir.run("cert pem.crt");
  EXPECT_EQ(pem.exit_code, 1);
  EXPECT_NE(pem.err.find("PEM"), std::string::npos) << pem.err;
  Result missing = dir.run("cert no-such-file.der");
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("no-such-file.der"), std::string::npos);
  // The command reads a file: no image is created.
  EXPECT_FALSE(std::filesystem::exists(dir.file("nvstore.img")));
}

// RFC 5280's "no well-defined expiration" (notAfter 99991231235959Z) lies
// beyond 32-bit seconds: read as the largest 32-bit time, not refused, and
// such a certificate is enrolled in db like any other.
TEST(ToolCert, CertificateThatNeverExpiresIsReadAndEnrolled) {
  nvtest::TestPki pki;
  const nvtest::TestSigner forever = pki.make("never expires", nullptr, -1, 0, true, "99991231235959Z");
  // Makes sure the generated certificate really carries the date: 253402300799 is 9999-12-31
  // 23:59:59 UTC, far above the 4294967295 expected from the tool below.
  ASSERT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(forever.cert.get()), time_t(253402300799)), 0);
  ToolDir dir;
  dir.write("forever.der", forever.cert_der);
  Result r = dir.run("cert forever.der --json");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_FALSE(j["refused"].get<bool>());
  EXPECT_EQ(j["not_after"].get<int64_t>(), 0xFFFFFFFFll);

  // The skip comes after the reading checks, so those run without efitools too.
  if (std::system("command -v sign-efi-sig-list >/dev/null") != 0) GTEST_SKIP() << "efitools is not installed";
  dir.write("db.auth", pki.auth("db", pki.esl(forever), forever, false, "2026-01-01 00:00:00"));
  // A new image has no PK, so the update of db must be accepted although its signer is not
  // enrolled anywhere.
  ASSERT_EQ(dir.run("init").exit_code, 0);
  r = dir.run("set db --guid d719b2cb-3d3a-4596-a3bc-dad00e67656f --attrs NV,BS,RT,AT --file db.auth");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = dir.run("get db --guid d719b2cb-3d3a-4596-a3bc-dad00e67656f --decode");
  EXPECT_NE(r.out.find("CN=never expires"), std::string::npos) << r.out;
}
