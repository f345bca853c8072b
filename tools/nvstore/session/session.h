// One booted platform over an image file, as the commands see it: the four
// variable services through the chosen path, the lifecycle events, reset and
// power loss.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "efi_types.h"
#include "session/image.h"
#include "session/flash_time.h"

struct SETUP_FIELD_MAP_PROTOCOL;
namespace nvhost {
class Platform;
}

namespace nvtool {

struct BootOptions {
  std::string image;
  Geometry geometry;
  bool mfg_mode = false;
  bool defaults_first = false;
  bool load_defaults = false;
  bool memory_only = false;
  std::string variable_hob;  // file with a reference-format store, raw or in a firmware volume
  bool via_smm = false;      // false: the OS path through the communication buffer
  bool runtime = false;      // exit boot services right after the boot
  bool end_of_dxe = false;   // the platform's end-of-DXE point right after the boot
  bool locked = false;       // ready-to-lock right after the boot
  bool read_only = false;    // boot on a private copy: the file is never written
  std::string driver_images;  // directory of the PE32+ driver images to boot; empty: the linked drivers
  bool unwritable = false;   // read_only because the user cannot write the file, not asked for
};

// A boot that failed: the tool exits 1 with the status.
struct BootFailed : std::runtime_error {
  EFI_STATUS status;
  BootFailed(const std::string &what, EFI_STATUS st) : std::runtime_error(what), status(st) {}
};

class Session {
 public:
  virtual ~Session() = default;
  // Boots the platform; throws BootFailed or UsageError.
  static std::unique_ptr<Session> boot(const BootOptions &opt);

  virtual EFI_STATUS get(const std::u16string &name, const EFI_GUID &guid, uint32_t *attrs,
                         std::vector<uint8_t> *data) = 0;
  // Empty name: the first variable. On success name and guid hold the next one.
  virtual EFI_STATUS next_name(std::u16string &name, EFI_GUID &guid) = 0;
  // Every variable in enumeration order; `each` answers false to stop.
  // EFI_SUCCESS at the end of the list, else the enumeration's error. An
  // empty name or one handed back a second time would never end the walk:
  // it throws UsageError naming the damage.
  EFI_STATUS for_each_name(const std::function<bool(const std::u16string &, const EFI_GUID &)> &each);
  virtual EFI_STATUS set(const std::u16string &name, const EFI_GUID &guid, uint32_t attrs,
                         const std::vector<uint8_t> &data) = 0;
  virtual EFI_STATUS query(uint32_t attrs, uint64_t *max_storage, uint64_t *remaining, uint64_t *max_variable) = 0;

  // A variable-lock request through the communication buffer (before
  // ready-to-lock, as a driver makes one).
  virtual EFI_STATUS lock_variable(const std::u16string &name, const EFI_GUID &guid) { return EFI_UNSUPPORTED; }
  virtual EFI_STATUS exit_boot_services() = 0;
  virtual EFI_STATUS ready_to_lock() = 0;
  // The platform's end-of-DXE point: the Secure Boot provisioning window closes.
  virtual EFI_STATUS end_of_dxe() = 0;
  // A new boot over the same flash; powers a cut flash on again.
  virtual EFI_STATUS reset() = 0;
  // The flash loses power after `bytes` further programmed bytes.
  virtual void power_cut(uint64_t bytes, uint64_t seed) = 0;
  // The setup field map protocol the platform published; null without one.
  virtual const SETUP_FIELD_MAP_PROTOCOL *field_map() { return nullptr; }
  // COMM_ARM_WRITE_LOCK through the communication buffer.
  virtual EFI_STATUS arm_write_lock() { return EFI_UNSUPPORTED; }
  // True when the last get was answered by the boot-time driver from its
  // own copy of the stores (the default path before the exit of boot
  // services), which carries no live setup field values.
  virtual bool read_from_boot_copy() const { return false; }
  // The simulated board (setup browser, live-field registers); null without one.
  virtual nvhost::Platform *platform() { return nullptr; }

  // The flash work of the calls into the driver since flash_time_reset()
  // (each service call, lifecycle event and reset boot is one call).
  virtual FlashTime flash_time() const { return {}; }
  virtual void flash_time_reset() {}
  // A SetVariable since the boot succeeded: the command changed a variable.
  virtual bool changed() const { return false; }
  // Past the exit of boot services in this boot.
  virtual bool runtime() const { return false; }
};

}  // namespace nvtool
