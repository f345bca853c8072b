// A flash device whose NV store holds `n` variables of 16 bytes, written
// through the SMM variable protocol of a booted platform: what the driver
// entry benchmarks boot over.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "host/platform.h"
#include "names.h"

namespace bench {

// 5000 head records of 16-byte values take 275 KB: the copies are 512 KB, so
// that no set-up write makes room by dropping others.
inline nvhost::PlatformOptions boot_options() {
  nvhost::PlatformOptions opt;
  opt.nv_size = 512 * 1024;
  return opt;
}

inline std::shared_ptr<nvhost::FlashDevice> filled_flash(unsigned n) {
  auto p = std::make_unique<nvhost::Platform>(boot_options());
  NV_VARIABLE_SERVICES *sv = EFI_ERROR(p->boot()) ? nullptr : p->smm_variable();
  if (sv == nullptr) {
    std::fprintf(stderr, "boot failed\n");
    std::exit(2);
  }
  std::vector<uint8_t> value(16);
  for (unsigned i = 0; i < n; ++i) {
    for (size_t k = 0; k < value.size(); ++k) value[k] = uint8_t(i + k);
    std::u16string name = var_name(i);
    if (sv->SetVariable(const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(name.c_str())),
                        const_cast<EFI_GUID *>(&kGuid), kNvAttrs, value.size(), value.data()) != EFI_SUCCESS) {
      std::fprintf(stderr, "set-up of variable %u failed\n", i);
      std::exit(2);
    }
  }
  // Every variable is there: none was dropped to make room for another.
  for (unsigned i = 0; i < n; ++i) {
    std::u16string name = var_name(i);
    UINTN size = value.size();
    if (sv->GetVariable(const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(name.c_str())),
                        const_cast<EFI_GUID *>(&kGuid), nullptr, &size, value.data()) != EFI_SUCCESS) {
      std::fprintf(stderr, "variable %u of the set-up is missing\n", i);
      std::exit(2);
    }
  }
  return p->flash_ptr();
}

}  // namespace bench
