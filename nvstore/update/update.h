// The store update layer: SetVariable (pre-check, dispatch, core), the
// steps the layers above plug into it, the boot-time mirror, the special
// variables, defaults, reclaim and the flash update protocol, and
// QueryVariableInfo, which measures a compacted copy of a store.
#pragma once
#include "efi_types.h"
#include "store.h"

// --- SetVariable ---

// Pre-check, watchdog, SetVariable hook chain, core, post-write chain.
EFI_STATUS EFIAPI variable_set_dispatch(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                        UINTN data_size, const VOID *data);
// The write itself, without hooks and without the watchdog; hooks and other
// internal writers call it directly.
EFI_STATUS EFIAPI variable_set_core(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                    const VOID *data);

// What the core makes of a write, judged before it runs: true when it deletes
// the variable instead of storing a value. That is a write with attributes 0,
// without EFI_VARIABLE_BOOTSERVICE_ACCESS, or without EFI_VARIABLE_APPEND_WRITE
// and with nothing behind its time-based descriptor (a descriptor that does
// not fit the data counts as leaving nothing).
bool variable_write_deletes(UINT32 attributes, UINTN data_size, const VOID *data);

// Room for writes a caller is about to make, one after the other, so that
// none of them fails for want of room once the first is stored: `nv_bytes`
// of records in the NV store and `volatile_bytes` in the volatile store. A
// store that lacks them is compacted now (dropping nothing) when that gives
// them. EFI_OUT_OF_RESOURCES when even a compacted store lacks the room (the
// store is then left as it was); errors of the compaction's rewrite otherwise.
EFI_STATUS variable_reserve_room(UINT64 nv_bytes, UINT64 volatile_bytes);
// What one write of (name, attributes) holding `value_size` bytes can take of
// a store at most, a new GUID table slot included; saturates.
UINT64 variable_record_bound(const CHAR16 *name, UINT32 attributes, UINT64 value_size);

// Authentication state of a variable: authentication bits (0x01 store is
// non-volatile, 0x10/0x20 the authenticated-write attributes), the stamp of the
// latest accepted authenticated write, and the key digest.
struct AuthState {
  UINT32 bits;
  UINT64 stamp;
  UINT8 digest[32];
};

// --- the steps of a write that belong to the layers above ---
// Start-up installs them in g_nv.write_steps; a write runs without a step
// that is not installed.

using SetVariableHook = EFI_STATUS(EFIAPI *)(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                             UINTN data_size, const VOID *data);
using PostWriteHook = EFI_STATUS(EFIAPI *)(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                           UINTN data_size, const VOID *data, EFI_STATUS status);

// Request source the check step is told.
constexpr UINT32 CHECK_SOURCE_TRUSTED = 2;    // through the SMM variable protocol, or before ready-to-lock
constexpr UINT32 CHECK_SOURCE_UNTRUSTED = 3;  // any other caller after ready-to-lock

struct WriteSteps {
  // The check layer, last step of the pre-check: sees the attributes without
  // EFI_VARIABLE_APPEND_WRITE and the payload behind a time-based descriptor.
  // An error other than EFI_NOT_READY refuses the write.
  EFI_STATUS (*check)(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINT64 data_size,
                      const VOID *data, UINT32 request_source);
  // The SetVariable hook chain (null-terminated, in calling order): the first
  // answer other than EFI_UNSUPPORTED ends the call before the core.
  const SetVariableHook *set_hooks;
  // The authentication step, once the core has found the variable and its
  // target store. On EFI_SUCCESS attributes, data, size and state describe
  // what the core stores; EFI_ALREADY_STARTED: nothing to store (the write
  // succeeds); any error: nothing is written.
  EFI_STATUS (*authenticate)(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, const VOID **data,
                             UINT64 *data_size, const VOID *current_data, UINT64 current_size, AuthState *state);
  // After the core's write: frees what the authentication left for it.
  void (*release)();
  // The post-write chain (null-terminated): runs after every dispatch with
  // its status, until a member answers other than EFI_UNSUPPORTED.
  const PostWriteHook *post_write_hooks;
};

// Vendor GUID of hardware error records {414E6BDD-E47B-47CC-B244-BB61020CF516}.
constexpr EFI_GUID HW_ERROR_RECORD_GUID = {
    0x414E6BDD, 0xE47B, 0x47CC, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}};
// EFI_IMAGE_SECURITY_DATABASE_GUID {D719B2CB-3D3A-4596-A3BC-DAD00E67656F}
constexpr EFI_GUID EFI_IMAGE_SECURITY_DATABASE_GUID = {
    0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};

// "NvramMailBox" {45AC8863-E3FA-4A38-A23C-00BCD10CBD50}: only the boot-time
// driver hands it over and only SMM code may write it; writes from outside
// SMM (the communication buffer, the variable HOB) are refused.
bool mailbox_variable(const CHAR16 *name, const EFI_GUID *guid);

// --- the boot-time mirror ---

// Copies the chosen SMM store images over the boot-time copies.
void mirror_stores(bool nv, bool volatile_image);
// mirror_stores while mirroring is on; a stop flag set by the boot-time side
// switches mirroring off for good instead. For changes made outside
// SetVariable, too.
void mirror_while_on(bool nv, bool volatile_image);
// variable_set_dispatch, then the mirror of every store the call changed
// (g_nv.images_changed), whatever its status, and on success also of the
// store its attributes name (both for a deletion).
EFI_STATUS set_variable_and_mirror(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                   const VOID *data);

// --- lists of variables with rules of their own ---

// The attribute rule of names whose attributes are fixed: the variables
// defined for EFI_GLOBAL_VARIABLE, the image security databases (db, dbx,
// dbt, dbr) and the hardware error records. `attributes` without
// EFI_VARIABLE_APPEND_WRITE; true for every other name. The pre-check of a
// write that carries data applies it; the tool explains a refusal with it.
bool attributes_rule_ok(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes);

// Membership of the preserved list (variables that survive a rebuild of the
// NV store from another image) and of the vendor list (what compaction keeps
// when room is short). A null name or GUID is never a member.
bool preserved_list_member(const CHAR16 *name, const EFI_GUID *guid);
bool vendor_list_member(const CHAR16 *name, const EFI_GUID *guid);
// {77FA9ABD-0359-4D32-BD60-28F4E78F784B}: preserved, but not kept by a reduced compaction.
constexpr EFI_GUID PRESERVED_NOT_REDUCED_GUID = {
    0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};
// {01368881-C4AD-4B1D-B631-D57A8EC8DB6B}: the platform vendor's variables.
constexpr EFI_GUID PLATFORM_VENDOR_GUID = {
    0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};

// --- defaults ---

// Apply mode bits.
constexpr UINT8 DEFAULTS_APPLY_KEEP_UNDEFAULTED = 0x01;  // keep NV variables without a standard default
constexpr UINT8 DEFAULTS_APPLY_KEEP_PRESERVED = 0x02;    // keep preserved variables and the boot options
constexpr UINT8 DEFAULTS_APPLY_STARTUP = 0x03;

// Which holder a defaults store of the list shows (g_nv.defaults_shown).
constexpr UINT8 DEFAULTS_SHOWS_STD = 1;
constexpr UINT8 DEFAULTS_SHOWS_MFG = 2;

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

// --- reclaim ---

// Compaction in steps (update/steps.cpp): with two flash copies, the live
// records are copied into the spare copy a bounded amount per write, before
// the store is full; the call that finds it full then only switches copies.
struct StepCopyState {
  uint8_t *buffer;  // SMRAM for the copy being built, taken at start-up
  UINT64 buffer_size;
  BOOLEAN on;       // `copy` holds the compacted store being copied
  BOOLEAN broken;   // a program into the spare failed: the copy is dropped
  UINT32 generation;  // flash generation the copy was built for
  StoreDescriptor copy;
  UINT64 copied;    // offset in `copy` below which the spare holds its bytes
  FlashAccess access;  // the copy's interface: memory, and the spare below `copied`
  // The outermost SetVariable of the call: nesting depth, and the NV free
  // pointer offset and flash generation at its entry.
  UINT32 depth;
  UINT64 entry_used;
  UINT32 entry_generation;
  UINT32 seen_generation;  // generation `live` was taken in
  UINT64 record_average;   // bytes one write appends to the NV store, averaged
  UINT64 live;             // record bytes a compaction of the NV store keeps (estimate)
  INT64 carry;             // work done beyond (or short of) the calls' shares
};

// Rewrites `store` through its flash access interface from the compacted copy.
EFI_STATUS store_rewrite(StoreDescriptor *store, StoreDescriptor *copy);

// The only flash copy of a store: erases every 4 KB sector of its free space
// that does not read erased (what a rewrite in place cut short leaves of the
// old records), so that no append lands on programmed bytes. Called after
// every load and scan, before anything is appended. Does nothing for a
// store with two copies or without the flash-backed interface.
void store_clear_stale(StoreDescriptor *store);

// --- QueryVariableInfo ---

// Size, space left after a reclaim, largest variable that still fits, for
// the store an attribute set selects.
EFI_STATUS EFIAPI QueryVariableInfo(UINT32 attributes, UINT64 *maximum_storage_size, UINT64 *remaining_storage_size,
                                    UINT64 *maximum_variable_size);

// --- memory-overwrite request ---
// The "MemoryOverwriteRequestControl" pair and its keyed lock.

// "MemoryOverwriteRequestControl" {E20939BE-32D4-41BE-A150-897F85D49829}:
// bit 0 clears memory at the next reset, bit 4 disables automatic detection.
constexpr EFI_GUID MOR_CONTROL_GUID = {
    0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};
// "MemoryOverwriteRequestControlLock" {BB983CCF-151D-40E1-A07B-4A17BE168292}:
// 0 unlocked, 1 locked, 2 locked with a key.
constexpr EFI_GUID MOR_LOCK_GUID = {
    0xBB983CCF, 0x151D, 0x40E1, {0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92}};
constexpr const CHAR16 *MOR_CONTROL_NAME = u"MemoryOverwriteRequestControl";
constexpr const CHAR16 *MOR_LOCK_NAME = u"MemoryOverwriteRequestControlLock";
constexpr UINT32 MOR_ATTRIBUTES = 0x07;
constexpr UINT8 MOR_CLEAR_MEMORY = 0x01;
constexpr UINT8 MOR_DISABLE_AUTO_DETECT = 0x10;
constexpr UINT8 MOR_LOCK_UNLOCKED = 0;
constexpr UINT8 MOR_LOCK_LOCKED = 1;
constexpr UINT8 MOR_LOCK_KEYED = 2;
constexpr UINT64 MOR_KEY_SIZE = 8;

// Module state (in g_nv.mor).
struct MorState {
  BOOLEAN active;  // set at ready-to-lock; until then every call passes on
  UINT8 locked;    // MOR_LOCK_UNLOCKED or MOR_LOCK_LOCKED
  UINT64 key;      // key of a keyed lock, 0 when none; a secret
};

// First step of every published SetVariable variant. EFI_UNSUPPORTED: not
// handled here, the dispatch goes on with the call.
EFI_STATUS EFIAPI mor_handler(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                              const VOID *data);
// Start-up: no key is held.
void mor_key_clear();

// The memory-overwrite-request part of ready-to-lock: the lock variable is
// stored unlocked, the control variable created when missing, and the
// handling switched on.
void mor_ready_to_lock();

// --- flash update protocol ---
// Lets firmware-update code carry the preserved variables into a new store
// image, and move the NV store to new flash copies.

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
