// A small DER generator for the parser tests: elements are built from their
// parts, and a certificate from named pieces that a case can replace.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace der {

using Bytes = std::vector<uint8_t>;

// Gives the definite length in its shortest form: one octet below 128, otherwise a count octet and
// big-endian length octets. 300 (0x012C) becomes 82 01 2C.
inline Bytes length(size_t n) {
  if (n < 0x80) return {uint8_t(n)};
  Bytes b;
  // Prepending the low octet first leaves the high one in front, and stopping at zero avoids a
  // leading zero octet.
  for (size_t v = n; v; v >>= 8) b.insert(b.begin(), uint8_t(v));
  b.insert(b.begin(), uint8_t(0x80 | b.size()));
  return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The identifier is one octet written as given, so tag numbers from 31 up have to be spelled out
// by hand.
inline Bytes tlv(uint8_t id, const Bytes &content) { return cat({{id}, length(content.size()), content}); }
inline Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }
inline Bytes set(std::initializer_list<Bytes> parts) { return tlv(0x31, cat(parts)); }
// Context-specific constructed [n].
inline Bytes ctx(uint8_t n, const Bytes &content) { return tlv(uint8_t(0xA0 | n), content); }

// The last group has its top bit clear and each group put before it has it set: 840 becomes 86 48.
// Zero still gives one octet.
inline Bytes base128(uint64_t v) {
  Bytes b{uint8_t(v & 0x7F)};
  for (v >>= 7; v; v >>= 7) b.insert(b.begin(), uint8_t(0x80 | (v & 0x7F)));
  return b;
}

// Arcs as written; the first two are folded into one subidentifier.
inline Bytes oid_content(const std::vector<uint64_t> &arcs) {
  // 1.2 folds to 42 (0x2A) and 2.999 to 1079 (88 37). With fewer than two arcs, at() throws.
  Bytes c = base128(arcs.at(0) * 40 + arcs.at(1));
  for (size_t i = 2; i < arcs.size(); ++i) {
    Bytes s = base128(arcs[i]);
    c.insert(c.end(), s.begin(), s.end());
  }
  return c;
}
inline Bytes oid(const std::vector<uint64_t> &arcs) { return tlv(0x06, oid_content(arcs)); }

// Content goes in untouched, with no sign octet added or zeros stripped, so a case can encode {0,
// 0} or an empty INTEGER.
inline Bytes integer(const Bytes &octets) { return tlv(0x02, octets); }
inline Bytes boolean(bool v) { return tlv(0x01, {uint8_t(v ? 0xFF : 0x00)}); }
inline Bytes null() { return {0x05, 0x00}; }
inline Bytes octets(const Bytes &c) { return tlv(0x04, c); }
// The length counts the unused-bits octet as well: bits({0x86}, 1) is 03 02 01 86. The count is
// not checked against the content.
inline Bytes bits(const Bytes &c, uint8_t unused = 0) { return cat({{0x03}, length(c.size() + 1), {unused}, c}); }
inline Bytes text(uint8_t tag, const std::string &s) { return tlv(tag, Bytes(s.begin(), s.end())); }
inline Bytes utf8(const std::string &s) { return text(0x0C, s); }
inline Bytes printable(const std::string &s) { return text(0x13, s); }
inline Bytes utc(const std::string &s) { return text(0x17, s); }
inline Bytes generalized(const std::string &s) { return text(0x18, s); }

// One RDN holding one attribute.
inline Bytes rdn(const std::vector<uint64_t> &type, const Bytes &value) { return set({seq({oid(type), value})}); }
inline Bytes name(std::initializer_list<Bytes> rdns) { return tlv(0x30, cat(rdns)); }

inline const std::vector<uint64_t> CN{2, 5, 4, 3};
inline const std::vector<uint64_t> EMAIL{1, 2, 840, 113549, 1, 9, 1};
inline const std::vector<uint64_t> SHA256_RSA{1, 2, 840, 113549, 1, 1, 11};
inline const std::vector<uint64_t> RSA{1, 2, 840, 113549, 1, 1, 1};

inline Bytes algorithm(const std::vector<uint64_t> &arcs) { return seq({oid(arcs), null()}); }

// nullopt leaves the critical BOOLEAN out, while false writes it explicitly, a form DER omits
// because FALSE is the default. The id is the last arc under 2.5.29.
inline Bytes extension(uint32_t id, std::optional<bool> critical, const Bytes &value) {
  Bytes body = oid({2, 5, 29, id});
  if (critical) body = cat({body, boolean(*critical)});
  return tlv(0x30, cat({body, octets(value)}));
}

// A certificate from pieces. Each piece is the whole encoded element; an
// empty piece is left out.
struct Cert {
  Bytes version = ctx(0, integer({0x02}));
  Bytes serial = integer({0x01, 0x02, 0x03});
  Bytes tbs_signature = algorithm(SHA256_RSA);
  Bytes issuer = name({rdn(CN, utf8("Issuer"))});
  Bytes validity = seq({utc("200101000000Z"), utc("300101000000Z")});
  Bytes subject = name({rdn(CN, utf8("Subject"))});
  Bytes public_key = seq({algorithm(RSA), bits({0x30, 0x03, 0x02, 0x01, 0x03})});
  // basicConstraints with cA TRUE and a path length of 3, then keyUsage with bits 0, 5 and 6 set.
  Bytes after_key = ctx(3, seq({extension(19, true, seq({boolean(true), integer({0x03})})),
                                extension(15, true, bits({0x86}, 1))}));
  Bytes tbs_tail;  // inside the TBSCertificate after everything else
  Bytes signature_algorithm = algorithm(SHA256_RSA);
  Bytes signature = bits({0xAA, 0xBB, 0xCC});
  Bytes trailing;  // inside the certificate SEQUENCE after the signature

  // Encoded anew on each call, so the enclosing lengths follow whatever pieces a case has changed.
  Bytes tbs() const {
    return tlv(0x30, cat({version, serial, tbs_signature, issuer, validity, subject, public_key, after_key, tbs_tail}));
  }
  // The signature piece is fixed octets, not computed over tbs(), so changing another piece leaves
  // it as it is.
  Bytes build() const { return tlv(0x30, cat({tbs(), signature_algorithm, signature, trailing})); }
};

}  // namespace der
