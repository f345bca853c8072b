// What nvstore_smm publishes and what it reads at start-up: the variable
// service tables, the communication-buffer commands, the hand-off GUIDs and
// record layouts, the buffer validation protocol it relies on.
#pragma once
#include "uefi_tables.h"

// The four variable services in UEFI order: the shape of the SMM variable
// protocol and of the mailbox protocol.
struct NV_VARIABLE_SERVICES {
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};

// SMM variable protocol {ED32D533-99E6-4209-9CC0-2D72CDD998A7}.
constexpr EFI_GUID SMM_VARIABLE_PROTOCOL_GUID = {
    0xED32D533, 0x99E6, 0x4209, {0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7}};

// Variable check protocol {B0D8F3C1-B7DE-4C11-BC89-2FB562C8C411} and variable
// policy protocol {5640E7E6-C937-4952-BA87-956B514231ED}, installed with the
// SMM variable protocol.
constexpr EFI_GUID VARIABLE_CHECK_PROTOCOL_GUID = {
    0xB0D8F3C1, 0xB7DE, 0x4C11, {0xBC, 0x89, 0x2F, 0xB5, 0x62, 0xC8, 0xC4, 0x11}};
constexpr EFI_GUID VARIABLE_POLICY_PROTOCOL_GUID = {
    0x5640E7E6, 0xC937, 0x4952, {0xBA, 0x87, 0x95, 0x6B, 0x51, 0x42, 0x31, 0xED}};

// {45AC8863-E3FA-4A38-A23C-00BCD10CBD50}: the mailbox protocol, the vendor
// GUID of "NvramMailBox" and the communication-buffer handler GUID.
constexpr EFI_GUID NV_MAILBOX_GUID = {
    0x45AC8863, 0xE3FA, 0x4A38, {0xA2, 0x3C, 0x00, 0xBC, 0xD1, 0x0C, 0xBD, 0x50}};

// SMM configuration table holding the address of the runtime filter function
// {F7CA7568-5A09-4D2C-8A9B-758468592AE2}.
constexpr EFI_GUID NV_FILTER_TABLE_GUID = {
    0xF7CA7568, 0x5A09, 0x4D2C, {0x8A, 0x9B, 0x75, 0x84, 0x68, 0x59, 0x2A, 0xE2}};
// Called with 0: variables without runtime access are hidden at runtime
// (the start value); any other value: they read and write normally.
using NV_FILTER_FUNCTION = VOID(EFIAPI *)(UINTN off);

// Buffer validation protocol {DA473D7F-4B31-4D63-92B7-3D905EF84B84}: any
// error status means the range must not be used as a communication buffer.
constexpr EFI_GUID NV_BUFFER_VALIDATION_PROTOCOL_GUID = {
    0xDA473D7F, 0x4B31, 0x4D63, {0x92, 0xB7, 0x3D, 0x90, 0x5E, 0xF8, 0x4B, 0x84}};
struct NV_BUFFER_VALIDATION_PROTOCOL {
  EFI_STATUS(EFIAPI *ValidateBuffer)(const VOID *Buffer, UINTN Size);
};

// Store location HOB {C0EC00FD-C2F8-4E47-90EF-9C8155285BEC}: first copy (8),
// second copy (8), store size (8, low 32 bits used), store-list flags (4).
constexpr EFI_GUID STORE_LOCATION_HOB_GUID = {
    0xC0EC00FD, 0xC2F8, 0x4E47, {0x90, 0xEF, 0x9C, 0x81, 0x55, 0x28, 0x5B, 0xEC}};
constexpr UINT32 STORE_LOCATION_SIZE = 28;

// PEI variable HOB {9F7D5E81-252A-40E3-9106-D345255008BC}: length L (2),
// vendor GUID (16), L bytes beginning with the NUL-terminated UCS-2 name.
constexpr EFI_GUID PEI_VARIABLE_HOB_GUID = {
    0x9F7D5E81, 0x252A, 0x40E3, {0x91, 0x06, 0xD3, 0x45, 0x25, 0x50, 0x08, 0xBC}};
constexpr UINT32 PEI_LIST_LIMIT = 0xC000;

// Variable HOB in the authenticated (60-byte headers) and the plain (32-byte
// headers) format of the reference variable store.
constexpr EFI_GUID VARIABLE_HOB_AUTH_GUID = {
    0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
constexpr EFI_GUID VARIABLE_HOB_PLAIN_GUID = {
    0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};
constexpr UINT32 VARIABLE_STORE_HEADER_SIZE = 28;
constexpr UINT32 VARIABLE_STORE_OFF_SIZE = 16;
constexpr UINT16 VARIABLE_START_ID = 0x55AA;
constexpr UINT8 VARIABLE_STATE_ADDED = 0x3F;

// "NvramMailBox": the boot-time driver's hand-off record.
constexpr UINT32 MAILBOX_SIZE = 32;
constexpr UINT32 MAILBOX_OFF_CONTEXT = 0;
constexpr UINT32 MAILBOX_OFF_COMPLETION = 8;
constexpr UINT32 MAILBOX_OFF_FLAGS = 16;
constexpr UINT32 MAILBOX_OFF_REWRITE = 24;
// Offsets of the two descriptor addresses in the boot-time store context.
constexpr UINT32 BOOT_CONTEXT_OFF_NV = 736;
constexpr UINT32 BOOT_CONTEXT_OFF_VOLATILE = 744;
using NV_COMPLETION_FUNCTION = EFI_STATUS(EFIAPI *)(VOID);
// Mirror flag bytes.
constexpr UINT32 MIRROR_FLAG_STOP = 0;
constexpr UINT32 MIRROR_FLAG_COPIED = 1;
constexpr UINT8 MIRROR_COPIED_NV = 0x01;
constexpr UINT8 MIRROR_COPIED_VOLATILE = 0x02;

// "OrvPeiVarStr" and "NvramMailBox" names.
constexpr CHAR16 PEI_LIST_NAME[] = u"OrvPeiVarStr";
constexpr CHAR16 MAILBOX_NAME[] = u"NvramMailBox";

// Communication-buffer commands (first 8 bytes of a request; the status
// replaces them).
constexpr UINT64 COMM_GET_VARIABLE = 0xC000000000000000ULL;
constexpr UINT64 COMM_GET_NEXT_VARIABLE_NAME = 0xC000000000000001ULL;
constexpr UINT64 COMM_SET_VARIABLE = 0xC000000000000002ULL;
constexpr UINT64 COMM_QUERY_VARIABLE_INFO = 0xC000000000000003ULL;
constexpr UINT64 COMM_LOCK_VARIABLE = 0xC000000000000004ULL;
constexpr UINT64 COMM_EXIT_BOOT_SERVICES = 0xC000000000000005ULL;
constexpr UINT64 COMM_ARM_WRITE_LOCK = 0xC000000000000006ULL;
constexpr UINT64 COMM_SET_PROPERTY = 0xC000000000000007ULL;
constexpr UINT64 COMM_GET_PROPERTY = 0xC000000000000008ULL;

// Request layouts.
constexpr UINT32 COMM_VAR_HEADER = 48;  // code, GUID, attributes, pad, NameSize, DataSize
constexpr UINT32 COMM_VAR_OFF_GUID = 8;
constexpr UINT32 COMM_VAR_OFF_ATTRIBUTES = 24;
constexpr UINT32 COMM_VAR_OFF_NAME_SIZE = 32;
constexpr UINT32 COMM_VAR_OFF_DATA_SIZE = 40;
constexpr UINT32 COMM_NAME_HEADER = 32;  // code, NameSize, GUID
constexpr UINT32 COMM_NAME_OFF_NAME_SIZE = 8;
constexpr UINT32 COMM_NAME_OFF_GUID = 16;
constexpr UINT32 COMM_QUERY_SIZE = 40;  // code, attributes + pad, three sizes
constexpr UINT32 COMM_QUERY_OFF_ATTRIBUTES = 8;
constexpr UINT32 COMM_QUERY_OFF_MAX_STORAGE = 16;
constexpr UINT32 COMM_QUERY_OFF_REMAINING = 24;
constexpr UINT32 COMM_QUERY_OFF_MAX_VARIABLE = 32;
constexpr UINT32 COMM_PROP_HEADER = 56;  // code, GUID, NameSize, property
constexpr UINT32 COMM_PROP_OFF_GUID = 8;
constexpr UINT32 COMM_PROP_OFF_NAME_SIZE = 24;
constexpr UINT32 COMM_PROP_OFF_PROPERTY = 32;
constexpr UINT32 COMM_PROPERTY_SIZE = 24;
