#include "support/index_pool.h"

#include <memory>

#include "lookup/index.h"

namespace nvt {

uint8_t *index_pool(uint64_t bytes) {
  static std::unique_ptr<uint64_t[]> pool;
  static uint64_t have = 0;
  if (bytes > have) {
    pool = std::make_unique<uint64_t[]>((bytes + 7) / 8);
    have = bytes;
  }
  return reinterpret_cast<uint8_t *>(pool.get());
}

void index_start(uint64_t pool_size) {
  if (pool_size == 0) pool_size = index_pool_size_for_stores();
  index_setup(index_pool(pool_size), pool_size);
  index_rebuild();
}

}  // namespace nvt
