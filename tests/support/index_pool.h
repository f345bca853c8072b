// The name index for tests and benchmarks: a node pool that lives for the
// whole process, and a one-call start that does what start-up does (install
// the pool, switch the index on, enter every store).
#pragma once
#include <cstdint>

namespace nvt {

// A pool of at least `bytes` bytes (8-byte aligned); valid until the next call.
uint8_t *index_pool(uint64_t bytes);
// index_setup over a pool of `pool_size` bytes, then index_rebuild over
// g_nv.list. 0 sizes the pool for the stores of the list, as start-up does;
// INDEX_POOL_SIZE gives the smallest pool (1170 nodes).
void index_start(uint64_t pool_size = 0);

}  // namespace nvt
