// Store descriptor and store list.
#pragma once
#include "efi_types.h"
#include "flash_access.h"

// Describes a variable store in memory and gathers up to ten of them, with direct pointers for the
// non-volatile and the volatile one. A descriptor holds absolute addresses into its store, so if
// the store moves, base and the other pointers into it must change together. Descriptor and list
// flags are separate sets: 0x01 means one thing in a store and another in the list.
constexpr uint8_t STORE_FLAG_NV = 0x01;
constexpr uint8_t STORE_FLAG_DEFAULTS = 0x02;
constexpr uint8_t STORE_FLAG_SHADOWED = 0x04;
// The three bits above combined: 0x01 + 0x02 + 0x04 = 0x07.
constexpr uint8_t STORE_FLAGS_DEFAULTS_STORE = 0x07;

constexpr uint32_t STORE_LIST_MFG_MODE = 0x01;
constexpr uint32_t STORE_LIST_LOAD_DEFAULTS = 0x02;
constexpr uint32_t STORE_LIST_DEFAULTS_FIRST = 0x04;
constexpr uint32_t STORE_LIST_MEMORY_ONLY = 0x08;

constexpr uint32_t STORE_LIST_MAX = 10;
constexpr uint32_t VOLATILE_STORE_SIZE = 65536;

struct StoreDescriptor {
  uint8_t *base;
  UINT64 size;
  uint8_t *guid_top;      // GUID table entry 0: base + size - 16
  uint8_t *free_ptr;
  uint8_t *first_record;
  // 16 bits are needed because a full table of 256 GUIDs does not fit in a byte.
  UINT16 guid_count;
  UINT16 last_record_size;
  uint8_t *enum_cursor;
  UINT8 flags;
  UINT32 header_size;
  FlashAccess *flash;
};
// The boot-time driver lays out its descriptors the same way.
static_assert(sizeof(StoreDescriptor) == 72);
static_assert(offsetof(StoreDescriptor, base) == 0);
static_assert(offsetof(StoreDescriptor, size) == 8);
static_assert(offsetof(StoreDescriptor, guid_top) == 16);
static_assert(offsetof(StoreDescriptor, free_ptr) == 24);
static_assert(offsetof(StoreDescriptor, first_record) == 32);
static_assert(offsetof(StoreDescriptor, guid_count) == 40);
static_assert(offsetof(StoreDescriptor, last_record_size) == 42);
static_assert(offsetof(StoreDescriptor, enum_cursor) == 48);
static_assert(offsetof(StoreDescriptor, flags) == 56);
static_assert(offsetof(StoreDescriptor, header_size) == 60);
static_assert(offsetof(StoreDescriptor, flash) == 64);

struct StoreList {
  UINT32 flags;
  UINT32 count;
  UINT32 store_cursor;
  // Held by value, so count must not exceed STORE_LIST_MAX.
  StoreDescriptor stores[STORE_LIST_MAX];
  StoreDescriptor *nv;
  StoreDescriptor *volatile_store;
};
