// Scratch pool: one block split into three equal slots, each large enough for
// a whole store image.
#include "flash/flash.h"
#include "nv_state.h"

namespace {
// Hands out slots of a caller-supplied block and tracks them in one bit mask: scratch_get sets a
// slot's bit, scratch_put clears it. scratch_pool_set must run first, and zeroes the mask.
constexpr uint32_t SCRATCH_SLOTS = 3;
}

void scratch_pool_set(uint8_t *base, UINT32 total) {
  g_nv.scratch.base = base;
  g_nv.scratch.total = total;
  // Rounds down: a total of 100 gives slots of 33 and leaves one byte unused.
  g_nv.scratch.slot_size = total / SCRATCH_SLOTS;
  g_nv.scratch.mask = 0;
}

uint8_t *scratch_get(UINT32 count) {
  ScratchPool &pool = g_nv.scratch;
  if (pool.base == nullptr || count > pool.slot_size) return nullptr;
  for (uint32_t i = 0; i < SCRATCH_SLOTS; ++i) {
    uint8_t bit = uint8_t(1u << i);
    if ((pool.mask & bit) == 0) {
      pool.mask = uint8_t(pool.mask | bit);
      return pool.base + uint64_t(i) * pool.slot_size;
    }
  }
  return nullptr;
}

void scratch_put(uint8_t *slot) {
  ScratchPool &pool = g_nv.scratch;
  if (pool.base == nullptr || slot == nullptr) return;
  for (uint32_t i = 0; i < SCRATCH_SLOTS; ++i) {
    // Only a slot's exact start address frees it.
    if (slot == pool.base + uint64_t(i) * pool.slot_size) {
      pool.mask = uint8_t(pool.mask & ~(1u << i));
      return;
    }
  }
}
