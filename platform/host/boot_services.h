// Simulated UEFI boot services: pool allocation, a handle database with
// protocol install, locate and per-handle lookup, and events (plain, in
// event groups, and signalled by protocol installation). The table functions take no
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

  // Signals every event created in the group `group` (EVT_NOTIFY_SIGNAL
  // events run their notification function).
  void signal_group(const EFI_GUID &group);
  size_t event_count() const { return events_.size(); }

  static BootServices *current();

 private:
  struct Interface {
    EFI_GUID protocol;
    void *iface;
  };
  struct Handle {
    std::vector<Interface> interfaces;
  };

  struct Event {
    UINT32 type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY notify;
    const VOID *context;
    bool in_group;
    EFI_GUID group;
    bool signalled;
  };
  struct ProtocolNotify {
    EFI_GUID protocol;
    EFI_EVENT event;
  };

  Handle *find_handle(EFI_HANDLE h);
  Event *find_event(EFI_EVENT e);
  void signal(Event *e);
  void *find_interface(Handle *h, const EFI_GUID &protocol);

  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  static EFI_STATUS EFIAPI FreePool(VOID *buffer);
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                                    EFI_INTERFACE_TYPE type, VOID *iface);
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **iface);
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
                                              VOID *key, UINTN *count, EFI_HANDLE **buffer);
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **iface);
  static EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context,
                                       EFI_EVENT *event);
  static EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                                         const EFI_GUID *group, EFI_EVENT *event);
  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event);
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event);
  static EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, VOID **registration);

  EFI_BOOT_SERVICES table_{};
  // Handles in creation order; a handle value is the address of its record.
  std::vector<Handle *> handles_;
  std::map<void *, size_t> pool_;
  std::vector<Event *> events_;
  std::vector<ProtocolNotify> protocol_notifies_;
  unsigned fail_allocations_ = 0;
  BootServices *previous_ = nullptr;
};

}  // namespace nvhost
