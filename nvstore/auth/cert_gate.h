// Whether the certificate parser takes a DER certificate: the test that an
// X.509 signature list must pass. The parser pool is reset around the parse.
#pragma once
#include "efi_types.h"

bool auth_certificate_parses(const UINT8 *der, UINTN size);
