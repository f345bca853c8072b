// The image file: the raw NV region of the flash, one or two copies of the
// store back to back. Geometry rules shared by every command.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace nvtool {

constexpr uint64_t kDefaultStoreSize = 128 * 1024;
constexpr uint32_t kDefaultCopies = 2;
constexpr const char *kDefaultImage = "nvstore.img";
// A store is whole flash blocks, big enough for the region header and the
// firmware defaults, and small enough for the 24-bit FFS file size.
constexpr uint64_t kMinStoreSize = 16 * 1024;
constexpr uint64_t kMaxStoreSize = 0xFFF000;
// Without a store location HOB the driver keeps a headerless NV store of this
// size in SMRAM; the image is then one boot-time NV image of the same size.
constexpr uint64_t kMemoryOnlyStoreSize = 196608;

struct Geometry {
  uint32_t copies = kDefaultCopies;
  uint64_t store_size = kDefaultStoreSize;
  uint64_t file_size() const { return store_size * copies; }
};

// Throws UsageError naming what is wrong.
void geometry_check(const Geometry &g);
// From the size of an existing file; throws UsageError (exit 2) when the size
// does not divide into `copies` valid stores.
Geometry geometry_of_file(const std::string &path, uint32_t copies);
// "128K", "64KiB", "1M", "131072", "0x20000".
uint64_t size_parse(const std::string &text);

// Writes an erased image. Refuses an existing file unless `force`.
void image_init(const std::string &path, const Geometry &g, bool force);
std::vector<uint8_t> image_read(const std::string &path);
// A file that is to be one variable's value (--file, an efivarfs file): a
// record holds less than 64 KiB; authenticated writes add their descriptor.
constexpr uint64_t kMaxValueFile = 1024 * 1024;
// The bytes of a file; throws UsageError naming `what` and the reason (a
// directory, no permission, a read error, more than `max` bytes when `max`
// is not 0).
std::vector<uint8_t> file_read(const std::string &path, const std::string &what, uint64_t max = 0);
bool file_exists(const std::string &path);

}  // namespace nvtool
