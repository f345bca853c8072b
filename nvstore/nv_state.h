// All module state of nvstore_smm lives in this one record. The image entry
// clears it, so the host can boot the driver many times in one process.
#pragma once
#include "efi_types.h"
#include "flash_access.h"
#include "pi_smm.h"
#include "store.h"
#include "smm/buffer_validation.h"
#include "smm/check.h"
#include "smm/policy.h"
#include "smm/policy_comm.h"
#include "update/mor.h"

struct ScratchPool {
  uint8_t *base;
  UINT32 total;
  UINT32 slot_size;
  UINT8 mask;  // bit i: slot i is handed out
};

struct NvModuleState {
  // Platform tables and located protocols.
  EFI_SMM_SYSTEM_TABLE2 *smst;
  EFI_SMM_STATUS_CODE_PROTOCOL *status_code;  // located on first use

  StoreList list;
  ScratchPool scratch;
  FlashBacked flash;

  // Lifecycle flags.
  BOOLEAN runtime;        // exit of boot services announced
  BOOLEAN filter_switch;  // runtime filter switch; true at start
  BOOLEAN index_on;       // name index in use
  BOOLEAN ready_to_lock;

  // SMM interfaces: variable policy engine, 'VCPC' messages, check layer
  // (its published protocol holds the caller-origin flag:
  // g_nv.check.protocol.caller_origin), memory-overwrite-request lock.
  const SmmBufferValidationProtocol *buffer_validation;  // located at start-up; null when absent
  PolicyEngineState policy;
  PolicyCommState policy_comm;
  CheckLayerState check;
  MorState mor;
};

extern NvModuleState g_nv;

// Clears the whole record and sets the start values that are not zero.
void nv_state_reset();

// True when variables without runtime access are hidden.
inline bool nv_runtime_filter_active() { return g_nv.runtime && g_nv.filter_switch; }
