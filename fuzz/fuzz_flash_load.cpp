// load, rewrite and verify over two flash copies whose first bytes come from
// the input. The image and the scratch pool are heap blocks so that the
// sanitizer sees any access outside them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "flash/flash.h"
#include "host/flash_device.h"
#include "host/smm_core.h"
#include "nv_state.h"

namespace {
constexpr uint64_t kCopy = 8192;
constexpr size_t kHead = 1024;  // bytes of each copy taken from the input

void require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t flags = data[0];
  ++data;
  --size;
  static nvhost::SmmCore core({.smram_size = 1 << 20});
  nvhost::FlashDevice dev(2 * kCopy);
  for (int c = 0; c < 2; ++c) {
    size_t off = size_t(c) * kHead;
    if (off < size) dev.poke(dev.base() + c * kCopy, data + off, size - off < kHead ? size - off : kHead);
  }
  std::vector<uint8_t> image(kCopy), pool(3 * kCopy);
  nv_state_reset();
  g_nv.smst = core.smst();
  scratch_pool_set(pool.data(), uint32_t(pool.size()));
  bool two = (flags & 1) != 0;
  flash_backed_init(&g_nv.flash, dev.base(), two ? dev.base() + kCopy : 0, image.data(), dev.bind());
  FlashAccess *fa = &g_nv.flash.ops;

  UINT32 hs = 0;
  EFI_STATUS st = fa->load(fa, image.data(), kCopy, (flags & 2) ? TRUE : FALSE, &hs);
  if (!EFI_ERROR(st)) {
    uint64_t active = g_nv.flash.active_copy;
    require(std::memcmp(image.data(), dev.at(active), kCopy) == 0, "image equals the active copy after load");
    fa->verify(fa, image.data());
    if (!EFI_ERROR(fa->begin_rewrite(fa, image.data(), kCopy)) &&
        !EFI_ERROR(fa->finish_rewrite(fa, FALSE, image.data())))
      require(fa->verify(fa, image.data()) == EFI_SUCCESS, "verify succeeds after a rewrite");
  }
  require(g_nv.scratch.mask == 0, "scratch slots returned");
  nv_state_reset();
  return 0;
}
