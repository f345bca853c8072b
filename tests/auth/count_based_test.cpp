// The count-based authentication of variables already stored with
// EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS: the 560-byte descriptor, the
// monotonic count, the RSA-2048 signature over SHA-256(payload || count)
// through the signature services, and the binding to the first key. The
// step is called as the core calls it, with the state of a stored variable.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <vector>

#include "auth/auth.h"
#include "nv_guid_bytes.h"
#include "nv_le.h"
#include "support/boot_support.h"
#include "update/special.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Builds signed writes with freshly generated RSA keys and hands them straight to
// auth_authenticate_write, so no variable has to be stored first. The stored side is an AuthState
// from stored(), holding the last accepted count and the hash of the bound key. descriptor() makes
// the incoming side, and step() brings the two together. A write that passes is left with its
// payload size alone and moves the count in the state forward.
constexpr EFI_GUID kVendor = {0x3A6C8E21, 0x5B1D, 0x4C0F, {0x9E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
constexpr EFI_GUID kRsa2048Sha256 = {0xA7717414, 0xC616, 0x4977, {0x94, 0x20, 0x84, 0x47, 0x12, 0xA7, 0x35, 0xBF}};

struct Key {
  std::shared_ptr<EVP_PKEY> pkey{EVP_RSA_gen(2048), EVP_PKEY_free};
  Bytes modulus() const {
    BIGNUM *n = nullptr;
    // With n null on entry OpenSSL allocates the number, so it has to be freed here. The padded
    // conversion then gives big-endian bytes at the fixed width of 256.
    EVP_PKEY_get_bn_param(pkey.get(), "n", &n);
    Bytes out(256);
    BN_bn2binpad(n, out.data(), 256);
    BN_free(n);
    return out;
  }
  Bytes sign(const Bytes &digest) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY_sign_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    // The input is already a digest. Naming SHA-256 puts its identifier into the PKCS#1 padding
    // and makes 32 the required input length.
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    size_t len = 256;
    Bytes sig(256);
    EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size());
    return sig;
  }
};

Bytes sha256(const Bytes &b) {
  Bytes out(32);
  SHA256(b.data(), b.size(), out.data());
  return out;
}

// EFI_VARIABLE_AUTHENTICATION with its payload.
Bytes descriptor(const Key &k, uint64_t count, const Bytes &payload) {
  // Count at 0, certificate header at 8, type GUID at 16, modulus at 48, signature at 304, payload
  // from 304 + 256 = 560. Bytes 32 to 47 stay zero.
  Bytes d(560, 0);
  st64(d.data(), count);
  st32(d.data() + 8, 0x218);
  st16(d.data() + 12, 0x0200);
  st16(d.data() + 14, 0x0EF1);
  guid_to_bytes(d.data() + 16, &kRsa2048Sha256);
  Bytes m = k.modulus();
  std::memcpy(d.data() + 48, m.data(), 256);
  // The count is copied from the descriptor in its little-endian form, so it must be written there
  // first. With three payload bytes the hash covers 3 + 8 = 11 bytes.
  Bytes signed_bytes = payload;
  signed_bytes.insert(signed_bytes.end(), d.begin(), d.begin() + 8);
  Bytes sig = k.sign(sha256(signed_bytes));
  std::memcpy(d.data() + 304, sig.data(), 256);
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

class CountBased : public ::testing::Test {
 protected:
  void SetUp() override { p = nvtest::boot_platform(); }
  // A stored count-based variable at `stamp`, bound to `k`.
  AuthState stored(uint64_t stamp, const Key &k) {
    AuthState s{};
    s.bits = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
    s.stamp = stamp;
    Bytes d = sha256(k.modulus());
    std::memcpy(s.digest, d.data(), 32);
    return s;
  }
  EFI_STATUS step(const char16_t *name, const EFI_GUID &guid, UINT32 attrs, const Bytes &data, AuthState *s,
                  UINT64 *size_out = nullptr) {
    // The step gets attributes, data pointer and size by address. Locals keep the caller's vector
    // untouched and let size report what remains.
    const VOID *d = data.data();
    UINT64 size = data.size();
    static const uint8_t current[1] = {0};
    EFI_STATUS st = auth_authenticate_write(reinterpret_cast<const CHAR16 *>(name), &guid, &attrs, &d, &size,
                                            current, 1, s);
    auth_release();
    if (size_out) *size_out = size;
    return st;
  }
  std::unique_ptr<nvhost::Platform> p;
};

TEST_F(CountBased, NewerCountSignedByTheBoundKeyPasses) {
  Key k;
  AuthState s = stored(5, k);
  UINT64 left = 0;
  EXPECT_EQ(step(u"Counted", kVendor, 0, descriptor(k, 6, {1, 2, 3}), &s, &left), EFI_SUCCESS);
  // 563 bytes went in and the descriptor's 560 came off.
  EXPECT_EQ(left, 3u);
  EXPECT_EQ(s.stamp, 6u);
}

TEST_F(CountBased, RefusedWrites) {
  Key k, other;
  Bytes tampered = descriptor(k, 6, {1, 2, 3});
  // Changes the last payload byte from 3 to 2 after signing, so the signature no longer matches
  // the hash.
  tampered.back() ^= 1;
  struct Case {
    const char *what;
    const char16_t *name;
    EFI_GUID guid;
    UINT32 attrs;
    Bytes data;
    EFI_STATUS expected;
  } cases[] = {
      {"count not above the stored one", u"Counted", kVendor, 0, descriptor(k, 5, {1}), EFI_SECURITY_VIOLATION},
      {"tampered payload", u"Counted", kVendor, 0, tampered, EFI_SECURITY_VIOLATION},
      {"signed by another key", u"Counted", kVendor, 0, descriptor(other, 6, {1}), EFI_SECURITY_VIOLATION},
      {"descriptor cut short", u"Counted", kVendor, 0, Bytes(300, 0), EFI_SECURITY_VIOLATION},
      {"a key variable", u"KEK", EFI_GLOBAL_VARIABLE_GUID, 0, descriptor(k, 6, {1}), EFI_INVALID_PARAMETER},
      {"the count-based attribute itself", u"Counted", kVendor, 0x17, descriptor(k, 6, {1}), EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh state for each case: a write that passed would raise the stamp the next case is
    // compared with.
    AuthState s = stored(5, k);
    EXPECT_EQ(step(c.name, c.guid, c.attrs, c.data, &s), c.expected);
  }
}

}  // namespace
