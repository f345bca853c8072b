/*
 * Serves boot-time variable calls from two in-memory store images and hands later requests to the
 * SMM side. The constructor fills the images, builds their descriptors and writes the hand-off
 * record with the context, completion and flag addresses. Until Completion runs, gets and sets
 * work directly on the images. After it, writes, enumeration and queries go through forward(),
 * while reads try the images first as long as mirrored() holds. The table entries carry no
 * instance, so the thunks and Completion act on g_current.
 */
#include "host/boot_variable_driver.h"

#include <cstring>
#include <stdexcept>

#include "flash/flash.h"
#include "nv_guid_bytes.h"
#include "nv_le.h"
#include "nvar.h"
#include "record/record.h"

namespace nvhost {

namespace {

// Not owned. The constructor sets it and the destructor puts the earlier value back, so nested
// instances must end in reverse order of creation.
BootVariableDriver *g_current = nullptr;

std::u16string to_u16(const CHAR16 *name) { return name ? std::u16string(name) : std::u16string(); }

void load_image(uint8_t *dst, uint64_t size, const std::vector<uint8_t> &src) {
  // The erased value fills the rest: a 4-byte source in a 1024-byte image leaves 1020 bytes of
  // 0xFF, and a source longer than the image is cut.
  std::memset(dst, 0xFF, size);
  if (!src.empty()) std::memcpy(dst, src.data(), std::min<uint64_t>(size, src.size()));
}

void describe(StoreDescriptor *d, uint8_t *base, uint64_t size, uint32_t header, uint8_t flags) {
  // Zeroes the whole descriptor first, so fields not set here, free_ptr and guid_count among them,
  // start from zero before the first scan.
  std::memset(d, 0, sizeof *d);
  d->base = base;
  d->size = size;
  d->header_size = header;
  d->flags = flags;
  d->flash = memory_flash_iface();
}

}  // namespace

BootVariableDriver::BootVariableDriver(SmmCore &smm, const Options &opt) : smm_(smm), opt_(opt) {
  if (opt.nv_size == 0 || opt.volatile_size == 0) throw std::invalid_argument("boot-time images need a size");
  context_ = std::make_unique<uint8_t[]>(kContextSize);
  std::memset(context_.get(), 0, kContextSize);
  nv_ = std::make_unique<uint8_t[]>(opt.nv_size);
  vol_ = std::make_unique<uint8_t[]>(opt.volatile_size);
  load_image(nv_.get(), opt.nv_size, opt.nv_image);
  load_image(vol_.get(), opt.volatile_size, opt.volatile_image);
  // The context stores the raw addresses of these descriptors, so they live on the heap and stay
  // put for the life of the driver.
  nv_desc_ = std::make_unique<StoreDescriptor>();
  vol_desc_ = std::make_unique<StoreDescriptor>();
  describe(nv_desc_.get(), nv_.get(), opt.nv_size, opt.nv_header_size, STORE_FLAG_NV);
  describe(vol_desc_.get(), vol_.get(), opt.volatile_size, 0, 0);
  rescan();
  st64(context_.get() + BOOT_CONTEXT_OFF_NV, uint64_t(reinterpret_cast<uintptr_t>(nv_desc_.get())));
  st64(context_.get() + BOOT_CONTEXT_OFF_VOLATILE, uint64_t(reinterpret_cast<uintptr_t>(vol_desc_.get())));

  st64(mailbox_ + MAILBOX_OFF_CONTEXT, uint64_t(reinterpret_cast<uintptr_t>(context_.get())));
  st64(mailbox_ + MAILBOX_OFF_COMPLETION, uint64_t(reinterpret_cast<uintptr_t>(&BootVariableDriver::Completion)));
  st64(mailbox_ + MAILBOX_OFF_FLAGS, uint64_t(reinterpret_cast<uintptr_t>(flags_)));
  mailbox_[MAILBOX_OFF_REWRITE] = opt.rewrite_flag ? 1 : 0;

  previous_ = g_current;
  g_current = this;
  if (opt.mailbox) {
    // write_image copies the bytes of mailbox_, so the record must be filled in before this call.
    // Without the non-volatile attribute it lands in the volatile image.
    EFI_STATUS st = write_image(MAILBOX_NAME, &NV_MAILBOX_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof mailbox_,
                                mailbox_);
    if (EFI_ERROR(st)) throw std::runtime_error("boot-time driver: no room for the hand-off record");
  }
}

BootVariableDriver::~BootVariableDriver() {
  // An instance that is not the current one leaves g_current alone.
  if (g_current == this) g_current = previous_;
}

BootVariableDriver *BootVariableDriver::current() { return g_current; }

void BootVariableDriver::install(EFI_RUNTIME_SERVICES *rt) {
  rt->GetVariable = GetVariableThunk;
  rt->GetNextVariableName = GetNextVariableNameThunk;
  rt->SetVariable = SetVariableThunk;
  rt->QueryVariableInfo = QueryVariableInfoThunk;
}

std::vector<uint8_t> BootVariableDriver::nv_image() const { return {nv_.get(), nv_.get() + opt_.nv_size}; }
std::vector<uint8_t> BootVariableDriver::volatile_image() const {
  return {vol_.get(), vol_.get() + opt_.volatile_size};
}

// Derives the scan results, such as free_ptr and guid_count, from the bytes now in the images.
// read_image and write_image call it first because the contents may have changed since the last
// scan, for instance when write_image deletes a record and returns at once.
void BootVariableDriver::rescan() {
  for (StoreDescriptor *d : {nv_desc_.get(), vol_desc_.get()}) {
    store_init(d);
    store_finish_scan(d);
  }
}

bool BootVariableDriver::mirrored() const { return completed_ && flags_[0] == 0 && !forward_all_; }

void BootVariableDriver::exit_boot_services() {
  comm::Bytes r = comm::command(COMM_EXIT_BOOT_SERVICES);
  // The status is not looked at: the switch to forwarding happens even when the command fails.
  forward(r);
  set_stop_flag();
  forward_all_ = true;
}

// Replaces the request with the reply, so callers read their results from the same bytes. A
// transport error from exchange wins; otherwise the result is the status found at the start of the
// reply. The counter goes up before sending, so failed calls count too.
EFI_STATUS BootVariableDriver::forward(comm::Bytes &request) {
  forwarded_++;
  EFI_STATUS st = comm::exchange(smm_, request);
  if (EFI_ERROR(st)) return st;
  return comm::status_of(request);
}

EFI_STATUS BootVariableDriver::read_image(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                          VOID *data) {
  rescan();
  // The NV image is searched first, so a name present in both images is answered from there.
  for (StoreDescriptor *d : {nv_desc_.get(), vol_desc_.get()}) {
    uint32_t name_size = 0;
    uint8_t *head = store_find(name, guid, d, &name_size);
    if (head == nullptr) continue;
    uint32_t data_size = 0;
    uint8_t *value = nvar_data(head, name_size, d, &data_size);
    if (value == nullptr) return EFI_NOT_FOUND;
    UINT32 attr = 0;
    nvar_attributes(head, d, &attr);
    image_reads_++;
    if (attributes) *attributes = attr;
    // Attributes and the read counter are already updated here. An 8-byte value offered 4 bytes
    // sets *size to 8 and copies nothing.
    if (*size < data_size) {
      *size = data_size;
      return EFI_BUFFER_TOO_SMALL;
    }
    *size = data_size;
    if (data_size) std::memcpy(data, value, data_size);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Before the SMM driver runs: a new head record with the GUID in the record;
// an older copy is deleted by clearing its valid flag.
EFI_STATUS BootVariableDriver::write_image(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size,
                                           const VOID *data) {
  rescan();
  StoreDescriptor *d = (attributes & EFI_VARIABLE_NON_VOLATILE) ? nv_desc_.get() : vol_desc_.get();
  for (StoreDescriptor *s : {nv_desc_.get(), vol_desc_.get()}) {
    // Looks in both stores, since the new attributes may place the variable in the other one.
    // Clearing the one bit deletes the record while its bytes stay in place.
    if (uint8_t *old = store_find(name, guid, s, nullptr)) old[NVAR_OFF_FLAGS] &= uint8_t(~NVAR_FLAG_VALID);
  }
  // The deletion above was the whole request; it succeeds even when no such variable existed.
  if (attributes == 0 || size == 0) return EFI_SUCCESS;
  std::u16string n = to_u16(name);
  bool ascii = true;
  // Names whose characters all stay below 0x100 take one byte per character: "Boot" needs 5 bytes
  // with its NUL, against 10 as UCS-2.
  for (char16_t c : n) ascii = ascii && c < 0x100;
  size_t name_bytes = ascii ? n.size() + 1 : 2 * (n.size() + 1);
  size_t total = NVAR_NAME_OFF_GUID + name_bytes + size;
  // The GUID table grows downward from guid_top, so records must end below its lowest entry: with
  // two entries the limit lies 16 bytes under guid_top. The new record carries its own GUID and
  // needs no table slot.
  uint8_t *room_end = d->guid_top + GUID_SIZE - GUID_SIZE * d->guid_count;
  if (total > NVAR_MAX_SIZE || d->free_ptr + total > room_end) return EFI_OUT_OF_RESOURCES;
  uint8_t *r = d->free_ptr;
  st32(r + NVAR_OFF_SIGNATURE, NVAR_SIGNATURE);
  st16(r + NVAR_OFF_SIZE, uint16_t(total));
  st24(r + NVAR_OFF_NEXT, NVAR_NEXT_NONE);
  r[NVAR_OFF_FLAGS] = uint8_t(NVAR_FLAG_VALID | NVAR_FLAG_GUID | (ascii ? NVAR_FLAG_ASCII_NAME : 0) |
                              ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) ? NVAR_FLAG_RUNTIME : 0));
  guid_to_bytes(r + NVAR_OFF_GUID, guid);
  uint8_t *p = r + NVAR_NAME_OFF_GUID;
  for (size_t i = 0; i <= n.size(); ++i) {
    char16_t c = i < n.size() ? n[i] : 0;
    if (ascii) {
      *p++ = uint8_t(c);
    } else {
      st16(p, uint16_t(c));
      p += 2;
    }
  }
  std::memcpy(p, data, size);
  rescan();
  return EFI_SUCCESS;
}

EFI_STATUS BootVariableDriver::get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                            VOID *data) {
  // A zero *size with null data is allowed, which lets a caller ask for the needed size.
  if (!name || !guid || !size || (*size && !data)) return EFI_INVALID_PARAMETER;
  const bool defaults_ahead = opt_.list_flags & (STORE_LIST_MFG_MODE | STORE_LIST_DEFAULTS_FIRST);
  // Before completion the answer from the images is final. Later an EFI_NOT_FOUND falls through to
  // the SMM side, and with defaults layered ahead the images are not asked at all.
  if (!completed_ || (mirrored() && !defaults_ahead)) {
    EFI_STATUS st = read_image(name, guid, attributes, size, data);
    if (st != EFI_NOT_FOUND || !completed_) return st;
  }
  comm::Bytes r = comm::get_variable(to_u16(name), *guid, *size);
  EFI_STATUS st = forward(r);
  if (attributes && (st == EFI_SUCCESS || st == EFI_BUFFER_TOO_SMALL)) *attributes = comm::u32_at(r, COMM_VAR_OFF_ATTRIBUTES);
  UINTN got = comm::u64_at(r, COMM_VAR_OFF_DATA_SIZE);
  if (st == EFI_SUCCESS && got != 0) {
    // The value follows the header and the name with its NUL, so for "Boot" it starts 10 bytes
    // after the header.
    std::memcpy(data, r.data() + COMM_VAR_HEADER + 2 * (to_u16(name).size() + 1), std::min<UINTN>(got, *size));
  }
  if (st == EFI_SUCCESS || st == EFI_BUFFER_TOO_SMALL) *size = got;
  return st;
}

EFI_STATUS BootVariableDriver::get_next_variable_name(UINTN *size, CHAR16 *name, EFI_GUID *guid) {
  if (!size || !name || !guid) return EFI_INVALID_PARAMETER;
  if (!completed_) return EFI_NOT_READY;
  // The previous name must end inside the caller's buffer.
  size_t len = 0;
  while (2 * (len + 1) <= *size && name[len] != 0) ++len;
  // With *size 6, "AB" and its NUL stop the loop at length 2 and pass (6 bytes), while "ABC"
  // without a NUL runs to length 3 and is refused (8 bytes).
  if (2 * (len + 1) > *size) return EFI_INVALID_PARAMETER;
  comm::Bytes r = comm::get_next_name(std::u16string(name, len), *guid, *size);
  EFI_STATUS st = forward(r);
  if (st == EFI_SUCCESS) {
    std::memcpy(name, r.data() + COMM_NAME_HEADER, comm::u64_at(r, COMM_NAME_OFF_NAME_SIZE));
    *guid = comm::guid_at(r, COMM_NAME_OFF_GUID);
  }
  if (st == EFI_SUCCESS || st == EFI_BUFFER_TOO_SMALL) *size = comm::u64_at(r, COMM_NAME_OFF_NAME_SIZE);
  return st;
}

EFI_STATUS BootVariableDriver::set_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size,
                                            const VOID *data) {
  if (!name || !guid || (size && !data)) return EFI_INVALID_PARAMETER;
  // From completion on, this call leaves the images alone and sends the write, deletions included.
  if (!completed_) return write_image(name, guid, attributes, size, data);
  const auto *p = static_cast<const uint8_t *>(data);
  comm::Bytes r = comm::set_variable(to_u16(name), *guid, attributes, comm::Bytes(p, p + size));
  return forward(r);
}

EFI_STATUS BootVariableDriver::query_variable_info(UINT32 attributes, UINT64 *max_storage, UINT64 *remaining,
                                                   UINT64 *max_variable) {
  if (!max_storage || !remaining || !max_variable) return EFI_INVALID_PARAMETER;
  if (!completed_) return EFI_NOT_READY;
  comm::Bytes r = comm::query(attributes);
  EFI_STATUS st = forward(r);
  if (st == EFI_SUCCESS) {
    *max_storage = comm::u64_at(r, COMM_QUERY_OFF_MAX_STORAGE);
    *remaining = comm::u64_at(r, COMM_QUERY_OFF_REMAINING);
    *max_variable = comm::u64_at(r, COMM_QUERY_OFF_MAX_VARIABLE);
  }
  return st;
}

EFI_STATUS EFIAPI BootVariableDriver::Completion() {
  if (!g_current) return EFI_NOT_READY;
  // Completion counts as reached even when the configured status is an error.
  g_current->completed_ = true;
  return g_current->opt_.completion_status;
}

// The services table passes no instance, so the thunks look up g_current on each call and answer
// EFI_NOT_READY when there is none.
EFI_STATUS EFIAPI BootVariableDriver::GetVariableThunk(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                                       VOID *data) {
  return g_current ? g_current->get_variable(name, guid, attributes, size, data) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI BootVariableDriver::GetNextVariableNameThunk(UINTN *size, CHAR16 *name, EFI_GUID *guid) {
  return g_current ? g_current->get_next_variable_name(size, name, guid) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI BootVariableDriver::SetVariableThunk(CHAR16 *name, EFI_GUID *guid, UINT32 attributes, UINTN size,
                                                       VOID *data) {
  return g_current ? g_current->set_variable(name, guid, attributes, size, data) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI BootVariableDriver::QueryVariableInfoThunk(UINT32 attributes, UINT64 *max_storage,
                                                             UINT64 *remaining, UINT64 *max_variable) {
  return g_current ? g_current->query_variable_info(attributes, max_storage, remaining, max_variable)
                   : EFI_NOT_READY;
}

}  // namespace nvhost
