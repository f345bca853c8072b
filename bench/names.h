// What the benchmarks and the report write: NV variables under one vendor
// GUID, with names spread over the 26 letter buckets, as a real store's are
// spread over Boot####, Lang, Setup, vendor variables...
#pragma once
#include <cstdio>
#include <string>

#include "efi_types.h"
#include "support/image_builder.h"

namespace bench {

constexpr UINT32 kNvAttrs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr EFI_GUID kGuid = nvt::kVendor;

inline std::u16string var_name(unsigned i, const char *tag = "Var") {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%c%s%04u", 'A' + int(i % 26), tag, i);
  return std::u16string(buf, buf + std::char_traits<char>::length(buf));
}

}  // namespace bench
