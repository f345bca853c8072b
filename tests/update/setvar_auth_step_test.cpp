// The authentication step without the signature services: plain writes pass
// untouched, nothing authenticated gets through.
#include <gtest/gtest.h>

#include "auth/auth.h"

namespace {

// Calls auth_authenticate_write directly, without a store, and checks both its status and that it
// leaves its in/out arguments alone. Each row describes a request and the authentication bits of
// the variable it meets; the loop builds a new AuthState from them, passes everything by address
// and compares it with the inputs afterwards.
struct Case {
  const char *what;
  uint32_t attributes;
  uint32_t existing_bits;  // authentication bits of the stored variable
  uint64_t size;
  EFI_STATUS want;
};

TEST(AuthStep, WithoutSignatureServices) {
  const Case cases[] = {
      {"plain write", 0x07, 0x01, 4, EFI_SUCCESS},
      {"plain delete", 0x00, 0x01, 0, EFI_SUCCESS},
      {"plain write, volatile", 0x06, 0x00, 4, EFI_SUCCESS},
      {"count-based attribute", 0x17, 0x00, 600, EFI_UNSUPPORTED},
      {"time-based write", 0x27, 0x00, 64, EFI_UNSUPPORTED},
      {"time-based write of a time-based variable", 0x27, 0x21, 64, EFI_UNSUPPORTED},
      {"plain write of a time-based variable", 0x07, 0x21, 4, EFI_SECURITY_VIOLATION},
      {"bare delete of a time-based variable", 0x00, 0x21, 0, EFI_SECURITY_VIOLATION},
      {"delete with descriptor of a time-based variable", 0x00, 0x21, 64, EFI_UNSUPPORTED},
      {"time-based write without data", 0x27, 0x00, 0, EFI_SECURITY_VIOLATION},
      {"count-based variable rewritten", 0x00, 0x11, 600, EFI_UNSUPPORTED},
  };
  // As long as the largest size in the table, 600, so the size passed never exceeds the buffer.
  static const uint8_t bytes[600] = {};
  for (const Case &c : cases) {
    AuthState state{};
    state.bits = c.existing_bits;
    // Nonzero, so that a call which cleared the stamp would fail the comparison below.
    state.stamp = 0x1122334455667788ull;
    AuthState before = state;
    // Attributes, data and size are passed by address, so the call gets copies and the row stays
    // the reference.
    uint32_t attrs = c.attributes;
    const void *data = c.size ? bytes : nullptr;
    uint64_t size = c.size;
    EFI_STATUS st = auth_authenticate_write(u"Var", &EFI_GLOBAL_VARIABLE_GUID, &attrs, &data, &size, nullptr, 0,
                                            &state);
    EXPECT_EQ(st, c.want) << c.what;
    // Whatever the answer, the request and the state are left as they were.
    EXPECT_EQ(attrs, c.attributes) << c.what;
    EXPECT_EQ(size, c.size) << c.what;
    EXPECT_EQ(data, c.size ? static_cast<const void *>(bytes) : nullptr) << c.what;
    EXPECT_EQ(state.bits, before.bits) << c.what;
    EXPECT_EQ(state.stamp, before.stamp) << c.what;
  }
}

}  // namespace
