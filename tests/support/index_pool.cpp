/*
 * Lends the name index a static pool and fills the index through it.
 */
#include "support/index_pool.h"

#include "lookup/index.h"

namespace nvt {

uint8_t *index_pool() {
  alignas(64) static uint8_t pool[INDEX_POOL_SIZE];
  return pool;
}

void index_start() {
  index_setup(index_pool());
  index_rebuild();
}

}  // namespace nvt
