// Authenticated writes over fuzzer bytes, through the SetVariable core of a
// platform booted once in Setup mode (the signature services are OpenSSL's):
// the descriptor, the time stamp rules, the signature check of a private
// variable, the signature list check and the append merge. The first byte
// picks the variable and whether the write appends; the rest is the data, in
// a heap buffer of exactly its size. Whatever a key database holds after a
// write must pass the list check.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "auth/siglist.h"
#include "booted_platform.h"
#include "host/platform.h"
#include "lookup/lookup.h"
#include "update/setvar.h"
#include "update/special.h"

namespace {

constexpr EFI_GUID kPrivate = {0x6A1EE763, 0xD47A, 0x43B4, {0xAA, 0xBE, 0xEF, 0x1D, 0xE2, 0xAB, 0x56, 0xFC}};

nvhost::Platform *platform() { return booted_platform(128 * 1024); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  platform();
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size - 1 ? size - 1 : 1]);
  if (size > 1) std::memcpy(buf.get(), data + 1, size - 1);
  const CHAR16 *name = u"db";
  const EFI_GUID *guid = &EFI_IMAGE_SECURITY_DATABASE_GUID;
  switch (pick & 3) {
    case 1: name = u"KEK"; guid = &EFI_GLOBAL_VARIABLE_GUID; break;
    case 2: name = u"Private"; guid = &kPrivate; break;
    default: break;
  }
  UINT32 attrs = 0x27 | ((pick & 4) ? EFI_VARIABLE_APPEND_WRITE : 0);
  EFI_STATUS st = variable_set_core(name, guid, attrs, size - 1, buf.get());
  if (st == EFI_SUCCESS && (pick & 3) != 2) {
    VOID *stored = nullptr;
    UINTN stored_size = 0;
    if (variable_get_in_place(name, guid, nullptr, &stored, &stored_size) == EFI_SUCCESS && stored_size != 0 &&
        siglist_check(static_cast<const UINT8 *>(stored), stored_size, nullptr) != EFI_SUCCESS) {
      std::fprintf(stderr, "a key database the check refuses was stored\n");
      std::abort();
    }
  }
  return 0;
}
