// The simulated platform a harness fuzzes, booted once for the whole run.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "host/platform.h"

// Aborts when the driver does not boot: every input would be meaningless.
inline nvhost::Platform *booted_platform(uint64_t nv_size) {
  static nvhost::Platform *p = [nv_size] {
    nvhost::PlatformOptions opt;
    opt.nv_size = nv_size;
    auto *q = new nvhost::Platform(opt);
    if (q->boot() != EFI_SUCCESS) {
      std::fprintf(stderr, "fuzz: the driver did not boot\n");
      std::abort();
    }
    return q;
  }();
  return p;
}
