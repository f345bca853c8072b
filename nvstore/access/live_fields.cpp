// Live setup fields (the provider's values patched into reads, every stored
// change told to the provider) and the board variables' hooks. No state of
// their own: each call decides afresh from the provider and the variables.
#include "access/hooks.h"

#include "lookup/lookup.h"
#include "nv_guid_bytes.h"
#include "nv_le.h"
#include "nv_mem.h"
#include "nv_state.h"
#include "record/record.h"
#include "smm_pool.h"
#include "update/update.h"

// Offsets agree with the setup field map's tables (checked by the tests).
const LiveField g_live_fields[LIVE_FIELD_ROWS] = {
    {0x800000000000700BULL, SETUP_GUID, u"Setup", 3266, 1},
    {0x800000000000700CULL, SETUP_GUID, u"Setup", 3267, 1},
    {0x800000000000700DULL, SETUP_GUID, u"Mt86Report1", 0, 180},
    {0x800000000000700EULL, SETUP_GUID, u"Mt86Report2", 0, 180},
    {0x800000000000700FULL, SETUP_GUID, u"Mt86Report3", 0, 180},
    {0x8000000000007015ULL, OCMR_SETTINGS_GUID, u"VARSTORE_OCMR_SETTINGS_NAME", 529, 1},
    {0x8000000000007016ULL, OCMR_SETTINGS_GUID, u"VARSTORE_OCMR_SETTINGS_NAME", 528, 1},
    {0x8000000000007001ULL, SA_SETUP_GUID, u"SaSetup", 250, 1},
    {0x8000000000007002ULL, SA_SETUP_GUID, u"SaSetup", 1001, 1},
    {0x8000000000007003ULL, SA_SETUP_GUID, u"SaSetup", 251, 31},
    {0x8000000000007004ULL, SA_SETUP_GUID, u"SaSetup", 282, 31},
    {0x8000000000007005ULL, SA_SETUP_GUID, u"SaSetup", 313, 31},
    {0x8000000100007006ULL, SETUP_GUID, u"Setup", 3255, 1},
    {0x8000000100007007ULL, SETUP_GUID, u"Setup", 3201, 1},
    {0x8000000000007011ULL, SETUP_GUID, u"Setup", 3268, 1},
    {0x8000000000007012ULL, SETUP_GUID, u"Setup", 3269, 1},
    {0x8000000000007013ULL, SETUP_GUID, u"Setup", 3270, 1},
    {0x8000000000007014ULL, SETUP_GUID, u"Setup", 3271, 1},
    {0x8000000000007019ULL, SETUP_GUID, u"Setup", 3272, 1},
    {0x8000000000007018ULL, SETUP_GUID, u"Setup", 2812, 1},
};

namespace {

constexpr UINTN KELD_FLAG_READ_SIZE = 2;
constexpr UINTN SAVE_SETUP_READ_SIZE = 163;
constexpr UINTN BOARD_FLAG_READ_SIZE = 33;
constexpr UINTN BOARD_ITEM_SIZE = 31;
constexpr UINT32 BOOT_FLOW_SWALLOWED = 6;

struct Provider {
  LIVE_FIELD_GET get;
  LIVE_FIELD_SET set;
};

// Looked up at every call: the board may publish or withdraw it at any time.
bool provider_find(Provider *out) {
  const EFI_SMM_SYSTEM_TABLE2 *smst = g_nv.smst;
  if (smst == nullptr || smst->SmmConfigurationTable == nullptr) return false;
  for (UINTN i = 0; i < smst->NumberOfTableEntries; i++) {
    const EFI_CONFIGURATION_TABLE &t = smst->SmmConfigurationTable[i];
    if (!guid_equal(t.VendorGuid, LIVE_FIELD_PROVIDER_GUID) || t.VendorTable == nullptr) continue;
    const uint8_t *p = static_cast<const uint8_t *>(t.VendorTable);
    out->get = reinterpret_cast<LIVE_FIELD_GET>(uintptr_t(le64(p + LIVE_FIELD_PROVIDER_OFF_GET)));
    out->set = reinterpret_cast<LIVE_FIELD_SET>(uintptr_t(le64(p + LIVE_FIELD_PROVIDER_OFF_SET)));
    return true;
  }
  return false;
}

// The rows in the form the provider reads, terminator included; built once.
const uint8_t *provider_rows() {
  uint8_t *rows = g_nv.live_field_rows;
  if (g_nv.live_field_rows_built) return rows;
  nv_fill(rows, 0, sizeof(g_nv.live_field_rows));
  for (UINTN i = 0; i < LIVE_FIELD_ROWS; i++) {
    uint8_t *r = rows + i * LIVE_FIELD_ROW_SIZE;
    const LiveField &f = g_live_fields[i];
    st64(r + LIVE_FIELD_ROW_OFF_KEY, f.key);
    guid_to_bytes(r + LIVE_FIELD_ROW_OFF_GUID, &f.guid);
    st64(r + LIVE_FIELD_ROW_OFF_NAME, UINT64(uintptr_t(f.name)));
    st64(r + LIVE_FIELD_ROW_OFF_OFFSET, f.offset);
    st64(r + LIVE_FIELD_ROW_OFF_SIZE, f.size);
  }
  g_nv.live_field_rows_built = TRUE;
  return rows;
}

bool row_matches(const LiveField &f, const CHAR16 *name, const EFI_GUID *guid) {
  return f.name != nullptr && guid_equal(f.guid, *guid) && name_equal(f.name, name);
}

// Reads a board variable into `buffer` (at most `room` bytes, the rest zero);
// false when it cannot be read. `size` receives the bytes stored.
bool board_read(const CHAR16 *name, const EFI_GUID &guid, UINT8 *buffer, UINTN room, UINTN *size,
                UINT32 *attributes = nullptr) {
  nv_fill(buffer, 0, room);
  *size = room;
  return !EFI_ERROR(variable_get_core(name, &guid, attributes, size, buffer));
}

// Only plain writes are restored: the fields of an append or of an
// authenticated write do not lie at their offsets in the data.
bool live_field_restorable(UINT32 attributes) {
  return (attributes & (EFI_VARIABLE_APPEND_WRITE | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                        EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) == 0;
}

// True when the board is told a field of this write, so that it may refuse
// one.
bool live_field_told(const CHAR16 *name, const EFI_GUID *guid, UINTN data_size, const VOID *data) {
  if (name == nullptr || guid == nullptr || data == nullptr) return false;
  for (UINTN i = 0; i < LIVE_FIELD_ROWS; i++) {
    const LiveField &f = g_live_fields[i];
    if (row_matches(f, name, guid) && f.offset + f.size <= data_size) return true;
  }
  return false;
}

}  // namespace

EFI_STATUS EFIAPI live_field_read_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                       UINTN *data_size, VOID *data) {
  Provider provider;
  if (name == nullptr || guid == nullptr || data_size == nullptr || !provider_find(&provider)) return EFI_UNSUPPORTED;
  const uint8_t *rows = provider_rows();
  bool read = false, patched = false;
  UINTN size_read = 0;
  for (UINTN i = 0; i < LIVE_FIELD_ROWS; i++) {
    const LiveField &f = g_live_fields[i];
    if (!row_matches(f, name, guid)) continue;
    if (!read) {
      UINTN size = *data_size;
      // The front end reads it again and reports the error itself.
      if (EFI_ERROR(variable_get_core(name, guid, attributes, &size, data))) return EFI_UNSUPPORTED;
      *data_size = size;
      size_read = size;
      read = true;
    }
    if (provider.get == nullptr) continue;
    VOID *value = nullptr;
    UINTN value_size = 0;
    if (EFI_ERROR(provider.get(rows + i * LIVE_FIELD_ROW_SIZE, &value, &value_size)) || value == nullptr) continue;
    if (value_size == f.size && f.offset + f.size <= size_read) {
      nv_copy(static_cast<uint8_t *>(data) + f.offset, value, size_t(f.size));
      patched = true;
    }
  }
  return patched ? EFI_SUCCESS : EFI_UNSUPPORTED;
}


// The restore copy is taken before the write: once the write is stored it
// is too late to find there is no room to take a refused value back.
EFI_STATUS EFIAPI live_field_reserve_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                          UINTN data_size, const VOID *data) {
  Provider provider;
  if (!live_field_restorable(attributes) || !live_field_told(name, guid, data_size, data) ||
      !provider_find(&provider) || provider.set == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // A copy still held (a write that never reached the post-write chain) is
  // given back first.
  if (g_nv.live_field_restore != nullptr) smm_pool_free(g_nv.live_field_restore);
  g_nv.live_field_restore = smm_pool_alloc(data_size);
  g_nv.live_field_restore_for = data;
  return g_nv.live_field_restore == nullptr ? EFI_OUT_OF_RESOURCES : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI live_field_write_through_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                                UINTN data_size, const VOID *data, EFI_STATUS status) {
  // The copy reserved for this write, if any; given back on every path.
  uint8_t *copy = g_nv.live_field_restore_for == data ? g_nv.live_field_restore : nullptr;
  if (copy != nullptr) {
    g_nv.live_field_restore = nullptr;
    g_nv.live_field_restore_for = nullptr;
  }
  Provider provider;
  if (EFI_ERROR(status) || name == nullptr || guid == nullptr || !provider_find(&provider)) {
    smm_pool_free(copy);
    return EFI_SUCCESS;
  }
  const uint8_t *rows = provider_rows();
  // A field the board refused takes the board's value in the stored copy: a
  // write that reports success must not leave a value the board did not take.
  const bool restorable = live_field_restorable(attributes);
  bool restore = false;
  for (UINTN i = 0; i < LIVE_FIELD_ROWS; i++) {
    const LiveField &f = g_live_fields[i];
    if (!row_matches(f, name, guid) || f.offset + f.size > data_size || data == nullptr) continue;
    const uint8_t *row = rows + i * LIVE_FIELD_ROW_SIZE;
    const uint8_t *field = static_cast<const uint8_t *>(data) + f.offset;
    if (provider.set == nullptr || provider.set(row, field, UINTN(f.size)) != EFI_WRITE_PROTECTED) continue;
    VOID *value = nullptr;
    UINTN value_size = 0;
    if (provider.get == nullptr || EFI_ERROR(provider.get(row, &value, &value_size)) || value == nullptr ||
        value_size != f.size || !restorable || nv_cmp(value, field, size_t(f.size)) == 0) {
      continue;
    }
    // Reserved before the write; a write no reservation was made for (the
    // provider appeared in between) takes one now.
    if (copy == nullptr) copy = smm_pool_alloc(data_size);
    if (copy == nullptr) continue;
    if (!restore) nv_copy(copy, data, data_size);
    restore = true;
    nv_copy(copy + f.offset, value, size_t(f.size));
  }
  if (restore) (void)variable_set_core(name, guid, attributes, data_size, copy);
  smm_pool_free(copy);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI saved_setup_read_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                        UINTN *data_size, VOID *data) {
  if (data == nullptr || data_size == nullptr || name == nullptr || guid == nullptr ||
      !guid_equal(*guid, SAVED_SETUP_GUID) || !name_equal(name, u"ORVQXESetup")) {
    return EFI_UNSUPPORTED;
  }
  UINT8 flags[KELD_FLAG_READ_SIZE];
  UINTN size = 0;
  if (!board_read(u"KELDPSWFlagTable", KELD_PSW_FLAG_TABLE_GUID, flags, sizeof(flags), &size) || size < 1 ||
      flags[0] == 0) {
    return EFI_UNSUPPORTED;
  }
  UINT8 saved[SAVE_SETUP_READ_SIZE];
  if (!board_read(u"SaveORVQXESetup", SAVE_SAVED_SETUP_GUID, saved, sizeof(saved), &size) || size < 2) {
    nv_wipe(saved, sizeof(saved));
    return EFI_UNSUPPORTED;
  }
  // Only what the copy holds: a short copy gives a short value.
  const UINTN available = size - 1 < SAVED_SETUP_SIZE ? size - 1 : SAVED_SETUP_SIZE;
  EFI_STATUS st = EFI_SUCCESS;
  if (*data_size < available) {
    st = EFI_BUFFER_TOO_SMALL;
  } else {
    if (attributes != nullptr)
      *attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    nv_copy(data, saved + 1, available);
  }
  *data_size = available;
  nv_wipe(saved, sizeof(saved));
  return st;
}

EFI_STATUS EFIAPI board_item_control_read_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                               UINTN *data_size, VOID *data) {
  if (data == nullptr || data_size == nullptr || name == nullptr || guid == nullptr ||
      !guid_equal(*guid, SI_BOARD_ITEM_CONTROL_GUID) || !name_equal(name, u"SIBoardItemControl")) {
    return EFI_UNSUPPORTED;
  }
  UINT8 table[BOARD_FLAG_READ_SIZE];
  UINTN size = 0;
  UINT32 table_attributes = 0;
  if (!board_read(u"SIBoardFlagTable", SI_BOARD_FLAG_TABLE_GUID, table, sizeof(table), &size, &table_attributes) ||
      size < 3 || table[1] == 0) {
    return EFI_UNSUPPORTED;
  }
  const UINTN available = size - 2 < BOARD_ITEM_SIZE ? size - 2 : BOARD_ITEM_SIZE;
  if (*data_size < available) {
    *data_size = available;
    return EFI_BUFFER_TOO_SMALL;
  }
  // The value served is part of the flag table: its attributes are reported.
  if (attributes != nullptr) *attributes = table_attributes;
  nv_copy(data, table + 2, available);
  *data_size = available;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI boot_flow_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                 const VOID *data) {
  if (data == nullptr || data_size == 0 || !guid_equal(*guid, BOOT_FLOW_GUID) || !name_equal(name, u"BootFlow")) {
    return EFI_UNSUPPORTED;
  }
  UINT8 control[BOARD_ITEM_SIZE];
  UINTN size = 0;
  if (!board_read(u"SIBoardItemControl", SI_BOARD_ITEM_CONTROL_GUID, control, sizeof(control), &size) || size < 2 ||
      control[0] != 1 || control[1] != 0) {
    return EFI_UNSUPPORTED;
  }
  if (data_size >= 4 && le32(static_cast<const uint8_t *>(data)) == BOOT_FLOW_SWALLOWED) return EFI_SUCCESS;
  return EFI_UNSUPPORTED;
}
