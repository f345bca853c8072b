/*
 * Converts between a list of variables and the bytes of a reference-format store. Reading steps
 * over a firmware volume header if there is one, takes the field positions from the store's
 * signature and walks the records until the start mark no longer matches. Writing starts from an
 * image of 0xFF bytes and lays the volume header, store header, records and working block over it,
 * with records in the authenticated form only. Both directions place records on 4-byte boundaries
 * counted from the start of the store, not of the file.
 */
#include "convert/ovmf_store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "convert/conventions.h"
#include "nv_guid_bytes.h"
#include "nv_le.h"
#include "session/varhob.h"

namespace nvtool {

namespace {

constexpr uint32_t kStoreHeaderSize = 28;  // signature GUID, Size, Format, State, reserved
// Both record headers end with the 16-byte GUID: 44 + 16 = 60 here and 16 + 16 = 32 in the plain
// form.
constexpr uint32_t kAuthHeaderSize = 60;
constexpr uint32_t kPlainHeaderSize = 32;
// An erased byte with its top two bits cleared. Deleting a record clears further bits, so a
// comparison for equality leaves deleted ones out.
constexpr uint8_t kStateAdded = 0x3F;
constexpr uint16_t kStartId = 0x55AA;

// Firmware volume header fields.
constexpr uint32_t kFvOffFileSystemGuid = 16;
constexpr uint32_t kFvOffLength = 32;
constexpr uint32_t kFvOffSignature = 40;
constexpr uint32_t kFvOffAttributes = 44;
constexpr uint32_t kFvOffHeaderLength = 48;
constexpr uint32_t kFvOffChecksum = 50;
constexpr uint32_t kFvOffRevision = 55;
constexpr uint32_t kFvOffBlockMap = 56;
constexpr uint32_t kFvHeaderSize = 72;  // with a block map of one entry and its terminator
constexpr uint32_t kFvAttributes = 0x0004FEFF;
constexpr uint32_t kBlockSize = 0x1000;
// EFI_SYSTEM_NV_DATA_FV_GUID
constexpr EFI_GUID kNvDataFvGuid = {0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};

// The fault-tolerant-write working block that follows the variable store one
// block later in both layouts: its header as the shipped files carry it (a
// valid, empty working block), then erased bytes.
constexpr uint8_t kWorkingBlockHeader[32] = {
    0x2b, 0x29, 0x58, 0x9e, 0x68, 0x7c, 0x7d, 0x49, 0xa0, 0xce, 0x65, 0x00, 0xfd, 0x9f, 0x1b, 0x95,
    0x2c, 0xaf, 0x2c, 0x64, 0xfe, 0xff, 0xff, 0xff, 0xe0, 0x0f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Rounds up to a multiple of 4: 60 stays 60, 61 becomes 64.
size_t align4(size_t v) { return (v + 3) & ~size_t(3); }

// Where the variable store of each layout ends.
uint64_t store_end(uint64_t file_size) {
  // Offsets count from the start of the file, so the 72-byte volume header is still to be
  // subtracted: 0xE000 leaves a store of 57272 bytes.
  if (file_size == kOvmfSize2M) return 0xE000;
  if (file_size == kOvmfSize4M) return 0x40000;
  throw UsageError("no reference store layout of " + std::to_string(file_size) + " bytes (use 128K or 528K)");
}

std::string at_text(size_t off) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%zx", off);
  return buf;
}

}  // namespace

std::vector<StoreVariable> ovmf_store_read(const std::vector<uint8_t> &file, const std::string &what) {
  size_t start = 0;
  // The size test comes first so that the signature and the header length can be read. A raw store
  // has no such signature and starts at 0.
  if (file.size() >= kFvHeaderSize && std::memcmp(file.data() + kFvOffSignature, "_FVH", 4) == 0)
    start = le16(file.data() + kFvOffHeaderLength);
  if (start + kStoreHeaderSize > file.size()) throw UsageError(what + ": too short for a variable store");
  EFI_GUID sig;
  guid_from_bytes(&sig, file.data() + start);
  bool auth = guid_equal(sig, kAuthVariableStoreGuid);
  if (!auth && !guid_equal(sig, kVariableStoreGuid))
    throw UsageError(what + ": no variable store (signature " + guid_str(sig) + ")");
  uint32_t size = le32(file.data() + start + 16);
  // The lower bound keeps the header inside the store. The subtraction cannot wrap, because the
  // check above has shown that `start` lies within the file.
  if (size < kStoreHeaderSize || size > file.size() - start)
    throw UsageError(what + ": the store size " + std::to_string(size) + " does not fit the file");
  const uint8_t *store = file.data() + start;
  // The authenticated header has extra fields before the sizes, which moves the name size and the
  // GUID back by 28 bytes. The data size directly follows the name size in both forms.
  const size_t header = auth ? kAuthHeaderSize : kPlainHeaderSize;
  const size_t name_size_at = auth ? 36 : 8;
  const size_t guid_at = auth ? 44 : 16;

  std::vector<StoreVariable> vars;
  // The bound is tested before the mark is read. Erased space reads as 0xFFFF and so ends the
  // walk.
  for (size_t at = align4(kStoreHeaderSize); at + header <= size && le16(store + at) == kStartId;) {
    const uint8_t *h = store + at;
    uint8_t state = h[2];
    uint32_t attrs = le32(h + 4);
    uint32_t name_size = le32(h + name_size_at), data_size = le32(h + name_size_at + 4);
    // A header whose sizes were never programmed ends the records.
    if (state == 0xFF || name_size == 0xFFFFFFFF || data_size == 0xFFFFFFFF) break;
    std::string where = what + ": the variable at " + at_text(start + at);
    // The sum is taken in 64 bits: in 32 bits, sizes 0xFFFFFFF0 and 0x20 would wrap to 0x10 and
    // pass.
    if (uint64_t(name_size) + data_size > size - at - header) throw UsageError(where + " runs past the store's end");
    // A record in another state is left out, but its sizes are still checked and used to reach the
    // next one.
    if (state == kStateAdded) {
      StoreVariable v;
      const uint8_t *name = h + header;
      // The size is in bytes and includes the terminator, so 2 is the least and means an empty
      // name.
      if (name_size < 2 || name_size % 2 || le16(name + name_size - 2) != 0)
        throw UsageError(where + " has a name without its terminator");
      // Stops before the terminator: a size of 10 reads the units at 0, 2, 4 and 6.
      for (size_t i = 0; i + 2 < name_size; i += 2) v.name.push_back(char16_t(le16(name + i)));
      if (v.name.find(u'\0') != std::u16string::npos) throw UsageError(where + " has a NUL inside its name");
      guid_from_bytes(&v.guid, h + guid_at);
      v.attrs = attrs;
      v.data.assign(name + name_size, name + name_size + data_size);
      if (auth) {
        std::array<uint8_t, 16> t;
        std::memcpy(t.data(), h + 16, 16);
        // An all-zero time stands for none, which matches what the writer stores for a variable
        // without one.
        bool zero = std::all_of(t.begin(), t.end(), [](uint8_t b) { return b == 0; });
        if (!zero) v.time = t;
      }
      vars.push_back(std::move(v));
    }
    // A record at 28 with a 10-byte name and 3 data bytes ends at 101 in the authenticated form,
    // so the next starts at 104.
    at = align4(at + header + name_size + data_size);
  }
  return vars;
}

std::vector<uint8_t> ovmf_store_write(const std::vector<StoreVariable> &vars, uint64_t file_size) {
  uint64_t end = store_end(file_size);
  // 0xFF is the erased state of flash; whatever is not written below reads as free space.
  std::vector<uint8_t> f(file_size, 0xFF);
  // Firmware volume header.
  std::memset(f.data(), 0, kFvHeaderSize);
  guid_to_bytes(f.data() + kFvOffFileSystemGuid, &kNvDataFvGuid);
  st64(f.data() + kFvOffLength, file_size);
  std::memcpy(f.data() + kFvOffSignature, "_FVH", 4);
  st32(f.data() + kFvOffAttributes, kFvAttributes);
  st16(f.data() + kFvOffHeaderLength, kFvHeaderSize);
  f[kFvOffRevision] = 2;
  // One map entry describes the whole volume: 32 blocks for the small layout, 132 for the large
  // one. The zeros after it are the terminator.
  st32(f.data() + kFvOffBlockMap, uint32_t(file_size / kBlockSize));
  st32(f.data() + kFvOffBlockMap + 4, kBlockSize);
  // Must follow every other header field, while the checksum itself is still 0. The stored value
  // brings the 16-bit sum of the header to 0: a sum of 0x1234 gives 0xEDCC.
  uint16_t sum = 0;
  for (uint32_t i = 0; i < kFvHeaderSize; i += 2) sum = uint16_t(sum + le16(f.data() + i));
  st16(f.data() + kFvOffChecksum, uint16_t(0x10000 - sum));
  // Variable store header: authenticated format, formatted and healthy.
  uint8_t *store = f.data() + kFvHeaderSize;
  uint64_t store_size = end - kFvHeaderSize;
  std::memset(store, 0, kStoreHeaderSize);
  guid_to_bytes(store, &kAuthVariableStoreGuid);
  st32(store + 16, uint32_t(store_size));
  store[20] = 0x5A;
  store[21] = 0xFE;

  size_t at = align4(kStoreHeaderSize);
  for (const StoreVariable &v : vars) {
    // Bytes including the terminator: "Boot0001" takes 18.
    size_t name_size = 2 * (v.name.size() + 1);
    size_t need = kAuthHeaderSize + name_size + v.data.size();
    // Padding is not counted, so the last record may end exactly at the store's end.
    if (at + need > store_size)
      throw UsageError("the variables do not fit the " + std::to_string(store_size) + "-byte store of the " +
                       std::to_string(file_size) + "-byte layout (from " + ucs2_to_utf8(v.name) + " on)" +
                       (file_size == kOvmfSize2M ? "; the 528K layout holds more" : ""));
    uint8_t *h = store + at;
    // Clears the 0xFF fill, so that fields not set below, among them an absent time, are zero.
    std::memset(h, 0, kAuthHeaderSize);
    st16(h, kStartId);
    h[2] = kStateAdded;
    st32(h + 4, v.attrs);
    if (v.time) std::memcpy(h + 16, v.time->data(), 16);
    st32(h + 36, uint32_t(name_size));
    st32(h + 40, uint32_t(v.data.size()));
    guid_to_bytes(h + 44, &v.guid);
    uint8_t *p = h + kAuthHeaderSize;
    for (char16_t c : v.name) st16(p, c), p += 2;
    st16(p, 0);
    p += 2;
    // An empty vector may have a null data pointer, which memcpy does not allow even for zero
    // bytes.
    if (!v.data.empty()) std::memcpy(p, v.data.data(), v.data.size());
    at = align4(at + need);  // the padding stays erased
  }
  // This lands at 0xF000 in the small layout and at 0x41000 in the large one.
  std::memcpy(f.data() + end + kBlockSize, kWorkingBlockHeader, sizeof kWorkingBlockHeader);
  return f;
}

std::array<uint8_t, 16> efi_time_from_seconds(uint64_t seconds) {
  std::array<uint8_t, 16> t{};
  std::time_t s = std::time_t(seconds);
  std::tm tm{};
  // A time whose year cannot be represented gives all zeros, which ovmf_store_read() takes as no
  // time.
  if (gmtime_r(&s, &tm) == nullptr) return t;
  // The C library counts years from 1900 and months from 0, so 0 seconds becomes year 1970, month
  // 1, day 1.
  st16(t.data(), uint16_t(tm.tm_year + 1900));
  t[2] = uint8_t(tm.tm_mon + 1);
  t[3] = uint8_t(tm.tm_mday);
  t[4] = uint8_t(tm.tm_hour);
  t[5] = uint8_t(tm.tm_min);
  t[6] = uint8_t(tm.tm_sec);
  return t;  // nanoseconds, time zone and daylight stay 0
}

}  // namespace nvtool
