// Hand-built DER edge cases for every reader of the certificate parser,
// each bounded by the bytes it is given.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "der_builder.h"
#include "x509/x509.h"

using der::Bytes;

namespace {

// Storage and pool handle travel together, so the object has to outlive every record parsed with
// it. The tests below create it on the heap because of its size.
struct Pool {
  alignas(16) uint8_t bytes[X509_POOL_SIZE];
  X509Pool *pool = x509_pool_init(bytes);
};

// Resetting first gives each parse the full room, whatever the previous one used. It also ends the
// life of the record returned by the previous call. The record points into b as well, so the
// caller has to keep those bytes alive while reading it.
const X509Certificate *parse(X509Pool *pool, const Bytes &b) {
  x509_pool_reset(pool);
  return x509_parse_certificate(pool, b.data(), b.size());
}

// The expected class, tag and length matter only when ok is true; refused cases leave them at
// their defaults.
struct HeaderCase {
  const char *what;
  Bytes bytes;
  bool ok;
  uint8_t cls = 0;
  uint32_t tag = 0;
  uint32_t length = 0;
};

}  // namespace

// Runs the header reader over short and long tags, every length form and the BOOLEAN content rule,
// then checks that the size argument limits the read.
TEST(X509Der, Headers) {
  // Long tags join seven-bit groups: 81 00 is 1 * 128 + 0 = 128, and 8F FF FF FF 7F fills exactly
  // 32 bits. In 81 80 80 80 80 01 the value is 2^35 + 1, which would pass for 1 if only the low 32
  // bits were kept, so it has to be refused. Five length octets are refused even though their
  // value is just 1: the limit is on the number of octets, not on the value.
  const HeaderCase cases[] = {
      {"empty", {}, false},
      {"short form", {0x04, 0x02, 1, 2}, true, 0, 4, 2},
      {"context constructed", {0xA3, 0x00}, true, 2, 3, 0},
      {"long tag number", {0x1F, 0x81, 0x00, 0x00}, true, 0, 128, 0},
      {"long tag cut off", {0x1F, 0x81}, false},
      {"long tag of 32 bits", {0x5F, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}, true, 1, 0xFFFFFFFFu, 0},
      {"long tag beyond 32 bits", {0x5F, 0x90, 0x80, 0x80, 0x80, 0x00, 0x00}, false},
      {"long tag beyond 32 bits, low bits zero", {0x1F, 0x81, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00}, false},
      {"no length octet", {0x04}, false},
      {"two length octets", {0x04, 0x82, 0x00, 0x01, 9}, true, 0, 4, 1},
      {"length octets cut off", {0x04, 0x82, 0x00}, false},
      {"four length octets", {0x04, 0x84, 0, 0, 0, 1, 9}, true, 0, 4, 1},
      {"five length octets", {0x04, 0x85, 0, 0, 0, 0, 1, 9}, false},
      {"length 0xFF", {0x04, 0xFF}, false},
      {"indefinite form reads as 0", {0x30, 0x80, 0x00, 0x00}, true, 0, 16, 0},
      {"length beyond the bytes", {0x04, 0x03, 1, 2}, false},
      {"BOOLEAN TRUE", {0x01, 0x01, 0xFF}, true, 0, 1, 1},
      {"BOOLEAN FALSE", {0x01, 0x01, 0x00}, true, 0, 1, 1},
      {"BOOLEAN 0x01", {0x01, 0x01, 0x01}, false},
      {"BOOLEAN of two octets", {0x01, 0x02, 0xFF, 0xFF}, false},
      {"BOOLEAN empty", {0x01, 0x00}, false},
      {"context [1] is no BOOLEAN", {0x81, 0x01, 0x01}, true, 2, 1, 1},
  };
  for (const HeaderCase &c : cases) {
    DerHeader h{};
    bool ok = der_read_header(c.bytes.data(), c.bytes.size(), &h);
    EXPECT_EQ(ok, c.ok) << c.what;
    // Output fields are compared only after a success that was expected; a wrong result has
    // already been reported by the check above.
    if (ok && c.ok) {
      EXPECT_EQ(h.cls, c.cls) << c.what;
      EXPECT_EQ(h.tag, c.tag) << c.what;
      EXPECT_EQ(h.length, c.length) << c.what;
      // Payload plus length has to land on the end of the input. The one SEQUENCE case is the
      // indefinite form, read as length 0, which leaves its two zero octets behind; hence the 2.
      // Another case with tag 16 would need two such octets too, or a different condition here.
      EXPECT_EQ(h.payload + h.length, c.bytes.data() + c.bytes.size() - (c.tag == 16 ? 2 : 0)) << c.what;
    }
  }
  // The bytes available bound the read, not the buffer behind them.
  const uint8_t more[] = {0x04, 0x02, 1, 2};
  // The element claims two content octets, but a size of 3 leaves room for one. The fourth octet
  // exists in the array, so only the size argument can cause the refusal.
  DerHeader h{};
  EXPECT_FALSE(der_read_header(more, 3, &h));
}

// Checks how encoded subidentifiers are split back into arcs, the limits on arc size and arc
// count, and where the reader says the element ends.
TEST(X509Der, ObjectIdentifiers) {
  // An empty arc list doubles as the expected refusal, so a successful read with no arcs cannot be
  // expressed here.
  struct Case {
    const char *what;
    Bytes bytes;
    std::vector<uint32_t> arcs;  // empty: refused
  };
  // With all arcs 1, the first two fold into 41, so 20 arcs take only 19 subidentifiers. The
  // accepted and refused pair therefore shows that the limit counts decoded arcs, not encoded
  // subidentifiers.
  std::vector<uint64_t> twenty(20, 1), twenty_one(21, 1);
  twenty[0] = 1;
  // 2.999 is encoded as 1079; dividing by 40 without a cap would give a first arc of 26, while the
  // cap gives 2 and 1079 - 80 = 999. The arc 0x1000000005 would turn into 5 if cut to 32 bits, so
  // it shows that overflow is detected and not just truncated. The cut-off case ends in 0x86,
  // whose top bit promises another octet.
  const Case cases[] = {
      {"sha256WithRSAEncryption", der::oid(der::SHA256_RSA), {1, 2, 840, 113549, 1, 1, 11}},
      {"first arc capped at 2", der::oid({2, 999, 3}), {2, 999, 3}},
      {"0.9 domainComponent", der::oid({0, 9, 2342, 19200300, 100, 1, 25}), {0, 9, 2342, 19200300, 100, 1, 25}},
      {"largest 32-bit arc", der::oid({1, 2, 0xFFFFFFFFull}), {1, 2, 0xFFFFFFFFu}},
      {"arc beyond 32 bits", der::oid({1, 2, 0x100000000ull}), {}},
      {"arc beyond 32 bits wrapping to 5", der::oid({1, 2, 0x1000000005ull}), {}},
      {"first subidentifier beyond 32 bits", der::oid({2, 0x100000000ull}), {}},
      {"20 arcs", der::oid(twenty), std::vector<uint32_t>(20, 1)},
      {"21 arcs", der::oid(twenty_one), {}},
      {"empty content", {0x06, 0x00}, {}},
      {"subidentifier cut off", {0x06, 0x02, 0x2A, 0x86}, {}},
      {"not an OID", der::integer({0x2A}), {}},
      {"context class", {0x86, 0x01, 0x2A}, {}},
  };
  for (const Case &c : cases) {
    X509Oid oid{};
    const uint8_t *end = nullptr;
    bool ok = der_read_oid(c.bytes.data(), c.bytes.size(), &oid, &end);
    EXPECT_EQ(ok, !c.arcs.empty()) << c.what;
    if (ok) {
      // Only the first count entries of the fixed array are meaningful, so the comparison stops
      // there.
      EXPECT_EQ(std::vector<uint32_t>(oid.arcs, oid.arcs + oid.count), c.arcs) << c.what;
      // The end pointer has to sit just past the element, which is what lets a caller go on to the
      // next one.
      EXPECT_EQ(end, c.bytes.data() + c.bytes.size()) << c.what;
    }
  }
}

TEST(X509Der, Times) {
  struct Case {
    const char *what;
    uint32_t tag;
    std::string text;
    bool ok;
    uint32_t seconds = 0;
  };
  const Case cases[] = {
      {"UTCTime epoch", 23, "700101000000Z", true, 0},
      {"UTCTime 49 is 2049", 23, "490101000000Z", true, 2493072000u},
      {"UTCTime 50 is 1950: time 0", 23, "500101000000Z", true, 0},
      {"UTCTime leap day", 23, "200229123456Z", true, 1582979696u},
      {"UTCTime with 12 octets", 23, "2001010000Z", false},
      {"UTCTime with 12 octets, no Z", 23, "200101000000", false},
      {"UTCTime ending in another letter", 23, "200101000000A", false},
      {"UTCTime second 60", 23, "161231235960Z", true, 1483228800u},
      {"UTCTime month 13 in 2020", 23, "201301000000Z", false},
      {"UTCTime month 13 in 1960", 23, "601301000000Z", true, 0},
      {"UTCTime day 0 in 2020", 23, "200100000000Z", false},
      {"UTCTime hour 24", 23, "200101240000Z", false},
      {"UTCTime Feb 31 is not checked against the month", 23, "200231000000Z", true, 1583107200u},
      {"UTCTime blanks before digits", 23, "20 1 1000000Z", true, 1577836800u},
      {"UTCTime field without digits is 0", 23, "20xx01000000Z", false},
      {"GeneralizedTime", 24, "20200101000000Z", true, 1577836800u},
      {"GeneralizedTime with fraction", 24, "20200101000000.123Z", true, 1577836800u},
      {"GeneralizedTime without Z", 24, "20200101000000", false},
      {"GeneralizedTime of 14 octets", 24, "2020010100000Z", false},
      {"GeneralizedTime 1969 with month 0: time 0", 24, "19690001000000Z", true, 0},
      {"GeneralizedTime 2000 leap", 24, "20000301000000Z", true, 951868800u},
      {"GeneralizedTime 2100 is no leap year", 24, "21000301000000Z", true, 4107542400u},
      {"last 32-bit second", 24, "21060207062815Z", true, 0xFFFFFFFFu},
      {"one second later is the largest 32-bit second", 24, "21060207062816Z", true, 0xFFFFFFFFu},
      {"2106-02-08 does not wrap", 24, "21060208000000Z", true, 0xFFFFFFFFu},
      {"no well-defined expiration (9999) does not wrap", 24, "99991231235959Z", true, 0xFFFFFFFFu},
      {"UTCTime 2049 fits", 23, "491231235959Z", true, 2524607999u},
      {"month 13 in 9999 still fails", 24, "99991301000000Z", false},
      {"other tag", 4, "200101000000Z", false},
  };
  for (const Case &c : cases) {
    uint32_t s = 12345;
    bool ok = x509_read_time(reinterpret_cast<const uint8_t *>(c.text.data()), uint32_t(c.text.size()), c.tag, &s);
    EXPECT_EQ(ok, c.ok) << c.what;
    if (ok && c.ok) EXPECT_EQ(s, c.seconds) << c.what;
  }
}

// The certificate as a whole: each case changes pieces of a valid v3
// certificate and states what the parse gives.
TEST(X509Certificate, EdgeCases) {
  using der::Cert;
  using Check = std::function<void(const X509Certificate &)>;
  struct Case {
    const char *what;
    std::function<void(Cert &)> change;
    bool ok;
    Check check = nullptr;
  };
  auto names = [](int n, const std::vector<uint64_t> &type) {
    Bytes rdns;
    for (int i = 0; i < n; ++i) rdns = der::cat({rdns, der::rdn(type, der::utf8("n" + std::to_string(i)))});
    return der::tlv(0x30, rdns);
  };
  const Case cases[] = {
      {"the base certificate", [](Cert &) {}, true,
       [](const X509Certificate &c) {
         EXPECT_EQ(c.version, 2u);
         EXPECT_EQ(c.serial_length, 3u);
         EXPECT_EQ(c.serial[2], 3);
         EXPECT_EQ(c.tbs_signature.count, 7u);
         ASSERT_EQ(c.issuer.count, 1u);
         EXPECT_EQ(c.issuer.entries[0].code, X509_NAME_COMMON_NAME);
         EXPECT_STREQ(c.issuer.entries[0].value, "Issuer");
         EXPECT_STREQ(c.subject.entries[0].value, "Subject");
         EXPECT_EQ(c.not_before, 1577836800u);
         EXPECT_EQ(c.not_after, 1893456000u);
         EXPECT_EQ(c.public_key_length, 5u);
         EXPECT_EQ(c.signature_length, 3u);
         EXPECT_EQ(c.extension_flags, X509_EXT_BASIC_CONSTRAINTS | X509_EXT_PATH_LEN | X509_EXT_KEY_USAGE);
         EXPECT_EQ(c.ca, 0xFFu);
         EXPECT_EQ(c.path_len, 3u);
         EXPECT_EQ(c.key_usage, 0x61u);  // digitalSignature, keyCertSign, cRLSign
       }},
      {"serial of 21 octets", [](Cert &c) { c.serial = der::integer(Bytes(21, 0x11)); }, false},
      {"serial of 20 octets starting with 0x00", [](Cert &c) {
         Bytes s(20, 0x22);
         s[0] = 0;
         c.serial = der::integer(s);
       }, true, [](const X509Certificate &c) {
         EXPECT_EQ(c.serial_length, 19u);
         EXPECT_EQ(c.serial[0], 0x22);
       }},
      {"serial all zero", [](Cert &c) { c.serial = der::integer({0, 0}); }, true,
       [](const X509Certificate &c) { EXPECT_EQ(c.serial_length, 0u); }},
      {"empty serial", [](Cert &c) { c.serial = der::integer({}); }, false},
      {"serial not an INTEGER", [](Cert &c) { c.serial = der::octets({1}); }, false},
      {"version 3 (value 3)", [](Cert &c) { c.version = der::ctx(0, der::integer({3})); }, false},
      {"version of two octets", [](Cert &c) { c.version = der::ctx(0, der::integer({0, 2})); }, false},
      {"version wrapper under another context tag", [](Cert &c) { c.version = der::ctx(5, der::integer({2})); },
       true, [](const X509Certificate &c) { EXPECT_EQ(c.version, 2u); }},
      {"v1 with extensions inside: not read", [](Cert &c) { c.version.clear(); }, true,
       [](const X509Certificate &c) {
         EXPECT_EQ(c.version, 0u);
         EXPECT_EQ(c.extension_flags, 0u);
       }},
      {"v2 with extensions fails", [](Cert &c) { c.version = der::ctx(0, der::integer({1})); }, false},
      {"v2 with unique IDs only", [](Cert &c) {
         c.version = der::ctx(0, der::integer({1}));
         c.after_key = der::cat({der::tlv(0x81, {0, 1}), der::tlv(0x82, {0, 2})});
       }, true},
      {"v3 unique IDs then extensions", [](Cert &c) {
         c.after_key = der::cat({der::tlv(0x81, {0, 1}), der::tlv(0x82, {0, 2}), c.after_key});
       }, true, [](const X509Certificate &c) { EXPECT_EQ(c.path_len, 3u); }},
      {"v3 universal element after the key", [](Cert &c) { c.after_key = der::integer({1}); }, false},
      {"v3 other context tag after the key: done", [](Cert &c) { c.after_key = der::ctx(4, {}); }, true,
       [](const X509Certificate &c) { EXPECT_EQ(c.extension_flags, 0u); }},
      {"v3 nothing after the key", [](Cert &c) { c.after_key.clear(); }, true},
      {"critical encoded FALSE fails", [](Cert &c) {
         c.after_key = der::ctx(3, der::seq({der::extension(15, false, der::bits({0x80}, 7))}));
       }, false},
      {"critical BOOLEAN 0x01 fails", [](Cert &c) {
         Bytes ext = der::tlv(0x30, der::cat({der::oid({2, 5, 29, 15}), {0x01, 0x01, 0x01},
                                               der::octets(der::bits({0x80}, 7))}));
         c.after_key = der::ctx(3, der::seq({ext}));
       }, false},
      {"keyUsage 0x07 0x80 gives bit 0", [](Cert &c) {
         c.after_key = der::ctx(3, der::seq({der::extension(15, std::nullopt, der::bits({0x80}, 7))}));
       }, true, [](const X509Certificate &c) {
         EXPECT_EQ(c.extension_flags, X509_EXT_KEY_USAGE);
         EXPECT_EQ(c.key_usage, 1u);
       }},
      {"keyUsage of five octets keeps four", [](Cert &c) {
         c.after_key = der::ctx(3, der::seq({der::extension(15, true, der::bits({0x80, 0x01, 0x02, 0x04, 0xFF}))}));
       }, true, [](const X509Certificate &c) { EXPECT_EQ(c.key_usage, 0x20408001u); }},
      {"keyUsage not a BIT STRING", [](Cert &c) {
         c.after_key = der::ctx(3, der::seq({der::extension(15, true, der::octets({0x80}))}));
       }, false},
      {"keyUsage BIT STRING empty", [](Cert &c) {
         c.after_key = der::ctx(3, der::seq({der::extension(15, true, {0x03, 0x00})}));
       }, false},
      {"extnValue not an OCTET STRING", [](Cert &c) {
         Bytes ext = der::tlv(0x30, der::cat({der::oid({2, 5, 29, 19}), der::seq({})}));
         c.after_key = der::ctx(3, der::seq({ext}));
       }, false},
      {"extension without extnValue", [](Cert &c) {
         c.after_key = der::ctx(3, der::seq({der::seq({der::oid({2, 5, 29, 19})})}));
       }, false},
      {"basicConstraints empty", [](Cert &c) {
         c.after_key = der::ctx(3, der::seq({der::extension(19, true, der::seq({}))}));
       }, true, [](const X509Certificate &c) {
         EXPECT_EQ(c.extension_flags, X509_EXT_BASIC_CONSTRAINTS);
         EXPECT_EQ(c.ca, 0u);
       }},
      {"basicConstraints pathLen only", [](Cert &c) {
         c.after_key = der::ctx(3, der::seq({der::extension(19, true, der::seq({der::integer({0x01, 0x00})}))}));
       }, true, [](const X509Certificate &c) {
         EXPECT_EQ(c.extension_flags, X509_EXT_BASIC_CONSTRAINTS | X509_EXT_PATH_LEN);
         EXPECT_EQ(c.path_len, 256u);
       }},
      {"basicConstraints cA FALSE encoded", [](Cert &c) {
         c.after_key = der::ctx(3, der::seq({der::extension(19, true, der::seq({der::boolean(false)}))}));
       }, true, [](const X509Certificate &c) { EXPECT_EQ(c.ca, 0u); }},
      {"basicConstraints second element not an INTEGER", [](Cert &c) {
         c.after_key = der::ctx(3, der::seq({der::extension(19, true, der::seq({der::boolean(true), der::null()}))}));
       }, false},
      {"basicConstraints not a SEQUENCE", [](Cert &c) {
         c.after_key = der::ctx(3, der::seq({der::extension(19, true, der::boolean(true))}));
       }, false},
      {"unknown extensions are stepped over", [](Cert &c) {
         c.after_key = der::ctx(3, der::seq({der::extension(14, std::nullopt, der::octets({1, 2})),
                                             der::tlv(0x30, der::cat({der::oid({1, 3, 6, 1}), der::octets({})}))}));
       }, true, [](const X509Certificate &c) { EXPECT_EQ(c.extension_flags, 0u); }},
      {"extensions not a SEQUENCE", [](Cert &c) { c.after_key = der::ctx(3, der::set({})); }, false},
      {"20 recognised names", [&](Cert &c) { c.subject = names(20, der::CN); }, true,
       [](const X509Certificate &c) { EXPECT_EQ(c.subject.count, 20u); }},
      {"21 recognised names fail", [&](Cert &c) { c.subject = names(21, der::CN); }, false},
      {"unrecognised names do not count", [&](Cert &c) {
         c.subject = der::cat({names(30, {2, 5, 4, 5})});
         c.issuer = der::tlv(0x30, der::cat({der::rdn({2, 5, 4, 4}, der::utf8("sn")), der::rdn(der::CN, der::utf8("x"))}));
       }, true, [](const X509Certificate &c) {
         EXPECT_EQ(c.subject.count, 0u);
         ASSERT_EQ(c.issuer.count, 1u);
         EXPECT_STREQ(c.issuer.entries[0].value, "x");
       }},
      {"all seven name codes, zeros dropped, email apart", [](Cert &c) {
         c.subject = der::name({der::rdn({0, 9, 2342, 19200300, 100, 1, 25}, der::text(0x16, "dc")),
                                der::rdn({2, 5, 4, 6}, der::printable("GB")),
                                der::rdn({2, 5, 4, 7}, der::utf8("Town")),
                                der::rdn({2, 5, 4, 8}, der::utf8("Shire")),
                                der::rdn({2, 5, 4, 10}, der::tlv(0x1E, {0, 'O', 0, 'r', 0, 'g'})),
                                der::rdn({2, 5, 4, 11}, der::utf8("Unit")),
                                der::rdn(der::EMAIL, der::text(0x16, "first@x")),
                                der::rdn(der::EMAIL, der::text(0x16, "last@x")),
                                der::rdn(der::CN, der::utf8("Name"))});
       }, true, [](const X509Certificate &c) {
         ASSERT_EQ(c.subject.count, 7u);
         const uint32_t codes[] = {X509_NAME_DOMAIN_COMPONENT, X509_NAME_COUNTRY, X509_NAME_LOCALITY,
                                   X509_NAME_STATE, X509_NAME_ORGANIZATION, X509_NAME_ORGANIZATIONAL_UNIT,
                                   X509_NAME_COMMON_NAME};
         for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(c.subject.entries[i].code, codes[i]) << i;
         EXPECT_STREQ(c.subject.entries[4].value, "Org");
         EXPECT_STREQ(c.subject.email, "last@x");
       }},
      {"multi-valued RDN keeps the first", [](Cert &c) {
         c.subject = der::name({der::set({der::seq({der::oid(der::CN), der::utf8("one")}),
                                          der::seq({der::oid(der::CN), der::utf8("two")})})});
       }, true, [](const X509Certificate &c) {
         ASSERT_EQ(c.subject.count, 1u);
         EXPECT_STREQ(c.subject.entries[0].value, "one");
       }},
      {"empty Name", [](Cert &c) { c.subject = der::seq({}); }, true,
       [](const X509Certificate &c) { EXPECT_EQ(c.subject.count, 0u); }},
      {"RDN not a SET", [](Cert &c) { c.subject = der::seq({der::seq({der::seq({der::oid(der::CN), der::utf8("a")})})}); },
       false},
      {"empty RDN", [](Cert &c) { c.subject = der::seq({der::set({})}); }, false},
      {"attribute without value", [](Cert &c) { c.subject = der::seq({der::set({der::seq({der::oid(der::CN)})})}); },
       false},
      {"attribute value of context class", [](Cert &c) {
         c.subject = der::seq({der::set({der::seq({der::oid(der::CN), der::tlv(0x80, {'a'})})})});
       }, false},
      {"validity with GeneralizedTime and a trailing element", [](Cert &c) {
         c.validity = der::seq({der::generalized("19500101000000Z"), der::utc("491231235959Z"), der::null()});
       }, true, [](const X509Certificate &c) {
         EXPECT_EQ(c.not_before, 0u);
         EXPECT_EQ(c.not_after, 2524607999u);
       }},
      {"notAfter without well-defined expiration is the largest 32-bit time", [](Cert &c) {
         c.validity = der::seq({der::utc("200101000000Z"), der::generalized("99991231235959Z")});
       }, true, [](const X509Certificate &c) {
         EXPECT_EQ(c.not_before, 1577836800u);
         EXPECT_EQ(c.not_after, 0xFFFFFFFFu);
       }},
      {"validity with one time", [](Cert &c) { c.validity = der::seq({der::utc("200101000000Z")}); }, false},
      {"validity time of context class", [](Cert &c) {
         c.validity = der::seq({der::tlv(0x97, {'2'}), der::utc("200101000000Z")});
       }, false},
      {"public key BIT STRING empty", [](Cert &c) { c.public_key = der::seq({der::algorithm(der::RSA), {0x03, 0x00}}); },
       false},
      {"public key unused-bits octet is not tested", [](Cert &c) {
         c.public_key = der::seq({der::algorithm(der::RSA), der::bits({1, 2}, 5)});
       }, true, [](const X509Certificate &c) { EXPECT_EQ(c.public_key_length, 2u); }},
      {"algorithm without OID", [](Cert &c) { c.tbs_signature = der::seq({}); }, false},
      {"algorithm parameters ignored", [](Cert &c) {
         c.tbs_signature = der::seq({der::oid(der::SHA256_RSA), der::integer({1}), der::null()});
       }, true},
      {"signature with unused bits", [](Cert &c) { c.signature = der::bits({1}, 1); }, false},
      {"signature BIT STRING empty", [](Cert &c) { c.signature = {0x03, 0x00}; }, false},
      {"no signature", [](Cert &c) { c.signature.clear(); }, false},
      {"octets after the signature value are ignored", [](Cert &c) { c.trailing = Bytes{0xDE, 0xAD}; }, true},
      {"indefinite-form element reads as length 0", [](Cert &c) {
         c.after_key = der::cat({der::ctx(4, {}), Bytes{0xA3, 0x80}});
       }, true},
  };
  auto pool = std::make_unique<Pool>();
  for (const Case &c : cases) {
    Cert cert;
    c.change(cert);
    Bytes b = cert.build();
    const X509Certificate *rec = parse(pool->pool, b);
    EXPECT_EQ(rec != nullptr, c.ok) << c.what;
    if (rec == nullptr) continue;
    EXPECT_EQ(rec->certificate, b.data()) << c.what;
    EXPECT_EQ(rec->certificate_length, b.size()) << c.what;
    EXPECT_EQ(rec->tbs_length, cert.tbs().size()) << c.what;
    EXPECT_EQ(rec->signature_algorithm.count, 7u) << c.what;
    if (c.check) {
      SCOPED_TRACE(c.what);
      c.check(*rec);
    }
  }
}

// Every cut of a valid certificate is refused, and so is every cut of the
// length it claims: nothing is read past the bytes given.
TEST(X509Certificate, TruncationsAreRefused) {
  // The unchanged certificate is 188 octets long: a three-octet header, 30 81 B9, and 185 octets
  // of content.
  Bytes b = der::Cert{}.build();
  auto pool = std::make_unique<Pool>();
  for (size_t n = 0; n < b.size(); ++n) {
    // A separate copy is used instead of a smaller size on b, so the octets after the cut are not
    // the rest of a valid certificate. The first round passes an empty input.
    Bytes cut(b.begin(), b.begin() + n);
    EXPECT_EQ(parse(pool->pool, cut), nullptr) << n;
  }
  // An outer SEQUENCE longer than the input.
  Bytes longer = b;
  // Index 2 is the only length octet because the content is between 128 and 255 octets long. It
  // goes from B9 to BA, claiming 186 octets where 185 follow. If the default certificate grew past
  // 255, this index would hold the high length octet instead.
  longer[2] = uint8_t(longer[2] + 1);
  EXPECT_EQ(parse(pool->pool, longer), nullptr);
  // Trailing bytes after the certificate element are not part of it.
  Bytes extra = der::cat({b, {0x00, 0x00}});
  const X509Certificate *rec = parse(pool->pool, extra);
  ASSERT_NE(rec, nullptr);
  // The recorded length comes from the outer element and not from the input size, so the two extra
  // octets are accepted but not counted.
  EXPECT_EQ(rec->certificate_length, b.size());
}
