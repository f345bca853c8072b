// Board I/O ports, reached only through the SMM CPU I/O services of the SMM
// system table.
#pragma once
#include "efi_types.h"

constexpr UINT32 SMM_IO_UINT8 = 0;  // EFI_SMM_IO_WIDTH

// A port that cannot be read reads 0xFF, like a floating bus.
UINT8 port_read8(UINT16 port);
void port_write8(UINT16 port, UINT8 value);
