// 'VCPC' policy messages: the SMI handler through which code outside SMM
// registers, locks and dumps variable policies.
#pragma once
#include "efi_types.h"

// Handler GUID {DA1B0D11-D1A7-46C4-9DC9-F3714875C6EB}.
constexpr EFI_GUID POLICY_COMM_HANDLER_GUID = {
    0xDA1B0D11, 0xD1A7, 0x46C4, {0x9D, 0xC9, 0xF3, 0x71, 0x48, 0x75, 0xC6, 0xEB}};

// Message header, packed, little-endian: signature "VCPC" (4), revision (4),
// command (4), result (8); the payload follows at offset 20.
constexpr UINT32 VCPC_SIGNATURE = 0x43504356;
constexpr UINT32 VCPC_REVISION = 1;
constexpr UINT32 VCPC_OFF_SIGNATURE = 0;
constexpr UINT32 VCPC_OFF_REVISION = 4;
constexpr UINT32 VCPC_OFF_COMMAND = 8;
constexpr UINT32 VCPC_OFF_RESULT = 12;
constexpr UINT32 VCPC_HEADER_SIZE = 20;

constexpr UINT32 VCPC_DISABLE = 1;
constexpr UINT32 VCPC_IS_ENABLED = 2;
constexpr UINT32 VCPC_REGISTER = 3;
constexpr UINT32 VCPC_DUMP = 4;
constexpr UINT32 VCPC_LOCK = 5;

// Dump parameters behind the header: page requested (4, in), total size
// (4, out), page size (4, out), more pages (1, out), then the page data.
constexpr UINT32 VCPC_OFF_DUMP_PAGE = 20;
constexpr UINT32 VCPC_OFF_DUMP_TOTAL = 24;
constexpr UINT32 VCPC_OFF_DUMP_PAGE_SIZE = 28;
constexpr UINT32 VCPC_OFF_DUMP_MORE = 32;
constexpr UINT32 VCPC_OFF_DUMP_DATA = 33;

// The largest message is 16384 bytes; behind the 24-byte communicate
// header, the message header and the dump parameters that leaves this much
// table data per page.
constexpr UINT32 POLICY_REQUEST_SIZE = 16384;
constexpr UINT32 POLICY_DUMP_PAGE_SIZE = 16384 - 24 - VCPC_HEADER_SIZE - 13;
static_assert(POLICY_DUMP_PAGE_SIZE == 16327);
constexpr UINT32 VCPC_DUMP_MESSAGE_MIN = VCPC_OFF_DUMP_DATA + POLICY_DUMP_PAGE_SIZE;
constexpr UINT32 VCPC_REGISTER_MESSAGE_MIN = 64;

// Handler state (in g_nv.policy_comm).
struct PolicyCommState {
  uint8_t *snapshot;  // pool copy of the table while a dump is in progress
  UINT32 snapshot_size;
  UINT32 snapshot_command;
  EFI_HANDLE dispatch_handle;
  uint8_t request[POLICY_REQUEST_SIZE];  // each message is copied here before it is read
};

EFI_STATUS EFIAPI policy_comm_dispatch(EFI_HANDLE dispatch_handle, const VOID *context, VOID *message,
                                       UINTN *message_size);
// Registers policy_comm_dispatch under POLICY_COMM_HANDLER_GUID.
EFI_STATUS policy_comm_register();
