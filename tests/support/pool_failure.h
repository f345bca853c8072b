// Lets the SMM pool run dry: while alive, g_nv sees an SMM system table
// whose SmmAllocatePool succeeds `allow` more times and then fails with
// EFI_OUT_OF_RESOURCES. Everything else is the original table.
#pragma once
#include "pi_smm.h"

namespace nvtest {

class PoolFailure {
 public:
  explicit PoolFailure(int allow = 0);
  ~PoolFailure();
  PoolFailure(const PoolFailure &) = delete;
  PoolFailure &operator=(const PoolFailure &) = delete;
  int refused() const;  // allocations refused so far

 private:
  EFI_SMM_SYSTEM_TABLE2 table_{};
  EFI_SMM_SYSTEM_TABLE2 *saved_ = nullptr;
};

}  // namespace nvtest
