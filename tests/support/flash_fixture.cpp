/*
 * Builds firmware-volume region images and runs the flash layer against a simulated device that
 * holds one or two copies. A rig allocates the device, an image buffer and, on its first boot, a
 * scratch pool; later boots reuse all three and only reset and refill the global g_nv. Since g_nv
 * is shared, a second live rig would take the state over from the first. put_copy writes straight
 * to the device, iface goes through the flash layer, and copy, image_matches and guards_intact
 * read back what the device and the image then hold.
 */
#include "support/flash_fixture.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "flash/flash.h"
#include "nv_le.h"
#include "nv_state.h"
#include "startup/startup.h"

namespace nvtest {

namespace {

// EFI_FIRMWARE_FILE_SYSTEM2_GUID {8C8CE578-8A3D-4F1C-9935-896185C32DD3}.
constexpr uint8_t kFfs2Guid[16] = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                                   0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};

void put_guid(uint8_t *p, const EFI_GUID &g) {
  st32(p, g.Data1);
  st16(p + 4, g.Data2);
  st16(p + 6, g.Data3);
  std::memcpy(p + 8, g.Data4, 8);
}

constexpr uint64_t kGuardBlocks = 1;

}  // namespace

uint32_t region_header_bytes(const RegionOptions &opt) {
  if (opt.ext_offset == 0) return FV_HEADER_LENGTH;
  // Rounds the end of the extension header up to 8 bytes: offset 72 and size 20 end at 92, so the
  // file header starts at 96.
  return (opt.ext_offset + opt.ext_size + 7) & ~7u;
}

std::vector<uint8_t> make_region(uint64_t size, const RegionOptions &opt) {
  std::vector<uint8_t> img(size, 0xFF);
  uint8_t *p = img.data();
  std::memset(p, 0, FV_HEADER_LENGTH);
  std::memcpy(p + 16, kFfs2Guid, 16);
  st64(p + FV_OFF_LENGTH, opt.fv_length ? opt.fv_length : size);
  st32(p + FV_OFF_SIGNATURE, FV_SIGNATURE);
  st32(p + 44, 0x0004FEFF);  // attributes: not looked at by the driver
  st16(p + FV_OFF_HEADER_LENGTH, FV_HEADER_LENGTH);
  st16(p + FV_OFF_EXT_HEADER_OFFSET, opt.ext_offset);
  p[55] = 2;                                     // revision
  st32(p + 56, uint32_t(size / FLASH_BLOCK_SIZE));  // block map: count, length
  st32(p + 60, FLASH_BLOCK_SIZE);
  st32(p + 64, 0);
  st32(p + 68, 0);
  // The checksum field is still 0 here, so storing the complement makes the header's 16-bit words
  // add up to 0 modulo 0x10000: a sum of 0x1234 stores 0xEDCC.
  uint16_t sum = 0;
  for (uint32_t i = 0; i < FV_HEADER_LENGTH; i += 2) sum = uint16_t(sum + le16(p + i));
  st16(p + 50, uint16_t(0x10000 - sum));
  uint32_t h = region_header_bytes(opt);
  if (opt.ext_offset != 0) {
    std::memset(p + opt.ext_offset, 0, h - opt.ext_offset);
    for (int i = 0; i < 16; ++i) p[opt.ext_offset + i] = uint8_t(0xA0 + i);  // FvName
    st32(p + opt.ext_offset + 16, opt.ext_size);
  }
  uint8_t *f = p + h;
  put_guid(f, STORE_FILE_GUID);
  f[16] = 0xAA;  // header checksum, not looked at
  f[17] = 0xAA;  // file checksum (none)
  f[FFS_OFF_TYPE] = EFI_FV_FILETYPE_RAW;
  f[19] = 0;
  st24(f + FFS_OFF_SIZE, uint32_t(size - h));
  f[FFS_OFF_STATE] = opt.state;
  return img;
}

void fill_records(std::vector<uint8_t> &image, uint32_t tag, uint32_t length) {
  uint32_t h = region_header_size(image.data());
  // An image for which region_header_size gives 0 is treated as one with the plain FV header.
  uint32_t start = (h ? h : FV_HEADER_LENGTH) + FFS_HEADER_SIZE;
  uint32_t x = tag * 2654435761u + 1;
  for (uint32_t i = 0; i < length && start + i < image.size(); ++i) {
    // A linear congruential step, so one tag gives the same bytes each time; tag 0 starts with x =
    // 1 and writes 0xC6 first.
    x = x * 1103515245u + 12345u;
    image[start + i] = uint8_t(x >> 16);
  }
}

uint8_t *boot_nv_state(nvhost::SmmCore &core, uint32_t scratch_total) {
  nv_state_reset();
  startup_install_layers();
  g_nv.smst = core.smst();
  EFI_PHYSICAL_ADDRESS a = 0;
  UINTN pages = (scratch_total + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
  if (EFI_ERROR(core.allocate_pages(AllocateAnyPages, EfiRuntimeServicesData, pages, &a)))
    throw std::runtime_error("no SMRAM for the scratch pool");
  uint8_t *pool = reinterpret_cast<uint8_t *>(uintptr_t(a));
  scratch_pool_set(pool, scratch_total);
  return pool;
}

FlashRig::FlashRig(const RigOptions &opt) : opt_(opt) {
  core_ = std::make_unique<nvhost::SmmCore>();
  uint64_t copies = opt.two_copies ? 2 : 1;
  // With two 64 KB copies and 4 KB blocks this is 128 KB plus a guard block at each end, 136 KB.
  uint64_t dev_size = copies * opt.copy_size + 2 * kGuardBlocks * FLASH_BLOCK_SIZE;
  if (opt.file.empty())
    dev_ = std::make_unique<nvhost::FlashDevice>(dev_size);
  else
    dev_ = std::make_unique<nvhost::FlashDevice>(opt.file, dev_size);
  std::memset(dev_->raw(), kGuard, kGuardBlocks * FLASH_BLOCK_SIZE);
  std::memset(dev_->raw() + dev_size - kGuardBlocks * FLASH_BLOCK_SIZE, kGuard, kGuardBlocks * FLASH_BLOCK_SIZE);
  EFI_PHYSICAL_ADDRESS a = 0;
  if (EFI_ERROR(core_->allocate_pages(AllocateAnyPages, EfiRuntimeServicesData,
                                      (opt.copy_size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE, &a)))
    throw std::runtime_error("no SMRAM for the image");
  image_ = reinterpret_cast<uint8_t *>(uintptr_t(a));
  boot();
}

// The body runs before core_ and dev_ are destroyed, so g_nv is reset while the objects it was set
// up with still exist.
FlashRig::~FlashRig() { nv_state_reset(); }

// The first guard block shifts both copies: copy 1 of a 64 KB rig sits at base + 0x11000.
uint64_t FlashRig::copy_addr(int i) const {
  return dev_->base() + kGuardBlocks * FLASH_BLOCK_SIZE + uint64_t(i) * opt_.copy_size;
}

FlashAccess *FlashRig::iface() { return &g_nv.flash.ops; }
FlashBacked &FlashRig::backed() { return g_nv.flash; }

void FlashRig::boot() {
  dev_->power_on();
  // The pool is taken from SMRAM once and kept, so repeated boots do not use up more pages.
  if (scratch_ == nullptr) {
    scratch_ = boot_nv_state(*core_, uint32_t(3 * opt_.copy_size));
  } else {
    nv_state_reset();
    startup_install_layers();
    g_nv.smst = core_->smst();
    scratch_pool_set(scratch_, uint32_t(3 * opt_.copy_size));
  }
  flash_backed_init(&g_nv.flash, copy_addr(0), opt_.two_copies ? copy_addr(1) : 0, image_, dev_->bind());
}

void FlashRig::put_copy(int i, const std::vector<uint8_t> &bytes) {
  // A shorter image is allowed and leaves the rest of the copy as it was.
  if (bytes.size() > opt_.copy_size) throw std::invalid_argument("copy image larger than a copy");
  dev_->poke(copy_addr(i), bytes.data(), bytes.size());
}

std::vector<uint8_t> FlashRig::copy(int i) const { return dev_->peek(copy_addr(i), opt_.copy_size); }

std::vector<uint8_t> FlashRig::image_bytes() const { return std::vector<uint8_t>(image_, image_ + opt_.copy_size); }

uint8_t FlashRig::copy_state_byte(int i) const {
  std::vector<uint8_t> c = copy(i);
  uint32_t h = region_header_size(c.data());
  // Without a header size there is no known place for the state byte, so the erased value is
  // returned.
  if (h == 0) return 0xFF;
  return c[h + FFS_OFF_STATE];
}

bool FlashRig::image_matches(int i, uint64_t offset, uint64_t n) const {
  std::vector<uint8_t> c = dev_->peek(copy_addr(i) + offset, n);
  return std::memcmp(c.data(), image_ + offset, n) == 0;
}

bool FlashRig::guards_intact() const {
  uint64_t g = kGuardBlocks * FLASH_BLOCK_SIZE;
  const uint8_t *p = dev_->raw();
  uint64_t end = dev_->size();
  for (uint64_t i = 0; i < g; ++i)
    if (p[i] != kGuard || p[end - 1 - i] != kGuard) return false;
  return true;
}

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

}  // namespace nvtest
