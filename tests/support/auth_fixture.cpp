#include "auth_fixture.h"

#include <openssl/pem.h>
#include <openssl/bn.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "nv_le.h"

namespace nvtest {

namespace {

// The string goes through the shell, so callers put single quotes around paths. Tool output is
// discarded, which leaves the command in the exception as the only trace of a failure.
void run(const std::string &cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// The context gives OpenSSL both certificates, since values such as "hash" and "keyid:always" are
// computed from their keys and extensions. X509_add_ext stores its own copy, so the local
// extension is freed here.
void add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

TestPki::TestPki() {
  // mkdtemp replaces the X characters in place, so it needs this writable string, which afterwards
  // holds the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "nvpki.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
}

TestPki::~TestPki() {
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string TestPki::write(const std::string &name, const AuthBytes &bytes) {
  std::string path = dir_ + "/" + name;
  // The temporary stream closes at the end of this statement, so the data is flushed before a tool
  // opens the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

TestSigner TestPki::make(const std::string &cn, const TestSigner *issuer, long from_days, long to_days, bool ca,
                         const std::string &not_after) {
  TestSigner s;
  s.name = cn;
  s.key.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!s.key) throw std::runtime_error("key");
  X509 *x = X509_new();
  s.cert.reset(x, X509_free);
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), long(++counter_ * 7919));
  X509_gmtime_adj(X509_getm_notBefore(x), from_days * 86400);
  if (not_after.empty()) {
    X509_gmtime_adj(X509_getm_notAfter(x), to_days * 86400);
  } else if (!ASN1_TIME_set_string_X509(X509_getm_notAfter(x), not_after.c_str())) {
    throw std::runtime_error("notAfter " + not_after);
  }
  X509_NAME *n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : n);
  X509_set_pubkey(x, s.key.get());
  X509 *issuer_cert = issuer ? issuer->cert.get() : x;
  add_ext(x, issuer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(x, issuer_cert, NID_subject_key_identifier, "hash");
  add_ext(x, issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (!X509_sign(x, issuer ? issuer->key.get() : s.key.get(), EVP_sha256())) throw std::runtime_error("sign");

  unsigned char *der = nullptr;
  int len = i2d_X509(x, &der);
  s.cert_der.assign(der, der + len);
  OPENSSL_free(der);
  std::string base = dir_ + "/" + std::to_string(counter_);
  s.key_path = base + ".key";
  s.cert_path = base + ".crt";
  FILE *f = std::fopen(s.key_path.c_str(), "w");
  PEM_write_PrivateKey(f, s.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  f = std::fopen(s.cert_path.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  return s;
}

AuthBytes TestPki::esl(const TestSigner &s) {
  std::string out = dir_ + "/" + std::to_string(++counter_) + ".esl";
  run("cert-to-efi-sig-list -g 11111111-2222-3333-4444-555555555555 '" + s.cert_path + "' '" + out + "'");
  return read_file_bytes(out);
}

AuthBytes TestPki::auth(const std::string &var, const AuthBytes &payload, const TestSigner &s, bool append,
                        const std::string &timestamp, const std::string &guid) {
  // Input and output share one counter value, so a payload and its result can be matched by
  // number.
  std::string in = write(std::to_string(++counter_) + ".in", payload);
  std::string out = dir_ + "/" + std::to_string(counter_) + ".auth";
  run("sign-efi-sig-list " + std::string(append ? "-a " : "") + (guid.empty() ? "" : "-g " + guid + " ") + "-t '" +
      timestamp + "' -k '" + s.key_path +
      "' -c '" + s.cert_path + "' " + var + " '" + in + "' '" + out + "'");
  return read_file_bytes(out);
}

// Only -o is passed, with no key or certificate. For a signature over this bundle to fit a
// descriptor, variable, payload, append flag and timestamp must all match those used there.
AuthBytes TestPki::bundle(const std::string &var, const AuthBytes &payload, bool append, const std::string &timestamp) {
  std::string in = write(std::to_string(++counter_) + ".in", payload);
  std::string out = dir_ + "/" + std::to_string(counter_) + ".bundle";
  run("sign-efi-sig-list " + std::string(append ? "-a " : "") + "-t '" + timestamp + "' -o " + var + " '" + in +
      "' '" + out + "'");
  return read_file_bytes(out);
}

AuthBytes TestPki::auth_for_attributes(const std::string &var, const AuthBytes &payload, const TestSigner &s,
                                       uint32_t attributes, const std::string &timestamp) {
  // The stamp and GUID as sign-efi-sig-list puts them in its bundle: name
  // (UCS-2, no NUL), vendor GUID, attributes, TimeStamp, payload.
  AuthBytes bundled = bundle(var, payload, false, timestamp);
  const size_t attrs_at = 2 * var.size() + 16;
  if (bundled.size() < attrs_at + 20) throw std::runtime_error("bundle: too short");
  const AuthBytes guid(bundled.begin() + long(attrs_at - 16), bundled.begin() + long(attrs_at));
  const AuthBytes stamp(bundled.begin() + long(attrs_at + 4), bundled.begin() + long(attrs_at + 20));
  return auth_signed(std::u16string(var.begin(), var.end()), guid, attributes, stamp, payload, s);
}

AuthBytes auth_signed(const std::u16string &name, const AuthBytes &guid_bytes, uint32_t attributes,
                      const AuthBytes &stamp, const AuthBytes &payload, const TestSigner &s) {
  AuthBytes bundle;
  for (char16_t c : name) bundle.insert(bundle.end(), {uint8_t(c), uint8_t(c >> 8)});
  bundle.insert(bundle.end(), guid_bytes.begin(), guid_bytes.end());
  bundle.resize(bundle.size() + 4);
  st32(&bundle[bundle.size() - 4], attributes);
  bundle.insert(bundle.end(), stamp.begin(), stamp.end());
  bundle.insert(bundle.end(), payload.begin(), payload.end());

  const int flags = PKCS7_BINARY | PKCS7_DETACHED | PKCS7_NOATTR | PKCS7_PARTIAL;
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(bundle.data(), int(bundle.size())), BIO_free);
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(PKCS7_sign(nullptr, nullptr, nullptr, in.get(), flags),
                                                   PKCS7_free);
  if (!p7 || !PKCS7_sign_add_signer(p7.get(), s.cert.get(), s.key.get(), EVP_sha256(), flags) ||
      !PKCS7_final(p7.get(), in.get(), flags))
    throw std::runtime_error("pkcs7 sign");
  unsigned char *der = nullptr;
  int len = i2d_PKCS7_SIGNED(p7->d.sign, &der);
  if (len <= 0) throw std::runtime_error("pkcs7 encode");
  AuthBytes out(stamp);
  out.resize(16 + 24, 0);
  st32(&out[16], uint32_t(24 + len));
  st16(&out[20], 0x0200);
  st16(&out[22], 0x0EF1);
  static const uint8_t pkcs7_guid[16] = {0x9D, 0xD2, 0xAF, 0x4A, 0xDF, 0x68, 0xEE, 0x49,
                                         0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7};
  std::copy(std::begin(pkcs7_guid), std::end(pkcs7_guid), out.begin() + 24);
  out.insert(out.end(), der, der + len);
  OPENSSL_free(der);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

AuthBytes x509_list(const AuthBytes &der) {
  static const uint8_t x509_guid[16] = {0xA1, 0x59, 0xC0, 0xA5, 0xE4, 0x94, 0xA7, 0x4A,
                                        0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72};
  static const uint8_t owner[16] = {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33,
                                    0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
  AuthBytes b(std::begin(x509_guid), std::end(x509_guid));
  b.resize(28, 0);
  st32(&b[16], uint32_t(28 + 16 + der.size()));
  st32(&b[24], uint32_t(16 + der.size()));
  b.insert(b.end(), std::begin(owner), std::end(owner));
  b.insert(b.end(), der.begin(), der.end());
  return b;
}

AuthBytes rsa_modulus(EVP_PKEY *key) {
  BIGNUM *n = nullptr;
  if (EVP_PKEY_get_bn_param(key, "n", &n) <= 0) throw std::runtime_error("modulus");
  AuthBytes out(256);
  BN_bn2binpad(n, out.data(), 256);
  BN_free(n);
  return out;
}

AuthBytes count_based_write(EVP_PKEY *key, uint64_t count, const AuthBytes &payload) {
  static const uint8_t rsa2048_sha256_guid[16] = {0x14, 0x74, 0x71, 0xA7, 0x16, 0xC6, 0x77, 0x49,
                                                  0x94, 0x20, 0x84, 0x47, 0x12, 0xA7, 0x35, 0xBF};
  AuthBytes d(560, 0);
  st64(d.data(), count);
  st32(d.data() + 8, 0x218);
  st16(d.data() + 12, 0x0200);
  st16(d.data() + 14, 0x0EF1);
  std::copy(std::begin(rsa2048_sha256_guid), std::end(rsa2048_sha256_guid), d.begin() + 16);
  AuthBytes m = rsa_modulus(key);
  std::copy(m.begin(), m.end(), d.begin() + 48);
  AuthBytes signed_bytes = payload;
  signed_bytes.insert(signed_bytes.end(), d.begin(), d.begin() + 8);
  AuthBytes digest = sha256_of(signed_bytes);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  size_t len = 256;
  if (EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_sign(ctx.get(), d.data() + 304, &len, digest.data(), digest.size()) <= 0)
    throw std::runtime_error("rsa sign");
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

AuthParts auth_split(const AuthBytes &auth) {
  if (auth.size() < 40) throw std::runtime_error("auth: too short");
  uint32_t dw = le32(&auth[16]);
  // dwLength counts from offset 16 and includes 24 bytes of certificate header and type GUID. With
  // dw = 1224, cert_data is bytes 40 to 1239 (1200 bytes) and the payload starts at 1240; dw = 24
  // gives empty cert_data.
  if (dw < 24 || 16 + size_t(dw) > auth.size()) throw std::runtime_error("auth: bad dwLength");
  AuthParts p;
  p.timestamp.assign(auth.begin(), auth.begin() + 16);
  p.cert_data.assign(auth.begin() + 40, auth.begin() + 16 + dw);
  p.payload.assign(auth.begin() + 16 + dw, auth.end());
  return p;
}

AuthBytes sha256_of(const AuthBytes &bytes) {
  AuthBytes d(32);
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

AuthBytes read_file_bytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return AuthBytes(std::istreambuf_iterator<char>(f), {});
}

}  // namespace nvtest
