// Host SMM core: an SMM system table over a tracked block of "SMRAM", a
// protocol database with notifications, configuration tables, SMI handlers
// with a communicate entry, the SMM base and access protocols the non-SMM
// side finds, and a status code protocol that records what is reported.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "host/smm_stack.h"

#include "pi_services.h"
#include "pi_smm.h"

namespace nvhost {

struct StatusReport {
  uint32_t type;
  uint32_t value;
  uint32_t instance;
  bool caller_null;
  bool data_null;
  bool operator==(const StatusReport &) const = default;
};

class SmmCore {
 public:
  struct Options {
    uint64_t smram_size = 64ull << 20;
    bool status_code_protocol = true;  // install the recording status code protocol
    // What EFI_SMM_BASE2_PROTOCOL.InSmm answers: false starts a driver as
    // one loaded outside SMM.
    bool in_smm = true;
  };
  static constexpr uint8_t kAllocPoison = 0xAF;  // fresh allocations read this

  SmmCore();
  explicit SmmCore(const Options &opt);
  ~SmmCore();
  SmmCore(const SmmCore &) = delete;
  SmmCore &operator=(const SmmCore &) = delete;

  // The table the drivers get. Its functions have no `this`; they act on the
  // core constructed last that is still alive.
  EFI_SMM_SYSTEM_TABLE2 *smst() { return &smst_; }
  static SmmCore *current();
  // What InSmm answers (Options::in_smm).
  bool in_smm() const { return in_smm_; }

  // SMRAM: one block; everything SmmAllocatePool/Pages hands out lies in it.
  uint64_t smram_base() const { return uint64_t(reinterpret_cast<uintptr_t>(smram_)); }
  uint64_t smram_size() const { return smram_size_; }
  bool in_smram(const void *p, uint64_t n = 1) const;
  size_t live_allocations() const { return allocs_.size(); }

  // Protocol database.
  EFI_STATUS install_protocol(EFI_HANDLE *handle, const EFI_GUID &guid, void *iface);
  EFI_STATUS uninstall_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *iface);
  EFI_STATUS locate_protocol(const EFI_GUID &guid, void **iface) const;
  EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void **iface) const;

  // Allocation.
  EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  EFI_STATUS free_pool(VOID *buffer);
  EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mem, UINTN pages, EFI_PHYSICAL_ADDRESS *addr);
  EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS addr, UINTN pages);

  // Allocation calls made so far through the table (successful or not), and
  // a failure to come: the `nth` pool or page allocation from now on (1: the
  // next) answers EFI_OUT_OF_RESOURCES; 0 cancels it.
  uint64_t pool_calls() const { return pool_calls_; }
  uint64_t page_calls() const { return page_calls_; }
  void fail_pool_allocation(uint64_t nth) { fail_pool_at_ = nth ? pool_calls_ + nth : 0; }
  void fail_page_allocation(uint64_t nth) { fail_page_at_ = nth ? page_calls_ + nth : 0; }

  // Protocol notifications: `fn` runs for every later installation of `guid`.
  EFI_STATUS register_protocol_notify(const EFI_GUID &guid, EFI_SMM_NOTIFY_FN fn, void **registration);
  // Makes the next registration of a notification for `guid` fail with `status`.
  void fail_next_protocol_notify(EFI_STATUS status, const EFI_GUID &guid) {
    fail_notify_ = status;
    fail_notify_guid_ = guid;
  }
  size_t notify_count(const EFI_GUID &guid) const;

  // SMM configuration tables (smst()->SmmConfigurationTable). A null table
  // removes the entry.
  EFI_STATUS install_configuration_table(const EFI_GUID &guid, void *table);
  void *configuration_table(const EFI_GUID &guid) const;
  // Makes the next SmmInstallConfigurationTable of the table named `guid`
  // fail with `status`.
  void fail_next_configuration_table(EFI_STATUS status, const EFI_GUID &guid) {
    fail_config_ = status;
    fail_config_guid_ = guid;
  }

  // SMI handlers by handler GUID.
  EFI_STATUS smi_handler_register(EFI_SMM_HANDLER_ENTRY_POINT2 fn, const EFI_GUID &guid, EFI_HANDLE *handle);
  EFI_STATUS smi_handler_unregister(EFI_HANDLE handle);
  EFI_STATUS smi_manage(const EFI_GUID &guid, const void *context, void *buffer, UINTN *size);
  size_t smi_handler_count(const EFI_GUID &guid) const;
  // Makes the next SmiHandlerRegister fail with `status`; with `guid`, the
  // next one for that handler GUID.
  void fail_next_smi_registration(EFI_STATUS status) { fail_smi_register_ = status; fail_smi_any_ = true; }
  void fail_next_smi_registration(EFI_STATUS status, const EFI_GUID &guid) {
    fail_smi_register_ = status;
    fail_smi_any_ = false;
    fail_smi_guid_ = guid;
  }

  // The non-SMM side's way in: `buffer` starts with the 24-byte communicate
  // header (handler GUID, message length); the handlers registered under
  // that GUID get the message behind it. EFI_NOT_FOUND without a handler.
  EFI_STATUS communicate(void *buffer, UINTN *size);

  // Protocols the non-SMM side locates through boot services.
  EFI_SMM_BASE2_PROTOCOL *base2() { return &base2_; }
  EFI_SMM_ACCESS2_PROTOCOL *access2() { return &access2_; }
  EFI_SMM_COMMUNICATION_PROTOCOL *communication() { return &communication_; }
  // GetCapabilities reports these ranges; by default the one SMRAM block.
  std::vector<EFI_SMRAM_DESCRIPTOR> &smram_map() { return smram_map_; }

  // SMM entries (SMI handlers, notifications, and what the platform passes
  // to enter()) run on a stack of `bytes` of their own from now on, which
  // measures its deepest use (null before).
  void use_smm_stack(uint64_t bytes) { stack_ = std::make_unique<SmmStack>(bytes); }
  const SmmStack *smm_stack() const { return stack_.get(); }
  template <class F>
  void enter(F &&f) {
    if (stack_)
      stack_->run(f);
    else
      f();
  }

  // Status codes reported through the SMM status code protocol.
  const std::vector<StatusReport> &status_reports() const { return reports_; }
  void clear_status_reports() { reports_.clear(); }
  // Makes the next reports fail with `status` (they are still recorded).
  void set_status_code_result(EFI_STATUS status) { report_result_ = status; }

 private:
  struct StatusCodeInstance {
    EFI_SMM_STATUS_CODE_PROTOCOL proto;  // first: the protocol pointer is the instance
    SmmCore *owner;
  };
  static EFI_STATUS EFIAPI report_thunk(const EFI_SMM_STATUS_CODE_PROTOCOL *self, EFI_STATUS_CODE_TYPE type,
                                        EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID *caller,
                                        const VOID *data);

  struct Alloc {
    uint64_t size;
    bool pages;
  };
  struct ProtocolEntry {
    EFI_HANDLE handle;
    EFI_GUID guid;
    void *iface;
  };

  // First fit in [lo, hi) at `align`; returns offset into SMRAM or ~0.
  uint64_t find_gap(uint64_t size, uint64_t align, uint64_t lo, uint64_t hi) const;

  struct NotifyEntry {
    EFI_GUID guid;
    EFI_SMM_NOTIFY_FN fn;
  };
  struct SmiEntry {
    EFI_GUID guid;
    EFI_SMM_HANDLER_ENTRY_POINT2 fn;
    EFI_HANDLE handle;
  };

  void publish_config_tables();

  std::vector<NotifyEntry> notifies_;
  std::vector<EFI_CONFIGURATION_TABLE> config_;
  std::vector<SmiEntry> smi_;
  EFI_STATUS fail_smi_register_ = EFI_SUCCESS;
  bool fail_smi_any_ = true;
  EFI_GUID fail_smi_guid_{};
  EFI_STATUS fail_notify_ = EFI_SUCCESS;
  EFI_GUID fail_notify_guid_{};
  uint64_t pool_calls_ = 0, page_calls_ = 0;
  uint64_t fail_pool_at_ = 0, fail_page_at_ = 0;
  EFI_STATUS fail_config_ = EFI_SUCCESS;
  EFI_GUID fail_config_guid_{};
  std::vector<EFI_SMRAM_DESCRIPTOR> smram_map_;
  EFI_SMM_BASE2_PROTOCOL base2_{};
  EFI_SMM_ACCESS2_PROTOCOL access2_{};
  EFI_SMM_COMMUNICATION_PROTOCOL communication_{};
  uint8_t *smram_ = nullptr;
  uint64_t smram_size_ = 0;
  std::map<uint64_t, Alloc> allocs_;  // SMRAM offset -> allocation
  std::vector<ProtocolEntry> protocols_;
  uintptr_t next_handle_ = 0x1000;
  std::vector<StatusReport> reports_;
  EFI_STATUS report_result_ = EFI_SUCCESS;
  StatusCodeInstance status_code_{};
  EFI_SMM_SYSTEM_TABLE2 smst_{};
  SmmCore *previous_ = nullptr;
  std::unique_ptr<SmmStack> stack_;
  bool in_smm_ = true;
};

bool guid_eq(const EFI_GUID &a, const EFI_GUID &b);

}  // namespace nvhost
