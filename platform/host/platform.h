// The simulated platform nvstore_smm and setup_field_map boot on: SPI NOR flash holding the NV
// store region, an SMM core, boot services with the SMM base, access and
// communication protocols, a firmware volume serving the firmware defaults
// file, DXE services answering for the flash window, the HOB list, the
// buffer validation and status code protocols, and the boot-time variable
// driver. Lifecycle: construct, boot(), ready_to_lock(), exit_boot_services(),
// and Platform::reset() for a new platform over the same flash.
//
// Only one platform is alive at a time (the tables act on the current one).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/board_setup.h"
#include "host/boot_services.h"
#include "host/boot_variable_driver.h"
#include "host/defaults_image.h"
#include "host/firmware_volume.h"
#include "host/flash_device.h"
#include "host/pe_loader.h"
#include "host/signature_services.h"
#include "host/smm_core.h"
#include "host/superio.h"
#include "nv_protocols.h"
#include "pi_services.h"
#include "setup_field_map.h"

namespace nvhost {

struct PlatformOptions {
  // Store location HOB. Without it the NV store is memory-only and its
  // contents come from the boot-time NV image.
  bool store_location = true;
  uint64_t nv_size = 64 * 1024;  // one flash copy; a multiple of 4096
  bool two_copies = true;
  uint32_t list_flags = 0;       // STORE_LIST_* in the HOB
  // HOB fields as written; 0 takes the flash layout (size: nv_size).
  std::optional<uint64_t> hob_first, hob_second, hob_size;

  // Flash window the DXE services report for the flash; length 0: the whole
  // device. `window_fails`: GetMemorySpaceDescriptor fails.
  uint64_t window_base = 0, window_length = 0;
  bool window_fails = false;

  // Boot-time driver.
  uint64_t boot_volatile_size = VOLATILE_STORE_SIZE;
  std::vector<uint8_t> boot_nv_image;        // memory-only: the NV contents handed over
  std::vector<uint8_t> boot_volatile_image;  // volatile variables made before the driver loads
  uint64_t memory_only_nv_size = 196608;
  bool rewrite_flag = false;
  EFI_STATUS completion_status = EFI_SUCCESS;
  bool mailbox = true;

  // HOBs the earlier boot phase leaves.
  std::vector<std::vector<uint8_t>> pei_variables;  // data of each PEI variable HOB
  std::vector<uint8_t> variable_hob;                // data of the variable HOB (a variable store)
  bool variable_hob_authenticated = true;
  bool hob_list = true;

  // Services present.
  bool flash_protocol = true;
  bool buffer_validation = true;
  bool smm_runtime_table = true;
  bool firmware_volume = true;
  // The signature services protocol in SMM from the start; without it,
  // install_signature_services() adds it later.
  bool signature_services = true;
  std::optional<DefaultsDescription> defaults;  // default: the repository's description

  uint64_t smram_size = 64ull << 20;
  // False: the driver is started as one loaded outside SMM (InSmm answers
  // FALSE); the SMM runtime-services table is then not patched and the
  // password hook takes its boot-time notifications instead.
  bool in_smm = true;

  // The board's password settings (a GUID HOB); none: the board has none.
  std::optional<BoardPasswordSettings> password_settings = BoardPasswordSettings{};
  // The live-field provider's SMM configuration table, over LiveFieldBoard.
  bool live_field_provider = true;

  // A directory holding the PE32+ images nvstore_smm.efi and
  // setup_field_map.efi (scripts/pe_images.sh): boot() loads and starts them
  // instead of the linked drivers, and SMM entries run on a measured SMM
  // stack. Empty: the linked drivers.
  std::string driver_images;
};

// Size of the SMM stack in image mode.
constexpr uint64_t SMM_STACK_SIZE = 64 * 1024;
// With driver images, each platform keeps the deepest SMM stack use of the
// process in the file this environment variable names (the larger figure
// wins; SmmStack::record).
constexpr const char *SMM_STACK_RECORD_ENV = "NV_SMM_STACK_RECORD";

struct RuntimeStatusReport {
  uint32_t type;
  uint32_t value;
};

class Platform {
 public:
  explicit Platform(const PlatformOptions &opt = {});
  // Over existing flash (as after a reset): the flash is used as it is.
  Platform(const PlatformOptions &opt, std::shared_ptr<FlashDevice> flash);
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  // Runs the image entries of both drivers: setup_field_map (its status in
  // field_map_status()), then nvstore_smm, whose status is returned.
  EFI_STATUS boot();
  // Installs EFI_SMM_READY_TO_LOCK_PROTOCOL in SMM.
  void ready_to_lock();
  // The exit-boot-services event group, the boot-time driver's exit of boot
  // services, then the SMM exit-boot-services protocol.
  void exit_boot_services();
  // Installs the window-closing protocol in SMM: the provisioning window
  // ends (once per boot; later calls do nothing).
  // Publishes "SecureBoot" first, as the platform's DXE code does at that
  // point (1 in User or Deployed mode with the SecureBootSetup switch on).
  void close_provisioning_window();
  // Installs the signature services protocol in SMM when it is not there yet.
  void install_signature_services();
  // Replaces `p` by a new platform over the same flash and options.
  static void reset(std::unique_ptr<Platform> &p);
  static void reset(std::unique_ptr<Platform> &p, const PlatformOptions &opt);

  static Platform *current();

  const PlatformOptions &options() const { return opt_; }
  // The loaded driver images (null with the linked drivers).
  const PeImage *nvstore_image() const { return nv_image_ ? &*nv_image_ : nullptr; }
  const PeImage *field_map_image() const { return map_image_ ? &*map_image_ : nullptr; }
  SmmCore &smm() { return *smm_; }
  // The board's I/O ports (Super I/O chip, CMOS), behind the SMM I/O services.
  SuperIo &board() { return *board_; }
  BootServices &bs() { return *bs_; }
  FlashDevice &flash() { return *flash_; }
  std::shared_ptr<FlashDevice> flash_ptr() { return flash_; }
  FirmwareVolume &fv() { return *fv_; }
  BootVariableDriver &boot_driver() { return *boot_driver_; }
  SignatureServices &signature_services() { return *signature_; }
  // The board registers behind the live-field provider (null without one).
  LiveFieldBoard *live_fields() { return live_.get(); }
  EFI_SYSTEM_TABLE *system_table() { return &st_; }
  EFI_RUNTIME_SERVICES *boot_runtime() { return &boot_rt_; }
  EFI_RUNTIME_SERVICES *smm_runtime() { return smm_rt_; }
  uint64_t copy_address(int i) const;
  uint64_t nv_size() const { return opt_.nv_size; }

  // Published by the driver (null before boot or when missing).
  NV_VARIABLE_SERVICES *smm_variable();
  NV_VARIABLE_SERVICES *mailbox();
  NV_FILTER_FUNCTION filter_function();
  const SETUP_FIELD_MAP_PROTOCOL *setup_field_map();
  EFI_STATUS field_map_status() const { return field_map_status_; }

  // Buffer validation: refuses ranges touching SMRAM, and those added here.
  void refuse_buffer(const void *p, size_t n) { refused_.push_back({p, n}); }
  void accept_buffers() { refused_.clear(); }
  bool buffer_acceptable(const void *p, size_t n) const;
  const std::vector<RuntimeStatusReport> &runtime_status_reports() const { return rt_reports_; }

  // A communication-buffer request through the communicate entry.
  EFI_STATUS communicate(comm::Bytes &request) { return comm::exchange(*smm_, request); }

 private:
  void build(std::shared_ptr<FlashDevice> flash);
  void format_flash();
  std::vector<uint8_t> boot_nv_from_flash(uint32_t *header_size);
  void build_hob_list();
  void publish_secure_boot();
  void add_guid_hob(const EFI_GUID &guid, const std::vector<uint8_t> &data);

  static EFI_STATUS EFIAPI validate_thunk(const VOID *buffer, UINTN size);
  static EFI_STATUS EFIAPI gcd_thunk(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *d);
  static EFI_STATUS EFIAPI rt_report_thunk(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                           const EFI_GUID *caller, const VOID *data);

  PlatformOptions opt_;
  // First: the images outlive everything that may hold their addresses.
  std::optional<PeImage> nv_image_, map_image_;
  std::shared_ptr<FlashDevice> flash_;
  std::unique_ptr<SmmCore> smm_;
  std::unique_ptr<SuperIo> board_;
  std::unique_ptr<BootServices> bs_;
  std::unique_ptr<FirmwareVolume> fv_;
  std::unique_ptr<BootVariableDriver> boot_driver_;
  std::unique_ptr<SignatureServices> signature_;
  std::unique_ptr<LiveFieldBoard> live_;
  bool signature_installed_ = false;
  bool window_closed_ = false;
  EFI_SYSTEM_TABLE st_{};
  EFI_RUNTIME_SERVICES boot_rt_{};
  EFI_RUNTIME_SERVICES *smm_rt_ = nullptr;  // in SMRAM
  EFI_DXE_SERVICES dxe_{};
  std::vector<EFI_CONFIGURATION_TABLE> config_;
  std::vector<uint64_t> hobs_;
  NV_BUFFER_VALIDATION_PROTOCOL validation_{};
  EFI_STATUS_CODE_PROTOCOL rt_status_{};
  std::vector<RuntimeStatusReport> rt_reports_;
  struct Range {
    const void *p;
    size_t n;
  };
  std::vector<Range> refused_;
  Platform *previous_ = nullptr;
  EFI_STATUS field_map_status_ = EFI_NOT_STARTED;
};

}  // namespace nvhost
