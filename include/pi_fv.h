// Firmware volume protocol table shape, written from the published PI
// specification. The drivers only call ReadSection.
#pragma once
#include "efi_types.h"

// EFI_FIRMWARE_VOLUME2_PROTOCOL {220E73B6-6BDB-4413-8405-B974B108619A}
constexpr EFI_GUID EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};

using EFI_FV_ATTRIBUTES = UINT64;
using EFI_FV_FILE_ATTRIBUTES = UINT32;
using EFI_FV_FILETYPE = UINT8;
using EFI_SECTION_TYPE = UINT8;
using EFI_FV_WRITE_POLICY = UINT32;

// The PI number for a raw section, whose body is plain bytes with no further structure.
// ReadSection selects by this type together with an instance number counted from 0.
constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;

// WriteFile takes an array of these, so the element size matters as much as the field order. Type
// at 8 is followed by 3 padding bytes, which puts FileAttributes at 12, Buffer at 16 and
// BufferSize at 24, and the whole rounds up to 32 bytes.
struct EFI_FV_WRITE_FILE_DATA {
  EFI_GUID *NameGuid;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID *Buffer;
  // A byte count held in 32 bits, unlike the UINTN sizes used by ReadFile and ReadSection.
  UINT32 BufferSize;
};

// Declared ahead because the function types below take a pointer to the table, while the table is
// itself built from those types.
struct EFI_FIRMWARE_VOLUME2_PROTOCOL;

using EFI_FV_GET_ATTRIBUTES = EFI_STATUS(EFIAPI *)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                   EFI_FV_ATTRIBUTES *FvAttributes);
using EFI_FV_SET_ATTRIBUTES = EFI_STATUS(EFIAPI *)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                   EFI_FV_ATTRIBUTES *FvAttributes);
using EFI_FV_READ_FILE = EFI_STATUS(EFIAPI *)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                              VOID **Buffer, UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                                              EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                                              UINT32 *AuthenticationStatus);
// With *Buffer null the volume allocates the buffer from boot-services pool;
// the caller frees it with FreePool. The section header is not returned.
using EFI_FV_READ_SECTION = EFI_STATUS(EFIAPI *)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                 const EFI_GUID *NameGuid, EFI_SECTION_TYPE SectionType,
                                                 UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize,
                                                 UINT32 *AuthenticationStatus);
using EFI_FV_WRITE_FILE = EFI_STATUS(EFIAPI *)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, UINT32 NumberOfFiles,
                                               EFI_FV_WRITE_POLICY WritePolicy, EFI_FV_WRITE_FILE_DATA *FileData);
using EFI_FV_GET_NEXT_FILE = EFI_STATUS(EFIAPI *)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key,
                                                  EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                                                  EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size);
using EFI_FV_GET_INFO = EFI_STATUS(EFIAPI *)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                             const EFI_GUID *InformationType, UINTN *BufferSize, VOID *Buffer);
using EFI_FV_SET_INFO = EFI_STATUS(EFIAPI *)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                             const EFI_GUID *InformationType, UINTN BufferSize,
                                             const VOID *Buffer);

// The producer of the volume fills this table, and a call simply jumps through the pointer at a
// fixed offset. Even slots that are not called must therefore keep their place and width.
struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_FV_GET_ATTRIBUTES GetVolumeAttributes;
  EFI_FV_SET_ATTRIBUTES SetVolumeAttributes;
  EFI_FV_READ_FILE ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_FV_WRITE_FILE WriteFile;
  EFI_FV_GET_NEXT_FILE GetNextFile;
  // The one member that is not pointer-sized. It gives the byte size of the Key buffer that a
  // GetNextFile caller must provide.
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_FV_GET_INFO GetInfo;
  EFI_FV_SET_INFO SetInfo;
};
// Three 8-byte pointers come first, 3 * 8 = 24. With a slot missing, a ReadSection call would
// enter a neighbouring function with the wrong arguments.
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24);
// Six function pointers precede it, 6 * 8 = 48.
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 48);
// KeySize ends at 52 and 4 padding bytes follow, so ParentHandle is at 56, GetInfo at 64 and
// SetInfo at 72.
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, SetInfo) == 72);
