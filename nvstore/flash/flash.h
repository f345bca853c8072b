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
// IntegrityCheck.File of the FFS header: programmed to 0 on a copy when a
// rewrite supersedes it, so that a superseded copy is told from the copy in
// use even when one bit error makes the latter's state byte read deleted too.
constexpr uint32_t FFS_OFF_SUPERSEDED = 17;
constexpr uint32_t FFS_OFF_SIZE = 20;
constexpr uint32_t FFS_OFF_STATE = 23;
constexpr uint8_t EFI_FV_FILETYPE_RAW = 0x01;
constexpr uint32_t FV_EXT_OFF_SIZE = 16;       // ExtHeaderSize inside the extension header
constexpr uint32_t FV_EXT_OFFSET_MIN = 72;
constexpr uint32_t FV_EXT_OFFSET_MAX = 212;
constexpr uint32_t FV_EXT_SIZE_MIN = 20;
constexpr uint32_t FV_EXT_SIZE_MAX = 160;

// Copy state bits (the complement of the stored state byte).
constexpr uint8_t EFI_FILE_HEADER_CONSTRUCTION = 0x01;
constexpr uint8_t EFI_FILE_HEADER_VALID = 0x02;
constexpr uint8_t EFI_FILE_DATA_VALID = 0x04;
constexpr uint8_t EFI_FILE_MARKED_FOR_UPDATE = 0x08;
constexpr uint8_t EFI_FILE_DELETED = 0x10;
constexpr uint8_t EFI_FILE_HEADER_INVALID = 0x20;
constexpr uint8_t COPY_STATE_UNUSABLE = EFI_FILE_HEADER_INVALID;  // no header or erased state byte

// Stored state bytes.
constexpr uint8_t STATE_BYTE_ERASED = 0xFF;
constexpr uint8_t STATE_BYTE_REWRITING = 0xFC;  // header written, records being written
constexpr uint8_t STATE_BYTE_FRESH = 0xF8;      // usable, not yet taken over
constexpr uint8_t STATE_BYTE_IN_USE = 0xF0;
constexpr uint8_t STATE_BYTE_DELETED = 0xE0;
// Masks cleared from the current state byte.
constexpr uint8_t STATE_MASK_DELETE = 0x1C;
constexpr uint8_t STATE_MASK_COMPLETE = 0x0C;
constexpr uint8_t STATE_MASK_TAKE_OVER = 0x08;

// Bytes of each copy that load reads first to decide between the copies.
constexpr uint32_t REGION_PROBE_SIZE = 256;
// region_header_size never reads past this many bytes of an image.
constexpr uint32_t REGION_HEADER_READ_LIMIT = FV_EXT_OFFSET_MAX + FV_EXT_OFF_SIZE + 4;

// Store file GUID {CEF5B9A3-476D-497F-9FDC-E98143E0422C}.
constexpr EFI_GUID STORE_FILE_GUID = {
    0xCEF5B9A3, 0x476D, 0x497F, {0x9F, 0xDC, 0xE9, 0x81, 0x43, 0xE0, 0x42, 0x2C}};

uint32_t region_header_size(const uint8_t *image);
uint8_t region_state(const uint8_t *image);  // copy state, 0x20 when not usable
bool copy_usable(uint8_t state);
// True when all n bytes read 0xFF (8 bytes at a time while aligned).
bool range_erased(const uint8_t *p, UINT64 n);
bool choose_copy(uint8_t active, uint8_t spare, bool *spare_usable);
// The copy a load takes from the first REGION_PROBE_SIZE bytes of each copy,
// their copy states and region header sizes (probe_s null with one copy):
// 0 the active address, 1 the spare, -1 none (the store is created afresh).
// *salvage when that copy is taken for its records although its header lost
// one bit (see docs/format.md).
int load_choice(const uint8_t *probe_a, uint8_t a, uint32_t ha, const uint8_t *probe_s, uint8_t s, uint32_t hs,
                UINT64 size, bool *salvage);
// True for an image whose state byte marks a rewrite in place (0xE0, or 0x00
// from earlier firmware). As the only copy of a store, such a copy is loaded
// as it is when its FvLength is the store size, else created afresh.
bool single_copy_marked(const uint8_t *image);
bool region_header_prepare(uint8_t *image, UINT64 region_size);

bool flash_write(const FlashDeviceOps *dev, UINT64 addr, UINT64 count, const void *src);
// Erases the 4 KB blocks of [addr, addr + count) that do not read erased;
// both ends must lie on block boundaries.
bool erase_unerased(const FlashDeviceOps *dev, UINT64 addr, UINT64 count);
// One bounded step of erasing the superseded copy: when the current write
// has a credit (a verify succeeded and no rewrite ran since) and the spare
// copy is deleted or unusable, erases the next of its sectors that does not
// read erased, the header's sector first. Does nothing for any interface but
// the flash-backed one.
void flash_spare_step(FlashAccess *iface);

// Copy built in steps in the spare copy (update/steps.cpp). Each answers false
// (nothing done) for any interface but the flash-backed one with two copies.
// Consumes the credit of the current write: true when its verify succeeded
// and no rewrite ran since.
bool flash_spare_take_credit(FlashAccess *iface);
// One erase of the superseded copy ahead of need, without asking for a
// credit: 1 a sector was erased, 0 none is left (the spare reads erased and
// may take a copy: spare_ready), -1 nothing may be done now.
int flash_spare_erase_one(FlashAccess *iface);
// Sectors of the spare not yet known to read erased (an upper bound).
UINT32 flash_spare_sectors_left(FlashAccess *iface);
// Programs / reads n bytes at `offset` of the spare copy (spare_ready).
bool flash_spare_program(FlashAccess *iface, UINT64 offset, UINT64 n, const uint8_t *src);
bool flash_spare_read(FlashAccess *iface, UINT64 offset, UINT64 n, uint8_t *dst);
// Makes the spare, whose record area already holds a new store, the copy
// being rewritten: programs the image's region header with the state byte
// "rewriting" into it and exchanges the roles, exactly where begin_rewrite
// would leave them after the records; finish_rewrite completes it.
EFI_STATUS flash_spare_adopt(FlashAccess *iface, uint8_t *base, UINT64 size);
UINT32 flash_generation(FlashAccess *iface);
// The spare no longer reads erased (a copy built in it was dropped): the
// erase ahead of need looks at every sector again.
void flash_spare_dirty(FlashAccess *iface);
bool block_erase(const FlashDeviceOps *dev, UINT64 addr, UINT64 count);

// The constant table shared by every memory-backed store. Its operations
// never write through the interface pointer, so descriptors may hold it as a
// plain FlashAccess pointer (memory_flash_iface).
extern const FlashAccess memory_flash_access;
inline FlashAccess *memory_flash_iface() { return const_cast<FlashAccess *>(&memory_flash_access); }

// Sets up the flash-backed instance from its template.
void flash_backed_init(FlashBacked *inst, UINT64 active_copy, UINT64 spare_copy, uint8_t *image_base,
                       const FlashDeviceOps *device);

// Scratch pool.
void scratch_pool_set(uint8_t *base, UINT32 total);
uint8_t *scratch_get(UINT32 count);
void scratch_put(uint8_t *slot);

// Status-code reports through the platform's status code service: unless
// the runtime state is set, or in every phase.
void status_code_report(UINT32 type, UINT32 value);
void status_code_report_always(UINT32 type, UINT32 value);
