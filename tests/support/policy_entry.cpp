/*
 * Packs variable policy entries and VCPC messages into bytes, with the offsets and sizes worked
 * out from what is appended.
 */
#include "support/policy_entry.h"

#include "nv_guid_bytes.h"
#include "nv_le.h"

namespace nvtest {

namespace {

void put_name(std::vector<uint8_t> &b, const std::u16string &s) {
  for (char16_t c : s) {
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
}

}  // namespace

std::vector<uint8_t> policy_entry(const PolicySpec &spec) {
  std::vector<uint8_t> b(44, 0);
  st32(b.data(), 0x10000);
  guid_to_bytes(b.data() + 8, &spec.ns);
  st32(b.data() + 24, spec.min_size);
  st32(b.data() + 28, spec.max_size);
  st32(b.data() + 32, spec.must);
  st32(b.data() + 36, spec.cant);
  b[40] = spec.lock;
  // Here a GUID, a value and a name go between the 44 fixed bytes and the policy name.
  if (spec.lock == 3) {
    b.resize(62, 0);
    guid_to_bytes(b.data() + 44, &spec.lock_guid);
    b[60] = spec.lock_value;
    put_name(b, spec.lock_name);
  }
  // Taken before the policy name is added, so it is that name's offset; without a name it equals
  // the total size. A plain entry named A has offset 44 and size 48.
  st16(b.data() + 6, uint16_t(b.size()));
  if (spec.name) put_name(b, *spec.name);
  st16(b.data() + 4, uint16_t(b.size()));
  return b;
}

std::vector<uint8_t> vcpc_message(uint32_t command, const std::vector<uint8_t> &payload, uint32_t signature,
                                  uint32_t revision) {
  // Bytes 12 to 19 stay 0 here; vcpc_result reads its 64-bit value there.
  std::vector<uint8_t> m(20 + payload.size(), 0);
  st32(m.data(), signature);
  st32(m.data() + 4, revision);
  st32(m.data() + 8, command);
  for (size_t i = 0; i < payload.size(); i++) m[20 + i] = payload[i];
  return m;
}

uint64_t vcpc_result(const std::vector<uint8_t> &message) { return le64(message.data() + 12); }

}  // namespace nvtest
