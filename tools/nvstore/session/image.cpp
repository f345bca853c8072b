/*
 * Works out, creates and reads image files. geometry_of_file derives the store size by dividing
 * the file's size by the number of copies, and geometry_check applies the same limits to that
 * result as image_init applies to a requested geometry. size_parse turns size text into a byte
 * count, and file_read is the common reader behind image_read. Bad input of any kind ends in a
 * UsageError that names the file or value concerned.
 */
#include "session/image.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "convert/conventions.h"
#include "flash/flash.h"
#include "nv_le.h"

namespace nvtool {

void geometry_check(const Geometry &g) {
  if (g.copies != 1 && g.copies != 2) throw UsageError("--copies must be 1 or 2");
  // Both size limits are themselves multiples of 4096, so the smallest and largest stores pass
  // this test too.
  if (g.store_size % 4096)
    throw UsageError("store size " + std::to_string(g.store_size) + " is not a multiple of 4096 (flash blocks)");
  if (g.store_size < kMinStoreSize || g.store_size > kMaxStoreSize)
    throw UsageError("store size " + std::to_string(g.store_size) + " is outside " + std::to_string(kMinStoreSize) +
                     " to " + std::to_string(kMaxStoreSize) + " bytes");
}

bool file_exists(const std::string &path) { return std::filesystem::exists(path); }

Geometry geometry_of_file(const std::string &path, uint32_t copies) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw UsageError(path + " is a directory, not an image file");
  if (!std::filesystem::is_regular_file(path, ec))
    throw UsageError("no image file " + path + " (create one with nvstore --image " + path + " init)");
  uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) throw UsageError("cannot read the size of " + path + ": " + ec.message());
  // Checked ahead of the divisions by `copies` below, which a zero would break.
  if (copies != 1 && copies != 2) throw UsageError("--copies must be 1 or 2");
  // A region header whose store size the file cannot hold as whole copies:
  // the file was cut short (a copy made with too small a size, a download
  // broken off).
  if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
    // Just long enough to reach the end of the signature. A shorter file fails the full-length
    // read, skips the header test and is judged by its size alone.
    uint8_t head[FV_OFF_SIGNATURE + 4];
    bool read = std::fread(head, 1, sizeof head, f) == sizeof head;
    std::fclose(f);
    if (read && le32(head + FV_OFF_SIGNATURE) == FV_SIGNATURE) {
      uint64_t store = le64(head + FV_OFF_LENGTH);
      // Example with 2 copies and a header giving 131072: a file of 200000 bytes is no multiple of
      // that and is below 262144, so it is reported as truncated. A file of exactly 131072 passes
      // and is split into two stores of 65536. A store size out of range is ignored, as the header
      // cannot be believed.
      if (store >= kMinStoreSize && store <= kMaxStoreSize && size % store != 0 && size < store * copies)
        throw UsageError("image " + path + " is truncated: the header describes " + std::to_string(store * copies) +
                         " bytes, the file has " + std::to_string(size));
    }
  }
  if (size == 0 || size % copies)
    throw UsageError("image " + path + " has " + std::to_string(size) + " bytes, which do not divide into " +
                     std::to_string(copies) + " copies");
  Geometry g{copies, size / copies};
  try {
    // Caught and thrown again so that the message names the file and its size, not just the store
    // size computed from them.
    geometry_check(g);
  } catch (const UsageError &e) {
    throw UsageError("image " + path + " (" + std::to_string(size) + " bytes, " + std::to_string(copies) +
                     (copies == 1 ? " copy" : " copies") + "): " + e.what());
  }
  return g;
}

uint64_t size_parse(const std::string &text) {
  std::string t = text;
  uint64_t mult = 1;
  auto ends = [&](const char *suf) {
    std::string s(suf);
    // Something must remain in front of the suffix: a bare "K" is left whole for number_parse to
    // judge.
    if (t.size() > s.size()) {
      std::string tail = t.substr(t.size() - s.size());
      for (char &c : tail) c = char(std::toupper(static_cast<unsigned char>(c)));
      if (tail == s) {
        t.resize(t.size() - s.size());
        return true;
      }
    }
    return false;
  };
  // Suffixes apply to decimal text only; hexadecimal goes to number_parse unchanged. "64KiB"
  // becomes "64" with a multiplier of 1024, giving 65536.
  if (t.rfind("0x", 0) != 0 && t.rfind("0X", 0) != 0) {
    if (ends("KIB") || ends("K")) mult = 1024;
    else if (ends("MIB") || ends("M")) mult = 1024 * 1024;
  }
  uint64_t n = number_parse(t, "size");
  // Dividing the limit avoids the overflow that multiplying first would cause: with M, the largest
  // n accepted is 2^44 - 1.
  if (n > UINT64_MAX / mult) throw UsageError("size " + text + " does not fit 64 bits");
  return n * mult;
}

void image_init(const std::string &path, const Geometry &g, bool force) {
  geometry_check(g);
  if (std::filesystem::is_directory(path)) throw UsageError(path + " is a directory, not an image file");
  // Must come before the stream is opened, because opening with trunc already empties an existing
  // file.
  if (file_exists(path) && !force) throw UsageError(path + " exists; use --force to overwrite it");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw UsageError("cannot create " + path);
  std::vector<char> erased(64 * 1024, char(0xFF));
  // Writes 64 KiB at a time with a shorter last piece, so memory use does not grow with the image:
  // 262144 bytes take four writes.
  for (uint64_t left = g.file_size(); left;) {
    uint64_t n = std::min<uint64_t>(left, erased.size());
    out.write(erased.data(), std::streamsize(n));
    left -= n;
  }
  // Closing flushes the buffered tail, so the stream is tested only afterwards; a full disk may
  // not show up until then.
  out.close();
  if (!out) throw UsageError("cannot write " + path);
}

std::vector<uint8_t> image_read(const std::string &path) { return file_read(path, "image"); }

std::vector<uint8_t> file_read(const std::string &path, const std::string &what, uint64_t max) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw UsageError(what + " " + path + " is a directory, not a file");
  // The size is looked at before the file is opened, so an oversized one is refused without
  // reading it into memory.
  if (max != 0 && std::filesystem::is_regular_file(path, ec)) {
    uint64_t size = std::filesystem::file_size(path, ec);
    if (!ec && size > max)
      throw UsageError(what + " " + path + " is " + std::to_string(size) + " bytes, larger than any value a " +
                       "variable can take (a record holds less than 64 KiB; at most " + std::to_string(max) +
                       " bytes are read)");
  }
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw UsageError("cannot read " + what + " " + path + ": " + std::strerror(errno));
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  // fread returns 0 both at the end and on an error, so ferror tells them apart. errno is saved
  // because fclose may change it.
  bool bad = std::ferror(f) != 0;
  int e = errno;
  std::fclose(f);
  if (bad) throw UsageError("cannot read " + what + " " + path + ": " + std::strerror(e));
  return out;
}

}  // namespace nvtool
