/*
 * Supplies a filter and a post step in the form store_copy_variables takes. The filter picks
 * listed variables during the walk of the source; the post step then adds the boot options, whose
 * names are known only from the contents of BootOrder.
 */
#include "update/preserve.h"

#include "nv_le.h"
#include "update/preserved.h"

namespace {

constexpr UINTN kBootOrderMax = 100;

// "Boot" followed by four upper-case hexadecimal digits: always 8 characters
// for a 16-bit option number.
void boot_option_name(UINT16 number, CHAR16 out[9]) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out[0] = u'B';
  out[1] = u'o';
  out[2] = u'o';
  out[3] = u't';
  // The highest digit comes first: 0x001A is shifted by 12, 8, 4 and 0, giving Boot001A.
  for (int i = 0; i < 4; ++i) out[4 + i] = CHAR16(kHex[(number >> (12 - 4 * i)) & 0xF]);
  out[8] = 0;
}

using PostStepFn = EFI_STATUS (*)(const CopyOps *ops);
constexpr PostStepFn kPreservedSteps[] = {boot_options_step, nullptr};

}  // namespace

const CopyPredicate preserved_filter_list[] = {preserved_list_member, nullptr};

EFI_STATUS boot_options_step(const CopyOps *ops) {
  uint8_t order[kBootOrderMax];
  UINTN size = sizeof(order);
  if (EFI_ERROR(ops->read(ops, u"BootOrder", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, order))) return EFI_SUCCESS;

  EFI_STATUS st = ops->copy(ops, u"BootOrder", &EFI_GLOBAL_VARIABLE_GUID);
  // EFI_ALREADY_STARTED means the target already holds the variable; its value stays.
  if (EFI_ERROR(st) && st != EFI_ALREADY_STARTED) return st;

  // Entries are 16-bit little-endian numbers, so the buffer holds 50 at most; an odd last byte is
  // ignored.
  for (UINTN i = 0; i + 2 <= size; i += 2) {
    CHAR16 name[9];
    boot_option_name(le16(order + i), name);
    st = ops->copy(ops, name, &EFI_GLOBAL_VARIABLE_GUID);
    if (EFI_ERROR(st) && st != EFI_NOT_FOUND && st != EFI_ALREADY_STARTED) return st;
  }
  return EFI_SUCCESS;
}

EFI_STATUS preserved_post_step(const CopyOps *ops) {
  for (const PostStepFn *step = kPreservedSteps; *step != nullptr; ++step) {
    EFI_STATUS st = (*step)(ops);
    if (EFI_ERROR(st)) return st;
  }
  return EFI_SUCCESS;
}
