// Image entry: library set-up, then the driver entry that builds the stores,
// takes over the boot-time copies and hands over to publication.
#include "startup/startup.h"

#include "flash/flash.h"
#include "lookup/lookup.h"
#include "nv_le.h"
#include "nv_mem.h"
#include "nv_state.h"
#include "nv_status.h"
#include "pi_services.h"
#include "record/record.h"
#include "update/update.h"
#include "x509/x509.h"

namespace {

VOID *config_table(EFI_CONFIGURATION_TABLE *tables, UINTN count, const EFI_GUID &guid) {
  if (tables == nullptr) return nullptr;
  for (UINTN i = 0; i < count; i++) {
    if (guid_equal(tables[i].VendorGuid, guid)) return tables[i].VendorTable;
  }
  return nullptr;
}

// The SMRAM ranges, copied into SMM pool.
EFI_STATUS read_smram_ranges() {
  EFI_BOOT_SERVICES *bs = g_nv.boot_services;
  VOID *iface = nullptr;
  if (bs == nullptr || bs->LocateProtocol == nullptr ||
      EFI_ERROR(bs->LocateProtocol(&EFI_SMM_ACCESS2_PROTOCOL_GUID, nullptr, &iface)) || iface == nullptr) {
    return EFI_NOT_FOUND;
  }
  auto *access = static_cast<EFI_SMM_ACCESS2_PROTOCOL *>(iface);
  UINTN size = 0;
  EFI_STATUS st = access->GetCapabilities(access, &size, nullptr);
  if (st != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(st) ? st : EFI_NOT_FOUND;
  VOID *list = nullptr;
  st = g_nv.smst->SmmAllocatePool(EfiRuntimeServicesData, size, &list);
  if (EFI_ERROR(st)) return st;
  st = access->GetCapabilities(access, &size, static_cast<EFI_SMRAM_DESCRIPTOR *>(list));
  if (EFI_ERROR(st)) {
    g_nv.smst->SmmFreePool(list);
    return st;
  }
  g_nv.smram_ranges = static_cast<EFI_SMRAM_DESCRIPTOR *>(list);
  g_nv.smram_range_count = size / sizeof(EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}

EFI_STATUS library_setup(EFI_SYSTEM_TABLE *st) {
  if (st == nullptr || st->BootServices == nullptr) return EFI_INVALID_PARAMETER;
  g_nv.system_table = st;
  g_nv.boot_services = st->BootServices;
  g_nv.boot_runtime = st->RuntimeServices;
  g_nv.runtime_services = st->RuntimeServices;

  VOID *iface = nullptr;
  EFI_STATUS s = st->BootServices->LocateProtocol(&EFI_SMM_BASE2_PROTOCOL_GUID, nullptr, &iface);
  if (EFI_ERROR(s) || iface == nullptr) return EFI_ERROR(s) ? s : EFI_NOT_FOUND;
  auto *base = static_cast<EFI_SMM_BASE2_PROTOCOL *>(iface);
  BOOLEAN in_smm = FALSE;
  base->InSmm(base, &in_smm);
  g_nv.in_smm = in_smm;
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
  s = base->GetSmstLocation(base, &smst);
  if (EFI_ERROR(s) || smst == nullptr) return EFI_ERROR(s) ? s : EFI_NOT_FOUND;
  g_nv.smst = smst;

  // Without SMRAM ranges nothing can be told apart from SMRAM; the buffer
  // validation protocol decides what a communication buffer may be.
  read_smram_ranges();

  iface = nullptr;
  if (!EFI_ERROR(smst->SmmLocateProtocol(&NV_BUFFER_VALIDATION_PROTOCOL_GUID, nullptr, &iface))) {
    g_nv.buffer_validation = static_cast<NV_BUFFER_VALIDATION_PROTOCOL *>(iface);
  }
  g_nv.dxe_services = static_cast<EFI_DXE_SERVICES *>(
      config_table(st->ConfigurationTable, st->NumberOfTableEntries, EFI_DXE_SERVICES_TABLE_GUID));

  // The certificate parser pool, once for the life of the driver. Without it
  // start-up goes on and every certificate is refused.
  EFI_PHYSICAL_ADDRESS pool = 0;
  if (!EFI_ERROR(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, X509_POOL_SIZE / EFI_PAGE_SIZE,
                                        &pool))) {
    g_nv.x509_pool = x509_pool_init(reinterpret_cast<VOID *>(uintptr_t(pool)));
  }
  smm_layers_setup();
  return EFI_SUCCESS;
}

// Reads the descriptor address at `offset` of the boot-time store context.
uint8_t *boot_descriptor(const uint8_t *context, UINT32 offset) {
  return reinterpret_cast<uint8_t *>(uintptr_t(le64(context + offset)));
}

// The boot-time driver's descriptor in the shared 72-byte layout, read
// field by field. Its interface pointer is not ours to call.
void read_boot_descriptor(const uint8_t *d, StoreDescriptor *out) {
  nv_fill(out, 0, sizeof(*out));
  out->base = reinterpret_cast<uint8_t *>(uintptr_t(le64(d + 0)));
  out->size = le64(d + 8);
  out->guid_top = reinterpret_cast<uint8_t *>(uintptr_t(le64(d + 16)));
  out->free_ptr = reinterpret_cast<uint8_t *>(uintptr_t(le64(d + 24)));
  out->first_record = reinterpret_cast<uint8_t *>(uintptr_t(le64(d + 32)));
  out->guid_count = le16(d + 40);
  out->last_record_size = le16(d + 42);
  out->flags = d[56];
  out->header_size = le32(d + 60);
}

// True when [address, address + size) lies wholly outside SMRAM. Without the
// SMRAM ranges the buffer validation protocol decides; without either
// nothing can be shown to lie outside.
bool outside_smram(UINT64 address, UINT64 size) {
  if (size == 0) return true;
  if (address + size < address) return false;
  if (g_nv.smram_ranges == nullptr) {
    NV_BUFFER_VALIDATION_PROTOCOL *v = g_nv.buffer_validation;
    return v != nullptr && !EFI_ERROR(v->ValidateBuffer(reinterpret_cast<const VOID *>(uintptr_t(address)), size));
  }
  for (UINTN i = 0; i < g_nv.smram_range_count; i++) {
    const UINT64 start = g_nv.smram_ranges[i].PhysicalStart;
    const UINT64 length = g_nv.smram_ranges[i].PhysicalSize;
    if (length != 0 && address < start + length && start < address + size) return false;
  }
  return true;
}

constexpr UINT64 BOOT_DESCRIPTOR_SIZE = 72;

// Every address the hand-off record gives, and every range reached through
// them, must lie outside SMRAM: start-up reads, writes and calls them. Each
// is looked at only after the one that names it passed.
bool mailbox_outside_smram() {
  const uint8_t *m = g_nv.mailbox;
  const UINT64 context = le64(m + MAILBOX_OFF_CONTEXT);
  const UINT64 completion = le64(m + MAILBOX_OFF_COMPLETION), flags = le64(m + MAILBOX_OFF_FLAGS);
  if ((completion != 0 && !outside_smram(completion, 1)) || (flags != 0 && !outside_smram(flags, 2))) return false;
  if (context == 0) return true;  // refused later as an invalid hand-off
  if (context + BOOT_CONTEXT_OFF_NV < context || !outside_smram(context + BOOT_CONTEXT_OFF_NV, 16)) return false;
  const uint8_t *c = reinterpret_cast<const uint8_t *>(uintptr_t(context));
  static constexpr UINT32 descriptor_offsets[] = {BOOT_CONTEXT_OFF_NV, BOOT_CONTEXT_OFF_VOLATILE};
  for (UINT32 off : descriptor_offsets) {
    const UINT64 d = le64(c + off);
    if (d == 0) continue;
    if (!outside_smram(d, BOOT_DESCRIPTOR_SIZE)) return false;
    const uint8_t *desc = reinterpret_cast<const uint8_t *>(uintptr_t(d));
    const UINT64 base = le64(desc + 0);
    if (base != 0 && !outside_smram(base, le64(desc + 8))) return false;
    if (off == BOOT_CONTEXT_OFF_NV && m[MAILBOX_OFF_REWRITE] != 0) {
      // The rewrite copies the record area and the GUID table from here.
      const UINT64 first = le64(desc + 32), end = le64(desc + 24), top = le64(desc + 16);
      const UINT64 table = UINT64(GUID_SIZE) * le16(desc + 40);
      if (end > first && !outside_smram(first, end - first)) return false;
      if (top + GUID_SIZE < top || top + GUID_SIZE < table || !outside_smram(top + GUID_SIZE - table, table))
        return false;
    }
  }
  return true;
}

EFI_STATUS driver_entry() {
  // 1. The SMM copy of the runtime-services table is the one to patch. When
  // there is none, no table is patched: the system table's entries are the
  // boot-time driver's and must not lead into SMRAM.
  if (g_nv.in_smm) {
    g_nv.runtime_services = static_cast<EFI_RUNTIME_SERVICES *>(config_table(
        g_nv.smst->SmmConfigurationTable, g_nv.smst->NumberOfTableEntries, SMM_RUNTIME_SERVICES_TABLE_GUID));
  }
  g_nv.status_code = nullptr;  // located on first use

  // 2. The flash window is looked up with the NV store.
  g_nv.flash_window_base = 0;
  g_nv.flash_window_length = 1;

  // 3. The hand-off record.
  if (g_nv.boot_runtime == nullptr || g_nv.boot_runtime->GetVariable == nullptr) return EFI_NOT_FOUND;
  CHAR16 name[sizeof(MAILBOX_NAME) / sizeof(CHAR16)];
  nv_copy(name, MAILBOX_NAME, sizeof(name));
  EFI_GUID guid = NV_MAILBOX_GUID;
  UINTN size = MAILBOX_SIZE;
  EFI_STATUS st = g_nv.boot_runtime->GetVariable(name, &guid, nullptr, &size, g_nv.mailbox);
  if (EFI_ERROR(st)) return st;
  // A shorter record leaves addresses partly unwritten: no record at all.
  if (size != MAILBOX_SIZE) return EFI_NOT_FOUND;
  if (!mailbox_outside_smram()) {
    // Such a record did not come from the boot-time driver: treated as none.
    nv_fill(g_nv.mailbox, 0, sizeof(g_nv.mailbox));
    status_code_report_always(SC_TYPE_ERROR_MAJOR, SC_VALUE_MAILBOX_REFUSED);
    return EFI_NOT_FOUND;
  }

  // 4. The stores.
  st = startup_stores();
  if (EFI_ERROR(st)) return st;

  const uint8_t *context = reinterpret_cast<const uint8_t *>(uintptr_t(le64(g_nv.mailbox + MAILBOX_OFF_CONTEXT)));
  if (context == nullptr) return EFI_INVALID_PARAMETER;
  uint8_t *boot_nv = boot_descriptor(context, BOOT_CONTEXT_OFF_NV);
  uint8_t *boot_vol = boot_descriptor(context, BOOT_CONTEXT_OFF_VOLATILE);
  if (boot_nv == nullptr || boot_vol == nullptr) return EFI_INVALID_PARAMETER;

  // 5. The boot-time NV copy replaces the flash store when asked to. A failed
  // rewrite leaves the store as the flash holds it (an image that could not
  // be read back is read again by the next write's re-synchronisation), and
  // start-up goes on with that. The failure is reported here: a refusal
  // before any flash call is reported nowhere else.
  if (g_nv.mailbox[MAILBOX_OFF_REWRITE] != 0) {
    StoreDescriptor source;
    read_boot_descriptor(boot_nv, &source);
    if (EFI_ERROR(store_rewrite(g_nv.list.nv, &source)))
      status_code_report_always(SC_TYPE_ERROR_MAJOR, SC_VALUE_FLASH_FAILURE);
  }

  // 6. The boot-time copy record.
  BootCopy &bc = g_nv.boot_copy;
  bc.flags = reinterpret_cast<uint8_t *>(uintptr_t(le64(g_nv.mailbox + MAILBOX_OFF_FLAGS)));
  bc.nv_base = reinterpret_cast<uint8_t *>(uintptr_t(le64(boot_nv + 0)));
  bc.nv_size = le64(boot_nv + 8);
  bc.nv_header_size = le32(boot_nv + 60);
  bc.volatile_base = reinterpret_cast<uint8_t *>(uintptr_t(le64(boot_vol + 0)));
  bc.volatile_size = le64(boot_vol + 8);
  if (bc.flags == nullptr) g_nv.mirror_off = TRUE;

  // 7. Take over the volatile variables of the boot-time side.
  StoreDescriptor *vol = g_nv.list.volatile_store;
  if (bc.volatile_size != vol->size || bc.volatile_base == nullptr) return EFI_INVALID_PARAMETER;
  nv_copy(vol->base, bc.volatile_base, vol->size);
  store_init(vol);
  store_finish_scan(vol);

  // 8. A memory-only NV store takes over the boot-time NV copy.
  if (g_nv.list.flags & STORE_LIST_MEMORY_ONLY) {
    StoreDescriptor *nv = g_nv.list.nv;
    if (bc.nv_size != nv->size || bc.nv_base == nullptr) return EFI_INVALID_PARAMETER;
    nv_copy(nv->base, bc.nv_base, nv->size);
    store_init(nv);
    store_finish_scan(nv);
    defaults_reopen();
  }

  // 9. The name index, entered once now that every store is in place.
  if (g_nv.index != nullptr) g_nv.index_on = TRUE;
  index_rebuild();

  // 10. The hand-off record has served its purpose. Every copy goes: one
  // left in the NV store would be handed over again at the next boot.
  for (UINT32 i = 0; i < STORE_LIST_MAX; i++) {
    if (variable_set_dispatch(MAILBOX_NAME, &NV_MAILBOX_GUID, 0, 0, nullptr) != EFI_SUCCESS) break;
  }

  // 11.
  return startup_publish();
}

}  // namespace

namespace {

// The layers above the read and write paths, plugged into them.
constexpr WriteSteps write_steps = {
    check_set_variable, g_set_variable_hooks, auth_authenticate_write, auth_release, g_post_write_hooks,
};

}  // namespace

void startup_install_layers() {
  g_nv.get_hooks = g_get_variable_hooks;
  g_nv.write_steps = &write_steps;
}

EFI_STATUS EFIAPI nvstore_image_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  nv_state_reset();
  startup_install_layers();
  EFI_STATUS st = library_setup(system_table);
  if (!EFI_ERROR(st)) st = driver_entry();
  if (EFI_ERROR(st)) startup_withdraw();
  if (EFI_ERROR(st) && g_nv.smram_ranges != nullptr && g_nv.smst != nullptr) {
    g_nv.smst->SmmFreePool(g_nv.smram_ranges);
    g_nv.smram_ranges = nullptr;
    g_nv.smram_range_count = 0;
  }
  return st;
}
