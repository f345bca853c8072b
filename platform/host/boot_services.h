// Simulated UEFI boot services: pool allocation and a handle database with
// protocol install, locate and per-handle lookup. The table functions take no
// `this`, so the table dispatches through the instance bound as current (the
// one most recently constructed, until it is destroyed).
#pragma once
#include <cstddef>
#include <map>
#include <vector>

#include "uefi_tables.h"

namespace nvhost {

class BootServices {
 public:
  BootServices();
  ~BootServices();
  BootServices(const BootServices &) = delete;
  BootServices &operator=(const BootServices &) = delete;

  EFI_BOOT_SERVICES *table() { return &table_; }

  // Installs `iface` under `protocol` on *handle (a new handle when *handle is
  // null). EFI_INVALID_PARAMETER when the handle already carries the protocol.
  EFI_STATUS install_protocol(EFI_HANDLE *handle, const EFI_GUID &protocol, void *iface);
  EFI_STATUS uninstall_protocol(EFI_HANDLE handle, const EFI_GUID &protocol);

  // Pool blocks handed out and not yet freed (the driver must free what it reads).
  size_t pool_outstanding() const { return pool_.size(); }
  // Makes the next `count` AllocatePool calls fail with EFI_OUT_OF_RESOURCES.
  void fail_next_allocations(unsigned count) { fail_allocations_ = count; }

  // Direct pool access for platform components (firmware volumes) that hand
  // buffers to the driver.
  EFI_STATUS allocate_pool(size_t size, void **buffer);
  EFI_STATUS free_pool(void *buffer);

  static BootServices *current();

 private:
  struct Interface {
    EFI_GUID protocol;
    void *iface;
  };
  struct Handle {
    std::vector<Interface> interfaces;
  };

  Handle *find_handle(EFI_HANDLE h);
  void *find_interface(Handle *h, const EFI_GUID &protocol);

  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  static EFI_STATUS EFIAPI FreePool(VOID *buffer);
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                                    EFI_INTERFACE_TYPE type, VOID *iface);
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **iface);
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
                                              VOID *key, UINTN *count, EFI_HANDLE **buffer);
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **iface);

  EFI_BOOT_SERVICES table_{};
  // Handles in creation order; a handle value is the address of its record.
  std::vector<Handle *> handles_;
  std::map<void *, size_t> pool_;
  unsigned fail_allocations_ = 0;
  BootServices *previous_ = nullptr;
};

}  // namespace nvhost
