// The setup field map protocol: for each of the five setup structures, a
// table giving the name, byte offset and byte size of every field.
#pragma once
#include "efi_types.h"

// {3B423276-EAC6-49A5-BCAE-65CCCA4EA07C}, in the SMM protocol database.
constexpr EFI_GUID SETUP_FIELD_MAP_PROTOCOL_GUID = {
    0x3B423276, 0xEAC6, 0x49A5, {0xBC, 0xAE, 0x65, 0xCC, 0xCA, 0x4E, 0xA0, 0x7C}};

// One field: Name is ASCII, NUL-padded (at most 47 characters: letters,
// digits, underscore, and "[i]" for array elements); Offset and Size are
// little-endian. Size is 1, 2, 4 or 8.
struct SETUP_FIELD_ROW {
  CHAR8 Name[48];
  UINT64 Offset;
  UINT64 Size;
};
static_assert(sizeof(SETUP_FIELD_ROW) == 64, "a field row is 64 bytes");

// Selectors of GetFieldTable.
enum SETUP_FIELD_TABLE : UINT8 {
  SETUP_FIELD_TABLE_SETUP = 0,     // "Setup"
  SETUP_FIELD_TABLE_CPU = 1,       // "CpuSetup"
  SETUP_FIELD_TABLE_ME = 2,        // "MeSetup"
  SETUP_FIELD_TABLE_SA = 3,        // "SaSetup"
  SETUP_FIELD_TABLE_PCH = 4,       // "PchSetup"
};

// Only the low 8 bits of Selector count. Selectors 0 to 4 store that table's
// row count and address; any other stores nothing. Always EFI_SUCCESS. The
// addresses are not checked; the table is read-only and lives as long as the
// driver.
using SETUP_FIELD_MAP_GET_FIELD_TABLE = EFI_STATUS(EFIAPI *)(UINTN Selector, UINT16 *RowCount,
                                                             const SETUP_FIELD_ROW **Table);

struct SETUP_FIELD_MAP_PROTOCOL {
  SETUP_FIELD_MAP_GET_FIELD_TABLE GetFieldTable;
};
