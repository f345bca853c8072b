/*
 * Measures and compares NUL-terminated CHAR16 names, which must not be null.
 */
#include "record/record.h"

UINT64 name_length(const CHAR16 *name) {
  UINT64 n = 0;
  while (name[n] != 0) n++;
  return n;
}

bool name_equal(const CHAR16 *a, const CHAR16 *b) {
  for (;; a++, b++) {
    if (*a != *b) return false;
    // The characters matched, so b ends here too.
    if (*a == 0) return true;
  }
}
