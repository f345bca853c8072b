// The two imports of variables the earlier boot phase left:
// the PEI variable list and the variable HOB.
#include "startup/startup.h"

#include "board/board.h"
#include "nv_guid_bytes.h"
#include "nv_le.h"
#include "nv_mem.h"
#include "nv_state.h"
#include "pi_services.h"
#include "update/update.h"

namespace {

constexpr UINT32 PEI_ENTRY_HEADER = 18;  // length, GUID
constexpr UINT32 AUTH_HEADER_SIZE = 60;
constexpr UINT32 PLAIN_HEADER_SIZE = 32;

UINT64 round4(UINT64 v) { return (v + 3) & ~UINT64(3); }

// Name of a PEI list entry: NUL-terminated UCS-2 within its L bytes; the
// length in bytes including the NUL, 0 when there is no NUL.
UINT32 pei_name_size(const uint8_t *entry, UINT32 length) {
  for (UINT32 i = 0; i + 1 < length; i += 2) {
    if (le16(entry + PEI_ENTRY_HEADER + i) == 0) return i + 2;
  }
  return 0;
}

bool pei_list_has(const uint8_t *list, UINT32 used, const uint8_t *entry) {
  UINT32 length = le16(entry);
  UINT32 name = pei_name_size(entry, length);
  for (UINT32 off = 2; off + PEI_ENTRY_HEADER <= used;) {
    const uint8_t *e = list + off;
    UINT32 l = le16(e);
    if (nv_cmp(e + 2, entry + 2, 16) == 0 && name != 0 && pei_name_size(e, l) == name &&
        nv_cmp(e + PEI_ENTRY_HEADER, entry + PEI_ENTRY_HEADER, name) == 0) {
      return true;
    }
    off += l + PEI_ENTRY_HEADER;
  }
  return false;
}

}  // namespace

// The list is written anew at every start whose HOB list brings entries,
// replacing the one a previous start wrote; a start without entries leaves
// an existing list as it is. No probe for an existing list is made.
EFI_STATUS startup_import_pei_list() {
  EFI_BOOT_SERVICES *bs = g_nv.boot_services;
  uint8_t *list = nullptr;
  UINT32 used = 2;
  UINT16 count = 0;
  UINT32 size = 0;
  for (const uint8_t *entry = hob_find_guid(nullptr, PEI_VARIABLE_HOB_GUID, &size); entry != nullptr;
       entry = hob_find_guid(entry, PEI_VARIABLE_HOB_GUID, &size)) {
    // An entry longer than its HOB would copy bytes from behind the HOB.
    if (size < PEI_ENTRY_HEADER || UINT32(le16(entry)) + PEI_ENTRY_HEADER > size) continue;
    if (list == nullptr) {
      VOID *buffer = nullptr;
      if (bs == nullptr || EFI_ERROR(bs->AllocatePool(EfiBootServicesData, PEI_LIST_LIMIT, &buffer))) {
        return EFI_OUT_OF_RESOURCES;
      }
      list = static_cast<uint8_t *>(buffer);
    }
    UINT32 entry_size = le16(entry) + PEI_ENTRY_HEADER;
    if (used + entry_size > PEI_LIST_LIMIT) {
      bs->FreePool(list);
      return EFI_BUFFER_TOO_SMALL;
    }
    if (pei_list_has(list, used, entry)) continue;
    nv_copy(list + used, entry, entry_size);
    used += entry_size;
    count++;
  }
  if (list == nullptr) return EFI_NOT_FOUND;
  st16(list, count);
  EFI_STATUS st = variable_set_dispatch(PEI_LIST_NAME, &PLATFORM_VENDOR_GUID, 3, used, list);
  bs->FreePool(list);
  return st;
}

EFI_STATUS startup_import_variable_hob() {
  bool auth = true;
  UINT32 hob_size = 0;
  const uint8_t *data = hob_find_guid(nullptr, VARIABLE_HOB_AUTH_GUID, &hob_size);
  if (data == nullptr) {
    auth = false;
    data = hob_find_guid(nullptr, VARIABLE_HOB_PLAIN_GUID, &hob_size);
  }
  if (data == nullptr) return EFI_NOT_FOUND;

  const UINT32 header = auth ? AUTH_HEADER_SIZE : PLAIN_HEADER_SIZE;
  const UINT32 off_name_size = auth ? 36 : 8;
  const UINT32 off_data_size = auth ? 40 : 12;
  const UINT32 off_guid = auth ? 44 : 16;
  // The walk stays inside the HOB whatever its store header claims.
  if (hob_size < VARIABLE_STORE_HEADER_SIZE) return EFI_NOT_FOUND;
  UINT64 limit = hob_size & ~UINT64(3);
  UINT64 end = round4(le32(data + VARIABLE_STORE_OFF_SIZE));
  if (end > limit) end = limit;

  EFI_STATUS result = EFI_SUCCESS;
  UINT64 pos = round4(VARIABLE_STORE_HEADER_SIZE);
  while (pos + header <= end && le16(data + pos) == VARIABLE_START_ID) {
    const uint8_t *h = data + pos;
    UINT8 state = h[2];
    UINT32 attributes = le32(h + 4);
    UINT32 name_size = le32(h + off_name_size);
    UINT32 data_size = le32(h + off_data_size);
    UINT64 data_start = pos + header;
    // A record with an erased field is only a header: nothing of it is read.
    const bool erased = state == 0xFF || data_size == 0xFFFFFFFF || name_size == 0xFFFFFFFF || attributes == 0xFFFFFFFF;
    if (erased) {
      data_size = 0;
    } else {
      data_start = pos + header + name_size;
    }
    // A record reaching past the end is not imported and ends the walk.
    if (data_start + data_size > end) break;
    if (!erased && state == VARIABLE_STATE_ADDED) {
      const uint8_t *name = h + header;
      // The name is handed on only as a NUL-terminated UCS-2 string that
      // lies in the record; the copy keeps it aligned.
      EFI_STATUS st = EFI_INVALID_PARAMETER;
      if (name_size >= 2 && (name_size & 1) == 0 && le16(name + name_size - 2) == 0) {
        VOID *copy = nullptr;
        st = g_nv.smst->SmmAllocatePool(EfiRuntimeServicesData, name_size + data_size + 1, &copy);
        if (!EFI_ERROR(st)) {
          uint8_t *c = static_cast<uint8_t *>(copy);
          nv_copy(c, name, name_size);
          nv_copy(c + name_size, data + data_start, data_size);
          EFI_GUID guid;
          guid_from_bytes(&guid, h + off_guid);
          const CHAR16 *n = reinterpret_cast<const CHAR16 *>(c);
          if (mailbox_variable(n, &guid)) {
            st = EFI_WRITE_PROTECTED;
          } else {
            // The earlier boot phase wrote these outside SMM: a variable that
            // does not fit beside the stored ones is left out, and nothing
            // stored is dropped for it.
            const BOOLEAN outer = g_nv.outside_write;
            g_nv.outside_write = TRUE;
            st = variable_set_dispatch(n, &guid, attributes, data_size, data_size ? c + name_size : nullptr);
            g_nv.outside_write = outer;
          }
          g_nv.smst->SmmFreePool(copy);
        }
      }
      if (EFI_ERROR(st)) result = st;
    }
    pos = round4(data_start + data_size);
  }
  return result;
}
