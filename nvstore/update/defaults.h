// Defaults held in "StdDefaults" / "MfgDefaults": applying them to the NV
// store, re-opening the defaults stores after the NV image moved, checking a
// new defaults image, and finding the firmware defaults image.
#pragma once
#include "efi_types.h"
#include "store.h"

// Apply mode bits.
constexpr UINT8 DEFAULTS_APPLY_KEEP_UNDEFAULTED = 0x01;  // keep NV variables without a standard default
constexpr UINT8 DEFAULTS_APPLY_KEEP_PRESERVED = 0x02;    // keep preserved variables and the boot options
constexpr UINT8 DEFAULTS_APPLY_STARTUP = 0x03;

// Which holder a defaults store of the list shows (g_nv.defaults_shown).
constexpr UINT8 DEFAULTS_SHOWS_STD = 1;
constexpr UINT8 DEFAULTS_SHOWS_MFG = 2;

// Progress code reported while the defaults are applied.
constexpr UINT32 SC_VALUE_DEFAULTS_APPLY = 0x03108002;

// FFS file of the firmware defaults image {9221315B-30BB-46B5-813E-1B1BF4712BD3}.
constexpr EFI_GUID FIRMWARE_DEFAULTS_FILE_GUID = {
    0x9221315B, 0x30BB, 0x46B5, {0x81, 0x3E, 0x1B, 0x1B, 0xF4, 0x71, 0x2B, 0xD3}};

// Rebuilds the NV store `nv` so that it holds the holders (from the firmware
// defaults image when `from_firmware`, else its own), and of its other
// variables only those that `mode` keeps; the rest then read as defaults.
// Everything is built in a scratch copy; `nv` is rewritten only through
// store_rewrite, and not at all when nothing would change.
// EFI_SUCCESS also when `from_firmware` and no firmware image exists (the NV
// store is left as it is). EFI_OUT_OF_RESOURCES without scratch slots or room;
// errors of the copies and of store_rewrite otherwise, `nv` unchanged.
EFI_STATUS defaults_apply(StoreDescriptor *nv, bool from_firmware, UINT8 mode);

// "StdDefaults" or "MfgDefaults" under the defaults GUID.
bool defaults_holder(const CHAR16 *name, const EFI_GUID *guid);

// Re-opens the defaults stores of the store list over the current NV image.
// Each defaults store keeps showing the holder it was first opened for; a
// holder that is gone leaves its store empty.
void defaults_reopen();

// Decides whether `data` (`size` bytes) may replace the current image of the
// holder `name`: it must restate the current image (same variables, sizes and
// attributes, read-only values unchanged), with "PlatformLang" the one value
// whose length may change, by exactly the change of the image length.
// EFI_SUCCESS; EFI_ACCESS_DENIED when it does not restate it; EFI_NOT_FOUND
// when the NV store holds no such holder; EFI_OUT_OF_RESOURCES without three
// scratch slots of `size` bytes.
EFI_STATUS defaults_image_check(const CHAR16 *name, UINT64 size, const VOID *data);

// The RAW section of the firmware defaults file, read from the first firmware
// volume that has it, into boot-services pool that the caller frees with
// FreePool. EFI_NOT_FOUND when no volume has it (or there are no boot
// services).
EFI_STATUS defaults_find_firmware_image(VOID **address, UINTN *size);
