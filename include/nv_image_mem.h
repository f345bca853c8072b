// The four memory routines the compiler may call, for a firmware image
// (which links no library). Each driver image defines them once, in its own
// image/mem.cpp, by including this file there and nowhere else. Byte moves
// go through the string instructions, so that no optimiser can turn them
// back into calls to themselves.
#pragma once
#include <stddef.h>

extern "C" {

void *memcpy(void *d, const void *s, size_t n) {
  void *r = d;
  __asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
  return r;
}

void *memmove(void *d, const void *s, size_t n) {
  unsigned char *dp = static_cast<unsigned char *>(d);
  const unsigned char *sp = static_cast<const unsigned char *>(s);
  if (dp <= sp || dp >= sp + n) return memcpy(d, s, n);
  // Overlapping with the destination above: copy from the end down.
  dp += n - 1;
  sp += n - 1;
  __asm__ volatile("std\n\trep movsb\n\tcld" : "+D"(dp), "+S"(sp), "+c"(n) : : "memory");
  return d;
}

void *memset(void *d, int v, size_t n) {
  void *r = d;
  __asm__ volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(v) : "memory");
  return r;
}

int memcmp(const void *a, const void *b, size_t n) {
  const volatile unsigned char *p = static_cast<const unsigned char *>(a);
  const volatile unsigned char *q = static_cast<const unsigned char *>(b);
  for (size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
  return 0;
}

}  // extern "C"
