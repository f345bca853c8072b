// Entry point of the nvstore_smm firmware image.
#include "startup/startup.h"

extern "C" EFI_STATUS EFIAPI nvstore_smm_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  return nvstore_image_entry(image, system_table);
}
