// Live setup fields and board tables: setup options whose current value
// lives in board code (reached through a provider the board publishes as an
// SMM configuration table), and the board flag variables that substitute or
// swallow whole variables.
#pragma once
#include "efi_types.h"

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

// GetVariable hooks.
EFI_STATUS EFIAPI live_field_read_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                       UINTN *data_size, VOID *data);
EFI_STATUS EFIAPI board_item_control_read_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                               UINTN *data_size, VOID *data);
EFI_STATUS EFIAPI saved_setup_read_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                        UINTN *data_size, VOID *data);
// SetVariable hook.
EFI_STATUS EFIAPI boot_flow_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                 const VOID *data);
// Post-write hook.
EFI_STATUS EFIAPI live_field_write_through_hook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                                UINTN data_size, const VOID *data, EFI_STATUS status);
