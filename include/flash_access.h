// Flash access interface: nine operations in fixed slot order, plus the
// platform flash device table the flash-backed variant drives.
#pragma once
#include "efi_types.h"

struct FlashAccess;

using FlashEnableWrite = BOOLEAN(EFIAPI *)(FlashAccess *iface, uint8_t *addr, UINT64 count);
using FlashDisableWrite = BOOLEAN(EFIAPI *)(FlashAccess *iface, uint8_t *addr, UINT64 count);
using FlashEraseRange = BOOLEAN(EFIAPI *)(FlashAccess *iface, uint8_t *addr, UINT64 count);
using FlashProgramRange = BOOLEAN(EFIAPI *)(FlashAccess *iface, uint8_t *addr, UINT64 count, const uint8_t *src);
using FlashBeginRewrite = EFI_STATUS(EFIAPI *)(FlashAccess *iface, uint8_t *base, UINT64 size);
using FlashFinishRewrite = EFI_STATUS(EFIAPI *)(FlashAccess *iface, BOOLEAN abandon, uint8_t *base);
using FlashReserved = EFI_STATUS(EFIAPI *)(FlashAccess *iface);
using FlashVerify = EFI_STATUS(EFIAPI *)(FlashAccess *iface, uint8_t *base);
using FlashLoad = EFI_STATUS(EFIAPI *)(FlashAccess *iface, uint8_t *base, UINT64 size, BOOLEAN read_only,
                                       UINT32 *header_size);

struct FlashAccess {
  FlashEnableWrite enable_write;     // slot 0
  FlashDisableWrite disable_write;   // slot 1
  FlashEraseRange erase_range;       // slot 2
  FlashProgramRange program_range;   // slot 3
  FlashBeginRewrite begin_rewrite;   // slot 4
  FlashFinishRewrite finish_rewrite; // slot 5
  FlashReserved reserved;            // slot 6, never called
  FlashVerify verify;                // slot 7
  FlashLoad load;                    // slot 8
};
static_assert(sizeof(FlashAccess) == 9 * sizeof(void *));

// Flash device protocol {00FED7C6-AD32-4793-8194-D2D241A33F10}: its interface
// is this table of device operations.
constexpr EFI_GUID FLASH_DEVICE_PROTOCOL_GUID = {
    0x00FED7C6, 0xAD32, 0x4793, {0x81, 0x94, 0xD2, 0xD2, 0x41, 0xA3, 0x3F, 0x10}};

struct FlashDeviceOps {
  EFI_STATUS(EFIAPI *Read)(UINT64 flash_addr, UINTN count, VOID *buffer);
  EFI_STATUS(EFIAPI *Erase)(UINT64 flash_addr, UINTN count);
  EFI_STATUS(EFIAPI *Write)(UINT64 flash_addr, UINTN count, const VOID *source);
  VOID *Unused;
  EFI_STATUS(EFIAPI *EnableWrite)(VOID);
  EFI_STATUS(EFIAPI *DisableWrite)(VOID);
};

// The flash-backed instance: the nine operations, then its own fields.
struct FlashBacked {
  FlashAccess ops;
  UINT64 spare_copy;     // 0 with a single copy
  INT64 image_offset;    // active copy address - image base
  UINT64 active_copy;
  const FlashDeviceOps *device;
  // The image is not known to equal the active copy (a read-back failed):
  // every erase and program is refused until a load reads the copy again.
  BOOLEAN out_of_step;
  // Erase of the superseded copy ahead of need, a sector per write: the next
  // sector of the spare copy to look at (FLASH_SPARE_CLEAN once the whole
  // copy reads erased or must be kept), and whether the current write may
  // spend one erase on it.
  UINT32 spare_cursor;
  BOOLEAN spare_credit;
  // The active copy was loaded for its records although its region header
  // was damaged (one bit off the header the driver writes). The image holds
  // the repaired header; the flash keeps the damaged one, whose bytes sum to
  // header_sum, until the next rewrite replaces it.
  BOOLEAN salvaged;
  UINT32 header_sum;
  // A rewrite started with the roles exchanged and not yet finished: only
  // then does an abandon exchange them back. A start that fails hands the
  // roles back itself.
  BOOLEAN rewrite_open;
  // The spare copy reads erased in every sector and may take a copy built
  // a step at a time (found by the erase ahead of need; cleared whenever the
  // roles or the copies change).
  BOOLEAN spare_ready;
  // Counts every load, rewrite start and finish: a copy built in steps for
  // one generation of the store is never switched to in another.
  UINT32 generation;
};
constexpr UINT32 FLASH_SPARE_CLEAN = 0xFFFFFFFFu;
static_assert(offsetof(FlashBacked, spare_copy) == 72);
static_assert(offsetof(FlashBacked, device) == 96);

constexpr uint32_t FLASH_BLOCK_SIZE = 4096;
