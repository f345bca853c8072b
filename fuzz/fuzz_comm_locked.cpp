// The communication buffer after ready-to-lock, and (bit 0 of the first
// input byte) after the exit of boot services. Before the lock the platform
// stores two variables, locks one through the buffer and gives the other a
// read-only check property, and reads them and HwErrRecSupport (locked by
// start-up). The rest of the input is a sequence
// of messages, each a 16-bit little-endian size and its bytes, sent through
// the communicate entry. Oracle: the locked and read-only variables never
// change.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "host/comm_client.h"
#include "host/platform.h"
#include "nv_le.h"
#include "support/boot_support.h"

namespace {

const EFI_GUID kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
const EFI_GUID kVendor = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "locked variable check failed: %s\n", what);
  std::abort();
}

struct Watched {
  std::u16string name;
  EFI_GUID guid;
  std::optional<nvtest::Bytes> value;
  uint32_t attributes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  nvhost::PlatformOptions opt;
  opt.nv_size = 32 * 1024;
  opt.smram_size = 8ull << 20;
  auto p = std::make_unique<nvhost::Platform>(opt);
  if (p->boot() != EFI_SUCCESS) fail("the driver did not boot");
  if (nvtest::comm_set(*p, u"Locked", kVendor, 7, {0x4C, 0x4B}) != EFI_SUCCESS) fail("set before the lock");
  nvhost::comm::Bytes lock = nvhost::comm::lock_variable(u"Locked", kVendor);
  if (p->communicate(lock) != EFI_SUCCESS || nvhost::comm::status_of(lock) != EFI_SUCCESS) fail("lock request");
  // A read-only check property on another variable.
  if (nvtest::comm_set(*p, u"ReadOnly", kVendor, 7, {0x52, 0x4F}) != EFI_SUCCESS) fail("set before the property");
  uint8_t prop[COMM_PROPERTY_SIZE] = {};
  st16(prop + 0, 1);       // revision
  st16(prop + 2, 1);       // read-only
  st64(prop + 16, ~0ull);  // any size
  nvhost::comm::Bytes ro = nvhost::comm::property(COMM_SET_PROPERTY, u"ReadOnly", kVendor, prop);
  if (p->communicate(ro) != EFI_SUCCESS || nvhost::comm::status_of(ro) != EFI_SUCCESS) fail("property request");
  std::vector<Watched> watched = {{u"Locked", kVendor}, {u"ReadOnly", kVendor}, {u"HwErrRecSupport", kGlobal}};
  for (Watched &w : watched) {
    w.value = nvtest::comm_get(*p, w.name, w.guid, &w.attributes);
    if (!w.value) fail("a watched variable is missing before the messages");
  }
  p->ready_to_lock();
  if (data[0] & 1) p->exit_boot_services();

  const uint8_t *q = data + 1;
  size_t n = size - 1;
  for (int count = 0; n >= 2 && count < 16; ++count) {
    size_t len = le16(q);
    q += 2;
    n -= 2;
    if (len > n) len = n;
    nvhost::comm::Bytes msg(q, q + len);
    q += len;
    n -= len;
    p->communicate(msg);
  }

  for (const Watched &w : watched) {
    uint32_t attributes = 0;
    std::optional<nvtest::Bytes> now = nvtest::comm_get(*p, w.name, w.guid, &attributes);
    if (now != w.value || attributes != w.attributes) fail("a locked variable changed");
  }
  return 0;
}
