// The subset of UEFI/PI table shapes the drivers use, written from the
// published UEFI and PI specifications.
#pragma once
#include "efi_types.h"

// Gives the binary layout of the tables through which a driver in SMM allocates memory, does I/O,
// publishes and finds protocols, registers SMI handlers and reports status codes. The firmware
// owns the tables, and calls go through function pointers at fixed offsets, so member order and
// width are a contract with code built elsewhere. The SMM system table is the hub: its protocol
// database leads to other interfaces, such as the status code protocol, and its configuration
// table array leads to data published by GUID.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

// An entry is a 16-byte GUID and a pointer, 24 bytes in all. The entry carries no size, so a
// reader must know the layout behind VendorTable from the GUID alone.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};

// The type decides how the Memory argument of a page allocation is read on input: ignored for
// AllocateAnyPages, an upper limit for AllocateMaxAddress, the exact address for AllocateAddress.
enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType };

// The values are positional and are passed to the firmware as numbers, so a new entry in the
// middle would shift those after it. EfiRuntimeServicesData, for instance, must stay 6.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiMaxMemoryType
};

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

// The page allocation calls count in this unit: a buffer of 5000 bytes needs 2 pages.
constexpr UINT64 EFI_PAGE_SIZE = 4096;

// Declared ahead because members of the table take a pointer to the table itself.
struct EFI_SMM_SYSTEM_TABLE2;

using EFI_SMM_NOTIFY_FN = EFI_STATUS(EFIAPI *)(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
using EFI_SMM_HANDLER_ENTRY_POINT2 = EFI_STATUS(EFIAPI *)(EFI_HANDLE DispatchHandle, const VOID *Context,
                                                          VOID *CommBuffer, UINTN *CommBufferSize);

// Count is a number of accesses of the given Width, not a number of bytes, so Buffer must hold
// Count times the access size.
struct EFI_SMM_CPU_IO_ACCESS2 {
  EFI_STATUS(EFIAPI *Read)(const VOID *This, UINT32 Width, UINT64 Address, UINTN Count, VOID *Buffer);
  EFI_STATUS(EFIAPI *Write)(const VOID *This, UINT32 Width, UINT64 Address, UINTN Count, VOID *Buffer);
};

// Both halves have the same shape; Mem reaches memory-mapped registers and Io reaches I/O ports.
struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_CPU_IO_ACCESS2 Mem;
  EFI_SMM_CPU_IO_ACCESS2 Io;
};

// The 4-byte revision at 32 is followed by 4 padding bytes, so the first function pointer is at
// 40.
struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_STATUS(EFIAPI *SmmInstallConfigurationTable)(const EFI_SMM_SYSTEM_TABLE2 *SystemTable, const EFI_GUID *Guid,
                                                   VOID *Table, UINTN TableSize);
  // Embedded by value, not by pointer: its four function pointers take 32 bytes, from 48 to 79,
  // and SmmAllocatePool follows at 80.
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_STATUS(EFIAPI *SmmAllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  EFI_STATUS(EFIAPI *SmmFreePool)(VOID *Buffer);
  EFI_STATUS(EFIAPI *SmmAllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                       EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS(EFIAPI *SmmFreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  EFI_STATUS(EFIAPI *SmmStartupThisAp)(VOID *Procedure, UINTN CpuNumber, VOID *ProcArguments);
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
  // The length of the array that SmmConfigurationTable points to. The array has no end marker, so
  // a search must stop at this count.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;
  EFI_STATUS(EFIAPI *SmmInstallProtocolInterface)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                  EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
  EFI_STATUS(EFIAPI *SmmUninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface);
  EFI_STATUS(EFIAPI *SmmHandleProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
  // Function is called for later installations. An instance that is already present has to be
  // found with SmmLocateProtocol.
  EFI_STATUS(EFIAPI *SmmRegisterProtocolNotify)(const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                                VOID **Registration);
  // BufferSize counts bytes, not handles: room for 4 handles is 32.
  EFI_STATUS(EFIAPI *SmmLocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                                      UINTN *BufferSize, EFI_HANDLE *Buffer);
  EFI_STATUS(EFIAPI *SmmLocateProtocol)(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  EFI_STATUS(EFIAPI *SmiManage)(const EFI_GUID *HandlerType, const VOID *Context, VOID *CommBuffer,
                                UINTN *CommBufferSize);
  EFI_STATUS(EFIAPI *SmiHandlerRegister)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID *HandlerType,
                                         EFI_HANDLE *DispatchHandle);
  EFI_STATUS(EFIAPI *SmiHandlerUnRegister)(EFI_HANDLE DispatchHandle);
};

// Status code reporting.
using EFI_STATUS_CODE_TYPE = UINT32;
using EFI_STATUS_CODE_VALUE = UINT32;

// SMM status code protocol {6AFD2B77-98C1-4ACD-A6F9-8A9439DE0FB1}.
constexpr EFI_GUID EFI_SMM_STATUS_CODE_PROTOCOL_GUID = {
    0x6AFD2B77, 0x98C1, 0x4ACD, {0xA6, 0xF9, 0x8A, 0x94, 0x39, 0xDE, 0x0F, 0xB1}};

struct EFI_SMM_STATUS_CODE_PROTOCOL {
  EFI_STATUS(EFIAPI *ReportStatusCode)(const EFI_SMM_STATUS_CODE_PROTOCOL *This, EFI_STATUS_CODE_TYPE CodeType,
                                       EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID *CallerId,
                                       const VOID *Data);
};
