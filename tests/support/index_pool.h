// The name index for tests and benchmarks: a 64 KB node pool that lives for
// the whole process, and a one-call start that does what start-up does
// (install the pool, switch the index on, enter every store).
#pragma once
#include <cstdint>

namespace nvt {

uint8_t *index_pool();
// index_setup over the pool, then index_rebuild over g_nv.list.
void index_start();

}  // namespace nvt
