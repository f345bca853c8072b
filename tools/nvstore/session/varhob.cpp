#include "session/varhob.h"

#include <algorithm>
#include <cstring>

#include "convert/conventions.h"
#include "session/image.h"
#include "nv_guid_bytes.h"
#include "nv_le.h"

namespace nvtool {

namespace {

constexpr uint32_t kStoreHeaderSize = 28;  // signature GUID, Size, Format, State, reserved
constexpr uint32_t kFvSignatureOffset = 40;
constexpr uint32_t kFvHeaderLengthOffset = 48;
// A GUID HOB's 16-bit length covers its 24-byte header and the data, in
// multiples of 8.
constexpr size_t kMaxHobData = 0xFFF8 - 24;

size_t align4(size_t v) { return (v + 3) & ~size_t(3); }

// The end of the records in a store, walked as the import walks it: headers
// start with 0x55AA, the next one follows the data, 4-byte aligned.
size_t records_end(const uint8_t *store, size_t size, bool authenticated) {
  const size_t header = authenticated ? 60 : 32;
  const size_t name_size_at = authenticated ? 36 : 8;
  size_t at = align4(kStoreHeaderSize);
  size_t end = at;
  while (at + header <= size && le16(store + at) == 0x55AA) {
    uint8_t state = store[at + 2];
    uint32_t attrs = le32(store + at + 4);
    uint32_t name_size = le32(store + at + name_size_at);
    uint32_t data_size = le32(store + at + name_size_at + 4);
    size_t next = at + header;
    if (!(state == 0xFF || attrs == 0xFFFFFFFF || name_size == 0xFFFFFFFF || data_size == 0xFFFFFFFF))
      next += size_t(name_size) + data_size;
    if (next > size) break;  // a record cut off by the store's end is not walked into
    end = next;
    at = align4(next);
  }
  return end;
}

}  // namespace

VariableHob variable_hob_parse(const std::vector<uint8_t> &file, const std::string &what) {
  size_t start = 0;
  // A firmware volume ("_FVH" at offset 40) carries the store right after its header.
  if (file.size() >= 56 && std::memcmp(file.data() + kFvSignatureOffset, "_FVH", 4) == 0)
    start = le16(file.data() + kFvHeaderLengthOffset);
  if (start + kStoreHeaderSize > file.size()) throw UsageError(what + ": too short for a variable store");
  EFI_GUID sig;
  guid_from_bytes(&sig, file.data() + start);
  if (!guid_equal(sig, kAuthVariableStoreGuid) && !guid_equal(sig, kVariableStoreGuid))
    throw UsageError(what + ": no variable store (signature " + guid_str(sig) + ")");
  uint32_t size = le32(file.data() + start + 16);
  if (size < kStoreHeaderSize || size > file.size() - start)
    throw UsageError(what + ": the store size " + std::to_string(size) + " does not fit the file");
  VariableHob h;
  h.guid = sig;
  // A store image is mostly erased space, and one HOB holds less than 64 KiB:
  // hand over the header and the records only, with Size cut to match.
  size_t used = records_end(file.data() + start, size, guid_equal(sig, kAuthVariableStoreGuid));
  if (used > kMaxHobData)
    throw UsageError(what + ": its variables take " + std::to_string(used) + " bytes, more than the " +
                     std::to_string(kMaxHobData) + " a variable HOB can hold");
  h.data.assign(file.begin() + long(start), file.begin() + long(start + used));
  st32(h.data.data() + 16, uint32_t(used));
  return h;
}

std::vector<HobVariable> variable_hob_records(const VariableHob &h) {
  const bool auth = guid_equal(h.guid, kAuthVariableStoreGuid);
  const size_t header = auth ? 60 : 32;
  const size_t name_size_at = auth ? 36 : 8;
  const size_t guid_at = auth ? 44 : 16;
  // The HOB pads its data to 8 bytes, so a last record whose data ends off
  // the 4-byte grid is still walked.
  std::vector<uint8_t> padded = h.data;
  padded.resize(align4(padded.size()), 0xFF);
  const uint8_t *s = padded.data();
  size_t end = std::min<size_t>(padded.size(), align4(le32(s + 16)));
  std::vector<HobVariable> out;
  for (size_t at = align4(kStoreHeaderSize); at + header <= end && le16(s + at) == 0x55AA;) {
    uint8_t state = s[at + 2];
    uint32_t attrs = le32(s + at + 4);
    uint32_t name_size = le32(s + at + name_size_at);
    uint32_t data_size = le32(s + at + name_size_at + 4);
    size_t data_start = at + header;
    if (state == 0xFF || attrs == 0xFFFFFFFF || name_size == 0xFFFFFFFF || data_size == 0xFFFFFFFF)
      data_size = 0;
    else
      data_start += name_size;
    if (data_start + data_size > end) break;
    if (state == 0x3F) {
      HobVariable v;
      v.attributes = attrs;
      guid_from_bytes(&v.guid, s + at + guid_at);
      const uint8_t *name = s + at + header;
      v.name_terminated = name_size >= 2 && (name_size & 1) == 0 && le16(name + name_size - 2) == 0;
      for (size_t i = 0; i + 1 < name_size && le16(name + i) != 0; i += 2) v.name.push_back(char16_t(le16(name + i)));
      v.data.assign(s + data_start, s + data_start + data_size);
      out.push_back(std::move(v));
    }
    at = align4(data_start + data_size);
  }
  return out;
}

VariableHob variable_hob_load(const std::string &path) { return variable_hob_parse(image_read(path), path); }

}  // namespace nvtool
