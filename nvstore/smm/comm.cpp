#include "smm/smm.h"

#include "lookup/lookup.h"
#include "nv_guid_bytes.h"
#include "nv_le.h"
#include "nv_mem.h"
#include "nv_protocols.h"
#include "nv_state.h"
#include "smm_pool.h"

namespace {

// SMRAM pool copies; every one is freed before its command ends.
uint8_t *pool_copy(const uint8_t *src, UINT64 size) {
  // Null when the pool is exhausted; the callers turn that into EFI_OUT_OF_RESOURCES.
  uint8_t *p = smm_pool_alloc(size);
  if (p != nullptr) nv_copy(p, src, size);
  return p;
}

const CHAR16 *as_name(const uint8_t *copy) { return reinterpret_cast<const CHAR16 *>(copy); }

// A name field of `name_size` bytes at `offset` of a request of `size`
// bytes: at least one character, whole characters, inside the request, and
// ending in NUL. On success *copy holds the SMRAM copy the caller frees.
EFI_STATUS copy_valid_name(const uint8_t *req, UINT64 size, UINT64 offset, UINT64 name_size, uint8_t **copy) {
  *copy = nullptr;
  // Callers have already made sure that size is larger than offset, so the subtraction cannot
  // wrap. Comparing against the room left, rather than adding offset and name_size, also keeps a
  // huge name_size from overflowing.
  if (name_size < 2 || (name_size & 1) != 0 || name_size > size - offset) return EFI_INVALID_PARAMETER;
  uint8_t *c = pool_copy(req + offset, name_size);
  if (c == nullptr) return EFI_OUT_OF_RESOURCES;
  // Tested on the copy, so a later change to the request cannot remove the NUL. "Boot" takes 10
  // bytes and its NUL is at bytes 8 and 9. An earlier NUL is allowed and simply ends the name
  // sooner.
  if (le16(c + name_size - 2) != 0) {
    smm_pool_free(c);
    return EFI_INVALID_PARAMETER;
  }
  *copy = c;
  return EFI_SUCCESS;
}

// The variable header and name of COMM_GET_VARIABLE / COMM_SET_VARIABLE:
// header, name and data must add up to the request exactly. On success *name
// holds the SMRAM copy the caller frees.
EFI_STATUS var_request(const uint8_t *req, UINT64 size, uint8_t *hdr, UINT64 *name_size, UINT64 *data_size,
                       uint8_t **name) {
  if (size <= COMM_VAR_HEADER) return EFI_INVALID_PARAMETER;
  // Both sizes are taken from this one copy; reading them from the request again could give values
  // other than the ones checked.
  nv_copy(hdr, req, COMM_VAR_HEADER);
  *name_size = le64(hdr + COMM_VAR_OFF_NAME_SIZE);
  *data_size = le64(hdr + COMM_VAR_OFF_DATA_SIZE);
  EFI_STATUS st = copy_valid_name(req, size, COMM_VAR_HEADER, *name_size, name);
  if (EFI_ERROR(st)) return st;
  // copy_valid_name has bounded name_size, so this cannot wrap. With a 10-byte name and a request
  // of COMM_VAR_HEADER + 14 bytes, data_size must be exactly 4.
  if (size - COMM_VAR_HEADER - *name_size != *data_size) {
    smm_pool_free(*name);
    *name = nullptr;
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS cmd_get_variable(uint8_t *req, UINT64 size) {
  uint8_t hdr[COMM_VAR_HEADER];
  UINT64 name_size = 0, data_size = 0;
  uint8_t *name = nullptr;
  EFI_STATUS st = var_request(req, size, hdr, &name_size, &data_size, &name);
  if (EFI_ERROR(st)) return st;
  EFI_GUID guid;
  guid_from_bytes(&guid, hdr + COMM_VAR_OFF_GUID);
  UINT32 attributes = le32(hdr + COMM_VAR_OFF_ATTRIBUTES);
  UINTN local_size = data_size;
  uint8_t *data = data_size != 0 ? req + COMM_VAR_HEADER + name_size : nullptr;
  // Reads from outside SMM may be refused what SMM code may read.
  const BOOLEAN outer = g_nv.comm_read;
  g_nv.comm_read = TRUE;
  st = GetVariable(as_name(name), &guid, &attributes, &local_size, data);
  g_nv.comm_read = outer;
  smm_pool_free(name);
  st32(req + COMM_VAR_OFF_ATTRIBUTES, attributes);
  st64(req + COMM_VAR_OFF_DATA_SIZE, local_size);
  return st;
}

EFI_STATUS cmd_get_next_name(uint8_t *req, UINT64 size) {
  if (size <= COMM_NAME_HEADER) return EFI_INVALID_PARAMETER;
  uint8_t hdr[COMM_NAME_HEADER];
  nv_copy(hdr, req, sizeof(hdr));
  UINT64 name_size = le64(hdr + COMM_NAME_OFF_NAME_SIZE);
  // The name field is both input and output buffer, so it must fill the rest of the request, and
  // name_size is the room for the next name.
  if (name_size != size - COMM_NAME_HEADER || name_size < 2) return EFI_INVALID_PARAMETER;
  uint8_t *name = pool_copy(req + COMM_NAME_HEADER, name_size);
  if (name == nullptr) return EFI_OUT_OF_RESOURCES;
  bool terminated = false;
  // Here the NUL may be anywhere, since a short or empty name usually sits in a larger buffer. The
  // bound i + 1 keeps an odd size in range: with 5 bytes only offsets 0 and 2 are read.
  for (UINT64 i = 0; i + 1 < name_size; i += 2) {
    if (le16(name + i) == 0) {
      terminated = true;
      break;
    }
  }
  if (!terminated) {
    smm_pool_free(name);
    return EFI_INVALID_PARAMETER;
  }
  EFI_GUID guid;
  guid_from_bytes(&guid, hdr + COMM_NAME_OFF_GUID);
  UINTN local_size = name_size;
  // The copy is replaced in place by the next name, which is why it was allocated with the full
  // buffer size and not just the length of the name.
  EFI_STATUS st = GetNextVariableName(&local_size, reinterpret_cast<CHAR16 *>(name), &guid);
  if (st == EFI_SUCCESS) {
    // The name returned, with its NUL, as far as the buffer holds it.
    UINT64 n = 0;
    while (n + 1 < name_size && le16(name + n) != 0) n += 2;
    // For "AB" in a 10-byte buffer n stops at 4 and 6 bytes are copied, NUL included. If no NUL
    // were found, the count would stop at name_size.
    n = n + 2 <= name_size ? n + 2 : name_size;
    nv_copy(req + COMM_NAME_HEADER, name, n);
    guid_to_bytes(req + COMM_NAME_OFF_GUID, &guid);
  }
  smm_pool_free(name);
  // Stored on failure as well, so a caller whose buffer was too small learns the required size;
  // name and GUID in the request are then unchanged.
  st64(req + COMM_NAME_OFF_NAME_SIZE, local_size);
  return st;
}

EFI_STATUS cmd_set_variable(uint8_t *req, UINT64 size) {
  if (g_nv.ready_to_lock && !g_nv.first_write) {
    g_nv.first_write = TRUE;
    check_layer_close();
  }
  uint8_t hdr[COMM_VAR_HEADER];
  UINT64 name_size = 0, data_size = 0;
  uint8_t *name = nullptr;
  EFI_STATUS st = var_request(req, size, hdr, &name_size, &data_size, &name);
  if (EFI_ERROR(st)) return st;
  EFI_GUID guid;
  guid_from_bytes(&guid, hdr + COMM_VAR_OFF_GUID);
  if (mailbox_variable(as_name(name), &guid)) {
    smm_pool_free(name);
    return EFI_WRITE_PROTECTED;
  }
  uint8_t *data = nullptr;
  if (data_size != 0) {
    data = pool_copy(req + COMM_VAR_HEADER + name_size, data_size);
    if (data == nullptr) {
      smm_pool_free(name);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  // Writes from outside SMM never make room by dropping other variables.
  const BOOLEAN outer = g_nv.outside_write;
  g_nv.outside_write = TRUE;
  st = set_variable_mirroring(reinterpret_cast<CHAR16 *>(name), &guid, le32(hdr + COMM_VAR_OFF_ATTRIBUTES),
                              data_size, data);
  g_nv.outside_write = outer;
  // The data may be a secret (the memory-overwrite-request key): clear the copy.
  if (data != nullptr) nv_wipe(data, data_size);
  smm_pool_free(data);
  smm_pool_free(name);
  return st;
}

EFI_STATUS cmd_query(uint8_t *req, UINT64 size) {
  // The request has a fixed length and no variable part, so this one test covers every offset used
  // below.
  if (size != COMM_QUERY_SIZE) return EFI_INVALID_PARAMETER;
  UINT32 attributes = le32(req + COMM_QUERY_OFF_ATTRIBUTES);
  UINT64 max_storage = le64(req + COMM_QUERY_OFF_MAX_STORAGE);
  UINT64 remaining = le64(req + COMM_QUERY_OFF_REMAINING);
  UINT64 max_variable = le64(req + COMM_QUERY_OFF_MAX_VARIABLE);
  // Works on locals, each loaded once from the request; they are stored back whatever the status.
  EFI_STATUS st = QueryVariableInfo(attributes, &max_storage, &remaining, &max_variable);
  st64(req + COMM_QUERY_OFF_MAX_STORAGE, max_storage);
  st64(req + COMM_QUERY_OFF_REMAINING, remaining);
  st64(req + COMM_QUERY_OFF_MAX_VARIABLE, max_variable);
  return st;
}

EFI_STATUS cmd_lock_variable(uint8_t *req, UINT64 size) {
  if (size <= COMM_NAME_HEADER) return EFI_INVALID_PARAMETER;
  uint8_t hdr[COMM_NAME_HEADER];
  nv_copy(hdr, req, sizeof(hdr));
  UINT64 name_size = le64(hdr + COMM_NAME_OFF_NAME_SIZE);
  // Together with the test inside copy_valid_name this means that nothing may follow the name.
  if (name_size != size - COMM_NAME_HEADER) return EFI_INVALID_PARAMETER;
  uint8_t *name = nullptr;
  EFI_STATUS st = copy_valid_name(req, size, COMM_NAME_HEADER, name_size, &name);
  if (EFI_ERROR(st)) return st;
  EFI_GUID guid;
  guid_from_bytes(&guid, hdr + COMM_NAME_OFF_GUID);
  // The request is validated first, so a malformed one gives EFI_INVALID_PARAMETER even after
  // ready_to_lock. The name is freed on both outcomes.
  st = g_nv.ready_to_lock ? EFI_ACCESS_DENIED : policy_lock_variable(as_name(name), &guid);
  smm_pool_free(name);
  return st;
}

// The property header and name of COMM_SET_PROPERTY / COMM_GET_PROPERTY.
// Like every other request, it must be exactly as long as its parts.
EFI_STATUS property_request(const uint8_t *req, UINT64 size, uint8_t *hdr, uint8_t **name, EFI_GUID *guid) {
  if (size <= COMM_PROP_HEADER) return EFI_INVALID_PARAMETER;
  nv_copy(hdr, req, COMM_PROP_HEADER);
  UINT64 name_size = le64(hdr + COMM_PROP_OFF_NAME_SIZE);
  // On each failure *name is left null, so the two callers return without freeing.
  if (name_size != size - COMM_PROP_HEADER) return EFI_INVALID_PARAMETER;
  EFI_STATUS st = copy_valid_name(req, size, COMM_PROP_HEADER, name_size, name);
  if (EFI_ERROR(st)) return st;
  guid_from_bytes(guid, hdr + COMM_PROP_OFF_GUID);
  return EFI_SUCCESS;
}

EFI_STATUS cmd_set_property(uint8_t *req, UINT64 size) {
  // Stricter than the check layer, which stays open until the first write after ready_to_lock:
  // requests from this buffer lose the right to set properties earlier.
  if (g_nv.ready_to_lock) return EFI_ACCESS_DENIED;
  uint8_t hdr[COMM_PROP_HEADER];
  uint8_t *name = nullptr;
  EFI_GUID guid;
  EFI_STATUS st = property_request(req, size, hdr, &name, &guid);
  if (EFI_ERROR(st)) return st;
  CheckProperty property;
  check_property_read(hdr + COMM_PROP_OFF_PROPERTY, &property);
  st = check_property_set(as_name(name), &guid, &property);
  smm_pool_free(name);
  return st;
}

EFI_STATUS cmd_get_property(uint8_t *req, UINT64 size) {
  uint8_t hdr[COMM_PROP_HEADER];
  uint8_t *name = nullptr;
  EFI_GUID guid;
  // The property bytes sent in the header are ignored. Reading a property, unlike setting one, is
  // allowed in every phase.
  EFI_STATUS st = property_request(req, size, hdr, &name, &guid);
  if (EFI_ERROR(st)) return st;
  uint8_t property[COMM_PROPERTY_SIZE];
  nv_fill(property, 0, sizeof(property));
  CheckProperty found;
  st = check_property_get(as_name(name), &guid, &found);
  if (st == EFI_SUCCESS) check_property_write(property, found);
  smm_pool_free(name);
  // The request's property field is overwritten only on success; after an error it still holds
  // what the caller sent.
  if (st == EFI_SUCCESS) nv_copy(req + COMM_PROP_OFF_PROPERTY, property, sizeof(property));
  return st;
}

}  // namespace

EFI_STATUS EFIAPI comm_dispatch(EFI_HANDLE, const VOID *, VOID *message, UINTN *message_size) {
  if (message == nullptr || message_size == nullptr) return EFI_SUCCESS;
  ready_to_lock_poll();
  // Read once: the non-SMM side may change it at any time.
  UINT64 size = *static_cast<volatile UINTN *>(message_size);
  NV_BUFFER_VALIDATION_PROTOCOL *bv = g_nv.buffer_validation;
  // Validation comes before the first access to the message. With fewer than 8 bytes there is no
  // room for a status, so such requests are dropped without any answer.
  if (bv == nullptr || bv->ValidateBuffer == nullptr || EFI_ERROR(bv->ValidateBuffer(message, size)) || size < 8) {
    return EFI_SUCCESS;
  }
  uintptr_t p = reinterpret_cast<uintptr_t>(message);
  // Rounds up to the next multiple of 8: a message at 0x1003 is read from 0x1008, and 5 bytes are
  // skipped.
  uintptr_t a = (p + 7) & ~uintptr_t(7);
  // size is at least 8 here, so size - 8 cannot wrap, and 8 bytes remain after the skip. With 5
  // bytes skipped, a size of 12 is dropped (4 < 5), while 13 leaves exactly 8.
  if (size - 8 < a - p) return EFI_SUCCESS;
  size -= a - p;
  uint8_t *req = reinterpret_cast<uint8_t *>(a);

  EFI_STATUS r;
  // The command is fetched once. The sizes passed on count from the aligned start, not from the
  // address the caller gave.
  switch (le64(req)) {
    case COMM_GET_VARIABLE: r = cmd_get_variable(req, size); break;
    case COMM_GET_NEXT_VARIABLE_NAME: r = cmd_get_next_name(req, size); break;
    case COMM_SET_VARIABLE: r = cmd_set_variable(req, size); break;
    case COMM_QUERY_VARIABLE_INFO: r = cmd_query(req, size); break;
    case COMM_LOCK_VARIABLE: r = cmd_lock_variable(req, size); break;
    case COMM_EXIT_BOOT_SERVICES:
      r = EFI_INVALID_PARAMETER;
      // This command has no parameters, so a longer request is refused and changes no state.
      if (size == 8) {
        g_nv.runtime = TRUE;
        index_switch_off();
        r = EFI_SUCCESS;
      }
      break;
    case COMM_ARM_WRITE_LOCK:
      r = EFI_INVALID_PARAMETER;
      if (size == 8) {
        // The old flag decides the status before it is set: the first request succeeds, later ones
        // get EFI_ALREADY_STARTED, and the lock stays armed.
        r = g_nv.write_lock_armed ? EFI_ALREADY_STARTED : EFI_SUCCESS;
        g_nv.write_lock_armed = TRUE;
      }
      break;
    case COMM_SET_PROPERTY: r = cmd_set_property(req, size); break;
    case COMM_GET_PROPERTY: r = cmd_get_property(req, size); break;
    default: r = EFI_INVALID_PARAMETER; break;
  }
  // The status replaces the command, so a caller must store the command again before reusing the
  // buffer. The function itself returns EFI_SUCCESS on every path, so errors show up only here.
  st64(req, r);
  return EFI_SUCCESS;
}
