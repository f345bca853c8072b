/*
 * Swaps g_nv.smst for a copied table whose pool allocator counts down an allowance. The counters
 * and the real table are file-level globals, since a plain function pointer carries no object.
 */
#include "support/pool_failure.h"

#include <stdexcept>

#include "nv_state.h"

namespace nvtest {

namespace {

EFI_SMM_SYSTEM_TABLE2 *g_real = nullptr;
int g_allow = 0;
int g_refused = 0;

EFI_STATUS EFIAPI limited_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  if (g_allow <= 0) {
    g_refused++;
    return EFI_OUT_OF_RESOURCES;
  }
  g_allow--;
  return g_real->SmmAllocatePool(type, size, buffer);
}

}  // namespace

PoolFailure::PoolFailure(int allow) {
  if (g_real != nullptr) throw std::logic_error("PoolFailure does not nest");
  if (g_nv.smst == nullptr) throw std::logic_error("PoolFailure needs an SMM system table in g_nv");
  saved_ = g_nv.smst;
  g_real = saved_;
  g_allow = allow;
  g_refused = 0;
  table_ = *saved_;
  table_.SmmAllocatePool = limited_pool;
  g_nv.smst = &table_;
}

PoolFailure::~PoolFailure() {
  // A table that was put into g_nv in the meantime stays in place.
  if (g_nv.smst == &table_) g_nv.smst = saved_;
  g_real = nullptr;
}

int PoolFailure::refused() const { return g_refused; }

}  // namespace nvtest
