/*
 * Simulates part of the UEFI boot services in host memory: pool allocations, handles with their
 * protocol interfaces, and events. The table filled in by the constructor points at static
 * functions, which check their arguments and work on the instance in g_current, answering
 * EFI_NOT_READY when there is none. Installing a protocol signals the events registered for it,
 * and signalling runs the notification function at once, inside the caller's call. Such a function
 * may call back into these services, so the loops that signal work on copies and look each event
 * up again.
 */
#include "host/boot_services.h"

#include <cstdlib>
#include <cstring>

namespace nvhost {

namespace {
BootServices *g_current = nullptr;
constexpr UINT64 BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ULL;  // "BOOTSERV"
}  // namespace

BootServices::BootServices() {
  table_.Hdr.Signature = BOOT_SERVICES_SIGNATURE;
  table_.Hdr.HeaderSize = sizeof(EFI_TABLE_HEADER);
  table_.AllocatePool = &BootServices::AllocatePool;
  table_.FreePool = &BootServices::FreePool;
  table_.InstallProtocolInterface = &BootServices::InstallProtocolInterface;
  table_.HandleProtocol = &BootServices::HandleProtocol;
  table_.LocateHandleBuffer = &BootServices::LocateHandleBuffer;
  table_.LocateProtocol = &BootServices::LocateProtocol;
  table_.CreateEvent = &BootServices::CreateEvent;
  table_.CreateEventEx = &BootServices::CreateEventEx;
  table_.SignalEvent = &BootServices::SignalEvent;
  table_.CloseEvent = &BootServices::CloseEvent;
  table_.RegisterProtocolNotify = &BootServices::RegisterProtocolNotify;
  // Instances nest: the newest one takes the calls, and its destructor hands them back to the one
  // before. They should therefore be destroyed in the reverse order of their creation.
  previous_ = g_current;
  g_current = this;
}

BootServices::~BootServices() {
  for (Handle *h : handles_) delete h;
  for (Event *e : events_) delete e;
  // Allocations that the caller never freed end here, so no pool pointer may be used after the
  // instance is gone.
  for (auto &[p, size] : pool_) std::free(p);
  if (g_current == this) g_current = previous_;
}

BootServices *BootServices::current() { return g_current; }

// The value is only compared with the known handles and never dereferenced, so a stale or foreign
// handle gives null instead of a bad read.
BootServices::Handle *BootServices::find_handle(EFI_HANDLE h) {
  for (Handle *x : handles_)
    if (x == h) return x;
  return nullptr;
}

void *BootServices::find_interface(Handle *h, const EFI_GUID &protocol) {
  for (Interface &i : h->interfaces)
    if (guid_equal(i.protocol, protocol)) return i.iface;
  return nullptr;
}

// A null *handle creates a new handle and returns it through the same pointer. An existing handle
// gains another interface, but a second one with the same GUID is refused.
EFI_STATUS BootServices::install_protocol(EFI_HANDLE *handle, const EFI_GUID &protocol, void *iface) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  Handle *h = nullptr;
  if (*handle == nullptr) {
    h = new Handle;
    handles_.push_back(h);
    *handle = h;
  } else {
    h = find_handle(*handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    for (Interface &i : h->interfaces)
      if (guid_equal(i.protocol, protocol)) return EFI_INVALID_PARAMETER;
  }
  // The interface is added before any event is signalled, so a notification function can already
  // locate it.
  h->interfaces.push_back({protocol, iface});
  // Notification functions may install or register in turn: run a copy.
  std::vector<ProtocolNotify> notifies = protocol_notifies_;
  // An earlier function in this loop may have closed a later event, so each is looked up again
  // before use. Registrations made during the loop wait for the next install.
  for (const ProtocolNotify &n : notifies)
    if (guid_equal(n.protocol, protocol))
      if (Event *e = find_event(n.event)) signal(e);
  return EFI_SUCCESS;
}

BootServices::Event *BootServices::find_event(EFI_EVENT e) {
  for (Event *x : events_)
    if (x == e) return x;
  return nullptr;
}

// The flag is set before the function runs. An event without EVT_NOTIFY_SIGNAL only gets the flag,
// and the stored TPL plays no part in when the function is called.
void BootServices::signal(Event *e) {
  e->signalled = true;
  if ((e->type & EVT_NOTIFY_SIGNAL) && e->notify) e->notify(e, const_cast<VOID *>(e->context));
}

// Members are gathered first because a notification function may create or close events, which
// would invalidate an iteration over events_. A member closed meanwhile is skipped, and one
// created meanwhile is not signalled in this round.
void BootServices::signal_group(const EFI_GUID &group) {
  std::vector<Event *> members;
  for (Event *e : events_)
    if (e->in_group && guid_equal(e->group, group)) members.push_back(e);
  for (Event *e : members)
    if (find_event(e)) signal(e);
}

EFI_STATUS BootServices::uninstall_protocol(EFI_HANDLE handle, const EFI_GUID &protocol) {
  Handle *h = find_handle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  for (auto it = h->interfaces.begin(); it != h->interfaces.end(); ++it) {
    if (guid_equal(it->protocol, protocol)) {
      // Erasing invalidates the iterator, so the function returns at once. The handle stays in
      // handles_ even when this was its last interface.
      h->interfaces.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS BootServices::allocate_pool(size_t size, void **buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Simulated shortage: a count of 2 makes the next two allocations fail, after which they succeed
  // again.
  if (fail_allocations_ > 0) {
    --fail_allocations_;
    return EFI_OUT_OF_RESOURCES;
  }
  // A request of 0 bytes still takes one, so that success gives a distinct pointer that is not
  // null.
  void *p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  pool_[p] = size;
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS BootServices::free_pool(void *buffer) {
  // Only addresses recorded by allocate_pool are freed; null, a foreign pointer or a second free
  // gets EFI_INVALID_PARAMETER.
  auto it = pool_.find(buffer);
  if (it == pool_.end()) return EFI_INVALID_PARAMETER;
  std::free(it->first);
  pool_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BootServices::AllocatePool(EFI_MEMORY_TYPE, UINTN size, VOID **buffer) {
  if (g_current == nullptr) return EFI_NOT_READY;
  return g_current->allocate_pool(size, buffer);
}

EFI_STATUS EFIAPI BootServices::FreePool(VOID *buffer) {
  if (g_current == nullptr) return EFI_NOT_READY;
  return g_current->free_pool(buffer);
}

EFI_STATUS EFIAPI BootServices::InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                                         EFI_INTERFACE_TYPE type, VOID *iface) {
  if (g_current == nullptr) return EFI_NOT_READY;
  if (protocol == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return g_current->install_protocol(handle, *protocol, iface);
}

EFI_STATUS EFIAPI BootServices::HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **iface) {
  if (g_current == nullptr) return EFI_NOT_READY;
  if (protocol == nullptr || iface == nullptr) return EFI_INVALID_PARAMETER;
  Handle *h = g_current->find_handle(handle);
  // An unknown handle and a known handle that lacks the protocol get different answers:
  // EFI_INVALID_PARAMETER here, EFI_UNSUPPORTED below.
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  void *found = g_current->find_interface(h, *protocol);
  if (found == nullptr) return EFI_UNSUPPORTED;
  *iface = found;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BootServices::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
                                                   VOID *, UINTN *count, EFI_HANDLE **buffer) {
  if (g_current == nullptr) return EFI_NOT_READY;
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (type != AllHandles && type != ByProtocol) return EFI_UNSUPPORTED;
  if (type == ByProtocol && protocol == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  // AllHandles is tested first because the protocol may be null in that case and must not be
  // dereferenced.
  for (Handle *h : g_current->handles_)
    if (type == AllHandles || g_current->find_interface(h, *protocol) != nullptr) found.push_back(h);
  if (found.empty()) return EFI_NOT_FOUND;
  void *out = nullptr;
  // The array comes from the pool, so the caller releases it with FreePool, and a simulated
  // shortage can fail this call too. Three handles take 24 bytes with 8-byte pointers.
  EFI_STATUS s = g_current->allocate_pool(found.size() * sizeof(EFI_HANDLE), &out);
  if (EFI_ERROR(s)) return s;
  std::memcpy(out, found.data(), found.size() * sizeof(EFI_HANDLE));
  *count = found.size();
  *buffer = static_cast<EFI_HANDLE *>(out);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BootServices::LocateProtocol(const EFI_GUID *protocol, VOID *, VOID **iface) {
  if (g_current == nullptr) return EFI_NOT_READY;
  if (protocol == nullptr || iface == nullptr) return EFI_INVALID_PARAMETER;
  // Handles are searched in the order they were created, so the oldest one carrying the protocol
  // answers.
  for (Handle *h : g_current->handles_) {
    if (void *found = g_current->find_interface(h, *protocol)) {
      *iface = found;
      return EFI_SUCCESS;
    }
  }
  *iface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI BootServices::CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context,
                                            EFI_EVENT *event) {
  return CreateEventEx(type, tpl, notify, context, nullptr, event);
}

EFI_STATUS EFIAPI BootServices::CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                                              const EFI_GUID *group, EFI_EVENT *event) {
  if (g_current == nullptr) return EFI_NOT_READY;
  // A notification function is required only for EVT_NOTIFY_SIGNAL, the one type for which
  // signal() calls it.
  if (event == nullptr || ((type & EVT_NOTIFY_SIGNAL) && notify == nullptr)) return EFI_INVALID_PARAMETER;
  auto *e = new Event{type, tpl, notify, context, group != nullptr, group ? *group : EFI_GUID{}, false};
  g_current->events_.push_back(e);
  *event = e;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BootServices::SignalEvent(EFI_EVENT event) {
  if (g_current == nullptr) return EFI_NOT_READY;
  Event *e = g_current->find_event(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  // Signalling one member signals the whole group, this event included.
  if (e->in_group) {
    g_current->signal_group(e->group);
  } else {
    g_current->signal(e);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BootServices::CloseEvent(EFI_EVENT event) {
  if (g_current == nullptr) return EFI_NOT_READY;
  auto &ev = g_current->events_;
  for (auto it = ev.begin(); it != ev.end(); ++it) {
    if (*it != event) continue;
    delete *it;
    ev.erase(it);
    auto &pn = g_current->protocol_notifies_;
    // Registrations of the closed event go with it. Otherwise a later event allocated at the same
    // address would inherit them.
    for (auto n = pn.begin(); n != pn.end();) n = n->event == event ? pn.erase(n) : n + 1;
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI BootServices::RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event,
                                                       VOID **registration) {
  if (g_current == nullptr) return EFI_NOT_READY;
  if (protocol == nullptr || registration == nullptr || g_current->find_event(event) == nullptr)
    return EFI_INVALID_PARAMETER;
  // Only later installs signal the event; interfaces already present are not reported. The
  // registration value handed back is the event itself.
  g_current->protocol_notifies_.push_back({*protocol, event});
  *registration = event;
  return EFI_SUCCESS;
}

}  // namespace nvhost
