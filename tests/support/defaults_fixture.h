// The firmware side of the defaults for tests: boot services with a firmware
// volume that serves the firmware defaults file built from a description, and
// small readers of what a store holds.
//
//   nvtest::DefaultsPlatform fw(nvhost::defaults_parse_json(text));
//   fw.attach();   // g_nv.boot_services (again after every reboot)
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "efi_types.h"
#include "host/boot_services.h"
#include "host/defaults_image.h"
#include "host/firmware_volume.h"
#include "store.h"

namespace nvtest {

class DefaultsPlatform {
 public:
  // Boot services without any firmware volume.
  DefaultsPlatform();
  // One firmware volume serving the image of `d`.
  explicit DefaultsPlatform(const nvhost::DefaultsDescription &d);

  nvhost::BootServices &bs() { return bs_; }
  nvhost::FirmwareVolume &fv() { return fv_; }
  const std::vector<uint8_t> &image() const { return image_; }
  void attach();

 private:
  nvhost::BootServices bs_;
  nvhost::FirmwareVolume fv_;
  std::vector<uint8_t> image_;
};

using Value = std::vector<uint8_t>;
using NameGuid = std::pair<std::u16string, EFI_GUID>;

// Through GetVariable (all stores); nullopt on EFI_NOT_FOUND.
std::optional<Value> get_value(const char16_t *name, const EFI_GUID &guid, uint32_t *attributes = nullptr);
// From one store only; nullopt on EFI_NOT_FOUND.
std::optional<Value> store_value(StoreDescriptor *store, const char16_t *name, const EFI_GUID &guid,
                                 uint32_t *attributes = nullptr);
// The live variables of one store in enumeration order.
std::vector<NameGuid> store_names(StoreDescriptor *store);
// A descriptor over a headerless image (flags 0x07), initialised.
StoreDescriptor describe_defaults(std::vector<uint8_t> &image);

}  // namespace nvtest
