// Access control: the hook chains that run ahead of the variable services
// and after every write, the setup passwords and lock mailbox (the setup
// password hook, verification and storage in "ORVQXESetup", the lock state
// mirrored in "NvLockMailbox", the write lock that guards the precious
// variables), and the live setup fields and board variables (setup options
// whose current value lives in board code, reached through a provider the
// board publishes as an SMM configuration table, and the board flag
// variables that substitute or swallow whole variables).
#pragma once
#include "efi_types.h"
#include "lookup/lookup.h"
#include "nv_status.h"
#include "update/update.h"

// --- hook chains: null-terminated, in calling order; start-up installs them ---
extern const GetVariableHook g_get_variable_hooks[];
extern const SetVariableHook g_set_variable_hooks[];
extern const PostWriteHook g_post_write_hooks[];

// --- setup passwords and lock mailbox ---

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
// Boot-time protocols whose installation, when the driver runs outside SMM,
// locks; unlocks while no password is set (and lifts the runtime lock);
// unlocks.
constexpr EFI_GUID PASSWORD_LOCK_NOTIFY_GUID = {
    0x3677770F, 0xEFB2, 0x43B2, {0xB8, 0xAE, 0xB3, 0x02, 0xE9, 0x60, 0x48, 0x82}};
constexpr EFI_GUID PASSWORD_CHECK_NOTIFY_GUID = {
    0x8C12A959, 0x70BC, 0x4362, {0xB4, 0x37, 0xB8, 0x05, 0x14, 0xA1, 0x91, 0x6E}};
constexpr EFI_GUID PASSWORD_UNLOCK_NOTIFY_GUID = {
    0x71202EEE, 0x5F53, 0x40D9, {0xAB, 0x3D, 0x9E, 0x0C, 0x26, 0xD9, 0x66, 0x57}};
constexpr UINTN PASSWORD_NOTIFY_COUNT = 3;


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
  PasswordMatch login;        // what unlocked the state; None while locked
  BOOLEAN mailbox_writing;    // our own "NvLockMailbox" write is running
  BOOLEAN settings_loaded;    // the settings HOB has been looked for
  BOOLEAN settings_present;   // ... and found with a usable encoding constant
  UINT16 encoding_constant;
  UINT8 unlock_code[UNLOCK_CODE_SIZE];
  // Outside SMM: the first call's work is done, and the three notifications.
  BOOLEAN outside_started;
  VOID *notify_events[PASSWORD_NOTIFY_COUNT];
  VOID *notify_registrations[PASSWORD_NOTIFY_COUNT];
};

// --- live setup fields and board tables ---

// The provider's SMM configuration table {8D4982D8-EB15-4F44-ABE9-E6075FE06B15}.
// The table it names begins with two functions:
//   get (row, out value address, out value size): the field's current value;
//   set (row, new value, size): told the new value; EFI_WRITE_PROTECTED when
//   the board did not take it.
constexpr EFI_GUID LIVE_FIELD_PROVIDER_GUID = {
    0x8D4982D8, 0xEB15, 0x4F44, {0xAB, 0xE9, 0xE6, 0x07, 0x5F, 0xE0, 0x6B, 0x15}};
using LIVE_FIELD_GET = EFI_STATUS(EFIAPI *)(const VOID *row, VOID **value, UINTN *size);
using LIVE_FIELD_SET = EFI_STATUS(EFIAPI *)(const VOID *row, const VOID *value, UINTN size);
constexpr UINTN LIVE_FIELD_PROVIDER_OFF_GET = 0;
constexpr UINTN LIVE_FIELD_PROVIDER_OFF_SET = 8;

// A row as the provider sees it (48 bytes, little-endian): the field key at
// 0, the vendor GUID at 8, the name's address at 24, the field's offset at 32
// and its size at 40. A row whose name address is null ends the table.
constexpr UINTN LIVE_FIELD_ROW_SIZE = 48;
constexpr UINTN LIVE_FIELD_ROW_OFF_KEY = 0;
constexpr UINTN LIVE_FIELD_ROW_OFF_GUID = 8;
constexpr UINTN LIVE_FIELD_ROW_OFF_NAME = 24;
constexpr UINTN LIVE_FIELD_ROW_OFF_OFFSET = 32;
constexpr UINTN LIVE_FIELD_ROW_OFF_SIZE = 40;
constexpr UINTN LIVE_FIELD_ROWS = 20;

struct LiveField {
  UINT64 key;
  EFI_GUID guid;
  const CHAR16 *name;
  UINT64 offset;
  UINT64 size;
};
// The fields, in table order.
extern const LiveField g_live_fields[LIVE_FIELD_ROWS];

constexpr EFI_GUID OCMR_SETTINGS_GUID = {
    0xA3A3B874, 0x7636, 0x4182, {0xBA, 0x1E, 0xF5, 0x2C, 0x58, 0x44, 0x94, 0xE3}};
constexpr EFI_GUID SA_SETUP_GUID = {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};

// Board variables.
constexpr EFI_GUID KELD_PSW_FLAG_TABLE_GUID = {
    0xD53AB180, 0xEACD, 0x4C2B, {0xBA, 0x2C, 0x7B, 0xDC, 0xA9, 0x7F, 0x51, 0x7B}};
constexpr EFI_GUID SAVE_SAVED_SETUP_GUID = {
    0x7517573A, 0x796D, 0x4856, {0x9E, 0x1C, 0x86, 0xF0, 0x33, 0xB5, 0x06, 0xFA}};
constexpr EFI_GUID SI_BOARD_FLAG_TABLE_GUID = {
    0x4229A693, 0x587D, 0x45D7, {0xBD, 0xC6, 0x41, 0xAB, 0xBF, 0x49, 0x56, 0xF5}};
constexpr EFI_GUID SI_BOARD_ITEM_CONTROL_GUID = {
    0x0024FD50, 0x3BC1, 0x436C, {0xBD, 0xDD, 0x2C, 0x92, 0x51, 0x5C, 0x12, 0x85}};
constexpr EFI_GUID BOOT_FLOW_GUID = {0xEF152FB4, 0x7B2F, 0x427D, {0xBD, 0xB4, 0x7E, 0x0A, 0x05, 0x82, 0x6E, 0x64}};
