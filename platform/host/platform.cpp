#include "host/platform.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "access/access.h"
#include "flash/flash.h"
#include "nv_guid_bytes.h"
#include "nv_le.h"
#include "nv_state.h"
#include "setupmap/field_map.h"
#include "startup/startup.h"

namespace nvhost {

namespace {

// The static thunks act on this one. Each platform remembers the previous value, so nested
// platforms have to be destroyed in the reverse order of their creation.
Platform *g_platform = nullptr;

constexpr uint64_t DXE_SERVICES_SIGNATURE = 0x565245535f455844ULL;  // "DXE_SERV"
constexpr uint64_t SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL;  // "IBI SYST"
constexpr uint64_t RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ULL;  // "RUNTSERV"

}  // namespace

Platform::Platform(const PlatformOptions &opt) : opt_(opt) {
  uint64_t size = opt.nv_size * (opt.two_copies ? 2 : 1);
  flash_ = std::make_shared<FlashDevice>(size, FlashDevice::default_base(size));
  // Has to precede build(), which reads the boot-time image from this flash. With the default
  // options the device is 2 * 65536 = 131072 bytes.
  format_flash();
  build(flash_);
}

Platform::Platform(const PlatformOptions &opt, std::shared_ptr<FlashDevice> flash) : opt_(opt) {
  build(std::move(flash));
}

Platform::~Platform() {
  if (nv_image_) {
    if (const char *record = std::getenv(SMM_STACK_RECORD_ENV)) SmmStack::record(record);
  }
  // The linked drivers' state points into this platform's SMRAM (the
  // images' state goes with them).
  if (!nv_image_) {
    nv_state_reset();
    field_map_state_reset();
  }
  boot_driver_.reset();
  if (g_platform == this) g_platform = previous_;
}

Platform *Platform::current() { return g_platform; }

void Platform::reset(std::unique_ptr<Platform> &p) {
  PlatformOptions opt = p->options();
  reset(p, opt);
}

void Platform::reset(std::unique_ptr<Platform> &p, const PlatformOptions &opt) {
  PlatformOptions keep = opt;  // `opt` may belong to the platform that goes
  std::shared_ptr<FlashDevice> flash = p->flash_ptr();
  // The old platform has to go before the new one is built: its destructor resets the drivers'
  // global state, and a platform built earlier would record it as its predecessor. If construction
  // throws, p stays null.
  p.reset();
  p = std::make_unique<Platform>(keep, flash);
}

uint64_t Platform::copy_address(int i) const { return flash_->base() + uint64_t(i) * opt_.nv_size; }

void Platform::build(std::shared_ptr<FlashDevice> flash) {
  if (!opt_.driver_images.empty()) {
    // A fresh copy of each image per platform: the image entry clears its
    // module state, but nothing of an earlier boot should be left in it.
    map_image_.emplace(PeImage::load_file(opt_.driver_images + "/setup_field_map.efi"));
    nv_image_.emplace(PeImage::load_file(opt_.driver_images + "/nvstore_smm.efi"));
  }
  flash_ = flash;
  flash_->bind();
  smm_ = std::make_unique<SmmCore>(SmmCore::Options{.smram_size = opt_.smram_size, .in_smm = opt_.in_smm});
  if (nv_image_) smm_->use_smm_stack(SMM_STACK_SIZE);
  board_ = std::make_unique<SuperIo>();
  board_->attach(smm_->smst());
  bs_ = std::make_unique<BootServices>();
  fv_ = std::make_unique<FirmwareVolume>();
  previous_ = g_platform;
  g_platform = this;

  // Boot services: what the non-SMM side of an SMM driver locates.
  EFI_HANDLE h = nullptr;
  bs_->install_protocol(&h, EFI_SMM_BASE2_PROTOCOL_GUID, smm_->base2());
  bs_->install_protocol(&h, EFI_SMM_ACCESS2_PROTOCOL_GUID, smm_->access2());
  bs_->install_protocol(&h, EFI_SMM_COMMUNICATION_PROTOCOL_GUID, smm_->communication());
  rt_status_.ReportStatusCode = rt_report_thunk;
  bs_->install_protocol(&h, EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &rt_status_);
  if (opt_.firmware_volume) {
    DefaultsDescription d = opt_.defaults ? *opt_.defaults : defaults_load_json_file(firmware_defaults_json_path());
    firmware_volume_add_defaults(*fv_, d);
    fv_->install(*bs_);
  }

  // SMM protocols.
  if (opt_.flash_protocol) {
    EFI_HANDLE fh = nullptr;
    smm_->install_protocol(&fh, FLASH_DEVICE_PROTOCOL_GUID, const_cast<FlashDeviceOps *>(FlashDevice::ops()));
  }
  if (opt_.live_field_provider) {
    live_ = std::make_unique<LiveFieldBoard>();
    smm_->install_configuration_table(LIVE_FIELD_PROVIDER_GUID, live_->table());
  }
  signature_ = std::make_unique<SignatureServices>();
  if (opt_.signature_services) install_signature_services();
  if (opt_.buffer_validation) {
    validation_.ValidateBuffer = validate_thunk;
    EFI_HANDLE vh = nullptr;
    smm_->install_protocol(&vh, NV_BUFFER_VALIDATION_PROTOCOL_GUID, &validation_);
  }

  // The boot-time driver and the runtime services it serves.
  BootVariableDriver::Options bo;
  if (opt_.store_location) {
    bo.nv_size = opt_.hob_size.value_or(opt_.nv_size) & 0xFFFFFFFFu;
    if (bo.nv_size == 0) bo.nv_size = opt_.nv_size;
    if (opt_.boot_nv_image.empty()) {
      bo.nv_image = boot_nv_from_flash(&bo.nv_header_size);
    } else {
      boot_nv_from_flash(&bo.nv_header_size);
      bo.nv_image = opt_.boot_nv_image;
    }
  } else {
    bo.nv_size = opt_.memory_only_nv_size;
    bo.nv_image = opt_.boot_nv_image;
  }
  bo.volatile_size = opt_.boot_volatile_size;
  bo.volatile_image = opt_.boot_volatile_image;
  bo.rewrite_flag = opt_.rewrite_flag;
  bo.completion_status = opt_.completion_status;
  bo.mailbox = opt_.mailbox;
  bo.list_flags = opt_.list_flags;
  boot_driver_ = std::make_unique<BootVariableDriver>(*smm_, bo);
  boot_rt_.Hdr.Signature = RUNTIME_SERVICES_SIGNATURE;
  boot_rt_.Hdr.HeaderSize = sizeof(EFI_TABLE_HEADER);
  boot_driver_->install(&boot_rt_);

  if (opt_.smm_runtime_table) {
    void *p = nullptr;
    if (EFI_ERROR(smm_->allocate_pool(EfiRuntimeServicesData, sizeof(EFI_RUNTIME_SERVICES), &p)))
      throw std::runtime_error("platform: no SMRAM for the runtime-services table");
    smm_rt_ = static_cast<EFI_RUNTIME_SERVICES *>(p);
    std::memcpy(smm_rt_, &boot_rt_, sizeof boot_rt_);
    smm_->install_configuration_table(SMM_RUNTIME_SERVICES_TABLE_GUID, smm_rt_);
  }

  // DXE services and the system table.
  dxe_.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  dxe_.Hdr.HeaderSize = sizeof(EFI_TABLE_HEADER);
  dxe_.GetMemorySpaceDescriptor = gcd_thunk;
  build_hob_list();
  if (opt_.hob_list) config_.push_back({EFI_HOB_LIST_GUID, hobs_.data()});
  config_.push_back({EFI_DXE_SERVICES_TABLE_GUID, &dxe_});
  st_.Hdr.Signature = SYSTEM_TABLE_SIGNATURE;
  st_.Hdr.HeaderSize = sizeof(EFI_TABLE_HEADER);
  st_.RuntimeServices = &boot_rt_;
  st_.BootServices = bs_->table();
  st_.NumberOfTableEntries = config_.size();
  st_.ConfigurationTable = config_.data();
}

// A new device holds what a firmware build ships: a formatted, empty store
// region in the first copy.
void Platform::format_flash() {
  // NOR flash erases to 0xFF, so the bytes the header preparation leaves alone look erased.
  std::vector<uint8_t> img(opt_.nv_size, 0xFF);
  region_header_prepare(img.data(), opt_.nv_size);
  flash_->poke(copy_address(0), img.data(), img.size());
}

// The copy the boot-time driver reads: the one the flash layer would choose.
std::vector<uint8_t> Platform::boot_nv_from_flash(uint32_t *header_size) {
  uint64_t size = opt_.nv_size;
  std::vector<uint8_t> a = flash_->peek(copy_address(0), size);
  int chosen = 0;
  if (opt_.two_copies) {
    std::vector<uint8_t> b = flash_->peek(copy_address(1), size);
    bool spare_usable = false;
    // Copy 1 is read only when choose_copy() returns false and reports the spare usable. If it
    // returns false without a usable spare, copy 0 is read all the same.
    if (!choose_copy(region_state(a.data()), region_state(b.data()), &spare_usable) && spare_usable) chosen = 1;
  }
  std::vector<uint8_t> img = chosen == 0 ? a : flash_->peek(copy_address(1), size);
  uint32_t h = region_header_size(img.data());
  *header_size = h != 0 ? h + FFS_HEADER_SIZE : 0;
  return img;
}

void Platform::add_guid_hob(const EFI_GUID &guid, const std::vector<uint8_t> &data) {
  // HOB lengths are multiples of 8: 13 data bytes take up 16, and the length field counts the
  // padding, which resize() leaves zero.
  size_t length = HOB_GUID_DATA_OFFSET + ((data.size() + 7) & ~size_t(7));
  if (length > 0xFFF8) throw std::invalid_argument("platform: HOB data too large");
  size_t at = hobs_.size();
  hobs_.resize(at + length / 8, 0);
  auto *p = reinterpret_cast<uint8_t *>(hobs_.data() + at);
  st16(p + HOB_OFF_TYPE, EFI_HOB_TYPE_GUID_EXTENSION);
  st16(p + HOB_OFF_LENGTH, uint16_t(length));
  guid_to_bytes(p + HOB_OFF_GUID, &guid);
  if (!data.empty()) std::memcpy(p + HOB_GUID_DATA_OFFSET, data.data(), data.size());
}

void Platform::build_hob_list() {
  hobs_.assign(7, 0);  // the hand-off information table, 56 bytes
  auto *phit = reinterpret_cast<uint8_t *>(hobs_.data());
  st16(phit + HOB_OFF_TYPE, EFI_HOB_TYPE_HANDOFF);
  st16(phit + HOB_OFF_LENGTH, 56);
  st32(phit + 8, 9);  // version
  if (opt_.store_location) {
    std::vector<uint8_t> loc(STORE_LOCATION_SIZE, 0);
    // An option that is set is written as it stands, even 0; an unset one is filled from the flash
    // layout, where a single copy gives a second address of 0.
    st64(loc.data() + 0, opt_.hob_first.value_or(copy_address(0)));
    st64(loc.data() + 8, opt_.hob_second.value_or(opt_.two_copies ? copy_address(1) : 0));
    st64(loc.data() + 16, opt_.hob_size.value_or(opt_.nv_size));
    st32(loc.data() + 24, opt_.list_flags);
    add_guid_hob(STORE_LOCATION_HOB_GUID, loc);
  }
  if (opt_.password_settings) add_guid_hob(PASSWORD_SETTINGS_HOB_GUID, password_settings_hob(*opt_.password_settings));
  for (const auto &pei : opt_.pei_variables) add_guid_hob(PEI_VARIABLE_HOB_GUID, pei);
  if (!opt_.variable_hob.empty()) {
    add_guid_hob(opt_.variable_hob_authenticated ? VARIABLE_HOB_AUTH_GUID : VARIABLE_HOB_PLAIN_GUID,
                 opt_.variable_hob);
  }
  size_t at = hobs_.size();
  hobs_.resize(at + 1, 0);
  auto *end = reinterpret_cast<uint8_t *>(hobs_.data() + at);
  st16(end + HOB_OFF_TYPE, EFI_HOB_TYPE_END_OF_HOB_LIST);
  st16(end + HOB_OFF_LENGTH, HOB_HEADER_SIZE);
  // The list moved while it grew: the hand-off table is filled in last.
  phit = reinterpret_cast<uint8_t *>(hobs_.data());
  // Offset 48 holds the address of the end HOB, so nothing may be appended to the list after this.
  st64(phit + 48, uint64_t(reinterpret_cast<uintptr_t>(end)));
}

EFI_STATUS Platform::boot() {
  static int image_handle_tag, field_map_image_tag;
  if (nv_image_) {
    using Entry = EFI_STATUS(EFIAPI *)(EFI_HANDLE, EFI_SYSTEM_TABLE *);
    auto map_entry = reinterpret_cast<Entry>(map_image_->entry());
    auto nv_entry = reinterpret_cast<Entry>(nv_image_->entry());
    EFI_STATUS st = EFI_NOT_STARTED;
    smm_->enter([&] { field_map_status_ = map_entry(&field_map_image_tag, &st_); });
    smm_->enter([&] { st = nv_entry(&image_handle_tag, &st_); });
    return st;
  }
  field_map_status_ = field_map_image_entry(&field_map_image_tag, &st_);
  return nvstore_image_entry(&image_handle_tag, &st_);
}

void Platform::ready_to_lock() {
  EFI_HANDLE h = nullptr;
  // Static, since the installed interface pointer has to stay valid after this method returns.
  static int ready_to_lock_tag;
  smm_->install_protocol(&h, EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, &ready_to_lock_tag);
}

void Platform::exit_boot_services() {
  bs_->signal_group(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  boot_driver_->exit_boot_services();
  EFI_HANDLE h = nullptr;
  static int exit_tag;
  smm_->install_protocol(&h, SMM_EXIT_BOOT_SERVICES_PROTOCOL_GUID, &exit_tag);
}

void Platform::close_provisioning_window() {
  if (window_closed_) return;
  // Set first, so that a call made from within the steps below returns at once.
  window_closed_ = true;
  publish_secure_boot();
  EFI_HANDLE h = nullptr;
  static int window_closing_tag;
  smm_->install_protocol(&h, WINDOW_CLOSING_PROTOCOL_GUID, &window_closing_tag);
}

// The platform's DXE code states whether this boot enforces Secure Boot:
// on when the platform is in User or Deployed mode (SetupMode 0) and the
// switch in byte 0 of SecureBootSetup is on. It is created once, while the
// provisioning window is still open; from then on the firmware guards it.
void Platform::publish_secure_boot() {
  NV_VARIABLE_SERVICES *v = smm_variable();
  if (v == nullptr) return;
  EFI_GUID global = EFI_GLOBAL_VARIABLE_GUID;
  EFI_GUID setup_guid = {0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
  std::u16string setup_mode = u"SetupMode", secure_boot_setup = u"SecureBootSetup", secure_boot = u"SecureBoot";
  // Starts as 1, so a failed read counts as not being in User mode.
  uint8_t mode = 1;
  UINTN size = 1;
  bool user = v->GetVariable(setup_mode.data(), &global, nullptr, &size, &mode) == EFI_SUCCESS && mode == 0;
  uint8_t setup[7] = {};
  // GetVariable uses size for input and output, so it is set again. A variable longer than seven
  // bytes fails to fit and counts as switched off.
  size = sizeof(setup);
  bool on = v->GetVariable(secure_boot_setup.data(), &setup_guid, nullptr, &size, setup) == EFI_SUCCESS &&
            setup[0] == 1;
  uint8_t value = user && on ? 1 : 0;
  // Without the non-volatile attribute the value lasts for this boot only and is worked out afresh
  // the next time.
  v->SetVariable(secure_boot.data(), &global, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1, &value);
}

void Platform::install_signature_services() {
  if (signature_installed_) return;
  signature_installed_ = true;
  EFI_HANDLE h = nullptr;
  smm_->install_protocol(&h, SIGNATURE_SERVICES_PROTOCOL_GUID, signature_->protocol());
}

NV_VARIABLE_SERVICES *Platform::smm_variable() {
  // The status is not looked at: unless locate_protocol() stores a pointer, the caller gets this
  // null. mailbox() and setup_field_map() work the same way.
  void *p = nullptr;
  smm_->locate_protocol(SMM_VARIABLE_PROTOCOL_GUID, &p);
  return static_cast<NV_VARIABLE_SERVICES *>(p);
}

NV_VARIABLE_SERVICES *Platform::mailbox() {
  void *p = nullptr;
  smm_->locate_protocol(NV_MAILBOX_GUID, &p);
  return static_cast<NV_VARIABLE_SERVICES *>(p);
}

NV_FILTER_FUNCTION Platform::filter_function() {
  auto *table = static_cast<const uint8_t *>(smm_->configuration_table(NV_FILTER_TABLE_GUID));
  if (!table) return nullptr;
  // The table begins with the function's address as a 64-bit little-endian number.
  return reinterpret_cast<NV_FILTER_FUNCTION>(uintptr_t(le64(table)));
}

const SETUP_FIELD_MAP_PROTOCOL *Platform::setup_field_map() {
  void *p = nullptr;
  smm_->locate_protocol(SETUP_FIELD_MAP_PROTOCOL_GUID, &p);
  return static_cast<const SETUP_FIELD_MAP_PROTOCOL *>(p);
}

bool Platform::buffer_acceptable(const void *p, size_t n) const {
  uint64_t a = uint64_t(reinterpret_cast<uintptr_t>(p));
  // The sum test catches wraparound: address 0xFFFFFFFFFFFFFFF0 with 0x20 bytes ends at 0x10,
  // below its start.
  if (p == nullptr || a + n < a) return false;
  for (const EFI_SMRAM_DESCRIPTOR &r : smm_->smram_map()) {
    // Half-open overlap: for a region at 0x1000, a buffer at 0xFF0 of 0x10 bytes ends at 0x1000
    // and passes, while one of 0x11 bytes is refused.
    if (a < r.CpuStart + r.PhysicalSize && r.CpuStart < a + n) return false;
    // An empty buffer at exactly CpuStart slips through the overlap test, since 0x1000 < 0x1000 is
    // false, and is caught here.
    if (n == 0 && a >= r.CpuStart && a < r.CpuStart + r.PhysicalSize) return false;
  }
  for (const Range &r : refused_) {
    uint64_t b = uint64_t(reinterpret_cast<uintptr_t>(r.p));
    if (a < b + r.n && b < a + n) return false;
  }
  return true;
}

EFI_STATUS EFIAPI Platform::validate_thunk(const VOID *buffer, UINTN size) {
  if (!g_platform) return EFI_NOT_READY;
  return g_platform->buffer_acceptable(buffer, size) ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI Platform::gcd_thunk(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *d) {
  if (!g_platform) return EFI_NOT_READY;
  if (!d) return EFI_INVALID_PARAMETER;
  const PlatformOptions &o = g_platform->opt_;
  if (o.window_fails) return EFI_NOT_FOUND;
  uint64_t wb = o.window_length ? o.window_base : g_platform->flash_->base();
  uint64_t wl = o.window_length ? o.window_length : g_platform->flash_->size();
  // Comparing the distance from wb avoids computing wb + wl, which could overflow for a window at
  // the top of the address space.
  if (base < wb || base - wb >= wl) return EFI_NOT_FOUND;
  std::memset(d, 0, sizeof *d);
  d->BaseAddress = wb;
  d->Length = wl;
  d->GcdMemoryType = EfiGcdMemoryTypeMemoryMappedIo;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Platform::rt_report_thunk(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32,
                                            const EFI_GUID *, const VOID *) {
  if (!g_platform) return EFI_NOT_READY;
  g_platform->rt_reports_.push_back({type, value});
  return EFI_SUCCESS;
}

}  // namespace nvhost
