/*
 * Carries policy commands from messages outside SMM to the policy engine. policy_comm_dispatch
 * checks the buffer, copies the message into g_nv.policy_comm.request and has run_command work
 * from that copy; output and the command's status go straight to the caller's message. A dump
 * spans several messages, so its snapshot stays in g_nv.policy_comm between them until the last
 * page is handed out, a new dump starts or another command arrives.
 */
#include "smm/policy_comm.h"

#include "nv_le.h"
#include "nv_mem.h"
#include "nv_state.h"
#include "smm/policy.h"
#include "smm_pool.h"

namespace {

void drop_snapshot() {
  PolicyCommState &c = g_nv.policy_comm;
  smm_pool_free(c.snapshot);
  // A null pointer is the mark that no dump is in progress, so it must be cleared along with the
  // memory.
  c.snapshot = nullptr;
  c.snapshot_size = 0;
  c.snapshot_command = 0;
}

bool buffer_acceptable(const VOID *message, UINT64 size) {
  const NV_BUFFER_VALIDATION_PROTOCOL *v = g_nv.buffer_validation;
  // Without a validation protocol every message is refused, since nothing could vouch for the
  // address.
  return v != nullptr && v->ValidateBuffer != nullptr && !EFI_ERROR(v->ValidateBuffer(message, size));
}

// Page 0 takes a snapshot of the table; pages 1 ... n hand it out.
EFI_STATUS dump_page(const uint8_t *req, uint8_t *out) {
  PolicyCommState &c = g_nv.policy_comm;
  UINT32 page = le32(req + VCPC_OFF_DUMP_PAGE);

  if (page == 0) {
    drop_snapshot();
    // Cleared before anything can fail, so the caller does not take old bytes in its buffer for
    // dump results.
    st32(out + VCPC_OFF_DUMP_TOTAL, 0);
    st32(out + VCPC_OFF_DUMP_PAGE_SIZE, 0);
    out[VCPC_OFF_DUMP_MORE] = 0;
    UINT32 size = 0;
    EFI_STATUS st = policy_dump(nullptr, &size);
    if (st != EFI_BUFFER_TOO_SMALL || size == 0) return st;  // empty table, or no engine
    st32(out + VCPC_OFF_DUMP_TOTAL, size);
    uint8_t *copy = smm_pool_alloc(size);
    if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
    st = policy_dump(copy, &size);
    if (EFI_ERROR(st)) {
      smm_pool_free(copy);
      return st;
    }
    c.snapshot = copy;
    c.snapshot_size = size;
    // Lets run_command notice a different command and drop the snapshot.
    c.snapshot_command = VCPC_DUMP;
    out[VCPC_OFF_DUMP_MORE] = 1;
    return st;
  }

  if (c.snapshot == nullptr) {
    // Never started, already finished, or interrupted by another command.
    st32(out + VCPC_OFF_DUMP_TOTAL, 0);
    st32(out + VCPC_OFF_DUMP_PAGE_SIZE, 0);
    out[VCPC_OFF_DUMP_MORE] = 0;
    return EFI_TIMEOUT;
  }
  st32(out + VCPC_OFF_DUMP_TOTAL, c.snapshot_size);
  // A snapshot of 20000 bytes makes 2 pages: page 1 carries 16327 bytes and page 2 the remaining
  // 3673.
  UINT64 pages = (UINT64(c.snapshot_size) + POLICY_DUMP_PAGE_SIZE - 1) / POLICY_DUMP_PAGE_SIZE;
  // Together with the page 0 branch above, this keeps page - 1 from wrapping and start inside the
  // snapshot.
  if (page > pages) return EFI_INVALID_PARAMETER;
  UINT64 start = UINT64(page - 1) * POLICY_DUMP_PAGE_SIZE;
  UINT64 end = start + POLICY_DUMP_PAGE_SIZE;
  if (end > c.snapshot_size) end = c.snapshot_size;
  nv_copy(out + VCPC_OFF_DUMP_DATA, c.snapshot + start, end - start);
  st32(out + VCPC_OFF_DUMP_PAGE_SIZE, UINT32(end - start));
  if (page == pages) {
    out[VCPC_OFF_DUMP_MORE] = 0;
    // Handing out the last page ends the dump, even if earlier pages were not fetched; a further
    // page request gets EFI_TIMEOUT.
    drop_snapshot();
  } else {
    out[VCPC_OFF_DUMP_MORE] = 1;
  }
  return EFI_SUCCESS;
}

EFI_STATUS run_command(const uint8_t *req, UINT64 size, uint8_t *out) {
  PolicyCommState &c = g_nv.policy_comm;
  UINT32 command = le32(req + VCPC_OFF_COMMAND);
  if (c.snapshot != nullptr && command != c.snapshot_command) drop_snapshot();

  switch (command) {
    case VCPC_DISABLE:
      return policy_disable();
    case VCPC_IS_ENABLED: {
      if (size < VCPC_HEADER_SIZE + 1) return EFI_INVALID_PARAMETER;
      BOOLEAN enabled = FALSE;
      policy_is_enabled(&enabled);
      out[VCPC_HEADER_SIZE] = enabled ? 1 : 0;
      return EFI_SUCCESS;
    }
    case VCPC_REGISTER: {
      const uint8_t *entry = req + VCPC_HEADER_SIZE;
      // The minimum of 64 is the 20-byte header plus the 44-byte entry header, so the entry fields
      // read next lie inside the message.
      if (size < VCPC_REGISTER_MESSAGE_MIN) return EFI_INVALID_PARAMETER;
      UINT32 entry_size = le16(entry + POLICY_OFF_SIZE);
      // policy_register relies on the size field, so it is held against the message length first:
      // an entry of 52 bytes needs a message of at least 72.
      if (le32(entry + POLICY_OFF_VERSION) != POLICY_ENTRY_VERSION || entry_size < POLICY_ENTRY_HEADER_SIZE ||
          size < UINT64(VCPC_HEADER_SIZE) + entry_size) {
        return EFI_INVALID_PARAMETER;
      }
      return policy_register(entry);
    }
    case VCPC_DUMP:
      // Room for a full page is required even for page 0, so dump_page can write its output
      // without checking the size again.
      if (size < VCPC_DUMP_MESSAGE_MIN) return EFI_INVALID_PARAMETER;
      return dump_page(req, out);
    case VCPC_LOCK:
      return policy_lock_interface();
    default:
      return EFI_UNSUPPORTED;
  }
}

}  // namespace

EFI_STATUS EFIAPI policy_comm_dispatch(EFI_HANDLE dispatch_handle, const VOID *context, VOID *message,
                                       UINTN *message_size) {
  if (message == nullptr || message_size == nullptr) return EFI_INVALID_PARAMETER;
  ready_to_lock_poll();
  UINT64 size = *static_cast<volatile UINTN *>(message_size);  // read once
  // The length is bounded by the request array and the buffer validated before any byte of the
  // message is touched. These refusals are returned directly; later errors go into the result
  // field while the handler returns EFI_SUCCESS.
  if (size > POLICY_REQUEST_SIZE || !buffer_acceptable(message, size) || size < VCPC_HEADER_SIZE) {
    return EFI_INVALID_PARAMETER;
  }

  // The caller may change its buffer while we work: read only the copy,
  // write only results.
  uint8_t *req = g_nv.policy_comm.request;
  nv_copy(req, message, size);
  uint8_t *out = static_cast<uint8_t *>(message);

  EFI_STATUS result;
  if (le32(req + VCPC_OFF_SIGNATURE) != VCPC_SIGNATURE || le32(req + VCPC_OFF_REVISION) != VCPC_REVISION) {
    result = EFI_INVALID_PARAMETER;
  } else {
    result = run_command(req, size, out);
  }
  st64(out + VCPC_OFF_RESULT, result);
  return EFI_SUCCESS;
}

EFI_STATUS policy_comm_register() {
  if (g_nv.smst == nullptr) return EFI_NOT_READY;
  // The handle is kept so that smm_layers_withdraw can unregister the handler.
  return g_nv.smst->SmiHandlerRegister(policy_comm_dispatch, &POLICY_COMM_HANDLER_GUID,
                                       &g_nv.policy_comm.dispatch_handle);
}
