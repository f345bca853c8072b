#include "auth/cert_gate.h"

#include "nv_state.h"
#include "x509/x509.h"

bool auth_certificate_parses(const UINT8 *der, UINTN size) {
  // Without a pool (its allocation failed at start) nothing parses.
  X509Pool *pool = g_nv.x509_pool;
  if (pool == nullptr) return false;
  x509_pool_reset(pool);
  bool ok = x509_parse_certificate(pool, der, size) != nullptr;
  x509_pool_reset(pool);
  return ok;
}
