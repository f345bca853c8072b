// What the board and the earlier boot phase give the driver: I/O ports,
// reached only through the SMM CPU I/O services of the SMM system table, and
// the HOB list of the system table.
#pragma once
#include "efi_types.h"

constexpr UINT32 SMM_IO_UINT8 = 0;  // EFI_SMM_IO_WIDTH

// A port that cannot be read reads 0xFF, like a floating bus.
UINT8 port_read8(UINT16 port);
void port_write8(UINT16 port, UINT8 value);

// HOB list of the system table (null without one) and a walk over its GUID
// HOBs: the next GUID HOB named `guid` after `after` (null: from the start),
// or null. `data_size` receives the size of its data.
const uint8_t *hob_list();
const uint8_t *hob_find_guid(const uint8_t *after, const EFI_GUID &guid, UINT32 *data_size);
