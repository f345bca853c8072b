// Defaults inside the update layer: the holder names, the check of a new
// defaults image and the firmware defaults image (applying the defaults and
// re-opening the defaults stores are offered in update/update.h).
#pragma once
#include "efi_types.h"
#include "store.h"
#include "update/update.h"

constexpr CHAR16 STD_DEFAULTS_NAME[] = u"StdDefaults";
constexpr CHAR16 MFG_DEFAULTS_NAME[] = u"MfgDefaults";

// Progress code reported while the defaults are applied.
constexpr UINT32 SC_VALUE_DEFAULTS_APPLY = 0x03108002;

// FFS file of the firmware defaults image {9221315B-30BB-46B5-813E-1B1BF4712BD3}.
constexpr EFI_GUID FIRMWARE_DEFAULTS_FILE_GUID = {
    0x9221315B, 0x30BB, 0x46B5, {0x81, 0x3E, 0x1B, 0x1B, 0xF4, 0x71, 0x2B, 0xD3}};

// Decides whether `data` (`size` bytes) may replace the current image of the
// holder `name`: it must restate the current image (same variables, sizes and
// attributes, read-only values unchanged), with "PlatformLang" the one value
// whose length may change, by exactly the change of the image length.
// EFI_SUCCESS; EFI_ACCESS_DENIED when it does not restate it; EFI_NOT_FOUND
// when the NV store holds no such holder; EFI_OUT_OF_RESOURCES without three
// scratch slots of `size` bytes.
EFI_STATUS defaults_image_check(const CHAR16 *name, UINT64 size, const VOID *data);

// A write of the holder `name`: an append (`prefix` the current image) leaves
// the current image followed by the appended bytes, and that image is
// judged (composed in SMM pool); otherwise `data` itself.
// defaults_image_check's statuses.
EFI_STATUS defaults_check_new_image(const CHAR16 *name, const uint8_t *prefix, UINT64 prefix_size, UINT64 size,
                                    const VOID *data);

// The RAW section of the firmware defaults file, read from the first firmware
// volume that has it, into boot-services pool that the caller frees with
// FreePool. EFI_NOT_FOUND when no volume has it (or there are no boot
// services).
EFI_STATUS defaults_find_firmware_image(VOID **address, UINTN *size);
