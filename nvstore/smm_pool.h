// SMRAM pool memory, for whatever a layer takes on demand (policy table,
// check lists, request copies, dump snapshot, composed images).
#pragma once
#include "nv_state.h"

// Null when the pool is exhausted or there is no SMM system table.
inline uint8_t *smm_pool_alloc(UINT64 size) {
  if (g_nv.smst == nullptr || g_nv.smst->SmmAllocatePool == nullptr) return nullptr;
  VOID *p = nullptr;
  if (EFI_ERROR(g_nv.smst->SmmAllocatePool(EfiRuntimeServicesData, size, &p))) return nullptr;
  return static_cast<uint8_t *>(p);
}

inline void smm_pool_free(void *p) {
  if (p != nullptr && g_nv.smst != nullptr) g_nv.smst->SmmFreePool(p);
}
