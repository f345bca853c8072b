// Status-code reports through the platform's status code service.
#pragma once
#include "efi_types.h"

// Reports unless the runtime state is set.
void status_code_report(UINT32 type, UINT32 value);
// Reports in every phase.
void status_code_report_always(UINT32 type, UINT32 value);
