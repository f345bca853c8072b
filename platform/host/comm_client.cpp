/*
 * Encodes variable requests as flat byte vectors and carries them to the SMM core and back. An
 * encoder sizes a zeroed vector, puts the command code at offset 0 and then fills in the header
 * fields, the name and any data. exchange() wraps the vector in a Buffer, sends it and overwrites
 * the vector with the reply, which the readers such as status_of and u64_at then pick apart.
 */
#include "host/comm_client.h"

#include <cstring>

#include "nv_guid_bytes.h"
#include "nv_le.h"

namespace nvhost::comm {

namespace {

// The eight bytes must already lie inside the vector; nothing here grows it.
void put64(Bytes &b, size_t off, uint64_t v) { st64(b.data() + off, v); }

void put_guid(Bytes &b, size_t off, const EFI_GUID &g) { guid_to_bytes(b.data() + off, &g); }

}  // namespace

Bytes name_bytes(const std::u16string &name) {
  // The zero fill supplies the final NUL: "AB" becomes 41 00 42 00 00 00.
  Bytes out((name.size() + 1) * 2, 0);
  for (size_t i = 0; i < name.size(); ++i) st16(out.data() + 2 * i, uint16_t(name[i]));
  return out;
}

Bytes get_variable(const std::u16string &name, const EFI_GUID &guid, uint64_t data_size) {
  Bytes n = name_bytes(name);
  // Reserves data_size zero bytes behind the name as room for the returned value, since the reply
  // comes back in the same bytes.
  Bytes r(COMM_VAR_HEADER + n.size() + data_size, 0);
  put64(r, 0, COMM_GET_VARIABLE);
  put_guid(r, COMM_VAR_OFF_GUID, guid);
  put64(r, COMM_VAR_OFF_NAME_SIZE, n.size());
  put64(r, COMM_VAR_OFF_DATA_SIZE, data_size);
  std::memcpy(r.data() + COMM_VAR_HEADER, n.data(), n.size());
  return r;
}

Bytes set_variable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes, const Bytes &data) {
  Bytes n = name_bytes(name);
  Bytes r(COMM_VAR_HEADER + n.size() + data.size(), 0);
  put64(r, 0, COMM_SET_VARIABLE);
  put_guid(r, COMM_VAR_OFF_GUID, guid);
  st32(r.data() + COMM_VAR_OFF_ATTRIBUTES, attributes);
  put64(r, COMM_VAR_OFF_NAME_SIZE, n.size());
  put64(r, COMM_VAR_OFF_DATA_SIZE, data.size());
  std::memcpy(r.data() + COMM_VAR_HEADER, n.data(), n.size());
  if (!data.empty()) std::memcpy(r.data() + COMM_VAR_HEADER + n.size(), data.data(), data.size());
  return r;
}

Bytes get_next_name(const std::u16string &previous, const EFI_GUID &guid, uint64_t name_area) {
  Bytes n = name_bytes(previous);
  // The area must hold at least the previous name, or the copy below would run past the vector:
  // "Boot" with 4 bytes offered gets 10.
  if (name_area < n.size()) name_area = n.size();
  Bytes r(COMM_NAME_HEADER + name_area, 0);
  put64(r, 0, COMM_GET_NEXT_VARIABLE_NAME);
  put64(r, COMM_NAME_OFF_NAME_SIZE, name_area);
  put_guid(r, COMM_NAME_OFF_GUID, guid);
  std::memcpy(r.data() + COMM_NAME_HEADER, n.data(), n.size());
  return r;
}

Bytes query(uint32_t attributes) {
  Bytes r(COMM_QUERY_SIZE, 0);
  put64(r, 0, COMM_QUERY_VARIABLE_INFO);
  st32(r.data() + COMM_QUERY_OFF_ATTRIBUTES, attributes);
  return r;
}

Bytes lock_variable(const std::u16string &name, const EFI_GUID &guid) {
  Bytes n = name_bytes(name);
  Bytes r(COMM_NAME_HEADER + n.size(), 0);
  put64(r, 0, COMM_LOCK_VARIABLE);
  put64(r, COMM_NAME_OFF_NAME_SIZE, n.size());
  put_guid(r, COMM_NAME_OFF_GUID, guid);
  std::memcpy(r.data() + COMM_NAME_HEADER, n.data(), n.size());
  return r;
}

Bytes command(uint64_t code) {
  Bytes r(8, 0);
  put64(r, 0, code);
  return r;
}

Bytes property(uint64_t code, const std::u16string &name, const EFI_GUID &guid, const uint8_t prop[24]) {
  Bytes n = name_bytes(name);
  Bytes r(COMM_PROP_HEADER + n.size(), 0);
  put64(r, 0, code);
  put_guid(r, COMM_PROP_OFF_GUID, guid);
  put64(r, COMM_PROP_OFF_NAME_SIZE, n.size());
  // A null prop leaves the property bytes zero.
  if (prop) std::memcpy(r.data() + COMM_PROP_OFF_PROPERTY, prop, COMM_PROPERTY_SIZE);
  std::memcpy(r.data() + COMM_PROP_HEADER, n.data(), n.size());
  return r;
}

// Meaningful after exchange(), when the reply's status has taken the place of the command code.
uint64_t status_of(const Bytes &request) { return le64(request.data()); }
uint64_t u64_at(const Bytes &b, size_t off) { return le64(b.data() + off); }
uint32_t u32_at(const Bytes &b, size_t off) { return le32(b.data() + off); }
EFI_GUID guid_at(const Bytes &b, size_t off) {
  EFI_GUID g;
  guid_from_bytes(&g, b.data() + off);
  return g;
}

Buffer::Buffer(const Bytes &message, size_t skew) : pad_(skew), size_(message.size()) {
  size_t total = skew + SMM_COMMUNICATE_HEADER_SIZE + message.size();
  // Rounds up to whole 8-byte words and adds a spare one: skew 0 with an 8-byte message needs 32
  // bytes and gets 40. Word storage keeps base_ aligned, so skew alone sets the misalignment.
  storage_.assign((total + 7) / 8 + 1, 0);
  base_ = reinterpret_cast<uint8_t *>(storage_.data());
  uint8_t *h = header();
  guid_to_bytes(h, &NV_MAILBOX_GUID);
  st64(h + SMM_COMMUNICATE_OFF_LENGTH, message.size());
  if (!message.empty()) std::memcpy(h + SMM_COMMUNICATE_HEADER_SIZE, message.data(), message.size());
}

Bytes Buffer::message_bytes() const {
  const uint8_t *m = base_ + pad_ + SMM_COMMUNICATE_HEADER_SIZE;
  return Bytes(m, m + size_);
}

Bytes Buffer::raw_bytes() const { return Bytes(raw(), raw() + raw_size()); }

EFI_STATUS Buffer::send(SmmCore &core) {
  // The length covers header and message; a value the core writes back is not used.
  UINTN n = SMM_COMMUNICATE_HEADER_SIZE + size_;
  return core.communicate(header(), &n);
}

EFI_STATUS exchange(SmmCore &core, Bytes &request) {
  Buffer b(request);
  EFI_STATUS st = b.send(core);
  // Copied back even when sending failed, and the length stays that of the request.
  request = b.message_bytes();
  return st;
}

}  // namespace nvhost::comm
