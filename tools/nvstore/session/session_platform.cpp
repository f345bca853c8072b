// Session over the simulated platform: a file-backed flash device under a
// Platform, the variable services through the boot-time driver (the OS path)
// or the SMM variable protocol.
#include <algorithm>
#include <fstream>

#include "convert/conventions.h"
#include "host/comm_client.h"
#include "host/flash_device.h"
#include "host/platform.h"
#include "session/session.h"
#include "store.h"
#include "session/varhob.h"

namespace nvtool {

namespace {

class PlatformSession : public Session {
 public:
  explicit PlatformSession(const BootOptions &o) : o_(o) {
    po_.driver_images = o.driver_images;
    po_.nv_size = o.geometry.store_size;
    po_.two_copies = o.geometry.copies == 2;
    po_.list_flags = (o.mfg_mode ? STORE_LIST_MFG_MODE : 0) | (o.load_defaults ? STORE_LIST_LOAD_DEFAULTS : 0) |
                     (o.defaults_first ? STORE_LIST_DEFAULTS_FIRST : 0);
    if (!o.variable_hob.empty()) {
      VariableHob h = variable_hob_load(o.variable_hob);
      po_.variable_hob = h.data;
      po_.variable_hob_authenticated = guid_equal(h.guid, kAuthVariableStoreGuid);
    }
    if (o.memory_only) {
      // The image is the boot-time NV image; what the driver mirrors into it
      // is written back to the file after every command.
      if (o.geometry.copies != 1 || o.geometry.store_size != kMemoryOnlyStoreSize)
        throw UsageError("--memory-only needs an image of one copy of 196608 bytes, and " + o.image + " is read as " +
                         std::to_string(o.geometry.copies) + (o.geometry.copies == 1 ? " copy" : " copies") +
                         " of " + std::to_string(o.geometry.store_size) + " bytes (create one with nvstore --image " +
                         o.image + " --memory-only init)");
      po_.store_location = false;
      po_.memory_only_nv_size = kMemoryOnlyStoreSize;
      po_.boot_nv_image = image_read(o.image);
      // The flash is not used; it only has to exist.
      flash_ = std::make_shared<nvhost::FlashDevice>(o.geometry.file_size(),
                                                     nvhost::FlashDevice::default_base(o.geometry.file_size()));
    } else if (o.read_only) {
      std::vector<uint8_t> bytes = image_read(o.image);
      uint64_t base = nvhost::FlashDevice::default_base(o.geometry.file_size());
      flash_ = std::make_shared<nvhost::FlashDevice>(o.geometry.file_size(), base);
      flash_->poke(base, bytes.data(), std::min<uint64_t>(bytes.size(), o.geometry.file_size()));
    } else {
      flash_ = std::make_shared<nvhost::FlashDevice>(o.image, o.geometry.file_size(),
                                                     nvhost::FlashDevice::default_base(o.geometry.file_size()));
    }
    p_ = std::make_unique<nvhost::Platform>(po_, flash_);
    EFI_STATUS st = p_->boot();
    if (EFI_ERROR(st)) throw BootFailed("driver entry", st);
  }

  ~PlatformSession() override { save_memory_image(); }

  EFI_STATUS get(const std::u16string &name, const EFI_GUID &guid, uint32_t *attrs,
                 std::vector<uint8_t> *data) override {
    std::u16string n = name;
    EFI_GUID g = guid;
    UINT32 a = 0;
    UINTN size = 0;
    const uint64_t image_reads = p_->boot_driver().image_reads();
    EFI_STATUS st = get_variable(n, g, &a, &size, nullptr);
    if (st == EFI_BUFFER_TOO_SMALL) {
      data->assign(size, 0);
      st = get_variable(n, g, &a, &size, data->data());
      if (!EFI_ERROR(st)) data->resize(size);
    } else if (!EFI_ERROR(st)) {
      data->clear();
    }
    if (!EFI_ERROR(st)) *attrs = a;
    from_boot_copy_ = !o_.via_smm && p_->boot_driver().image_reads() != image_reads;
    return st;
  }

  bool read_from_boot_copy() const override { return from_boot_copy_; }

  EFI_STATUS next_name(std::u16string &name, EFI_GUID &guid) override {
    std::vector<char16_t> buf(name.begin(), name.end());
    buf.push_back(0);
    if (buf.size() < 64) buf.resize(64, 0);
    for (int tries = 0; tries < 4; ++tries) {
      UINTN size = buf.size() * sizeof(char16_t);
      EFI_STATUS st = next_variable_name(&size, buf.data(), &guid);
      if (st == EFI_BUFFER_TOO_SMALL) {
        // Keep the previous name in front of the larger buffer.
        buf.resize(size / sizeof(char16_t) + 1, 0);
        continue;
      }
      if (EFI_ERROR(st)) return st;
      name.assign(buf.data());
      return st;
    }
    return EFI_BUFFER_TOO_SMALL;
  }

  EFI_STATUS set(const std::u16string &name, const EFI_GUID &guid, uint32_t attrs,
                 const std::vector<uint8_t> &data) override {
    std::u16string n = name;
    EFI_GUID g = guid;
    std::vector<uint8_t> d = data;
    VOID *p = d.empty() ? nullptr : d.data();
    EFI_STATUS st = driver_call([&] {
      if (o_.via_smm) return smm()->SetVariable(reinterpret_cast<CHAR16 *>(n.data()), &g, attrs, d.size(), p);
      return p_->boot_driver().set_variable(reinterpret_cast<const CHAR16 *>(n.c_str()), &g, attrs, d.size(), p);
    });
    if (!EFI_ERROR(st)) changed_ = true;
    return st;
  }

  EFI_STATUS query(uint32_t attrs, uint64_t *max_storage, uint64_t *remaining, uint64_t *max_variable) override {
    UINT64 a = 0, b = 0, c = 0;
    EFI_STATUS st = driver_call([&] {
      return o_.via_smm ? smm()->QueryVariableInfo(attrs, &a, &b, &c)
                        : p_->boot_driver().query_variable_info(attrs, &a, &b, &c);
    });
    *max_storage = a;
    *remaining = b;
    *max_variable = c;
    return st;
  }

  EFI_STATUS lock_variable(const std::u16string &name, const EFI_GUID &guid) override {
    nvhost::comm::Bytes r = nvhost::comm::lock_variable(name, guid);
    EFI_STATUS st = driver_call([&] { return p_->communicate(r); });
    return EFI_ERROR(st) ? st : EFI_STATUS(nvhost::comm::status_of(r));
  }

  EFI_STATUS exit_boot_services() override {
    runtime_ = true;
    return driver_call([&] {
      p_->exit_boot_services();
      return EFI_SUCCESS;
    });
  }

  EFI_STATUS ready_to_lock() override {
    return driver_call([&] {
      p_->ready_to_lock();
      return EFI_SUCCESS;
    });
  }

  EFI_STATUS end_of_dxe() override {
    return driver_call([&] {
      p_->close_provisioning_window();
      return EFI_SUCCESS;
    });
  }

  EFI_STATUS reset() override {
    save_memory_image();
    if (o_.memory_only) po_.boot_nv_image = o_.read_only ? private_image_ : image_read(o_.image);
    flash_->disarm_power_cut();
    flash_->power_on();
    runtime_ = false;
    p_.reset();
    p_ = std::make_unique<nvhost::Platform>(po_, flash_);
    return driver_call([&] { return p_->boot(); });
  }

  void power_cut(uint64_t bytes, uint64_t seed) override {
    flash_->arm_power_cut(bytes, nvhost::FlashDevice::CutUnit::ProgrammedBytes, seed);
  }

  const SETUP_FIELD_MAP_PROTOCOL *field_map() override { return p_->setup_field_map(); }

  EFI_STATUS arm_write_lock() override {
    nvhost::comm::Bytes r = nvhost::comm::command(COMM_ARM_WRITE_LOCK);
    EFI_STATUS st = driver_call([&] { return p_->communicate(r); });
    return EFI_ERROR(st) ? st : EFI_STATUS(nvhost::comm::status_of(r));
  }

  nvhost::Platform *platform() override { return p_.get(); }

  FlashTime flash_time() const override { return flash_time_of(flash_->counters()); }
  void flash_time_reset() override { flash_->reset_counters(); }
  bool changed() const override { return changed_; }
  bool runtime() const override { return runtime_; }

 private:
  // One call into the driver: one span of the flash device.
  template <class Call>
  EFI_STATUS driver_call(Call &&call) {
    flash_->span_begin();
    EFI_STATUS st = call();
    flash_->span_end();
    return st;
  }

  NV_VARIABLE_SERVICES *smm() {
    NV_VARIABLE_SERVICES *s = p_->smm_variable();
    if (s == nullptr) throw BootFailed("the SMM variable protocol is not installed", EFI_NOT_FOUND);
    return s;
  }

  EFI_STATUS get_variable(std::u16string &n, EFI_GUID &g, UINT32 *a, UINTN *size, VOID *data) {
    return driver_call([&] {
      if (o_.via_smm) return smm()->GetVariable(reinterpret_cast<CHAR16 *>(n.data()), &g, a, size, data);
      return p_->boot_driver().get_variable(reinterpret_cast<const CHAR16 *>(n.c_str()), &g, a, size, data);
    });
  }

  EFI_STATUS next_variable_name(UINTN *size, char16_t *name, EFI_GUID *g) {
    return driver_call([&] {
      if (o_.via_smm) return smm()->GetNextVariableName(size, reinterpret_cast<CHAR16 *>(name), g);
      return p_->boot_driver().get_next_variable_name(size, reinterpret_cast<CHAR16 *>(name), g);
    });
  }

  void save_memory_image() {
    if (!o_.memory_only || !p_) return;
    std::vector<uint8_t> img = p_->boot_driver().nv_image();
    if (img.size() != o_.geometry.file_size()) return;
    if (o_.read_only) {
      private_image_ = std::move(img);
      return;
    }
    std::ofstream out(o_.image, std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char *>(img.data()), std::streamsize(img.size()));
  }

  BootOptions o_;
  nvhost::PlatformOptions po_;
  std::shared_ptr<nvhost::FlashDevice> flash_;
  std::unique_ptr<nvhost::Platform> p_;
  std::vector<uint8_t> private_image_;  // a read-only memory-only image between resets
  bool from_boot_copy_ = false;
  bool changed_ = false;
  bool runtime_ = false;
};

}  // namespace

std::unique_ptr<Session> Session::boot(const BootOptions &opt) { return std::make_unique<PlatformSession>(opt); }

}  // namespace nvtool
