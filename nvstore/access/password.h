// Setup passwords and the lock mailbox: the setup password hook (second in
// the SetVariable chain), password verification and storage in
// "ORVQXESetup", the lock state mirrored in "NvLockMailbox", and the write
// lock that guards the precious variables while the state is locked.
#pragma once
#include "efi_types.h"
#include "nv_status.h"

// Vendor GUID of the password pseudo-variables {5855CE1B-FB8E-47E4-BC1A-39ECAA0C96CF}.
constexpr EFI_GUID PASSWORD_GUID = {0x5855CE1B, 0xFB8E, 0x47E4, {0xBC, 0x1A, 0x39, 0xEC, 0xAA, 0x0C, 0x96, 0xCF}};
// "ORVQXESetup" {C811FA38-42C8-4579-A9BB-60E94EDDFB34}: bytes 0-39 the user
// password field, 40-79 the administrator password field.
constexpr EFI_GUID SAVED_SETUP_GUID = {0xC811FA38, 0x42C8, 0x4579, {0xA9, 0xBB, 0x60, 0xE9, 0x4E, 0xDD, 0xFB, 0x34}};
// "NvLockMailbox" {504AF431-3025-4D32-9FBF-E9F31855551D}: 64-bit 1 locked, 0 unlocked.
constexpr EFI_GUID LOCK_MAILBOX_GUID = {0x504AF431, 0x3025, 0x4D32, {0x9F, 0xBF, 0xE9, 0xF3, 0x18, 0x55, 0x55, 0x1D}};
// "Setup" {EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9}.
constexpr EFI_GUID SETUP_GUID = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
// SMM configuration tables: the lock enable byte (by reference) and the lock
// switch (8 bytes holding the function's address).
constexpr EFI_GUID LOCK_ENABLE_TABLE_GUID = {
    0x2441822E, 0x7E0C, 0x4D66, {0x8F, 0x32, 0xC9, 0xB2, 0xEA, 0xCE, 0x40, 0x03}};
constexpr EFI_GUID LOCK_SWITCH_TABLE_GUID = {
    0x1BD378D6, 0xD2D6, 0x417F, {0x87, 0xF6, 0x9E, 0x52, 0xF2, 0x8D, 0xCB, 0x2F}};
// GUID HOB with the board's password settings (PASSWORD_SETTINGS_SIZE bytes):
// the 16-bit encoding constant (little-endian) at 0, the 6-byte unlock code
// at 2. {6F1C4B2A-93D5-4E07-8A1B-5C2D7E9F0A36}
constexpr EFI_GUID PASSWORD_SETTINGS_HOB_GUID = {
    0x6F1C4B2A, 0x93D5, 0x4E07, {0x8A, 0x1B, 0x5C, 0x2D, 0x7E, 0x9F, 0x0A, 0x36}};
constexpr UINT32 PASSWORD_SETTINGS_SIZE = 8;


constexpr UINTN PASSWORD_FIELD_SIZE = 40;
constexpr UINTN PASSWORD_USER_OFFSET = 0;
constexpr UINTN PASSWORD_ADMIN_OFFSET = 40;
constexpr UINTN SAVED_SETUP_SIZE = 81;
constexpr UINTN UNLOCK_CODE_SIZE = 6;
// "Setup" as read here, and its password lock option (PciExpressLengthAdjustment).
constexpr UINTN SETUP_READ_SIZE = 3365;
constexpr UINTN SETUP_PASSWORD_OPTION_OFFSET = 3185;

enum class PasswordMatch { None, User, Administrator, Mismatch };

struct PasswordState {
  UINT8 option;               // password lock option, 0xFF until "Setup" was read
  BOOLEAN locked;             // lock mailbox state
  BOOLEAN runtime_locked;     // the runtime lock has been applied
  UINT8 lock_enable;          // published by reference; other SMM code may clear it
  UINT64 lock_switch_table;   // published: the lock switch's address
  BOOLEAN lifted;
  BOOLEAN switch_installed;
  BOOLEAN enable_installed;
  UINT16 failures;
  BOOLEAN mailbox_writing;    // our own "NvLockMailbox" write is running
  BOOLEAN settings_loaded;    // the settings HOB has been looked for
  BOOLEAN settings_present;   // ... and found with a usable encoding constant
  UINT16 encoding_constant;
  UINT8 unlock_code[UNLOCK_CODE_SIZE];
};

// Start values that are not zero (called by the state reset).
void password_reset();

EFI_STATUS EFIAPI setup_password_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                      const VOID *data);
EFI_STATUS EFIAPI password_check_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                      const VOID *data);
PasswordMatch password_verify(const VOID *data, UINTN size);
EFI_STATUS password_store(const CHAR16 *name, const VOID *data, UINTN size);
void mailbox_lock();
void mailbox_unlock();
// The lock switch: 0 lifts the write lock, any other value restores it.
EFI_STATUS EFIAPI password_lock_switch(UINT8 value);
// The write lock's admission test: true when the write may go on while the
// lock is in force.
bool password_write_admitted(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                             const VOID *data);
