// The count-based authentication of variables already stored with
// EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS: the 560-byte descriptor, the
// monotonic count, the RSA-2048 signature over SHA-256(payload || count)
// through the signature services, and the binding to the first key. The
// step is called as the core calls it, with the state of a stored variable.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "auth/auth.h"
#include "nv_guid_bytes.h"
#include "nv_le.h"
#include "support/auth_fixture.h"
#include "support/boot_support.h"
#include "update/special.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr EFI_GUID kVendor = {0x3A6C8E21, 0x5B1D, 0x4C0F, {0x9E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};

struct Key {
  std::shared_ptr<EVP_PKEY> pkey{EVP_RSA_gen(2048), EVP_PKEY_free};
  Bytes modulus() const { return nvtest::rsa_modulus(pkey.get()); }
};

// EFI_VARIABLE_AUTHENTICATION with its payload.
Bytes descriptor(const Key &k, uint64_t count, const Bytes &payload) {
  return nvtest::count_based_write(k.pkey.get(), count, payload);
}

class CountBased : public ::testing::Test {
 protected:
  void SetUp() override { p = nvtest::boot_platform(); }
  // A stored count-based variable at `stamp`, bound to `k`.
  AuthState stored(uint64_t stamp, const Key &k) {
    AuthState s{};
    s.bits = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
    s.stamp = stamp;
    Bytes d = nvtest::sha256_of(k.modulus());
    std::memcpy(s.digest, d.data(), 32);
    return s;
  }
  EFI_STATUS step(const char16_t *name, const EFI_GUID &guid, UINT32 attrs, const Bytes &data, AuthState *s,
                  UINT64 *size_out = nullptr) {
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
