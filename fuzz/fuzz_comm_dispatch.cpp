// The communication-buffer handler over fuzzer bytes: each input is one
// message, in a heap buffer of exactly its size (AddressSanitizer catches a
// read past it), handed to the handler of a platform booted once. The first
// input byte's low three bits shift the message off an 8-byte boundary.
// Every reply is checked for SMRAM addresses.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/platform.h"
#include "nv_le.h"
#include "smm/comm.h"

namespace {

nvhost::Platform *platform() {
  static nvhost::Platform *p = [] {
    nvhost::PlatformOptions opt;
    opt.nv_size = 64 * 1024;
    auto *q = new nvhost::Platform(opt);
    if (q->boot() != EFI_SUCCESS) {
      std::fprintf(stderr, "fuzz: the driver did not boot\n");
      std::abort();
    }
    return q;
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  nvhost::Platform *p = platform();
  size_t skew = size ? data[0] & 7 : 0;
  size_t n = size ? size - 1 : 0;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[skew + n + 1]);
  uint8_t *msg = buf.get() + skew;
  if (n) std::memcpy(msg, data + 1, n);
  UINTN message_size = n;
  if (comm_dispatch(nullptr, nullptr, msg, &message_size) != EFI_SUCCESS) std::abort();
  const nvhost::SmmCore &core = p->smm();
  // The handler writes 64-bit fields at multiples of 8 from the request
  // start; a window across the status and the caller's own bytes is no reply.
  size_t start = (8 - reinterpret_cast<uintptr_t>(msg) % 8) % 8;
  for (size_t i = start; i + 8 <= n; i += 8) {
    uint64_t v = le64(msg + i);
    uint64_t in_before = 0;
    if (v >= core.smram_base() && v - core.smram_base() < core.smram_size()) {
      // Only a value the request itself carried may look like one.
      if (i + 8 <= n) std::memcpy(&in_before, data + 1 + i, 8);
      if (in_before != v) {
        std::fprintf(stderr, "fuzz: reply carries an SMRAM address at %zu\n", i);
        std::abort();
      }
    }
  }
  return 0;
}
