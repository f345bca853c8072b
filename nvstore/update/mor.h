// The memory-overwrite-request pair and its keyed lock, and the SMM
// ready-to-lock handler that switches their handling on and closes the
// policy and check layers.
#pragma once
#include "efi_types.h"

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

// SMM protocol notification on EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, which
// start-up registers.
EFI_STATUS EFIAPI ready_to_lock_handler(const EFI_GUID *protocol, VOID *interface, EFI_HANDLE handle);
