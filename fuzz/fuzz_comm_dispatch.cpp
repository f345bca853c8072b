// The communication-buffer handler over fuzzer bytes: each input is one
// message, in a heap buffer of exactly its size (AddressSanitizer catches a
// read past it), handed to the handler of a platform booted once. The first
// input byte's low three bits shift the message off an 8-byte boundary.
// Replies are not scanned for SMRAM addresses here: the fuzzer learns the
// SMRAM base from comparisons and stores such values as variable data, which
// then come back legitimately. tests/smm/comm_test.cpp scans curated replies.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "booted_platform.h"
#include "host/platform.h"
#include "smm/smm.h"

namespace {

nvhost::Platform *platform() { return booted_platform(64 * 1024); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  platform();
  size_t skew = size ? data[0] & 7 : 0;
  size_t n = size ? size - 1 : 0;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[skew + n]);
  uint8_t *msg = buf.get() + skew;
  if (n) std::memcpy(msg, data + 1, n);
  UINTN message_size = n;
  if (comm_dispatch(nullptr, nullptr, msg, &message_size) != EFI_SUCCESS) std::abort();
  return 0;
}
