// Buffer validation protocol {DA473D7F-4B31-4D63-92B7-3D905EF84B84}: tells
// whether a range outside SMRAM may serve as a communication buffer. Any
// error status means the range must not be touched.
#pragma once
#include "efi_types.h"

constexpr EFI_GUID SMM_BUFFER_VALIDATION_PROTOCOL_GUID = {
    0xDA473D7F, 0x4B31, 0x4D63, {0x92, 0xB7, 0x3D, 0x90, 0x5E, 0xF8, 0x4B, 0x84}};

struct SmmBufferValidationProtocol {
  EFI_STATUS(EFIAPI *ValidateBuffer)(const VOID *buffer, UINT64 size);
};
