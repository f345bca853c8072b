// Clearing of memory that held a secret.
#include "nv_mem.h"

// Out of line and through volatile stores: a clearing just before a buffer
// goes out of scope is a dead store the compiler may otherwise drop.
void nv_wipe(void *d, size_t n) {
  volatile unsigned char *p = static_cast<volatile unsigned char *>(d);
  for (size_t i = 0; i < n; i++) p[i] = 0;
}
