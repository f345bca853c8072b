/*
 * Decides whether a boot may go ahead on an image file. image_guard reads the file and passes its
 * bytes to image_inspect, which accepts erased bytes or a usable store and otherwise works out
 * what the file resembles and what the user can do instead. image_guard turns such a verdict into
 * a UsageError carrying both texts. The image is only read here, and `format` skips the check
 * altogether.
 */
#include "session/guard.h"

#include <algorithm>
#include <cctype>

#include "convert/conventions.h"
#include "flash/flash.h"
#include "session/layout.h"
#include "nv_le.h"
#include "nvar.h"
#include "session/varhob.h"

namespace nvtool {

namespace {

// True for an empty vector as well, so image_inspect passes a file of no bytes as erased.
bool erased(const std::vector<uint8_t> &b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0xFF; });
}

std::string hex2(uint8_t v) {
  // The high nibble picks the first digit and the low nibble the second: 0x5a gives d[5] and
  // d[10], hence "0x5a".
  static const char *d = "0123456789abcdef";
  return std::string("0x") + d[v >> 4] + d[v & 15];
}

// A store in the open-source reference format (an OVMF_VARS*.fd file), with
// the number of variables in it; nullopt when the bytes are not one.
std::optional<size_t> reference_store_variables(const std::vector<uint8_t> &bytes, const std::string &path) {
  // A UsageError from the parser is the answer "not this format" here, not a failure to report;
  // other exceptions still reach the caller.
  try {
    VariableHob h = variable_hob_parse(bytes, path);
    return variable_hob_records(h).size();
  } catch (const UsageError &) {
    return std::nullopt;
  }
}

}  // namespace

ImageVerdict image_inspect(const std::string &path, const std::vector<uint8_t> &bytes, const Geometry &g,
                           bool memory_only) {
  // A fresh verdict is bootable, so the early returns below accept the image and every other path
  // must clear the flag and fill in both texts.
  ImageVerdict v;
  if (erased(bytes)) return v;
  if (memory_only) {
    // The memory-only store is headerless: its first record starts the file.
    if (bytes.size() >= NVAR_HEADER_SIZE && le32(bytes.data()) == NVAR_SIGNATURE) return v;
    v.bootable = false;
    // The length test comes first because le32 reads four bytes at the signature's offset, which a
    // short file does not have.
    if (bytes.size() >= FV_OFF_SIGNATURE + 4 && le32(bytes.data() + FV_OFF_SIGNATURE) == FV_SIGNATURE) {
      v.looks_like = "It starts with a firmware volume header, as a flash image or an OVMF_VARS*.fd file does.";
      v.advice = "For a flash image, leave out --memory-only.";
    } else {
      v.looks_like = "It does not start with a variable record, as the image of a memory-only store does.";
      v.advice = "Make a memory-only image with nvstore --image NEW --memory-only init.";
    }
  } else {
    Layout l = layout_read(path, bytes, g);
    if (l.active >= 0) return v;
    v.bootable = false;
    bool any_header = std::any_of(l.copies.begin(), l.copies.end(), [](const CopyInfo &c) { return c.header; });
    // Tried before the header cases below: an OVMF_VARS*.fd file also starts with a firmware
    // volume header, and the more specific match gives the more useful advice.
    if (std::optional<size_t> n = reference_store_variables(bytes, path)) {
      v.looks_like = "It holds a variable store in the open-source reference format (an OVMF_VARS*.fd file) with " +
                     std::to_string(*n) + (*n == 1 ? " variable." : " variables.");
      v.advice = "To bring its variables into an image of this tool, hand it to the boot as the variable HOB "
                 "(nvstore --image NEW init, then nvstore --image NEW --variable-hob " +
                 path + " list) or convert it with nvstore --image NEW import --ovmf " + path + ".";
    } else if (bytes.size() >= NVAR_HEADER_SIZE && le32(bytes.data()) == NVAR_SIGNATURE) {
      v.looks_like = "It starts with a variable record and no region header, as the image of a memory-only store does.";
      v.advice = "Give --memory-only to use it as one.";
    } else if (any_header) {
      std::string states;
      // Lists the copies as "copy N state 0x.. (...)" joined by commas. A foreign copy is tested
      // first so that it gets its own wording even when its header flag is set; a copy with no
      // header shows its state text alone.
      for (const CopyInfo &c : l.copies)
        states += std::string(states.empty() ? "" : ", ") + "copy " + std::to_string(c.index) + " " +
                  (c.foreign  ? std::string("state ") + hex2(c.state_byte) +
                                   ", but no variable records follow its region header"
                   : c.header ? "state " + hex2(c.state_byte) + " (" + c.state + ")"
                              : c.state);
      v.looks_like = "It has a region header, but no copy is usable (" + states + ").";
      std::optional<std::string> hint = geometry_hint(l);
      if (hint) {
        v.advice = *hint + ".";
        // The hint is worded to follow other text, so its first letter is raised to start a
        // sentence. The string holds at least the full stop added above, so index 0 exists.
        v.advice[0] = char(std::toupper(static_cast<unsigned char>(v.advice[0])));
      } else {
        v.advice = "nvstore dump shows the records it still holds; a rewrite into it may have been cut off.";
      }
    } else {
      size_t ff = size_t(std::count(bytes.begin(), bytes.end(), uint8_t(0xFF)));
      v.looks_like = "It has no region header and is not erased (" + std::to_string(ff) + " of " +
                     std::to_string(bytes.size()) + " bytes are 0xff): not an image of this tool.";
      v.advice = "Make a new image with nvstore --image NEW init.";
    }
  }
  return v;
}

void image_guard(const std::string &path, const Geometry &g, bool memory_only, bool format) {
  // Returns before the file is read, so with `format` neither its contents nor a read error matter
  // here.
  if (format) return;
  ImageVerdict v = image_inspect(path, image_read(path), g, memory_only);
  if (v.bootable) return;
  throw UsageError(path + " holds no store a boot can use, and the boot would create an empty store over the whole " +
                   "file; nothing was changed.\n  " + v.looks_like + "\n  " + v.advice +
                   "\n  To create an empty store over it anyway, losing what it holds, add --format.");
}

}  // namespace nvtool
