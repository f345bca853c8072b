// Memory helpers for driver code. They lower to memcpy/memset/memmove/memcmp,
// the only outside symbols a freestanding firmware image links against.
#pragma once
#include <stddef.h>

inline void nv_copy(void *d, const void *s, size_t n) { __builtin_memmove(d, s, n); }
inline void nv_fill(void *d, int v, size_t n) { __builtin_memset(d, v, n); }
// Clears memory that held a secret (a password, its stored form, a key);
// unlike nv_fill it is never dropped as a dead store before the memory goes
// out of scope or back to the pool. Defined in nvstore/nv_mem.cpp.
void nv_wipe(void *d, size_t n);
inline int nv_cmp(const void *a, const void *b, size_t n) { return __builtin_memcmp(a, b, n); }
