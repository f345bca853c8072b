// Flash access layer: region header, copy choice, flash-backed and
// memory-backed interfaces, scratch pool.
#pragma once
#include "efi_types.h"
#include "flash_access.h"

constexpr uint32_t FV_OFF_LENGTH = 32;
constexpr uint32_t FV_OFF_SIGNATURE = 40;
constexpr uint32_t FV_OFF_HEADER_LENGTH = 48;
constexpr uint32_t FV_OFF_EXT_HEADER_OFFSET = 52;
constexpr uint32_t FV_SIGNATURE = 0x4856465F;  // "_FVH"
constexpr uint32_t FV_HEADER_LENGTH = 72;
constexpr uint32_t FFS_HEADER_SIZE = 24;
constexpr uint32_t FFS_OFF_TYPE = 18;
constexpr uint32_t FFS_OFF_SIZE = 20;
constexpr uint32_t FFS_OFF_STATE = 23;
constexpr uint8_t EFI_FV_FILETYPE_RAW = 0x01;

// Store file GUID {CEF5B9A3-476D-497F-9FDC-E98143E0422C}.
constexpr EFI_GUID STORE_FILE_GUID = {
    0xCEF5B9A3, 0x476D, 0x497F, {0x9F, 0xDC, 0xE9, 0x81, 0x43, 0xE0, 0x42, 0x2C}};

uint32_t region_header_size(const uint8_t *image);
uint8_t region_state(const uint8_t *image);  // copy state, 0x20 when not usable
bool copy_usable(uint8_t state);
bool choose_copy(uint8_t active, uint8_t spare, bool *spare_usable);
bool region_header_prepare(uint8_t *image, UINT64 region_size);

bool flash_write(const FlashDeviceOps *dev, UINT64 addr, UINT64 count, const void *src);
bool block_erase(const FlashDeviceOps *dev, UINT64 addr, UINT64 count);

// The constant table shared by every memory-backed store.
extern const FlashAccess memory_flash_access;

// Sets up the flash-backed instance from its template.
void flash_backed_init(FlashBacked *inst, UINT64 active_copy, UINT64 spare_copy, uint8_t *image_base,
                       const FlashDeviceOps *device);

// Scratch pool.
void scratch_pool_set(uint8_t *base, UINT32 total);
uint8_t *scratch_get(UINT32 count);
void scratch_put(uint8_t *slot);
