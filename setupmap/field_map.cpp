// setup_field_map image entry and GetFieldTable.
#include "field_map.h"

#include "field_tables.h"
#include "nv_mem.h"
#include "pi_services.h"
#include "pi_smm.h"

FieldMapState g_field_map;

void field_map_state_reset() { nv_fill(&g_field_map, 0, sizeof(g_field_map)); }

EFI_STATUS EFIAPI field_map_get_table(UINTN selector, UINT16 *row_count, const SETUP_FIELD_ROW **table) {
  UINT8 which = UINT8(selector & 0xFF);
  if (which < FIELD_MAP_TABLE_COUNT) {
    *row_count = field_map_tables[which].count;
    *table = field_map_tables[which].rows;
  }
  return EFI_SUCCESS;
}

namespace {

EFI_STATUS field_map_driver_entry() {
  EFI_BOOT_SERVICES *bs = g_field_map.system_table->BootServices;
  VOID *iface = nullptr;
  EFI_STATUS st = bs->LocateProtocol(&EFI_SMM_BASE2_PROTOCOL_GUID, nullptr, &iface);
  if (EFI_ERROR(st)) return st;
  if (iface == nullptr) return EFI_NOT_FOUND;
  auto *base = static_cast<EFI_SMM_BASE2_PROTOCOL *>(iface);

  // Loaded outside SMM: nothing to publish. A failed question counts as "no".
  BOOLEAN in_smm = FALSE;
  base->InSmm(base, &in_smm);
  if (!in_smm) return EFI_SUCCESS;
  g_field_map.in_smm = TRUE;

  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
  st = base->GetSmstLocation(base, &smst);
  if (EFI_ERROR(st)) return st;
  if (smst == nullptr) return EFI_NOT_FOUND;
  // The driver reports nothing: binding the status-code and debug facilities
  // is keeping the table.
  g_field_map.smst = smst;

  g_field_map.protocol.GetFieldTable = field_map_get_table;
  g_field_map.handle = nullptr;
  // A failed installation is the entry's failure: callers would otherwise
  // find no protocol behind a successful start.
  return smst->SmmInstallProtocolInterface(&g_field_map.handle, &SETUP_FIELD_MAP_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                           &g_field_map.protocol);
}

}  // namespace

EFI_STATUS EFIAPI field_map_image_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  // Library set-up: the module record starts clear. On a failure nothing has
  // been installed, so the exit path has nothing to withdraw.
  field_map_state_reset();
  if (system_table == nullptr || system_table->BootServices == nullptr ||
      system_table->BootServices->LocateProtocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  g_field_map.system_table = system_table;
  return field_map_driver_entry();
}
