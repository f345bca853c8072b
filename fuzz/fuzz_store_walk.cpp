// Store walks over fuzzer bytes: descriptor set-up, the finishing scan,
// walks, store_find, GetVariable and the other readers, defaults stores and
// same-variable comparison. The first byte picks the store flags and header
// size; the rest is the image, in a heap buffer of exactly its size.
#include <cstdio>
#include <cstdlib>

#include "support/store_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string err = nvt::exercise_store_image(data, size);
  if (!err.empty()) {
    std::fprintf(stderr, "store walk check failed: %s\n", err.c_str());
    std::abort();
  }
  return 0;
}
