/*
 * Finds the HOB list through the system table's configuration table and walks it for GUID HOBs. A
 * search returns a pointer to the HOB's data, and passing that pointer back as `after` resumes
 * behind it, so repeated calls visit each match in list order.
 */
#include "board/board.h"

#include "nv_guid_bytes.h"
#include "nv_le.h"
#include "nv_mem.h"
#include "nv_state.h"
#include "pi_services.h"

namespace {

// Compares as bytes, so the HOB's GUID is never read through an EFI_GUID pointer.
bool guid_at(const uint8_t *p, const EFI_GUID &guid) {
  uint8_t bytes[16];
  guid_to_bytes(bytes, &guid);
  return nv_cmp(p, bytes, 16) == 0;
}

}  // namespace

const uint8_t *hob_list() {
  EFI_SYSTEM_TABLE *st = g_nv.system_table;
  if (st == nullptr || st->ConfigurationTable == nullptr) return nullptr;
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++) {
    if (guid_equal(st->ConfigurationTable[i].VendorGuid, EFI_HOB_LIST_GUID)) {
      return static_cast<const uint8_t *>(st->ConfigurationTable[i].VendorTable);
    }
  }
  return nullptr;
}

const uint8_t *hob_find_guid(const uint8_t *after, const EFI_GUID &guid, UINT32 *data_size) {
  const uint8_t *p = after;
  if (p == nullptr) {
    p = hob_list();
  } else {
    // `after` must be a data pointer returned earlier: stepping back by the data offset recovers
    // the HOB start, whose length leads to the next HOB.
    p = after - HOB_GUID_DATA_OFFSET;
    p += le16(p + HOB_OFF_LENGTH);
  }
  if (p == nullptr) return nullptr;
  for (;;) {
    UINT16 type = le16(p + HOB_OFF_TYPE);
    UINT16 length = le16(p + HOB_OFF_LENGTH);
    // A HOB shorter than its header would loop forever: the list ends there.
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length < HOB_HEADER_SIZE) return nullptr;
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && length >= HOB_GUID_DATA_OFFSET && guid_at(p + HOB_OFF_GUID, guid)) {
      if (data_size != nullptr) *data_size = length - HOB_GUID_DATA_OFFSET;
      return p + HOB_GUID_DATA_OFFSET;
    }
    p += length;
  }
}
