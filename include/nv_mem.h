// Memory helpers for driver code. They lower to memcpy/memset/memmove/memcmp,
// the only outside symbols a freestanding firmware image links against.
#pragma once
#include <stddef.h>

inline void nv_copy(void *d, const void *s, size_t n) { __builtin_memmove(d, s, n); }
inline void nv_fill(void *d, int v, size_t n) { __builtin_memset(d, v, n); }
inline int nv_cmp(const void *a, const void *b, size_t n) { return __builtin_memcmp(a, b, n); }
