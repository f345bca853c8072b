// Entry point of the setup_field_map firmware image.
#include "field_map.h"

extern "C" EFI_STATUS EFIAPI setup_field_map_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  return field_map_image_entry(image, system_table);
}
