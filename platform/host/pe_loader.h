// Loads a PE32+ x86-64 image (an EFI driver) into fresh memory: the headers
// and sections are mapped at an address the kernel picks (never the image's
// preferred base, so the base relocations are really applied), the DIR64
// relocations are applied, and each section gets the protection its flags
// ask for (code readable and executable, never writable). The image must
// have no imports: there is nothing here to resolve them against.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace nvhost {

// A malformed or unsupported image; what() names the image and the fault.
struct PeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class PeImage {
 public:
  struct Section {
    std::string name;
    uint32_t rva = 0;
    uint32_t size = 0;  // in memory
    int protection = 0;  // PROT_* as mapped
  };

  // Checks, maps, relocates and protects `file`; `name` labels the errors.
  static PeImage load(const std::vector<uint8_t> &file, const std::string &name);
  static PeImage load_file(const std::string &path);

  PeImage(PeImage &&other) noexcept;
  PeImage &operator=(PeImage &&other) noexcept;
  PeImage(const PeImage &) = delete;
  PeImage &operator=(const PeImage &) = delete;
  ~PeImage();

  uint8_t *base() const { return base_; }
  uint64_t size() const { return size_; }
  uint64_t preferred_base() const { return preferred_base_; }
  void *entry() const { return base_ + entry_rva_; }
  uint64_t relocations_applied() const { return relocations_; }
  const std::vector<Section> &sections() const { return sections_; }
  bool contains(const void *p) const {
    auto *b = static_cast<const uint8_t *>(p);
    return b >= base_ && b < base_ + size_;
  }

 private:
  PeImage() = default;
  uint8_t *base_ = nullptr;
  uint64_t size_ = 0;  // mapped bytes (SizeOfImage rounded up to a page)
  uint64_t preferred_base_ = 0;
  uint32_t entry_rva_ = 0;
  uint64_t relocations_ = 0;
  std::vector<Section> sections_;
};

}  // namespace nvhost
