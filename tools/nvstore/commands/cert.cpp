#include "commands/cert.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <CLI/CLI.hpp>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>

#include "convert/conventions.h"
#include "x509/x509.h"

namespace nvtool {

namespace {

const char *const kNameCodes[] = {"",         "domainComponent",     "commonName",       "countryName",
                                  "localityName", "stateOrProvinceName", "organizationName", "organizationalUnitName"};

std::string dotted(const X509Oid &oid) {
  std::string s;
  for (uint64_t i = 0; i < oid.count; ++i) s += (i ? "." : "") + std::to_string(oid.arcs[i]);
  return s;
}

std::string hex_of(const char *s) { return hex_str(reinterpret_cast<const uint8_t *>(s), std::strlen(s)); }

nlohmann::json name_json(const X509Name &n) {
  nlohmann::json entries = nlohmann::json::array();
  for (uint64_t i = 0; i < n.count; ++i) entries.push_back({{"code", n.entries[i].code}, {"value", hex_of(n.entries[i].value)}});
  return {{"entries", entries}, {"email", n.email ? nlohmann::json(hex_of(n.email)) : nlohmann::json(nullptr)}};
}

// Modulus and exponent of an RSAPublicKey (the subjectPublicKey content).
nlohmann::json rsa_json(const uint8_t *key, size_t length) {
  const unsigned char *p = key;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(length)),
                                                           EVP_PKEY_free);
  if (!pkey) return nullptr;
  BIGNUM *n = nullptr, *e = nullptr;
  nlohmann::json out = nullptr;
  if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
      EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e) == 1) {
    std::vector<uint8_t> mod(size_t(BN_num_bytes(n)));
    BN_bn2bin(n, mod.data());
    std::vector<uint8_t> exp(size_t(BN_num_bytes(e)));
    BN_bn2bin(e, exp.data());
    out = {{"modulus", hex_str(mod.data(), mod.size())}, {"modulus_bits", BN_num_bits(n)},
           {"exponent", hex_str(exp.data(), exp.size())}};
  }
  BN_free(n);
  BN_free(e);
  return out;
}

std::string utc_text(uint64_t seconds) {
  std::time_t t = std::time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

nlohmann::json cert_json(const std::vector<uint8_t> &der) {
  // A fresh pool, as the firmware resets it before every certificate.
  struct alignas(16) PoolBlock {
    uint8_t bytes[X509_POOL_SIZE];
  };
  auto block = std::make_unique<PoolBlock>();
  X509Pool *pool = x509_pool_init(block->bytes);
  x509_pool_reset(pool);
  const X509Certificate *c = x509_parse_certificate(pool, der.data(), der.size());
  if (c == nullptr) return nullptr;

  nlohmann::json key = {{"algorithm", dotted(c->public_key_algorithm)}, {"length", c->public_key_length}};
  if (dotted(c->public_key_algorithm) == "1.2.840.113549.1.1.1") key["rsa"] = rsa_json(c->public_key, c->public_key_length);
  nlohmann::json out = {
      {"version", c->version},
      {"serial", hex_str(c->serial, c->serial_length)},
      {"serial_length", c->serial_length},
      {"tbs_signature_algorithm", dotted(c->tbs_signature)},
      {"signature_algorithm", dotted(c->signature_algorithm)},
      {"issuer", name_json(c->issuer)},
      {"subject", name_json(c->subject)},
      {"not_before", c->not_before},
      {"not_after", c->not_after},
      {"public_key", key},
      {"signature_length", c->signature_length},
      {"extension_flags", c->extension_flags},
      {"ca", c->ca},
      {"path_len_constraint", c->path_len},
      {"key_usage", c->key_usage},
      {"certificate_length", c->certificate_length},
      {"tbs_length", c->tbs_length},
  };
  x509_pool_reset(pool);
  return out;
}

std::string cert_text(const nlohmann::json &r) {
  std::string s;
  auto line = [&](const std::string &k, const std::string &v) { s += k + ": " + v + "\n"; };
  line("version", std::to_string(r["version"].get<uint32_t>() + 1) + " (" + r["version"].dump() + ")");
  line("serial", r["serial"].get<std::string>() + " (" + r["serial_length"].dump() + " bytes)");
  line("tbs signature algorithm", r["tbs_signature_algorithm"]);
  line("signature algorithm", r["signature_algorithm"]);
  for (const char *which : {"issuer", "subject"}) {
    s += std::string(which) + ":\n";
    for (const auto &e : r[which]["entries"]) {
      uint32_t code = e["code"];
      s += "  " + std::to_string(code) + " " + (code < 8 ? kNameCodes[code] : "") + ": " + e["value"].get<std::string>() + "\n";
    }
    if (!r[which]["email"].is_null()) s += "  emailAddress: " + r[which]["email"].get<std::string>() + "\n";
  }
  line("not before", r["not_before"].dump() + " (" + utc_text(r["not_before"]) + ")");
  line("not after", r["not_after"].dump() + " (" + utc_text(r["not_after"]) + ")");
  const auto &k = r["public_key"];
  line("public key", k["algorithm"].get<std::string>() + ", " + k["length"].dump() + " bytes");
  if (k.contains("rsa") && !k["rsa"].is_null()) {
    line("  rsa modulus", k["rsa"]["modulus"].get<std::string>() + " (" + k["rsa"]["modulus_bits"].dump() + " bits)");
    line("  rsa exponent", k["rsa"]["exponent"]);
  }
  line("signature", r["signature_length"].dump() + " bytes");
  uint32_t f = r["extension_flags"];
  std::string names;
  if (f & X509_EXT_BASIC_CONSTRAINTS) names += " basicConstraints";
  if (f & X509_EXT_PATH_LEN) names += " pathLenConstraint";
  if (f & X509_EXT_KEY_USAGE) names += " keyUsage";
  char buf[128];
  std::snprintf(buf, sizeof buf, "0x%x%s", f, names.c_str());
  line("extension flags", buf);
  std::snprintf(buf, sizeof buf, "0x%02x", r["ca"].get<uint32_t>());
  line("cA", buf);
  line("pathLenConstraint", r["path_len_constraint"].dump());
  std::snprintf(buf, sizeof buf, "0x%x", r["key_usage"].get<uint32_t>());
  line("keyUsage", buf);
  line("certificate", r["certificate_length"].dump() + " bytes");
  line("tbs certificate", r["tbs_length"].dump() + " bytes");
  return s;
}

void CertCommand::add(CLI::App &parent) {
  app = parent.add_subcommand("cert", "Parse a DER certificate as the firmware does; exit 1 when it is refused");
  app->add_option("FILE", file, "DER certificate file")->required();
  app->add_flag("--json", json, "JSON output");
}

bool CertCommand::parsed() const { return app != nullptr && app->parsed(); }

int CertCommand::run(std::ostream &out, std::ostream &err) const {
  std::ifstream f(file, std::ios::binary);
  if (!f) throw UsageError("cannot read " + file);
  std::vector<uint8_t> der((std::istreambuf_iterator<char>(f)), {});
  nlohmann::json r = cert_json(der);
  if (r.is_null()) {
    if (json)
      out << nlohmann::json{{"refused", true}}.dump(2) << "\n";
    else
      out << "refused\n";
    static const char pem[] = "-----BEGIN";
    if (der.size() >= sizeof pem - 1 && std::memcmp(der.data(), pem, sizeof pem - 1) == 0)
      err << "nvstore: " << file << " is PEM; the firmware takes DER (openssl x509 -outform der)\n";
    return 1;
  }
  if (json) {
    r["refused"] = false;
    out << r.dump(2) << "\n";
  } else {
    out << cert_text(r);
  }
  return 0;
}

}  // namespace nvtool
