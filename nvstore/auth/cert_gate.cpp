#include "auth/cert_gate.h"

// Placeholder until the certificate parser is wired in: a DER SEQUENCE.
bool auth_certificate_parses(const UINT8 *der, UINTN size) { return der != nullptr && size > 2 && der[0] == 0x30; }
