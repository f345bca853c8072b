// The setup_field_map driver: publishes the setup field map protocol in the
// SMM protocol database. It shares nothing with nvstore_smm at run time.
#pragma once
#include "setup_field_map.h"
#include "uefi_tables.h"

// Image entry. Statuses: those of LocateProtocol (EFI_SMM_BASE2_PROTOCOL),
// GetSmstLocation and SmmInstallProtocolInterface when they fail;
// EFI_INVALID_PARAMETER without a system table or boot services;
// EFI_SUCCESS otherwise, also when not loaded into SMM (nothing is installed
// then).
EFI_STATUS EFIAPI field_map_image_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);

// GetFieldTable of the protocol.
EFI_STATUS EFIAPI field_map_get_table(UINTN selector, UINT16 *row_count, const SETUP_FIELD_ROW **table);

// The module record, cleared at the image entry. The protocol instance lives
// here so that it stays valid for as long as the driver does.
struct FieldMapState {
  EFI_SYSTEM_TABLE *system_table;
  EFI_SMM_SYSTEM_TABLE2 *smst;
  BOOLEAN in_smm;
  EFI_HANDLE handle;  // the handle the protocol is installed on
  SETUP_FIELD_MAP_PROTOCOL protocol;
};
extern FieldMapState g_field_map;
void field_map_state_reset();
