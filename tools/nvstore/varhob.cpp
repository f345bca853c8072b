#include "varhob.h"

#include <cstring>

#include "conventions.h"
#include "image.h"
#include "nv_guid_bytes.h"
#include "nv_le.h"

namespace nvtool {

namespace {

constexpr uint32_t kStoreHeaderSize = 28;  // signature GUID, Size, Format, State, reserved
constexpr uint32_t kFvSignatureOffset = 40;
constexpr uint32_t kFvHeaderLengthOffset = 48;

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
  h.data.assign(file.begin() + long(start), file.begin() + long(start + size));
  return h;
}

VariableHob variable_hob_load(const std::string &path) { return variable_hob_parse(image_read(path), path); }

}  // namespace nvtool
