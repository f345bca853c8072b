/*
 * Simulates the SMM foundation in an ordinary process: an anonymous memory mapping serves as
 * SMRAM, and a system table offers protocols, configuration tables, SMI handlers and memory
 * allocation. The table's functions carry no object pointer, so they check arguments where needed
 * and forward to g_core, which a constructor sets to the newest SmmCore. A message goes from
 * communicate through smi_manage to the handlers registered for its GUID. Several services also
 * hold a preset failure that is returned once and then cleared.
 */
#include "host/smm_core.h"

#include <sys/mman.h>

#include <cstring>
#include <stdexcept>

namespace nvhost {

namespace {

// Null while no core exists. The constructor saves the earlier value in previous_ and the
// destructor puts it back, which fits cores that are destroyed in the reverse order of their
// construction.
SmmCore *g_core = nullptr;

constexpr uint64_t kPoolAlign = 8;
// Cannot be a real result of find_gap, since every block has to end within SMRAM.
constexpr uint64_t kNone = ~0ull;

// This thunk and those below answer EFI_NOT_READY when there is no core, so a table pointer used
// outside a core's lifetime does not go through a null g_core.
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
// The registration argument is ignored: the search goes by GUID alone and is not limited to
// interfaces that are new since a notification.
EFI_STATUS EFIAPI smm_locate_protocol(const EFI_GUID *guid, VOID *registration, VOID **iface) {
  if (!g_core) return EFI_NOT_READY;
  if (!guid || !iface) return EFI_INVALID_PARAMETER;
  return g_core->locate_protocol(*guid, iface);
}

// The table size is ignored because just the pointer is kept. The caller's table must therefore
// stay in place while it is installed.
EFI_STATUS EFIAPI smm_install_config_table(const EFI_SMM_SYSTEM_TABLE2 *, const EFI_GUID *guid, VOID *table,
                                          UINTN) {
  if (!g_core) return EFI_NOT_READY;
  if (!guid) return EFI_INVALID_PARAMETER;
  return g_core->install_configuration_table(*guid, table);
}
// A null fn is let through on purpose, since the core takes it as a request to remove a
// registration.
EFI_STATUS EFIAPI smm_register_protocol_notify(const EFI_GUID *guid, EFI_SMM_NOTIFY_FN fn, VOID **registration) {
  if (!g_core) return EFI_NOT_READY;
  if (!guid || !registration) return EFI_INVALID_PARAMETER;
  return g_core->register_protocol_notify(*guid, fn, registration);
}
EFI_STATUS EFIAPI smi_manage_thunk(const EFI_GUID *guid, const VOID *context, VOID *buffer, UINTN *size) {
  if (!g_core) return EFI_NOT_READY;
  if (!guid) return EFI_INVALID_PARAMETER;
  return g_core->smi_manage(*guid, context, buffer, size);
}
EFI_STATUS EFIAPI smi_register_thunk(EFI_SMM_HANDLER_ENTRY_POINT2 fn, const EFI_GUID *guid, EFI_HANDLE *handle) {
  if (!g_core) return EFI_NOT_READY;
  // Checked here because smi_handler_register writes *handle and stores fn without testing either.
  if (!fn || !guid || !handle) return EFI_INVALID_PARAMETER;
  return g_core->smi_handler_register(fn, *guid, handle);
}
EFI_STATUS EFIAPI smi_unregister_thunk(EFI_HANDLE handle) {
  return g_core ? g_core->smi_handler_unregister(handle) : EFI_NOT_READY;
}

// Services the simulation does not provide.
EFI_STATUS EFIAPI smm_io_unsupported(const VOID *, UINT32, UINT64, UINTN, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI smm_startup_ap(VOID *, UINTN, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI smm_locate_handle(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, VOID *, UINTN *, EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}

// SMM base and access protocols, and the communicate entry.
EFI_STATUS EFIAPI base2_in_smm(const EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *in_smram) {
  // With no core the answer is TRUE; otherwise it is the core's own in_smm() state.
  if (!in_smram) return EFI_INVALID_PARAMETER;
  *in_smram = g_core == nullptr || g_core->in_smm() ? TRUE : FALSE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI base2_get_smst(const EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **smst) {
  if (!g_core) return EFI_NOT_READY;
  if (!smst) return EFI_INVALID_PARAMETER;
  *smst = g_core->smst();
  return EFI_SUCCESS;
}
// Open, Close and Lock change only the two flags; the memory mapping stays readable and writable.
// Lock also clears OpenState, and since Open then fails and nothing here resets LockState, the
// state stays closed.
EFI_STATUS EFIAPI access2_open(EFI_SMM_ACCESS2_PROTOCOL *self) {
  if (self->LockState) return EFI_DEVICE_ERROR;
  self->OpenState = TRUE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI access2_close(EFI_SMM_ACCESS2_PROTOCOL *self) {
  self->OpenState = FALSE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI access2_lock(EFI_SMM_ACCESS2_PROTOCOL *self) {
  self->LockState = TRUE;
  self->OpenState = FALSE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI access2_get_capabilities(const EFI_SMM_ACCESS2_PROTOCOL *, UINTN *size, EFI_SMRAM_DESCRIPTOR *map) {
  if (!g_core) return EFI_NOT_READY;
  if (!size) return EFI_INVALID_PARAMETER;
  const auto &ranges = g_core->smram_map();
  UINTN need = ranges.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  // A null map or a short buffer yields the needed size and EFI_BUFFER_TOO_SMALL, so a caller can
  // ask for the size first and call again.
  if (*size < need || !map) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(map, ranges.data(), need);
  *size = need;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI communicate_thunk(const EFI_SMM_COMMUNICATION_PROTOCOL *, VOID *buffer, UINTN *size) {
  if (!g_core) return EFI_NOT_READY;
  return g_core->communicate(buffer, size);
}

// Both allocators accept just the two runtime types and refuse other types with
// EFI_INVALID_PARAMETER.
bool pool_type_ok(EFI_MEMORY_TYPE t) { return t == EfiRuntimeServicesCode || t == EfiRuntimeServicesData; }

}  // namespace

bool guid_eq(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

SmmCore::SmmCore() : SmmCore(Options{}) {}

SmmCore::SmmCore(const Options &opt) {
  // Page allocation counts SMRAM in whole pages, so a remainder is refused here.
  if (opt.smram_size == 0 || opt.smram_size % EFI_PAGE_SIZE != 0)
    throw std::invalid_argument("SMRAM size must be a non-zero multiple of 4096");
  // mmap returns a page-aligned address, so an offset aligned within SMRAM is also an aligned
  // address. allocate_pages and free_pages rely on this when they mix the two.
  void *m = mmap(nullptr, opt.smram_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::runtime_error("smm: cannot map SMRAM");
  smram_ = static_cast<uint8_t *>(m);
  smram_size_ = opt.smram_size;
  in_smm_ = opt.in_smm;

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
  // A single processor is reported, in line with SmmStartupThisAp, which has no other one to
  // start.
  smst_.NumberOfCpus = 1;
  smst_.SmmInstallProtocolInterface = smm_install_protocol;
  smst_.SmmUninstallProtocolInterface = smm_uninstall_protocol;
  smst_.SmmHandleProtocol = smm_handle_protocol;
  smst_.SmmRegisterProtocolNotify = smm_register_protocol_notify;
  smst_.SmmLocateHandle = smm_locate_handle;
  smst_.SmmLocateProtocol = smm_locate_protocol;
  smst_.SmiManage = smi_manage_thunk;
  smst_.SmiHandlerRegister = smi_register_thunk;
  smst_.SmiHandlerUnRegister = smi_unregister_thunk;

  base2_.InSmm = base2_in_smm;
  base2_.GetSmstLocation = base2_get_smst;
  access2_.Open = access2_open;
  access2_.Close = access2_close;
  access2_.Lock = access2_lock;
  access2_.GetCapabilities = access2_get_capabilities;
  communication_.Communicate = communicate_thunk;
  // The base is given twice because host addresses serve as both the physical and the CPU view of
  // SMRAM.
  smram_map_.push_back({smram_base(), smram_base(), smram_size_, EFI_SMRAM_CLOSED | EFI_CACHEABLE});

  previous_ = g_core;
  g_core = this;

  if (opt.status_code_protocol) {
    status_code_.proto.ReportStatusCode = report_thunk;
    status_code_.owner = this;
    // A null handle asks install_protocol for a new one. The owner is set before the install so
    // that report_thunk can find its core from the first call on.
    EFI_HANDLE h = nullptr;
    install_protocol(&h, EFI_SMM_STATUS_CODE_PROTOCOL_GUID, &status_code_.proto);
  }
}

SmmCore::~SmmCore() {
  // A core that is no longer the current one leaves g_core alone, so destroying it does not switch
  // the thunks to another core.
  if (g_core == this) g_core = previous_;
  munmap(smram_, smram_size_);
}

SmmCore *SmmCore::current() { return g_core; }

bool SmmCore::in_smram(const void *p, uint64_t n) const {
  uint64_t a = uint64_t(reinterpret_cast<uintptr_t>(p));
  uint64_t b = smram_base();
  // Subtracts instead of computing a + n, which could wrap. With 0x1000 bytes of SMRAM and offset
  // 0xF00, n = 0x100 passes (0xF00 <= 0xF00) and n = 0x101 fails (0xF00 > 0xEFF). The n <=
  // smram_size_ test keeps the last subtraction from going below zero.
  return a >= b && n <= smram_size_ && a - b <= smram_size_ - n;
}

EFI_STATUS EFIAPI SmmCore::report_thunk(const EFI_SMM_STATUS_CODE_PROTOCOL *self, EFI_STATUS_CODE_TYPE type,
                                        EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID *caller,
                                        const VOID *data) {
  if (!self) return EFI_INVALID_PARAMETER;
  // The cast needs proto to sit at the start of StatusCodeInstance. Reports therefore reach the
  // core that installed the protocol, even when g_core is another one.
  auto *inst = reinterpret_cast<const StatusCodeInstance *>(self);
  SmmCore *core = inst->owner;
  // Records whether caller and data were null, not the pointers, which may be invalid once the
  // call returns.
  core->reports_.push_back({type, value, instance, caller == nullptr, data == nullptr});
  return core->report_result_;
}

// --- protocol database -----------------------------------------------------

EFI_STATUS SmmCore::install_protocol(EFI_HANDLE *handle, const EFI_GUID &guid, void *iface) {
  if (!handle) return EFI_INVALID_PARAMETER;
  // A handle exists only through its entries in protocols_: a non-null one must already have an
  // entry, and it may carry a GUID just once. A null *handle gets a new value.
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
    // SMI handlers draw from the same counter, so a protocol handle and an SMI handle do not share
    // a value.
    next_handle_ += 0x10;
  }
  // Stored before the notifications run, so a notified function can already locate the interface.
  protocols_.push_back({*handle, guid, iface});
  // Notification functions may register or install in turn: run a copy.
  std::vector<NotifyEntry> notifies = notifies_;
  // A local copy, so each notification gets the same handle even if an earlier one overwrites
  // *handle. Their results are not looked at; the install succeeds either way.
  EFI_HANDLE h = *handle;
  for (const NotifyEntry &n : notifies)
    if (guid_eq(n.guid, guid) && n.fn) enter([&] { n.fn(&guid, iface, h); });
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::register_protocol_notify(const EFI_GUID &guid, EFI_SMM_NOTIFY_FN fn, void **registration) {
  if (!registration) return EFI_INVALID_PARAMETER;
  if (!fn) {
    // A null function removes the registration of *registration.
    for (auto it = notifies_.begin(); it != notifies_.end(); ++it) {
      // The registration value is the function pointer itself, so the GUID is needed to tell apart
      // one function registered for two protocols. If the same pair was registered twice, one
      // entry goes per call.
      if (guid_eq(it->guid, guid) && reinterpret_cast<void *>(it->fn) == *registration) {
        notifies_.erase(it);
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  // The preset failure hits the next registration for its GUID and is cleared before returning, so
  // a retry succeeds. Removals have already returned above and do not use it up.
  if (fail_notify_ != EFI_SUCCESS && guid_eq(fail_notify_guid_, guid)) {
    EFI_STATUS st = fail_notify_;
    fail_notify_ = EFI_SUCCESS;
    return st;
  }
  // Interfaces installed earlier are not announced: the function is called for later installs
  // only, so a caller that needs an existing one must locate it.
  notifies_.push_back({guid, fn});
  *registration = reinterpret_cast<void *>(fn);
  return EFI_SUCCESS;
}

size_t SmmCore::notify_count(const EFI_GUID &guid) const {
  size_t n = 0;
  for (const NotifyEntry &e : notifies_) n += guid_eq(e.guid, guid);
  return n;
}

// --- configuration tables ------------------------------------------------------

void SmmCore::publish_config_tables() {
  // Growing config_ can move its storage, so the table's pointer and count must be refreshed after
  // every change. A pointer read from the system table earlier may be stale after an install.
  smst_.NumberOfTableEntries = config_.size();
  smst_.SmmConfigurationTable = config_.empty() ? nullptr : config_.data();
}

EFI_STATUS SmmCore::install_configuration_table(const EFI_GUID &guid, void *table) {
  if (fail_config_ != EFI_SUCCESS && guid_eq(guid, fail_config_guid_)) {
    EFI_STATUS st = fail_config_;
    fail_config_ = EFI_SUCCESS;
    return st;
  }
  for (auto it = config_.begin(); it != config_.end(); ++it) {
    if (!guid_eq(it->VendorGuid, guid)) continue;
    // For a known GUID a non-null table replaces the old pointer and a null one removes the entry.
    // For an unknown GUID, null gives EFI_NOT_FOUND and any other value is appended.
    if (table) {
      it->VendorTable = table;
    } else {
      config_.erase(it);
    }
    publish_config_tables();
    return EFI_SUCCESS;
  }
  if (!table) return EFI_NOT_FOUND;
  config_.push_back({guid, table});
  publish_config_tables();
  return EFI_SUCCESS;
}

// Null means not installed, as install_configuration_table does not store null tables.
void *SmmCore::configuration_table(const EFI_GUID &guid) const {
  for (const EFI_CONFIGURATION_TABLE &t : config_)
    if (guid_eq(t.VendorGuid, guid)) return t.VendorTable;
  return nullptr;
}

// --- SMI handlers ------------------------------------------------------------------

EFI_STATUS SmmCore::smi_handler_register(EFI_SMM_HANDLER_ENTRY_POINT2 fn, const EFI_GUID &guid, EFI_HANDLE *handle) {
  // The preset failure applies to one GUID, or to whichever registration comes next when
  // fail_smi_any_ is set, and is used up by the first match.
  if (fail_smi_register_ != EFI_SUCCESS && (fail_smi_any_ || guid_eq(guid, fail_smi_guid_))) {
    EFI_STATUS st = fail_smi_register_;
    fail_smi_register_ = EFI_SUCCESS;
    return st;
  }
  *handle = reinterpret_cast<EFI_HANDLE>(next_handle_);
  next_handle_ += 0x10;
  smi_.push_back({guid, fn, *handle});
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::smi_handler_unregister(EFI_HANDLE handle) {
  for (auto it = smi_.begin(); it != smi_.end(); ++it) {
    if (it->handle == handle) {
      smi_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

size_t SmmCore::smi_handler_count(const EFI_GUID &guid) const {
  size_t n = 0;
  for (const SmiEntry &e : smi_) n += guid_eq(e.guid, guid);
  return n;
}

EFI_STATUS SmmCore::smi_manage(const EFI_GUID &guid, const void *context, void *buffer, UINTN *size) {
  // Works on a copy, so handlers may register or unregister others while the loop runs. One that
  // is unregistered midway still gets this call, and one that is added waits for the next.
  std::vector<SmiEntry> handlers;
  for (const SmiEntry &e : smi_)
    if (guid_eq(e.guid, guid)) handlers.push_back(e);
  if (handlers.empty()) return EFI_NOT_FOUND;
  // Handlers run in the order they registered and share buffer and size, so each sees what the one
  // before wrote. Their return values are dropped: success means that at least one was called.
  for (const SmiEntry &e : handlers) enter([&] { e.fn(e.handle, context, buffer, size); });
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::communicate(void *buffer, UINTN *size) {
  if (!buffer) return EFI_INVALID_PARAMETER;
  auto *p = static_cast<uint8_t *>(buffer);
  EFI_GUID guid;
  // memcpy is used for the header fields because the caller's buffer need not be aligned for them.
  std::memcpy(&guid, p, sizeof guid);
  UINTN length = 0;
  std::memcpy(&length, p + SMM_COMMUNICATE_OFF_LENGTH, sizeof length);
  // *size has to cover the header and the message together. A null size skips this check and the
  // update at the end.
  if (size && *size < SMM_COMMUNICATE_HEADER_SIZE + length) return EFI_BAD_BUFFER_SIZE;
  // The handlers read the message in the caller's buffer itself; the length
  // goes through an aligned copy, written back into the header afterwards.
  EFI_STATUS st = smi_manage(guid, nullptr, p + SMM_COMMUNICATE_HEADER_SIZE, &length);
  // A handler may have changed length to that of its reply, so both the header field and *size
  // report it. When no handler matched, length is unchanged.
  std::memcpy(p + SMM_COMMUNICATE_OFF_LENGTH, &length, sizeof length);
  if (size) *size = SMM_COMMUNICATE_HEADER_SIZE + length;
  return st;
}

EFI_STATUS SmmCore::uninstall_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *iface) {
  for (auto it = protocols_.begin(); it != protocols_.end(); ++it) {
    // Handle, GUID and interface pointer must all match. Removing the last entry of a handle makes
    // the handle unknown, and install_protocol then refuses it.
    if (it->handle == handle && guid_eq(it->guid, guid) && it->iface == iface) {
      protocols_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS SmmCore::locate_protocol(const EFI_GUID &guid, void **iface) const {
  // When several handles carry the GUID, the earliest entry still installed wins.
  for (const ProtocolEntry &e : protocols_) {
    if (guid_eq(e.guid, guid)) {
      *iface = e.iface;
      return EFI_SUCCESS;
    }
  }
  *iface = nullptr;
  return EFI_NOT_FOUND;
}

// An unknown handle and a known one without this protocol give the same EFI_UNSUPPORTED, with
// *iface set to null.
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
  // First fit over blocks visited in ascending offset, which the early break depends on. With 10
  // bytes used at 0 and 8 at 32, alignment 8: a request for 16 moves to 16 and stops, as 32 >= 16
  // + 16; a request for 17 overlaps the second block and moves to 40. hi is exclusive.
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
  // Numbers calls from 1 after the argument checks, so fail_pool_at_ = 3 fails the third
  // well-formed request. Zero matches no call, which is why it is written back once used.
  if (++pool_calls_ == fail_pool_at_) {
    fail_pool_at_ = 0;
    *buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  // A request for zero bytes takes one, so it has an offset of its own; an empty block could share
  // its key in allocs_ with the next allocation.
  uint64_t n = size ? size : 1;
  uint64_t off = find_gap(n, kPoolAlign, 0, smram_size_);
  if (off == kNone) {
    *buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  allocs_[off] = {n, false};
  // The fill pattern overwrites what an earlier block left, so a caller that forgets to initialize
  // memory does not find old contents or zeros.
  std::memset(smram_ + off, kAllocPoison, n);
  *buffer = smram_ + off;
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::free_pool(VOID *buffer) {
  if (!buffer || !in_smram(buffer)) return EFI_INVALID_PARAMETER;
  // Only the exact start of a pool block is accepted. A pointer into its middle, a block already
  // freed or one from allocate_pages gives EFI_INVALID_PARAMETER.
  auto it = allocs_.find(uint64_t(static_cast<uint8_t *>(buffer) - smram_));
  if (it == allocs_.end() || it->second.pages) return EFI_INVALID_PARAMETER;
  allocs_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mem, UINTN pages,
                                   EFI_PHYSICAL_ADDRESS *addr) {
  if (!addr || !pool_type_ok(mem) || type >= MaxAllocateType) return EFI_INVALID_PARAMETER;
  if (++page_calls_ == fail_page_at_) {
    fail_page_at_ = 0;
    return EFI_OUT_OF_RESOURCES;
  }
  // Bounding pages first keeps the multiplication below from overflowing. A request for zero pages
  // is refused with the same status.
  if (pages == 0 || pages > smram_size_ / EFI_PAGE_SIZE) return EFI_OUT_OF_RESOURCES;
  uint64_t n = pages * EFI_PAGE_SIZE;
  uint64_t base = smram_base();
  uint64_t off = kNone;
  if (type == AllocateAnyPages) {
    off = find_gap(n, EFI_PAGE_SIZE, 0, smram_size_);
  } else if (type == AllocateMaxAddress) {
    if (*addr < base) return EFI_NOT_FOUND;
    // *addr is the last byte the block may use, so the exclusive limit is one higher, capped at
    // the end of SMRAM. With *addr = base + 0x1FFF the limit is 0x2000 and two pages fit; one byte
    // less leaves room for one.
    uint64_t hi = *addr - base + 1 < smram_size_ ? *addr - base + 1 : smram_size_;
    off = find_gap(n, EFI_PAGE_SIZE, 0, hi);
  } else {
    if (*addr % EFI_PAGE_SIZE != 0) return EFI_INVALID_PARAMETER;
    if (!in_smram(reinterpret_cast<void *>(uintptr_t(*addr)), n)) return EFI_NOT_FOUND;
    uint64_t want = *addr - base;
    // Searching from the wanted offset returns that same offset only if the range is free; any
    // later result means something overlaps it.
    off = find_gap(n, EFI_PAGE_SIZE, want, smram_size_);
    if (off != want) return EFI_NOT_FOUND;
  }
  // Without an address limit a failed search means SMRAM is full; with one, it means nothing free
  // lies below the limit.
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
  // Pages are freed as they were allocated: freeing 2 pages of a 4-page block, or a pool block,
  // gives EFI_NOT_FOUND and changes nothing.
  if (it == allocs_.end() || !it->second.pages || it->second.size != pages * EFI_PAGE_SIZE) return EFI_NOT_FOUND;
  allocs_.erase(it);
  return EFI_SUCCESS;
}

}  // namespace nvhost
