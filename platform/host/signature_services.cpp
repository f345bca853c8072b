/*
 * Answers digest, RSA-2048 and PKCS#7 requests made through a SIGNATURE_SERVICES_PROTOCOL pointer.
 * A call enters a *_host function, which runs its counterpart through SmmStack::host_side, and
 * that counterpart recovers the owning object from the protocol pointer. A PKCS#7 request parses
 * the SignedData or reuses the last parse, then picks the first signer; except for the digest
 * algorithm question, it checks the signature and any requested chain before it answers. Answers
 * share one buffer owned by the object, so a returned pointer lasts until a later call hands out a
 * new answer or the object is destroyed.
 */
#include "host/signature_services.h"
#include "host/smm_stack.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace nvhost {

namespace {

bool same_guid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Takes the OpenSSL free function as a template argument, so the deleter has no state and each
// alias below is tied to its own free function at compile time.
template <class T, void (*F)(T *)>
struct Deleter {
  void operator()(T *p) const { F(p); }
};
template <class T, void (*F)(T *)>
using Owned = std::unique_ptr<T, Deleter<T, F>>;

using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using Bn = Owned<BIGNUM, BN_free>;
using X509Ptr = Owned<X509, X509_free>;
using Store = Owned<X509_STORE, X509_STORE_free>;
using StoreCtx = Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using ParamBld = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using Pkcs7 = Owned<PKCS7, PKCS7_free>;
using Pkcs7Signed = Owned<PKCS7_SIGNED, PKCS7_SIGNED_free>;

// Null stands for an algorithm that is not supported; hash_buffers turns it into EFI_UNSUPPORTED.
const EVP_MD *md_of(const EFI_GUID &g) {
  if (same_guid(g, EFI_HASH_ALGORITHM_SHA256_GUID)) return EVP_sha256();
  if (same_guid(g, EFI_HASH_ALGORITHM_SHA384_GUID)) return EVP_sha384();
  if (same_guid(g, EFI_HASH_ALGORITHM_SHA512_GUID)) return EVP_sha512();
  return nullptr;
}

// A signature over a precomputed digest: PKCS#1 v1.5 DigestInfo for RSA
// keys, the plain digest for others.
bool verify_digest(EVP_PKEY *key, const EVP_MD *md, const uint8_t *digest, size_t digest_size, const uint8_t *sig,
                   size_t sig_size) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  // The padding call is specific to RSA and would fail for other key types, so the key type is
  // tested first.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return false;
  // Naming the digest lets the RSA check rebuild the DigestInfo around the bare digest bytes.
  // Without it the signature would be compared with the digest alone.
  if (EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) return false;
  // EVP_PKEY_verify returns 1 for a match, 0 for a mismatch and a negative value for an error, so
  // a test for non-zero would accept errors.
  return EVP_PKEY_verify(ctx.get(), sig, sig_size, digest, digest_size) == 1;
}

// The SignedData of CertData: bare, as efitools writes it, or in a
// ContentInfo.
struct SignedData {
  Pkcs7 wrapped;
  Pkcs7Signed bare;
  // d is a union, so this is meaningful only after read_signed_data has accepted the content type.
  // The pointer is borrowed and lives as long as this object.
  PKCS7_SIGNED *get() const { return wrapped ? wrapped->d.sign : bare.get(); }
};

// Tries the ContentInfo form first and the bare form second. A ContentInfo of another type is
// refused without a second try and stays in `out`, which is why the caller resets `out` on
// failure.
bool read_signed_data(const uint8_t *p7, size_t size, SignedData *out) {
  const unsigned char *p = p7;
  out->wrapped.reset(d2i_PKCS7(nullptr, &p, long(size)));
  if (out->wrapped) {
    if (!PKCS7_type_is_signed(out->wrapped.get()) || out->wrapped->d.sign == nullptr) return false;
    return true;
  }
  // Failing the first parse is normal for bare SignedData, so its errors are dropped before the
  // second attempt starts again from the first byte.
  ERR_clear_error();
  p = p7;
  out->bare.reset(d2i_PKCS7_SIGNED(nullptr, &p, long(size)));
  return out->bare != nullptr;
}

// The first signer, its certificate and its digest algorithm.
struct Signer {
  PKCS7_SIGNER_INFO *info = nullptr;
  X509 *cert = nullptr;  // owned by the SignedData or the caller's trusted certificate
  const EVP_MD *md = nullptr;
  UINT8 algorithm = 0;
};

// Returns true even when the digest algorithm is unknown (md null, algorithm 0) or no certificate
// matches (cert null). The algorithm question needs no certificate, and signer_signed refuses a
// signer that lacks either one.
bool find_signer(PKCS7_SIGNED *sd, X509 *trusted, Signer *s) {
  if (sd->signer_info == nullptr || sk_PKCS7_SIGNER_INFO_num(sd->signer_info) < 1) return false;
  s->info = sk_PKCS7_SIGNER_INFO_value(sd->signer_info, 0);
  if (s->info == nullptr || s->info->issuer_and_serial == nullptr || s->info->digest_alg == nullptr) return false;
  switch (OBJ_obj2nid(s->info->digest_alg->algorithm)) {
    case NID_sha256: s->md = EVP_sha256(); s->algorithm = SIGNATURE_DIGEST_SHA256; break;
    case NID_sha384: s->md = EVP_sha384(); s->algorithm = SIGNATURE_DIGEST_SHA384; break;
    case NID_sha512: s->md = EVP_sha512(); s->algorithm = SIGNATURE_DIGEST_SHA512; break;
    default: s->md = nullptr; s->algorithm = 0; break;
  }
  PKCS7_ISSUER_AND_SERIAL *ias = s->info->issuer_and_serial;
  // Certificates carried in the message are searched first; the trusted one is considered only if
  // none of them has the signer's issuer and serial number. Both lookups give borrowed pointers.
  if (sd->cert) s->cert = X509_find_by_issuer_and_serial(sd->cert, ias->issuer, ias->serial);
  if (s->cert == nullptr && trusted != nullptr && X509_NAME_cmp(X509_get_issuer_name(trusted), ias->issuer) == 0 &&
      ASN1_INTEGER_cmp(X509_get0_serialNumber(trusted), ias->serial) == 0) {
    s->cert = trusted;
  }
  return true;
}

// The signer's signature over `digest`, with or without signed attributes.
bool signer_signed(const Signer &s, const uint8_t *digest, size_t digest_size) {
  if (s.cert == nullptr || s.md == nullptr || s.info->enc_digest == nullptr) return false;
  // The digest must have the length of the signer's algorithm: a SHA-384 signer needs 48 bytes, so
  // a 32-byte digest is refused before any key is used.
  if (digest == nullptr || digest_size != size_t(EVP_MD_get_size(s.md))) return false;
  EVP_PKEY *key = X509_get0_pubkey(s.cert);
  if (key == nullptr) return false;
  const uint8_t *sig = ASN1_STRING_get0_data(s.info->enc_digest);
  size_t sig_size = size_t(ASN1_STRING_length(s.info->enc_digest));
  // Without signed attributes the signature covers the content digest directly.
  if (s.info->auth_attr == nullptr || sk_X509_ATTRIBUTE_num(s.info->auth_attr) == 0) {
    return verify_digest(key, s.md, digest, digest_size, sig, sig_size);
  }
  // Signed attributes: they must carry the digest, and the signature is
  // over their DER SET.
  ASN1_OCTET_STRING *md = PKCS7_digest_from_attributes(s.info->auth_attr);
  // This comparison ties the attributes to the caller's content. The signature below covers only
  // the attributes, so without it a valid signature for other content would pass.
  if (md == nullptr || size_t(ASN1_STRING_length(md)) != digest_size ||
      std::memcmp(ASN1_STRING_get0_data(md), digest, digest_size) != 0) {
    return false;
  }
  unsigned char *attrs = nullptr;
  // In the message the attributes carry a context tag, but the signature covers them under the
  // universal SET tag. PKCS7_ATTR_VERIFY encodes them that way in the order they were received.
  // The buffer is allocated by OpenSSL and freed below on both outcomes.
  int n = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(s.info->auth_attr), &attrs, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  if (n <= 0 || attrs == nullptr) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, s.md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), sig, sig_size, attrs, size_t(n)) == 1;
  OPENSSL_free(attrs);
  return ok;
}

// The signer chains to `trusted` (or is it), helped by the certificates the
// SignedData carries. No validity period is checked.
bool chains_to(X509 *signer, X509 *trusted, PKCS7_SIGNED *sd) {
  // The store is declared before the context that refers to it, so it is destroyed after it.
  Store store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), trusted) != 1) return false;
  StoreCtx ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, sd->cert) != 1) return false;
  // PARTIAL_CHAIN lets the chain end at `trusted` even when that certificate is not self-signed,
  // such as an intermediate CA or the signer's own certificate. The certificates from sd->cert are
  // only candidates for building the path, not trust anchors.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  return X509_verify_cert(ctx.get()) == 1;
}

// The n == 0 test keeps memcmp away from the null pointers that an empty vector or an empty input
// may supply.
bool same_bytes(const std::vector<uint8_t> &kept, const uint8_t *p, size_t n) {
  return kept.size() == n && (n == 0 || std::memcmp(kept.data(), p, n) == 0);
}

}  // namespace

// Holds one parsed SignedData and one parsed certificate, each beside the bytes it came from. The
// bytes are cleared before a parse and stored after it succeeds, so old bytes are not paired with
// a new object. Returned pointers are borrowed and end when different bytes are parsed into the
// same slot.
struct SignatureServices::Parsed {
  std::vector<uint8_t> p7_der;
  SignedData p7;  // empty when p7_der did not parse
  std::vector<uint8_t> cert_der;
  X509Ptr cert;  // null when cert_der did not parse

  PKCS7_SIGNED *signed_data(const uint8_t *der, size_t size) {
    if (!same_bytes(p7_der, der, size) || p7.get() == nullptr) {
      p7_der.clear();
      p7 = SignedData{};
      if (!read_signed_data(der, size, &p7)) {
        // A refused parse may have left a ContentInfo of another type here; dropping it keeps
        // get() from reading the wrong union member.
        p7 = SignedData{};
        return nullptr;
      }
      p7_der.assign(der, der + size);
    }
    return p7.get();
  }

  X509 *certificate(const uint8_t *der, size_t size) {
    // The test for a null cert matters for empty input, which equals an empty cert_der although
    // nothing has been parsed.
    if (!same_bytes(cert_der, der, size) || !cert) {
      cert_der.clear();
      const unsigned char *p = der;
      cert.reset(d2i_X509(nullptr, &p, long(size)));
      if (!cert) return nullptr;
      cert_der.assign(der, der + size);
    }
    return cert.get();
  }
};

// The protocol gets the *_host functions, so callers reach the real ones through host_side. owner
// stores this object's address, which is why the object must stay where it was built.
SignatureServices::SignatureServices() : parsed_(std::make_unique<Parsed>()) {
  instance_.proto.VerifyRsa = verify_rsa_host;
  instance_.proto.Pkcs7Operation = pkcs7_operation_host;
  instance_.proto.HashBuffers = hash_buffers_host;
  instance_.owner = this;
}

SignatureServices::~SignatureServices() { OPENSSL_free(output_); }

// A null protocol pointer gives a null owner, which the three entry points report as
// EFI_INVALID_PARAMETER.
SignatureServices *SignatureServices::owner_of(SIGNATURE_SERVICES_PROTOCOL *p) {
  return p ? reinterpret_cast<Instance *>(p)->owner : nullptr;
}

bool SignatureServices::hand_out(const uint8_t *bytes, size_t size) {
  // An empty answer still gets one byte, so a null result means the allocation failed. The old
  // buffer is freed only after the copy, so `bytes` may point into it.
  auto *copy = static_cast<uint8_t *>(OPENSSL_malloc(size ? size : 1));
  if (copy == nullptr) return false;
  if (size) std::memcpy(copy, bytes, size);
  OPENSSL_free(output_);
  output_ = copy;
  output_size_ = size;
  return true;
}

EFI_STATUS EFIAPI SignatureServices::verify_rsa_host(SIGNATURE_SERVICES_PROTOCOL *self, SIGNATURE_KEY_HANDLE *key,
                                                     SIGNATURE_KEY_HANDLE *hash, VOID *signature, UINTN size,
                                                     UINT32 flags) {
  // EFI_DEVICE_ERROR comes back only if the lambda did not get as far as assigning st; verify_rsa
  // does not return that value itself.
  EFI_STATUS st = EFI_DEVICE_ERROR;
  SmmStack::host_side([&] { st = verify_rsa(self, key, hash, signature, size, flags); });
  return st;
}

EFI_STATUS EFIAPI SignatureServices::pkcs7_operation_host(SIGNATURE_SERVICES_PROTOCOL *self, VOID *p7,
                                                          UINTN p7_size, VOID *trusted, UINTN trusted_size,
                                                          VOID **data, UINTN *data_size, UINT8 operation,
                                                          UINT32 flags) {
  EFI_STATUS st = EFI_DEVICE_ERROR;
  SmmStack::host_side(
      [&] { st = pkcs7_operation(self, p7, p7_size, trusted, trusted_size, data, data_size, operation, flags); });
  return st;
}

EFI_STATUS EFIAPI SignatureServices::hash_buffers_host(SIGNATURE_SERVICES_PROTOCOL *self, const EFI_GUID *algorithm,
                                                       UINTN count, VOID **buffers, UINTN *lengths, UINT8 *output) {
  EFI_STATUS st = EFI_DEVICE_ERROR;
  SmmStack::host_side([&] { st = hash_buffers(self, algorithm, count, buffers, lengths, output); });
  return st;
}

EFI_STATUS EFIAPI SignatureServices::hash_buffers(SIGNATURE_SERVICES_PROTOCOL *self, const EFI_GUID *algorithm,
                                                  UINTN count, VOID **buffers, UINTN *lengths, UINT8 *output) {
  SignatureServices *s = owner_of(self);
  if (s == nullptr || algorithm == nullptr || output == nullptr || (count && (!buffers || !lengths)))
    return EFI_INVALID_PARAMETER;
  // Counted after the pointer checks, so a call with a null argument is left out while one with an
  // unsupported algorithm is included.
  s->calls_[2]++;
  const EVP_MD *md = md_of(*algorithm);
  if (md == nullptr) return EFI_UNSUPPORTED;
  // A null buffer is accepted only with length zero. The whole list is checked before hashing
  // starts, and a count of zero gives the digest of the empty message.
  for (UINTN i = 0; i < count; ++i)
    if (buffers[i] == nullptr && lengths[i] != 0) return EFI_INVALID_PARAMETER;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return EFI_OUT_OF_RESOURCES;
  if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return EFI_OUT_OF_RESOURCES;
  for (UINTN i = 0; i < count; ++i) {
    if (lengths[i] && EVP_DigestUpdate(ctx.get(), buffers[i], lengths[i]) != 1) return EFI_OUT_OF_RESOURCES;
  }
  // Into a local first: the caller's output only ever receives a whole digest.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &n) != 1) return EFI_OUT_OF_RESOURCES;
  // The caller's buffer must hold the algorithm's full digest: 32 bytes for SHA-256, 48 for
  // SHA-384 and 64 for SHA-512. No length is passed in to check this.
  std::memcpy(output, digest, n);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SignatureServices::verify_rsa(SIGNATURE_SERVICES_PROTOCOL *self, SIGNATURE_KEY_HANDLE *key,
                                                SIGNATURE_KEY_HANDLE *hash, VOID *signature, UINTN size,
                                                UINT32 flags) {
  SignatureServices *s = owner_of(self);
  if (s == nullptr || key == nullptr || hash == nullptr || signature == nullptr || key->Blob == nullptr ||
      hash->Blob == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  s->calls_[0]++;
  // The blob is the bare modulus, 2048 / 8 = 256 bytes with the most significant byte first, as
  // BN_bin2bn reads it.
  if (!same_guid(key->AlgGuid, EFI_CERT_RSA2048_GUID) || key->BlobSize != 256) return EFI_UNSUPPORTED;
  if (!same_guid(hash->AlgGuid, EFI_HASH_ALGORITHM_SHA256_GUID) || hash->BlobSize != 32) return EFI_UNSUPPORTED;
  if (flags != SIGNATURE_RSA_PKCS1_V15) return EFI_UNSUPPORTED;
  // An unsupported key, hash or scheme gives EFI_UNSUPPORTED, but a signature of the wrong length
  // counts as a failed check, because a 2048-bit RSA signature has exactly 256 bytes.
  if (size != 256) return EFI_SECURITY_VIOLATION;

  // The key from its modulus and the exponent 65537.
  Bn n(BN_bin2bn(static_cast<const unsigned char *>(key->Blob), 256, nullptr));
  Bn e(BN_new());
  if (!n || !e || BN_set_word(e.get(), 65537) != 1) return EFI_OUT_OF_RESOURCES;
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The builder refers to n and e until this call copies them into the parameter array, so both
  // must stay alive up to here.
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx fctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !fctx || EVP_PKEY_fromdata_init(fctx.get()) != 1) return EFI_OUT_OF_RESOURCES;
  EVP_PKEY *raw = nullptr;
  if (EVP_PKEY_fromdata(fctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return EFI_OUT_OF_RESOURCES;
  Pkey pkey(raw);
  bool ok = verify_digest(pkey.get(), EVP_sha256(), static_cast<const uint8_t *>(hash->Blob), 32,
                          static_cast<const uint8_t *>(signature), 256);
  ERR_clear_error();
  return ok ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

EFI_STATUS EFIAPI SignatureServices::pkcs7_operation(SIGNATURE_SERVICES_PROTOCOL *self, VOID *p7, UINTN p7_size,
                                                     VOID *trusted, UINTN trusted_size, VOID **data,
                                                     UINTN *data_size, UINT8 operation, UINT32 flags) {
  SignatureServices *s = owner_of(self);
  if (s == nullptr || p7 == nullptr || p7_size == 0 || data == nullptr || data_size == nullptr)
    return EFI_INVALID_PARAMETER;
  if (trusted == nullptr && trusted_size != 0) return EFI_INVALID_PARAMETER;
  s->calls_[1]++;
  EFI_STATUS st;
  // The kept copies of the input are vectors and can throw when memory runs out; the exception is
  // turned into a status here so that it does not cross the protocol's C interface.
  try {
    st = s->pkcs7(static_cast<const uint8_t *>(p7), p7_size, static_cast<const uint8_t *>(trusted),
                  trusted ? trusted_size : 0, data, data_size, operation, flags);
  } catch (const std::bad_alloc &) {
    st = EFI_OUT_OF_RESOURCES;
  }
  ERR_clear_error();
  return st;
}

EFI_STATUS SignatureServices::pkcs7(const uint8_t *p7, size_t p7_size, const uint8_t *trusted_der,
                                    size_t trusted_size, VOID **data, UINTN *data_size, UINT8 operation,
                                    UINT32 flags) {
  switch (operation) {
    case SIGNATURE_PKCS7_VERIFY:
    case SIGNATURE_PKCS7_SIGNER_CERTIFICATE:
    case SIGNATURE_PKCS7_SIGNER_DIGEST:
    case SIGNATURE_PKCS7_SIGNER_RSA_KEY:
      // Verification works from the digest of the signed content only.
      if ((flags & SIGNATURE_PKCS7_DIGEST) == 0) return EFI_UNSUPPORTED;
      break;
    case SIGNATURE_PKCS7_DIGEST_ALGORITHM:
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  // Only the verify operation demands a trusted certificate. For the signer operations it is
  // optional, and without one the signature is checked but no chain is.
  if (operation == SIGNATURE_PKCS7_VERIFY && trusted_der == nullptr) return EFI_INVALID_PARAMETER;

  PKCS7_SIGNED *sd = parsed_->signed_data(p7, p7_size);
  if (sd == nullptr) return EFI_SECURITY_VIOLATION;
  X509 *trusted = nullptr;
  if (trusted_der != nullptr) {
    trusted = parsed_->certificate(trusted_der, trusted_size);
    if (trusted == nullptr) return EFI_SECURITY_VIOLATION;
  }
  Signer signer;
  if (!find_signer(sd, trusted, &signer)) return EFI_SECURITY_VIOLATION;

  // Answered before the signature check, so a caller can learn which digest to compute before it
  // has one. The answer is what the message states, a single byte.
  if (operation == SIGNATURE_PKCS7_DIGEST_ALGORITHM) {
    if (signer.algorithm == 0) return EFI_UNSUPPORTED;
    if (!hand_out(&signer.algorithm, 1)) return EFI_OUT_OF_RESOURCES;
    *data = output_;
    *data_size = 1;
    return EFI_SUCCESS;
  }

  // Whoever is named as the signer must have signed this digest: an
  // embedded public certificate alone proves nothing.
  if (!signer_signed(signer, static_cast<const uint8_t *>(*data), *data_size)) return EFI_SECURITY_VIOLATION;
  // signer_signed has already refused a null cert, so the chain check and the cases below can use
  // signer.cert directly.
  if (trusted && !chains_to(signer.cert, trusted, sd)) return EFI_SECURITY_VIOLATION;

  switch (operation) {
    case SIGNATURE_PKCS7_VERIFY:
      // Leaves *data and *data_size as they were: here they are pure input, while the other cases
      // replace the caller's digest with the answer.
      return EFI_SUCCESS;
    case SIGNATURE_PKCS7_SIGNER_CERTIFICATE: {
      unsigned char *der = nullptr;
      int n = i2d_X509(signer.cert, &der);
      if (n <= 0) return EFI_OUT_OF_RESOURCES;
      bool ok = hand_out(der, size_t(n));
      OPENSSL_free(der);
      if (!ok) return EFI_OUT_OF_RESOURCES;
      break;
    }
    // The digest covers the DER public key structure, not the certificate, so two certificates for
    // the same key give the same 32 bytes. It is SHA-256 whatever digest the signer used.
    case SIGNATURE_PKCS7_SIGNER_DIGEST: {
      unsigned char *spki = nullptr;
      int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(signer.cert), &spki);
      if (n <= 0) return EFI_OUT_OF_RESOURCES;
      unsigned char digest[32];
      unsigned int dn = 0;
      bool ok = EVP_Digest(spki, size_t(n), digest, &dn, EVP_sha256(), nullptr) == 1 && dn == 32;
      OPENSSL_free(spki);
      if (!ok || !hand_out(digest, 32)) return EFI_OUT_OF_RESOURCES;
      break;
    }
    case SIGNATURE_PKCS7_SIGNER_RSA_KEY: {
      EVP_PKEY *key = X509_get0_pubkey(signer.cert);
      if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return EFI_UNSUPPORTED;
      BIGNUM *raw = nullptr;
      if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw) != 1) return EFI_OUT_OF_RESOURCES;
      Bn n(raw);
      int size = EVP_PKEY_get_size(key);
      unsigned char modulus[2048];  // up to 16384-bit keys
      if (size <= 0 || size_t(size) > sizeof modulus) return EFI_UNSUPPORTED;
      // Pads with leading zeros to the full key size, so a 2048-bit key gives 256 bytes whatever
      // the modulus value. A result other than `size` means the number did not fit.
      if (BN_bn2binpad(n.get(), modulus, size) != size) return EFI_SECURITY_VIOLATION;
      if (!hand_out(modulus, size_t(size))) return EFI_OUT_OF_RESOURCES;
      break;
    }
  }
  *data = output_;
  *data_size = output_size_;
  return EFI_SUCCESS;
}

}  // namespace nvhost
