// Signature list check and append merge over fuzzer bytes: the first two
// bytes split the input into the stored data and the new payload, each in a
// heap buffer of exactly its size. What the merge keeps must be no larger
// than the payload and start with a whole list.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "auth/siglist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  size_t split = (size_t(data[0]) | size_t(data[1]) << 8) % (size - 1);
  std::vector<uint8_t> stored(data + 2, data + 2 + split);
  std::vector<uint8_t> payload(data + 2 + split, data + size);
  UINT64 count = 0;
  (void)siglist_check(stored.data(), stored.size(), &count);
  if (siglist_check(payload.data(), payload.size(), &count) != EFI_SUCCESS) return 0;
  UINT64 n = payload.size();
  EFI_STATUS st = siglist_merge(payload.data(), &n, stored.data(), stored.size());
  SigList first;
  if (n > payload.size() || (st == EFI_SUCCESS && !siglist_at(payload.data(), n, &first)) ||
      (st == EFI_ALREADY_STARTED && n != 0)) {
    std::fprintf(stderr, "merge left %llu bytes with status %llx\n", (unsigned long long)n, (unsigned long long)st);
    std::abort();
  }
  return 0;
}
