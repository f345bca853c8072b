// Flash update protocol: lets firmware-update code carry the preserved
// variables into a new store image, and move the NV store to new flash copies.
#pragma once
#include "efi_types.h"

// {F3224A5E-17A3-47C2-A38B-481456863C74}
constexpr EFI_GUID FLASH_UPDATE_PROTOCOL_GUID = {
    0xF3224A5E, 0x17A3, 0x47C2, {0xA3, 0x8B, 0x48, 0x14, 0x56, 0x86, 0x3C, 0x74}};

struct FlashUpdateProtocol;

// Merges the preserved variables and boot options of the NV store into the
// store image `image` of `size` bytes; with `commit` the NV store is then
// rewritten from the merged image (the size must equal the NV store's).
using FlashUpdateMerge = EFI_STATUS(EFIAPI *)(FlashUpdateProtocol *self, VOID *image, UINTN size, BOOLEAN commit);
// Moves the NV store to the flash copies at `active` (holding a store region
// of `size` bytes) and `spare` (erased, or 0 for a single copy), then merges
// the preserved variables and boot options back in.
using FlashUpdateRelocate = EFI_STATUS(EFIAPI *)(FlashUpdateProtocol *self, EFI_PHYSICAL_ADDRESS active,
                                                 EFI_PHYSICAL_ADDRESS spare, UINTN size);

struct FlashUpdateProtocol {
  FlashUpdateMerge merge;
  FlashUpdateRelocate relocate;
};

EFI_STATUS EFIAPI flash_update_merge(FlashUpdateProtocol *self, VOID *image, UINTN size, BOOLEAN commit);
EFI_STATUS EFIAPI flash_update_relocate(FlashUpdateProtocol *self, EFI_PHYSICAL_ADDRESS active,
                                        EFI_PHYSICAL_ADDRESS spare, UINTN size);

// The instance start-up installs; it is never written through.
extern const FlashUpdateProtocol flash_update_protocol;
