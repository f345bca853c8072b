// Test pieces for the flash layer and everything that stores through it:
// region images with FV + FFS headers, a simulated device holding one or two
// copies, and a g_nv set up as start-up leaves it (SMM table, scratch pool,
// flash-backed interface).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "flash_access.h"
#include "host/flash_device.h"
#include "host/smm_core.h"

namespace nvtest {

struct RegionOptions {
  uint8_t state = 0xF0;         // stored state byte
  uint16_t ext_offset = 0;      // ExtHeaderOffset; 0 = none
  uint32_t ext_size = 20;       // ExtHeaderSize written at ext_offset + 16
  uint64_t fv_length = 0;       // 0 = the region size
};

// A region image: FV header (72 bytes, block map of 4 KB blocks), optional
// extension header, FFS raw file header of the store file, erased records.
std::vector<uint8_t> make_region(uint64_t size, const RegionOptions &opt = {});
// Header size of a region made with these options (FV + extension, rounded).
uint32_t region_header_bytes(const RegionOptions &opt = {});
// Writes recognisable bytes derived from `tag` into the record area.
void fill_records(std::vector<uint8_t> &image, uint32_t tag, uint32_t length = 512);

struct RigOptions {
  uint64_t copy_size = 64 * 1024;  // each copy; a multiple of 4096
  bool two_copies = true;
  std::string file;                // non-empty: file-backed device
};

// A device with guard blocks around one or two copies, an SMM core, an image
// in SMRAM and a g_nv booted far enough for the flash layer.
class FlashRig {
 public:
  static constexpr uint8_t kGuard = 0x5A;  // guard block contents

  explicit FlashRig(const RigOptions &opt = {});
  ~FlashRig();

  nvhost::SmmCore &core() { return *core_; }
  nvhost::FlashDevice &dev() { return *dev_; }
  uint64_t copy_size() const { return opt_.copy_size; }
  uint64_t copy_addr(int i) const;  // boot-time address of copy 0 or 1
  uint8_t *image() { return image_; }
  FlashAccess *iface();
  FlashBacked &backed();

  // Resets g_nv and sets it up again over the same device and image: the
  // state of a fresh boot (copy 0 active, copy 1 spare).
  void boot();

  void put_copy(int i, const std::vector<uint8_t> &bytes);
  std::vector<uint8_t> copy(int i) const;
  std::vector<uint8_t> image_bytes() const;
  // The state byte of copy i as it is in flash (header size from the copy).
  uint8_t copy_state_byte(int i) const;
  // True when the image equals copy i over [offset, offset + n).
  bool image_matches(int i, uint64_t offset, uint64_t n) const;
  bool guards_intact() const;

 private:
  RigOptions opt_;
  std::unique_ptr<nvhost::SmmCore> core_;
  std::unique_ptr<nvhost::FlashDevice> dev_;
  uint8_t *image_ = nullptr;
  uint8_t *scratch_ = nullptr;
};

// g_nv as start-up leaves it for the flash layer: reset, SMM table, scratch
// pool of `scratch_total` bytes taken from SMRAM pages. Returns the pool.
uint8_t *boot_nv_state(nvhost::SmmCore &core, uint32_t scratch_total);

std::string hex(uint64_t v);

}  // namespace nvtest
