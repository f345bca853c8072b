// Authenticated variables: the Secure Boot modes (the deployment mode and
// vendor-keys caches, the provisioning window, the hooks that guard the key
// and mode variables) and the authentication step of every write.
#pragma once
#include "efi_types.h"
#include "update/update.h"

struct SIGNATURE_SERVICES_PROTOCOL;

constexpr EFI_GUID DEPLOYMENT_MODE_NV_GUID = {
    0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}};
constexpr EFI_GUID VENDOR_KEYS_NV_GUID = {
    0x550E42E1, 0xB6FA, 0x4E99, {0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A}};
constexpr EFI_GUID SECURE_BOOT_SETUP_GUID = {
    0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
constexpr EFI_GUID SYSTEM_ACCESS_GUID = {
    0xE770BB69, 0xBCB4, 0x4D04, {0x9E, 0x97, 0x23, 0xFF, 0x94, 0x56, 0xFE, 0xAC}};
constexpr EFI_GUID SECURE_BOOT_ENABLE_VARIABLE_GUID = {
    0xF0A30BC7, 0xAF08, 0x4556, {0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44}};

enum : UINT32 { MODE_USER = 0, MODE_SETUP = 1, MODE_AUDIT = 2, MODE_DEPLOYED = 3 };
constexpr UINTN SECURE_BOOT_SETUP_SIZE = 7;

enum class KeyClass { Database, Pk, Kek, Recovery, Private };

struct SecureBootState {
  UINT32 mode;                            // deployment mode cache
  UINT8 vendor_keys;                      // VendorKeysNv cache
  BOOLEAN vendor_keys_pending;            // VendorKeysNv = 0 still to be written
  UINT8 setup[SECURE_BOOT_SETUP_SIZE];    // SecureBootSetup cache
  BOOLEAN window_open;                    // provisioning window
  BOOLEAN internal_write;                 // a mode write of our own is in progress
  SIGNATURE_SERVICES_PROTOCOL *services;  // null until located
  VOID *services_registration;
  VOID *window_registration;
  // Authentication step buffers: the variable digest, the public-key digest
  // of count-based writes, and the merged payload of an append (SMM pool,
  // released after the write).
  UINT8 digest[64];
  UINT8 key_digest[32];
  VOID *merge_buffer;
};

// Start step: caches from the store, the published mode variables; returns
// the status of the SecureBootSetup read (success when the window is closed).
EFI_STATUS secure_boot_start();
// Binds the signature services (or arms a notification for them) and arms the
// window-closing notification.
void secure_boot_bind();
// Arms the window-closing notification; a failure closes the window.
void secure_boot_arm_window();
// Withdraws the notifications of secure_boot_bind.
void secure_boot_withdraw();

// SetVariable hooks, in their chain order.
EFI_STATUS EFIAPI secure_boot_setup_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                         UINTN data_size, const VOID *data);
EFI_STATUS EFIAPI secure_boot_key_database_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                                UINTN data_size, const VOID *data);
EFI_STATUS EFIAPI secure_boot_protected_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                             UINTN data_size, const VOID *data);

// GetVariable hook and SetVariable alias of "SecureBootEnable".
EFI_STATUS EFIAPI secure_boot_enable_read_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                               UINTN *data_size, VOID *data);
EFI_STATUS EFIAPI secure_boot_enable_alias_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                                UINTN data_size, const VOID *data);

// The authentication step of every write (WriteSteps::authenticate and
// WriteSteps::release).
EFI_STATUS auth_authenticate_write(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, const VOID **data,
                                   UINT64 *data_size, const VOID *current_data, UINT64 current_size,
                                   AuthState *state);
void auth_release();
