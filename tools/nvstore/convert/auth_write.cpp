#include "convert/auth_write.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <openssl/bn.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>

#include <sys/stat.h>

#include "convert/conventions.h"
#include "nv_guid_bytes.h"
#include "nv_le.h"
#include "convert/ovmf_store.h"

namespace nvtool {

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// WIN_CERT_TYPE_EFI_GUID with EFI_CERT_TYPE_PKCS7_GUID.
constexpr uint16_t kWinCertRevision = 0x0200;
constexpr uint16_t kWinCertTypeEfiGuid = 0x0EF1;
constexpr EFI_GUID kCertTypePkcs7Guid = {0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};

std::vector<uint8_t> file_bytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw UsageError("cannot read " + path);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
}

std::string openssl_reason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(": ") + buf;
}

std::shared_ptr<EVP_PKEY> key_load(const std::string &path) {
  std::vector<uint8_t> b = file_bytes(path);
  BioPtr bio(BIO_new_mem_buf(b.data(), int(b.size())), BIO_free);
  EVP_PKEY *k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (k == nullptr) {
    ERR_clear_error();
    const unsigned char *p = b.data();
    k = d2i_AutoPrivateKey(nullptr, &p, long(b.size()));
  }
  if (k == nullptr) throw UsageError(path + " is not a private key (PEM or DER)" + openssl_reason());
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

}  // namespace

std::shared_ptr<X509> certificate_load(const std::string &path) {
  std::vector<uint8_t> b = file_bytes(path);
  BioPtr bio(BIO_new_mem_buf(b.data(), int(b.size())), BIO_free);
  X509 *c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (c == nullptr) {
    ERR_clear_error();
    const unsigned char *p = b.data();
    c = d2i_X509(nullptr, &p, long(b.size()));
    if (c != nullptr && p != b.data() + b.size()) {
      X509_free(c);
      ERR_clear_error();
      throw UsageError(path + ": bytes follow the DER certificate");
    }
  }
  if (c == nullptr) {
    ERR_clear_error();
    throw UsageError(path + " is not an X.509 certificate (PEM or DER)");
  }
  return std::shared_ptr<X509>(c, X509_free);
}

std::vector<uint8_t> certificate_der(X509 *cert) {
  unsigned char *der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) throw std::runtime_error("cannot encode a certificate" + openssl_reason());
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

Signer signer_load(const std::string &key_path, const std::string &cert_path) {
  Signer s;
  s.cert = certificate_load(cert_path);
  s.key = key_load(key_path);
  if (X509_check_private_key(s.cert.get(), s.key.get()) != 1) {
    ERR_clear_error();
    throw UsageError("the key " + key_path + " does not match the certificate " + cert_path);
  }
  s.cert_der = certificate_der(s.cert.get());
  return s;
}

Signer signer_generate(const std::string &cn) {
  Signer s;
  EVP_PKEY *k = EVP_RSA_gen(2048);
  if (k == nullptr) throw std::runtime_error("cannot make an RSA key" + openssl_reason());
  s.key.reset(k, EVP_PKEY_free);
  s.cert.reset(X509_new(), X509_free);
  X509 *c = s.cert.get();
  X509_set_version(c, 2);
  // A random 64-bit serial number, positive.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c));
  X509_gmtime_adj(X509_getm_notBefore(c), 0);
  X509_gmtime_adj(X509_getm_notAfter(c), 3650L * 24 * 3600);
  X509_set_pubkey(c, k);
  X509_NAME *name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(c, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_subject_key_identifier, "hash"},
                            std::pair{NID_authority_key_identifier, "keyid:always"}}) {
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr || X509_add_ext(c, ext, -1) != 1) throw std::runtime_error("cannot make a certificate" + openssl_reason());
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(c, k, EVP_sha256()) <= 0) throw std::runtime_error("cannot sign a certificate" + openssl_reason());
  s.cert_der = certificate_der(c);
  return s;
}

void signer_write_pem(const Signer &s, const std::string &key_path, const std::string &cert_path) {
  auto write = [](const std::string &path, mode_t mode, const std::function<int(BIO *)> &put) {
    BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
    if (put(bio.get()) != 1) throw std::runtime_error("cannot encode " + path + openssl_reason());
    char *p = nullptr;
    long n = BIO_get_mem_data(bio.get(), &p);
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    if (!o) throw UsageError("cannot create " + path);
    ::chmod(path.c_str(), mode);
    o.write(p, n);
    o.close();
    if (!o) throw UsageError("cannot write " + path);
  };
  write(key_path, 0600, [&](BIO *b) {
    return PEM_write_bio_PrivateKey(b, s.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  write(cert_path, 0644, [&](BIO *b) { return PEM_write_bio_X509(b, s.cert.get()); });
}

EfiTime auth_time_after(uint64_t stored) {
  uint64_t now = uint64_t(std::time(nullptr));
  return efi_time_from_seconds(now > stored ? now : stored + 1);
}

uint64_t auth_time_seconds(const EfiTime &t) {
  for (size_t i = 7; i < 16; ++i)
    if (t[i]) return 0;
  std::tm tm{};
  tm.tm_year = int(le16(t.data())) - 1900;
  tm.tm_mon = t[2] - 1;
  tm.tm_mday = t[3];
  tm.tm_hour = t[4];
  tm.tm_min = t[5];
  tm.tm_sec = t[6];
  if (tm.tm_year < 70 || t[2] < 1 || t[2] > 12 || t[3] < 1 || t[3] > 31 || t[4] > 23 || t[5] > 59 || t[6] > 59)
    return 0;
  return uint64_t(timegm(&tm));
}

std::vector<uint8_t> auth_signed_write(const std::u16string &name, const EFI_GUID &guid, uint32_t attrs,
                                       const EfiTime &time, const std::vector<uint8_t> &payload, const Signer &s) {
  // What the signature covers: the name without its terminator, the GUID,
  // the attributes, the time stamp and the payload.
  std::vector<uint8_t> content;
  for (char16_t c : name) content.push_back(uint8_t(c)), content.push_back(uint8_t(c >> 8));
  uint8_t g[16];
  guid_to_bytes(g, &guid);
  content.insert(content.end(), g, g + 16);
  uint8_t a[4];
  st32(a, attrs);
  content.insert(content.end(), a, a + 4);
  content.insert(content.end(), time.begin(), time.end());
  content.insert(content.end(), payload.begin(), payload.end());

  // Detached, binary, and without signed attributes: the signature is over
  // the digest of the content itself.
  const int flags = PKCS7_DETACHED | PKCS7_BINARY | PKCS7_NOATTR | PKCS7_PARTIAL;
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags), PKCS7_free);
  if (!p7 || PKCS7_sign_add_signer(p7.get(), s.cert.get(), s.key.get(), EVP_sha256(), flags) == nullptr)
    throw std::runtime_error("cannot sign" + openssl_reason());
  BioPtr in(BIO_new_mem_buf(content.data(), int(content.size())), BIO_free);
  if (PKCS7_final(p7.get(), in.get(), flags) != 1) throw std::runtime_error("cannot sign" + openssl_reason());
  // The descriptor carries the SignedData itself, without its ContentInfo.
  unsigned char *sd = nullptr;
  int n = i2d_PKCS7_SIGNED(p7->d.sign, &sd);
  if (n <= 0) throw std::runtime_error("cannot encode the signature" + openssl_reason());

  std::vector<uint8_t> out(16 + 24 + size_t(n));
  std::copy(time.begin(), time.end(), out.begin());
  st32(out.data() + 16, uint32_t(24 + n));
  st16(out.data() + 20, kWinCertRevision);
  st16(out.data() + 22, kWinCertTypeEfiGuid);
  guid_to_bytes(out.data() + 24, &kCertTypePkcs7Guid);
  std::copy(sd, sd + n, out.begin() + 40);
  OPENSSL_free(sd);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace nvtool
