// Defaults: the holders "StdDefaults" and "MfgDefaults" carry whole store
// images; variables the NV store drops read as their defaults through the
// defaults stores opened over the holders' data.
#include "update/defaults.h"

#include "flash/flash.h"
#include "lookup/lookup.h"
#include "nv_mem.h"
#include "nv_state.h"
#include "nv_status.h"
#include "nvar.h"
#include "pi_fv.h"
#include "record/record.h"
#include "smm_pool.h"
#include "uefi_tables.h"
#include "update/preserve.h"
#include "update/preserved.h"
#include "update/reclaim.h"
#include "update/setvar.h"
#include "update/special.h"
#include "update/writer.h"

namespace {

// The one variable whose length defaults_image_check lets differ between the current and the new
// image.
constexpr CHAR16 PLATFORM_LANG_NAME[] = u"PlatformLang";

struct ApplyFilterArg {
  const StoreDescriptor *std_defaults;  // null when there is none
  UINT8 mode;
};

// True keeps the variable in the rebuilt store, false drops it so that it reads as its default.
// With neither mode bit set everything is dropped. With DEFAULTS_APPLY_KEEP_UNDEFAULTED a variable
// that "StdDefaults" lacks is kept, and without a "StdDefaults" store that means every variable
// except the holders.
bool apply_filter(const void *arg, const CHAR16 *name, const EFI_GUID *guid) {
  const ApplyFilterArg *a = static_cast<const ApplyFilterArg *>(arg);
  if (defaults_holder(name, guid)) return false;  // placed before the copy
  if (a->mode & DEFAULTS_APPLY_KEEP_UNDEFAULTED) {
    uint32_t name_size = 0;
    if (a->std_defaults == nullptr || store_find(name, guid, a->std_defaults, &name_size) == nullptr) return true;
  }
  if (a->mode & DEFAULTS_APPLY_KEEP_PRESERVED) return preserved_list_member(name, guid);
  return false;
}

// Reads one variable of a defaults image; an absent one is a refusal.
EFI_STATUS read_for_check(const CHAR16 *name, const EFI_GUID *guid, StoreDescriptor *store, uint8_t *buffer,
                          UINT64 capacity, UINT32 *attributes, UINTN *size) {
  *size = capacity;
  EFI_STATUS st = store_get_variable(name, guid, attributes, size, buffer, store, nullptr);
  if (st == EFI_NOT_FOUND) return EFI_ACCESS_DENIED;
  return st;
}

}  // namespace

EFI_STATUS defaults_find_firmware_image(VOID **address, UINTN *size) {
  EFI_BOOT_SERVICES *bs = g_nv.boot_services;
  if (bs == nullptr || address == nullptr || size == nullptr) return EFI_NOT_FOUND;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, nullptr, &count, &handles)))
    return EFI_NOT_FOUND;
  EFI_STATUS result = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count; i++) {
    VOID *iface = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &iface)) || iface == nullptr)
      continue;
    EFI_FIRMWARE_VOLUME2_PROTOCOL *fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(iface);
    VOID *buffer = nullptr;
    UINTN buffer_size = 0;
    UINT32 auth = 0;
    // The null buffer makes ReadSection allocate one. Comparing with EFI_SUCCESS also turns down
    // warning statuses, which EFI_ERROR would let through.
    if (fv->ReadSection(fv, &FIRMWARE_DEFAULTS_FILE_GUID, EFI_SECTION_RAW, 0, &buffer, &buffer_size, &auth) ==
        EFI_SUCCESS) {
      *address = buffer;
      *size = buffer_size;
      result = EFI_SUCCESS;
      break;
    }
  }
  // The handle list is freed whether or not a volume matched; without a match `address` and `size`
  // keep the caller's values.
  bs->FreePool(handles);
  return result;
}

// Builds the replacement in a temporary store of the same size, holders first and then the
// variables the filter keeps, and rewrites the NV store only at the end. A failure before that
// leaves it as it was.
EFI_STATUS defaults_apply(StoreDescriptor *nv, bool from_firmware, UINT8 mode) {
  status_code_report_always(SC_TYPE_PROGRESS, SC_VALUE_DEFAULTS_APPLY);

  StoreDescriptor target;
  EFI_STATUS st = store_make_temp(&target, nv->size, nv->header_size, nv->flags);
  if (EFI_ERROR(st)) return st;
  nv_copy(target.base, nv->base, nv->header_size);

  // Source of the holders.
  StoreDescriptor firmware;
  StoreDescriptor *source = nv;
  VOID *image = nullptr;
  if (from_firmware) {
    UINTN image_size = 0;
    if (EFI_ERROR(defaults_find_firmware_image(&image, &image_size))) {
      scratch_put(target.base);
      return EFI_SUCCESS;  // nothing to apply: the NV store stays as it is
    }
    store_describe_defaults(&firmware, static_cast<uint8_t *>(image), image_size);
    source = &firmware;
  }

  st = variable_copy(STD_DEFAULTS_NAME, &DEFAULTS_VARIABLE_GUID, source, &target);
  // A missing holder is no failure, as a source may carry just one of the two; any other error
  // skips the remaining copies.
  if (st == EFI_NOT_FOUND) st = EFI_SUCCESS;
  if (!EFI_ERROR(st)) {
    st = variable_copy(MFG_DEFAULTS_NAME, &DEFAULTS_VARIABLE_GUID, source, &target);
    if (st == EFI_NOT_FOUND) st = EFI_SUCCESS;
  }
  if (!EFI_ERROR(st)) {
    StoreDescriptor std_store;
    // The filter looks up names in this store, which lies over the source's data, so the firmware
    // image may be freed only after the copy.
    ApplyFilterArg arg = {store_open_defaults(STD_DEFAULTS_NAME, source, &std_store), mode};
    st = store_copy_variables(nv, &target, apply_filter, &arg,
                              (mode & DEFAULTS_APPLY_KEEP_PRESERVED) ? boot_options_step : nullptr);
  }

  if (image != nullptr) g_nv.boot_services->FreePool(image);

  // An empty result is not written, since it would wipe the NV store.
  if (!EFI_ERROR(st) && target.free_ptr != target.first_record) {
    // The NV descriptor may not have been scanned yet: measure its used bytes
    // on a scanned copy.
    StoreDescriptor scanned = *nv;
    store_finish_scan(&scanned);
    // With the NV store as its own source, an equal used length is taken to mean that nothing was
    // dropped, and the rewrite is saved. Holders from the firmware image can differ at equal
    // length, so that case is written regardless.
    const bool unchanged = source == nv && target.free_ptr - target.base == scanned.free_ptr - scanned.base;
    if (!unchanged) st = store_rewrite(nv, &target);
  }
  scratch_put(target.base);
  return st;
}

EFI_STATUS defaults_image_check(const CHAR16 *name, UINT64 size, const VOID *data) {
  StoreDescriptor fresh;
  store_describe_defaults(&fresh, static_cast<uint8_t *>(const_cast<VOID *>(data)), size);
  StoreDescriptor current;
  if (g_nv.list.nv == nullptr || store_open_defaults(name, g_nv.list.nv, &current) == nullptr) return EFI_NOT_FOUND;
  // The length change that "PlatformLang" has to account for. If the image grows from 1000 to 1003
  // bytes, `diff` is 3; a value going from 3 to 6 bytes matches it and sets it to 0, while a
  // change of 2 is refused.
  INT64 diff = INT64(size) - INT64(current.size);

  uint8_t *slots[3] = {};
  // A size beyond 32 bits gets no slot, because the cast would cut it down to a slot too small for
  // the data.
  for (uint8_t *&slot : slots) slot = size <= 0xFFFFFFFFu ? scratch_get(UINT32(size)) : nullptr;
  if (slots[0] == nullptr || slots[1] == nullptr || slots[2] == nullptr) {
    for (uint8_t *slot : slots)
      if (slot) scratch_put(slot);
    return EFI_OUT_OF_RESOURCES;
  }
  uint8_t *const fresh_data = slots[1];
  uint8_t *const current_data = slots[2];
  EFI_STATUS st = EFI_SUCCESS;

  CHAR16 *var_name = reinterpret_cast<CHAR16 *>(slots[0]);
  // The empty name starts the enumeration; each call then replaces name and GUID with the next
  // variable's.
  var_name[0] = 0;
  EFI_GUID guid = {};
  for (;;) {
    // Set anew each round, because the call takes the capacity here and may overwrite it.
    UINTN name_size = size;
    EFI_STATUS en = store_get_next_name(&name_size, var_name, &guid, &fresh);
    if (en == EFI_NOT_FOUND) break;  // every variable restated
    if (EFI_ERROR(en)) {
      st = en;
      break;
    }
    UINT32 fresh_attr = 0, current_attr = 0;
    UINTN fresh_size = 0, current_size = 0;
    st = read_for_check(var_name, &guid, &fresh, fresh_data, size, &fresh_attr, &fresh_size);
    if (EFI_ERROR(st)) break;
    EFI_STATUS pre = variable_set_precheck(var_name, &guid, fresh_attr, fresh_size, fresh_data);
    // Write protection alone does not refuse the image, as the variable may be restated unchanged;
    // the comparison further down enforces that. Any other failing precheck refuses it.
    const bool read_only = pre == EFI_WRITE_PROTECTED;
    if (EFI_ERROR(pre) && !read_only) {
      st = EFI_ACCESS_DENIED;
      break;
    }
    st = read_for_check(var_name, &guid, &current, current_data, size, &current_attr, &current_size);
    if (EFI_ERROR(st)) break;
    if (fresh_size != current_size) {
      const INT64 change = INT64(fresh_size) - INT64(current_size);
      if (!name_equal(var_name, PLATFORM_LANG_NAME) || !guid_equal(guid, EFI_GLOBAL_VARIABLE_GUID) || change != diff) {
        st = EFI_ACCESS_DENIED;
        break;
      }
      diff = 0;
    }
    if (fresh_attr != current_attr ||
        (read_only && (fresh_size != current_size || nv_cmp(fresh_data, current_data, fresh_size) != 0))) {
      st = EFI_ACCESS_DENIED;
      break;
    }
  }

  for (uint8_t *slot : slots) scratch_put(slot);
  // Tested before `st`, so a length difference left unexplained gives EFI_ACCESS_DENIED even when
  // the walk stopped on another error.
  if (diff != 0) return EFI_ACCESS_DENIED;
  return st;
}

EFI_STATUS defaults_check_new_image(const CHAR16 *name, const uint8_t *prefix, UINT64 prefix_size, UINT64 size,
                                    const VOID *data) {
  if (prefix == nullptr || prefix_size == 0) return defaults_image_check(name, size, data);
  const UINT64 total = prefix_size + size;
  if (total < size) return EFI_OUT_OF_RESOURCES;
  // Taken from the SMM pool, which leaves the scratch slots to the check. Appending 40 bytes to a
  // 1000-byte image has all 1040 judged, not just the new ones.
  uint8_t *image = smm_pool_alloc(total);
  if (image == nullptr) return EFI_OUT_OF_RESOURCES;
  nv_copy(image, prefix, size_t(prefix_size));
  if (size != 0) nv_copy(image + prefix_size, data, size_t(size));
  EFI_STATUS st = defaults_image_check(name, total, image);
  smm_pool_free(image);
  return st;
}
