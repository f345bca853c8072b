#include "host/smm_core.h"

#include <sys/mman.h>

#include <cstring>
#include <stdexcept>

namespace nvhost {

namespace {

SmmCore *g_core = nullptr;

constexpr uint64_t kPoolAlign = 8;
constexpr uint64_t kNone = ~0ull;

EFI_STATUS EFIAPI smm_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  return g_core ? g_core->allocate_pool(type, size, buffer) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI smm_free_pool(VOID *buffer) { return g_core ? g_core->free_pool(buffer) : EFI_NOT_READY; }
EFI_STATUS EFIAPI smm_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mem, UINTN pages,
                                     EFI_PHYSICAL_ADDRESS *addr) {
  return g_core ? g_core->allocate_pages(type, mem, pages, addr) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI smm_free_pages(EFI_PHYSICAL_ADDRESS addr, UINTN pages) {
  return g_core ? g_core->free_pages(addr, pages) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI smm_install_protocol(EFI_HANDLE *handle, const EFI_GUID *guid, EFI_INTERFACE_TYPE type,
                                       VOID *iface) {
  if (!g_core) return EFI_NOT_READY;
  if (!handle || !guid || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return g_core->install_protocol(handle, *guid, iface);
}
EFI_STATUS EFIAPI smm_uninstall_protocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID *iface) {
  if (!g_core) return EFI_NOT_READY;
  if (!guid) return EFI_INVALID_PARAMETER;
  return g_core->uninstall_protocol(handle, *guid, iface);
}
EFI_STATUS EFIAPI smm_handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **iface) {
  if (!g_core) return EFI_NOT_READY;
  if (!guid || !iface) return EFI_INVALID_PARAMETER;
  return g_core->handle_protocol(handle, *guid, iface);
}
EFI_STATUS EFIAPI smm_locate_protocol(const EFI_GUID *guid, VOID *registration, VOID **iface) {
  if (!g_core) return EFI_NOT_READY;
  if (!guid || !iface) return EFI_INVALID_PARAMETER;
  return g_core->locate_protocol(*guid, iface);
}

// Services the simulation does not provide yet.
EFI_STATUS EFIAPI smm_install_config_table(const EFI_SMM_SYSTEM_TABLE2 *, const EFI_GUID *, VOID *, UINTN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI smm_io_unsupported(const VOID *, UINT32, UINT64, UINTN, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI smm_startup_ap(VOID *, UINTN, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI smm_register_protocol_notify(const EFI_GUID *, EFI_SMM_NOTIFY_FN, VOID **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI smm_locate_handle(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, VOID *, UINTN *, EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI smi_manage(const EFI_GUID *, const VOID *, VOID *, UINTN *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI smi_handler_register(EFI_SMM_HANDLER_ENTRY_POINT2, const EFI_GUID *, EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI smi_handler_unregister(EFI_HANDLE) { return EFI_UNSUPPORTED; }

bool pool_type_ok(EFI_MEMORY_TYPE t) { return t == EfiRuntimeServicesCode || t == EfiRuntimeServicesData; }

}  // namespace

bool guid_eq(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

SmmCore::SmmCore() : SmmCore(Options{}) {}

SmmCore::SmmCore(const Options &opt) {
  if (opt.smram_size == 0 || opt.smram_size % EFI_PAGE_SIZE != 0)
    throw std::invalid_argument("SMRAM size must be a non-zero multiple of 4096");
  void *m = mmap(nullptr, opt.smram_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::runtime_error("smm: cannot map SMRAM");
  smram_ = static_cast<uint8_t *>(m);
  smram_size_ = opt.smram_size;

  smst_.Hdr.Signature = 0x54534D53;  // "SMST"
  smst_.Hdr.Revision = (1u << 16) | 70;
  smst_.Hdr.HeaderSize = sizeof(EFI_TABLE_HEADER);
  smst_.SmmInstallConfigurationTable = smm_install_config_table;
  smst_.SmmIo.Mem.Read = smst_.SmmIo.Mem.Write = smm_io_unsupported;
  smst_.SmmIo.Io.Read = smst_.SmmIo.Io.Write = smm_io_unsupported;
  smst_.SmmAllocatePool = smm_allocate_pool;
  smst_.SmmFreePool = smm_free_pool;
  smst_.SmmAllocatePages = smm_allocate_pages;
  smst_.SmmFreePages = smm_free_pages;
  smst_.SmmStartupThisAp = smm_startup_ap;
  smst_.CurrentlyExecutingCpu = 0;
  smst_.NumberOfCpus = 1;
  smst_.SmmInstallProtocolInterface = smm_install_protocol;
  smst_.SmmUninstallProtocolInterface = smm_uninstall_protocol;
  smst_.SmmHandleProtocol = smm_handle_protocol;
  smst_.SmmRegisterProtocolNotify = smm_register_protocol_notify;
  smst_.SmmLocateHandle = smm_locate_handle;
  smst_.SmmLocateProtocol = smm_locate_protocol;
  smst_.SmiManage = smi_manage;
  smst_.SmiHandlerRegister = smi_handler_register;
  smst_.SmiHandlerUnRegister = smi_handler_unregister;

  previous_ = g_core;
  g_core = this;

  if (opt.status_code_protocol) {
    status_code_.proto.ReportStatusCode = report_thunk;
    status_code_.owner = this;
    EFI_HANDLE h = nullptr;
    install_protocol(&h, EFI_SMM_STATUS_CODE_PROTOCOL_GUID, &status_code_.proto);
  }
}

SmmCore::~SmmCore() {
  if (g_core == this) g_core = previous_;
  munmap(smram_, smram_size_);
}

SmmCore *SmmCore::current() { return g_core; }

bool SmmCore::in_smram(const void *p, uint64_t n) const {
  uint64_t a = uint64_t(reinterpret_cast<uintptr_t>(p));
  uint64_t b = smram_base();
  return a >= b && n <= smram_size_ && a - b <= smram_size_ - n;
}

EFI_STATUS EFIAPI SmmCore::report_thunk(const EFI_SMM_STATUS_CODE_PROTOCOL *self, EFI_STATUS_CODE_TYPE type,
                                        EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID *caller,
                                        const VOID *data) {
  if (!self) return EFI_INVALID_PARAMETER;
  auto *inst = reinterpret_cast<const StatusCodeInstance *>(self);
  SmmCore *core = inst->owner;
  core->reports_.push_back({type, value, instance, caller == nullptr, data == nullptr});
  return core->report_result_;
}

// --- protocol database -----------------------------------------------------

EFI_STATUS SmmCore::install_protocol(EFI_HANDLE *handle, const EFI_GUID &guid, void *iface) {
  if (!handle) return EFI_INVALID_PARAMETER;
  if (*handle) {
    bool known = false;
    for (const ProtocolEntry &e : protocols_) {
      if (e.handle != *handle) continue;
      known = true;
      if (guid_eq(e.guid, guid)) return EFI_INVALID_PARAMETER;
    }
    if (!known) return EFI_INVALID_PARAMETER;
  } else {
    *handle = reinterpret_cast<EFI_HANDLE>(next_handle_);
    next_handle_ += 0x10;
  }
  protocols_.push_back({*handle, guid, iface});
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::uninstall_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *iface) {
  for (auto it = protocols_.begin(); it != protocols_.end(); ++it) {
    if (it->handle == handle && guid_eq(it->guid, guid) && it->iface == iface) {
      protocols_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS SmmCore::locate_protocol(const EFI_GUID &guid, void **iface) const {
  for (const ProtocolEntry &e : protocols_) {
    if (guid_eq(e.guid, guid)) {
      *iface = e.iface;
      return EFI_SUCCESS;
    }
  }
  *iface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS SmmCore::handle_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void **iface) const {
  for (const ProtocolEntry &e : protocols_) {
    if (e.handle == handle && guid_eq(e.guid, guid)) {
      *iface = e.iface;
      return EFI_SUCCESS;
    }
  }
  *iface = nullptr;
  return EFI_UNSUPPORTED;
}

// --- SMRAM allocation --------------------------------------------------------

uint64_t SmmCore::find_gap(uint64_t size, uint64_t align, uint64_t lo, uint64_t hi) const {
  uint64_t pos = (lo + align - 1) / align * align;
  for (const auto &[off, a] : allocs_) {
    uint64_t end = off + a.size;
    if (end <= pos) continue;
    if (off >= pos + size) break;
    pos = (end + align - 1) / align * align;
  }
  return pos + size <= hi ? pos : kNone;
}

EFI_STATUS SmmCore::allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  if (!buffer || !pool_type_ok(type)) return EFI_INVALID_PARAMETER;
  uint64_t n = size ? size : 1;
  uint64_t off = find_gap(n, kPoolAlign, 0, smram_size_);
  if (off == kNone) {
    *buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  allocs_[off] = {n, false};
  std::memset(smram_ + off, kAllocPoison, n);
  *buffer = smram_ + off;
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::free_pool(VOID *buffer) {
  if (!buffer || !in_smram(buffer)) return EFI_INVALID_PARAMETER;
  auto it = allocs_.find(uint64_t(static_cast<uint8_t *>(buffer) - smram_));
  if (it == allocs_.end() || it->second.pages) return EFI_INVALID_PARAMETER;
  allocs_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mem, UINTN pages,
                                   EFI_PHYSICAL_ADDRESS *addr) {
  if (!addr || !pool_type_ok(mem) || type >= MaxAllocateType) return EFI_INVALID_PARAMETER;
  if (pages == 0 || pages > smram_size_ / EFI_PAGE_SIZE) return EFI_OUT_OF_RESOURCES;
  uint64_t n = pages * EFI_PAGE_SIZE;
  uint64_t base = smram_base();
  uint64_t off = kNone;
  if (type == AllocateAnyPages) {
    off = find_gap(n, EFI_PAGE_SIZE, 0, smram_size_);
  } else if (type == AllocateMaxAddress) {
    if (*addr < base) return EFI_NOT_FOUND;
    uint64_t hi = *addr - base + 1 < smram_size_ ? *addr - base + 1 : smram_size_;
    off = find_gap(n, EFI_PAGE_SIZE, 0, hi);
  } else {
    if (*addr % EFI_PAGE_SIZE != 0) return EFI_INVALID_PARAMETER;
    if (!in_smram(reinterpret_cast<void *>(uintptr_t(*addr)), n)) return EFI_NOT_FOUND;
    uint64_t want = *addr - base;
    off = find_gap(n, EFI_PAGE_SIZE, want, smram_size_);
    if (off != want) return EFI_NOT_FOUND;
  }
  if (off == kNone) return type == AllocateAnyPages ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND;
  allocs_[off] = {n, true};
  std::memset(smram_ + off, kAllocPoison, n);
  *addr = base + off;
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::free_pages(EFI_PHYSICAL_ADDRESS addr, UINTN pages) {
  if (addr % EFI_PAGE_SIZE != 0) return EFI_INVALID_PARAMETER;
  if (addr < smram_base()) return EFI_NOT_FOUND;
  auto it = allocs_.find(addr - smram_base());
  if (it == allocs_.end() || !it->second.pages || it->second.size != pages * EFI_PAGE_SIZE) return EFI_NOT_FOUND;
  allocs_.erase(it);
  return EFI_SUCCESS;
}

}  // namespace nvhost
