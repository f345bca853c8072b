// NVAR record layout: header, flags, extended header.
#pragma once
#include <stdint.h>

constexpr uint32_t NVAR_SIGNATURE = 0x5241564E;  // "NVAR"
constexpr uint32_t NVAR_HEADER_SIZE = 10;
constexpr uint32_t NVAR_MIN_SIZE = 11;
constexpr uint32_t NVAR_MAX_SIZE = 0xFFFE;
constexpr uint32_t NVAR_NEXT_NONE = 0xFFFFFF;

// Header offsets.
constexpr uint32_t NVAR_OFF_SIGNATURE = 0;
constexpr uint32_t NVAR_OFF_SIZE = 4;
constexpr uint32_t NVAR_OFF_NEXT = 6;
constexpr uint32_t NVAR_OFF_FLAGS = 9;
constexpr uint32_t NVAR_OFF_GUID = 10;       // GUID index (1 byte) or full GUID (16 bytes)
constexpr uint32_t NVAR_NAME_OFF_INDEX = 11; // name start after a GUID index
constexpr uint32_t NVAR_NAME_OFF_GUID = 26;  // name start after a full GUID

constexpr uint8_t NVAR_FLAG_RUNTIME = 0x01;
constexpr uint8_t NVAR_FLAG_ASCII_NAME = 0x02;
constexpr uint8_t NVAR_FLAG_GUID = 0x04;
constexpr uint8_t NVAR_FLAG_DATA_ONLY = 0x08;
constexpr uint8_t NVAR_FLAG_EXT_HEADER = 0x10;
constexpr uint8_t NVAR_FLAG_HW_ERROR_RECORD = 0x20;
constexpr uint8_t NVAR_FLAG_AUTH_WRITE = 0x40;
constexpr uint8_t NVAR_FLAG_VALID = 0x80;

constexpr uint8_t NVAR_EXT_FLAG_CHECKSUM = 0x01;
constexpr uint8_t NVAR_EXT_FLAG_AUTH_COUNT = 0x10;
constexpr uint8_t NVAR_EXT_FLAG_AUTH_TIME = 0x20;

// The record reached through a link carries the link's length: with
// NVAR_EXT_FLAG_CHECKSUM, the three bytes before the checksum byte hold the
// distance from the record it extends. A damaged link then never joins
// another variable's record.
constexpr uint8_t NVAR_EXT_FLAG_BACK_LINK = 0x02;

// Extended header shapes this system writes. Every record it writes is
// checksummed; the balancing byte sits just before the size.
constexpr uint32_t NVAR_EXT_HEAD_SIZE = 4;          // flags, sum, size[2]
constexpr uint32_t NVAR_EXT_UPDATE_SIZE = 7;        // flags, back[3], sum, size[2]
constexpr uint32_t NVAR_EXT_HEAD_AUTH_SIZE = 44;    // flags, stamp[8], digest[32], sum, size[2]
constexpr uint32_t NVAR_EXT_UPDATE_AUTH_SIZE = 15;  // flags, stamp[8], back[3], sum, size[2]
constexpr uint32_t NVAR_EXT_OFF_STAMP = 1;
constexpr uint32_t NVAR_EXT_OFF_DIGEST = 9;
// Counted from the end of the record: the checksum byte and the back link.
constexpr uint32_t NVAR_EXT_END_SUM = 3;
constexpr uint32_t NVAR_EXT_END_BACK = 6;
// Smallest extended header that holds a back link.
constexpr uint32_t NVAR_EXT_BACK_LINK_MIN = NVAR_EXT_UPDATE_SIZE;

constexpr uint32_t GUID_TABLE_MAX = 256;
constexpr uint32_t GUID_SIZE = 16;
// Bytes of a head record this system writes besides its name and data:
// header, full GUID, extended header.
constexpr uint32_t NVAR_WRITTEN_HEAD_FIXED = NVAR_HEADER_SIZE + GUID_SIZE + NVAR_EXT_HEAD_SIZE;
constexpr uint32_t NVAR_WRITTEN_AUTH_HEAD_FIXED = NVAR_HEADER_SIZE + GUID_SIZE + NVAR_EXT_HEAD_AUTH_SIZE;

// Vendor GUID of "StdDefaults" and "MfgDefaults" {4599D26F-1A11-49B8-B91F-858745CFF824}.
#include "efi_types.h"
constexpr EFI_GUID DEFAULTS_VARIABLE_GUID = {
    0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};
