// Real certificates: every CA certificate of the ca-certificates package and
// every certificate in the Microsoft key databases of the ovmf package
// parses, and its fields agree with OpenSSL's reading of the same bytes.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "support/cert_corpus.h"
#include "x509/x509.h"

namespace {

// The order of the members matters: pool is initialised from bytes, which must be declared first.
// A copied Pool would keep the pointer obtained for the original's bytes, so the tests create one
// on the heap and pass only the inner pointer on.
struct Pool {
  alignas(16) uint8_t bytes[X509_POOL_SIZE];
  X509Pool *pool = x509_pool_init(bytes);
};

// Joins the arcs with dots so that both libraries' identifiers compare as text; an identifier
// without arcs gives an empty string.
std::string dotted(const X509Oid &oid) {
  std::string s;
  for (uint64_t i = 0; i < oid.count; ++i) s += (i ? "." : "") + std::to_string(oid.arcs[i]);
  return s;
}

// The final argument 1 asks for the numeric form. Without it OpenSSL would return a name for the
// identifiers it knows, and the text would not match the other overload.
std::string dotted(const ASN1_OBJECT *o) {
  char buf[256];
  OBJ_obj2txt(buf, sizeof buf, o, 1);
  return buf;
}

// The name entries the parser records, as OpenSSL reads them: the first
// attribute of each RDN with a recognised type, its octets without 0x00.
struct ExpectedName {
  std::vector<std::pair<uint32_t, std::string>> entries;
  std::string email;
  // Kept apart from the text so that an empty address still counts as present.
  bool has_email = false;
};

ExpectedName expected_name(const X509_NAME *n) {
  ExpectedName out;
  int last_set = -1;
  for (int i = 0; i < X509_NAME_entry_count(n); ++i) {
    const X509_NAME_ENTRY *e = X509_NAME_get_entry(n, i);
    int set = X509_NAME_ENTRY_set(e);
    if (set == last_set) continue;  // further values of a multi-valued RDN
    // Recorded before the type is looked at, so an unrecognised first attribute uses up its RDN
    // and a recognised one after it in the same set is not taken.
    last_set = set;
    const ASN1_STRING *v = X509_NAME_ENTRY_get_data(e);
    // Built with an explicit length because the octets may contain 0x00, as two-byte strings do.
    std::string raw(reinterpret_cast<const char *>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v));
    uint32_t code = 0;
    switch (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))) {
      case NID_domainComponent: code = X509_NAME_DOMAIN_COMPONENT; break;
      case NID_commonName: code = X509_NAME_COMMON_NAME; break;
      case NID_countryName: code = X509_NAME_COUNTRY; break;
      case NID_localityName: code = X509_NAME_LOCALITY; break;
      case NID_stateOrProvinceName: code = X509_NAME_STATE; break;
      case NID_organizationName: code = X509_NAME_ORGANIZATION; break;
      case NID_organizationalUnitName: code = X509_NAME_ORGANIZATIONAL_UNIT; break;
      case NID_pkcs9_emailAddress:
        out.email = raw;
        out.has_email = true;
        // Leaves the switch and moves on to the next entry, so an address is kept unfiltered in
        // its own field and never adds to the entry count.
        continue;
      default: continue;
    }
    // Dropping the zero octets turns a two-byte string such as 00 41 00 42 into "AB".
    std::string kept;
    for (char c : raw)
      if (c != 0) kept += c;
    out.entries.push_back({code, kept});
  }
  return out;
}

void expect_name(const X509Name &got, const X509_NAME *n) {
  ExpectedName want = expected_name(n);
  // Has to stop the function on a mismatch, since the loop below indexes the parsed entries by the
  // expected count.
  ASSERT_EQ(got.count, want.entries.size());
  for (size_t i = 0; i < want.entries.size(); ++i) {
    EXPECT_EQ(got.entries[i].code, want.entries[i].first) << i;
    EXPECT_EQ(std::string(got.entries[i].value), want.entries[i].second) << i;
  }
  EXPECT_EQ(got.email != nullptr, want.has_email);
  // Reads exactly as many bytes as expected, so the parsed address needs no terminator.
  if (got.email && want.has_email) EXPECT_EQ(std::string(got.email, want.email.size()), want.email);
}

// Converts as UTC, independent of the machine's time zone; -1 stands for a time OpenSSL cannot
// convert.
int64_t seconds(const ASN1_TIME *t) {
  struct tm tm {};
  if (!ASN1_TIME_to_tm(t, &tm)) return -1;
  return int64_t(timegm(&tm));
}

// Bit i moves to bit 7 - i, so 0x80 becomes 0x01 and 0x06 becomes 0x60.
uint8_t reverse_bits(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = uint8_t(r | (((b >> i) & 1) << (7 - i)));
  return r;
}

void expect_agrees_with_openssl(const nvtest::CorpusCert &c, X509Pool *pool) {
  SCOPED_TRACE(c.origin);
  // d2i_X509 advances the pointer it is given, so it gets a local copy.
  const unsigned char *p = c.der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, long(c.der.size())), X509_free);
  ASSERT_TRUE(x) << "OpenSSL does not read it";

  // One pool serves all certificates, so each parse starts by discarding the previous result;
  // pointers from an earlier parse must not be used after this.
  x509_pool_reset(pool);
  const X509Certificate *r = x509_parse_certificate(pool, c.der.data(), c.der.size());
  ASSERT_NE(r, nullptr) << "refused";

  EXPECT_EQ(long(r->version), X509_get_version(x.get()));
  EXPECT_EQ(r->certificate_length, c.der.size());

  // Serial: the INTEGER content without leading zero octets.
  unsigned char *enc = nullptr;
  int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(x.get()), &enc);
  // Skips the tag and the length octet. For 02 02 00 8F this leaves 00 8F, and the loop below
  // reduces it to 8F; a serial of zero ends up empty.
  std::vector<uint8_t> serial(enc + 2, enc + n);  // serials are short: one length octet
  OPENSSL_free(enc);
  while (!serial.empty() && serial.front() == 0) serial.erase(serial.begin());
  EXPECT_EQ(std::vector<uint8_t>(r->serial, r->serial + r->serial_length), serial);

  expect_name(r->issuer, X509_get_issuer_name(x.get()));
  expect_name(r->subject, X509_get_subject_name(x.get()));
  // The parser's start time is expected to be 0 for dates before 1970, which OpenSSL gives as
  // negative seconds. The end time is compared without such a limit.
  EXPECT_EQ(int64_t(r->not_before), std::max<int64_t>(0, seconds(X509_get0_notBefore(x.get()))));
  EXPECT_EQ(int64_t(r->not_after), seconds(X509_get0_notAfter(x.get())));

  ASN1_OBJECT *key_alg = nullptr;
  X509_PUBKEY_get0_param(&key_alg, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(x.get()));
  EXPECT_EQ(dotted(r->public_key_algorithm), dotted(key_alg));
  const ASN1_BIT_STRING *key = X509_get0_pubkey_bitstr(x.get());
  // Stops here on a different length, because the memcmp below reads that many bytes from both
  // sides.
  ASSERT_EQ(r->public_key_length, uint64_t(ASN1_STRING_length(key)));
  EXPECT_EQ(0, std::memcmp(r->public_key, ASN1_STRING_get0_data(key), r->public_key_length));

  const ASN1_BIT_STRING *sig = nullptr;
  const X509_ALGOR *sig_alg = nullptr;
  X509_get0_signature(&sig, &sig_alg, x.get());
  const ASN1_OBJECT *sig_oid = nullptr;
  X509_ALGOR_get0(&sig_oid, nullptr, nullptr, sig_alg);
  EXPECT_EQ(dotted(r->signature_algorithm), dotted(sig_oid));
  // A certificate names its signature algorithm twice, once outside and once inside the signed
  // part, so each is checked against its own counterpart.
  EXPECT_EQ(dotted(r->tbs_signature), dotted(X509_get0_tbs_sigalg(x.get())->algorithm));
  EXPECT_EQ(r->signature_length, uint64_t(ASN1_STRING_length(sig)));

  uint32_t flags = X509_get_extension_flags(x.get());
  EXPECT_EQ((r->extension_flags & X509_EXT_BASIC_CONSTRAINTS) != 0, (flags & EXFLAG_BCONS) != 0);
  EXPECT_EQ((r->extension_flags & X509_EXT_KEY_USAGE) != 0, (flags & EXFLAG_KUSAGE) != 0);
  if (flags & EXFLAG_BCONS) EXPECT_EQ(r->ca == 0xFF, (flags & EXFLAG_CA) != 0);
  // OpenSSL returns -1 when there is no path length, so the field is compared only when a CA
  // certificate states one.
  if ((flags & EXFLAG_CA) && X509_get_pathlen(x.get()) >= 0) {
    EXPECT_TRUE(r->extension_flags & X509_EXT_PATH_LEN);
    EXPECT_EQ(long(r->path_len), X509_get_pathlen(x.get()));
  }
  if (flags & EXFLAG_KUSAGE) {
    uint32_t ku = X509_get_key_usage(x.get());  // named bits as the first two octets hold them
    // OpenSSL keeps the first named bit at 0x80 of the low byte, while the parser numbers named
    // bits from bit 0. Certificate and CRL signing, 0x06, thus become 0x60, and decipher-only,
    // 0x8000, becomes 0x100.
    uint32_t ours = reverse_bits(uint8_t(ku)) | (uint32_t(reverse_bits(uint8_t(ku >> 8))) << 8);
    EXPECT_EQ(r->key_usage & 0xFFFF, ours);
  }
}

}  // namespace

TEST(X509Corpus, EveryCaCertificateParsesAsOpenSslReadsIt) {
  std::vector<nvtest::CorpusCert> certs = nvtest::ca_certificates();
  if (certs.empty()) GTEST_SKIP() << "ca-certificates is not installed (scripts/bootstrap.sh)";
  auto pool = std::make_unique<Pool>();
  for (const nvtest::CorpusCert &c : certs) expect_agrees_with_openssl(c, pool->pool);
}

TEST(X509Corpus, EveryKeyDatabaseCertificateOfTheOvmfStoreParses) {
  std::vector<nvtest::CorpusCert> certs = nvtest::key_database_certificates();
  if (certs.empty()) GTEST_SKIP() << "no ovmf Microsoft variable store";
  auto pool = std::make_unique<Pool>();
  bool microsoft = false;
  for (const nvtest::CorpusCert &c : certs) {
    expect_agrees_with_openssl(c, pool->pool);
    // The helper does not return its result, so the certificate is parsed again to look at the
    // subject.
    x509_pool_reset(pool->pool);
    const X509Certificate *r = x509_parse_certificate(pool->pool, c.der.data(), c.der.size());
    // A refused certificate has already been reported by the helper, so the loop just goes on to
    // the next.
    if (!r) continue;
    for (uint64_t i = 0; i < r->subject.count; ++i)
      if (std::string(r->subject.entries[i].value).find("Microsoft") != std::string::npos) microsoft = true;
  }
  EXPECT_TRUE(microsoft) << "the store's KEK and db hold Microsoft certificates";
}
