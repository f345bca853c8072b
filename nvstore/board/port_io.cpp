/*
 * Single-byte port access through g_nv.smst; without the service a read gives 0xFF and a write is
 * dropped.
 */
#include "board/board.h"

#include "nv_state.h"

UINT8 port_read8(UINT16 port) {
  UINT8 value = 0xFF;
  EFI_SMM_SYSTEM_TABLE2 *smst = g_nv.smst;
  if (smst == nullptr || smst->SmmIo.Io.Read == nullptr) return value;
  // A failed call may have changed `value`, so 0xFF is returned explicitly.
  if (EFI_ERROR(smst->SmmIo.Io.Read(&smst->SmmIo, SMM_IO_UINT8, port, 1, &value))) return 0xFF;
  return value;
}

void port_write8(UINT16 port, UINT8 value) {
  EFI_SMM_SYSTEM_TABLE2 *smst = g_nv.smst;
  if (smst == nullptr || smst->SmmIo.Io.Write == nullptr) return;
  smst->SmmIo.Io.Write(&smst->SmmIo, SMM_IO_UINT8, port, 1, &value);
}
