#include "host/pe_loader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "nv_le.h"

namespace nvhost {

namespace {

constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint16_t kRelocsStripped = 0x0001;
constexpr uint16_t kExecutableImage = 0x0002;
constexpr uint32_t kScnUninitialized = 0x00000080;
constexpr uint32_t kScnExecute = 0x20000000;
constexpr uint32_t kScnRead = 0x40000000;
constexpr uint32_t kScnWrite = 0x80000000;
constexpr unsigned kDirImport = 1, kDirBaseReloc = 5, kDirDelayImport = 13;
constexpr unsigned kRelAbsolute = 0, kRelDir64 = 10;
constexpr uint64_t kCoffHeaderSize = 20, kSectionHeaderSize = 40, kOptionalFixedSize = 112;
// A driver is far smaller; a larger size is a damaged header, not a reason to
// map gigabytes.
constexpr uint64_t kMaxImageSize = 64ull << 20;

std::string hex(uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << std::uppercase << v;
  return s.str();
}

uint64_t page_size() { return uint64_t(sysconf(_SC_PAGESIZE)); }
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

struct Fail {
  const std::string &name;
  [[noreturn]] void operator()(const std::string &what) const { throw PeError(name + ": " + what); }
};

struct Raw {
  std::string name;
  uint32_t va, vsize, raw_size, raw_at, flags;
};

}  // namespace

PeImage PeImage::load_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PeError(path + ": cannot be read");
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return load(bytes, path);
}

PeImage PeImage::load(const std::vector<uint8_t> &file, const std::string &name) {
  Fail fail{name};
  const uint8_t *f = file.data();
  const uint64_t n = file.size();

  // DOS stub and the PE signature.
  if (n < 64 || f[0] != 'M' || f[1] != 'Z') fail("not a PE image (no MZ signature)");
  const uint64_t pe = le32(f + 0x3C);
  if (pe > n || n - pe < 4 + kCoffHeaderSize || std::memcmp(f + pe, "PE\0\0", 4) != 0)
    fail("not a PE image (no PE signature at " + hex(pe) + ")");

  // COFF file header.
  const uint8_t *coff = f + pe + 4;
  const uint16_t machine = le16(coff + 0);
  if (machine != kMachineAmd64) fail("machine " + hex(machine) + " is not x86-64 (0x8664)");
  const uint16_t nsections = le16(coff + 2);
  const uint16_t opt_size = le16(coff + 16);
  const uint16_t characteristics = le16(coff + 18);
  if (!(characteristics & kExecutableImage)) fail("not an executable image");
  if (characteristics & kRelocsStripped) fail("its relocations are stripped: it cannot load at another address");
  if (nsections == 0) fail("no sections");

  // Optional header.
  const uint64_t opt_at = pe + 4 + kCoffHeaderSize;
  if (opt_size < 2 || opt_at + opt_size > n) fail("optional header outside the file");
  const uint8_t *opt = f + opt_at;
  const uint16_t magic = le16(opt);
  if (magic != kMagicPe32Plus) fail("optional header magic " + hex(magic) + " is not PE32+ (0x20B)");
  if (opt_size < kOptionalFixedSize) fail("optional header of " + std::to_string(opt_size) + " bytes is too short");
  const uint32_t entry = le32(opt + 16);
  const uint64_t image_base = le64(opt + 24);
  const uint32_t section_align = le32(opt + 32);
  const uint32_t file_align = le32(opt + 36);
  const uint32_t image_size = le32(opt + 56);
  const uint32_t headers_size = le32(opt + 60);
  const uint32_t ndirs = le32(opt + 108);
  const uint64_t page = page_size();
  if (section_align == 0 || (section_align & (section_align - 1)) != 0 || file_align == 0 ||
      (file_align & (file_align - 1)) != 0 || file_align > section_align)
    fail("alignments (section " + hex(section_align) + ", file " + hex(file_align) + ") are not valid");
  if (section_align % page != 0)
    fail("section alignment " + hex(section_align) + " is below the page size: sections cannot be protected apart");
  if (ndirs > (opt_size - kOptionalFixedSize) / 8) fail("more data directories than the optional header holds");
  if (image_size > kMaxImageSize) fail("image size " + hex(image_size) + " is beyond " + hex(kMaxImageSize));
  if (image_size == 0 || headers_size == 0 || headers_size > image_size || headers_size > n)
    fail("header size " + hex(headers_size) + " does not fit the image size " + hex(image_size) +
         " and the file");
  auto dir = [&](unsigned i, uint32_t *rva, uint32_t *size) {
    *rva = i < ndirs ? le32(opt + kOptionalFixedSize + 8 * i) : 0;
    *size = i < ndirs ? le32(opt + kOptionalFixedSize + 8 * i + 4) : 0;
    if (*size != 0 && (uint64_t(*rva) + *size > image_size))
      fail("data directory " + std::to_string(i) + " lies outside the image");
  };
  uint32_t import_rva, import_size, delay_rva, delay_size, reloc_rva, reloc_size;
  dir(kDirImport, &import_rva, &import_size);
  dir(kDirDelayImport, &delay_rva, &delay_size);
  dir(kDirBaseReloc, &reloc_rva, &reloc_size);
  if (import_size != 0 || delay_size != 0) fail("the image imports functions; nothing here can resolve them");

  // Section table: inside the headers, sections in ascending order, apart,
  // inside the image, their file data inside the file.
  const uint64_t table = opt_at + opt_size;
  if (table + uint64_t(nsections) * kSectionHeaderSize > headers_size) fail("section table outside the headers");
  std::vector<Raw> raws;
  uint64_t end = round_up(headers_size, page);
  for (unsigned i = 0; i < nsections; ++i) {
    const uint8_t *s = f + table + i * kSectionHeaderSize;
    Raw r;
    r.name.assign(reinterpret_cast<const char *>(s), strnlen(reinterpret_cast<const char *>(s), 8));
    r.vsize = le32(s + 8);
    r.va = le32(s + 12);
    r.raw_size = le32(s + 16);
    r.raw_at = le32(s + 20);
    r.flags = le32(s + 36);
    const std::string what = "section " + std::to_string(i) + " (" + r.name + ")";
    if (r.flags & kScnUninitialized) r.raw_size = 0;
    uint64_t mem = r.vsize != 0 ? r.vsize : r.raw_size;
    if (r.va % section_align != 0) fail(what + " at " + hex(r.va) + " is not aligned to " + hex(section_align));
    if (r.va < end) fail(what + " at " + hex(r.va) + " overlaps the headers or the section before it");
    if (uint64_t(r.va) + mem > image_size)
      fail(what + " (" + hex(r.va) + " + " + hex(mem) + ") extends past the image size " + hex(image_size));
    if (r.raw_size != 0 && uint64_t(r.raw_at) + r.raw_size > n)
      fail(what + ": its file data (" + hex(r.raw_at) + " + " + hex(r.raw_size) + ") extends past the file");
    if ((r.flags & kScnWrite) && (r.flags & kScnExecute)) fail(what + " is both writable and executable");
    end = round_up(uint64_t(r.va) + mem, page);
    raws.push_back(r);
  }
  bool entry_in_code = false;
  for (const Raw &r : raws) {
    uint64_t mem = r.vsize != 0 ? r.vsize : r.raw_size;
    if ((r.flags & kScnExecute) && entry >= r.va && entry < r.va + mem) entry_in_code = true;
  }
  if (!entry_in_code) fail("entry point " + hex(entry) + " is not inside an executable section");

  // Map at an address of the kernel's choice; should it be the preferred
  // base, take another one so that the relocations are exercised.
  PeImage img;
  img.size_ = round_up(image_size, page);
  img.preferred_base_ = image_base;
  img.entry_rva_ = entry;
  void *m = mmap(nullptr, img.size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) fail("no memory for " + hex(img.size_) + " bytes");
  if (uint64_t(reinterpret_cast<uintptr_t>(m)) == image_base) {
    void *other = mmap(nullptr, img.size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(m, img.size_);
    if (other == MAP_FAILED) fail("no memory for " + hex(img.size_) + " bytes");
    m = other;
  }
  img.base_ = static_cast<uint8_t *>(m);
  uint8_t *b = img.base_;

  std::memcpy(b, f, headers_size);
  for (const Raw &r : raws) {
    uint64_t mem = r.vsize != 0 ? r.vsize : r.raw_size;
    uint64_t copy = r.raw_size < mem ? r.raw_size : mem;
    if (copy) std::memcpy(b + r.va, f + r.raw_at, copy);  // the rest stays zero
  }

  // Base relocations, in blocks of one page each.
  const uint64_t delta = uint64_t(reinterpret_cast<uintptr_t>(b)) - image_base;
  uint64_t at = reloc_rva, stop = uint64_t(reloc_rva) + reloc_size;
  while (at < stop) {
    if (stop - at < 8) fail("base relocation block at " + hex(at) + " is cut short");
    const uint32_t page_rva = le32(b + at);
    const uint32_t block = le32(b + at + 4);
    if (block < 8 || block % 2 != 0 || block > stop - at)
      fail("base relocation block at " + hex(at) + " has a bad size " + hex(block));
    for (uint64_t e = at + 8; e + 2 <= at + block; e += 2) {
      const uint16_t entry_word = le16(b + e);
      const unsigned type = entry_word >> 12;
      const uint64_t target = uint64_t(page_rva) + (entry_word & 0xFFF);
      if (type == kRelAbsolute) continue;
      if (type != kRelDir64)
        fail("relocation type " + std::to_string(type) + " at " + hex(target) + " is not supported (only DIR64)");
      if (target + 8 > image_size) fail("relocation at " + hex(target) + " lies outside the image");
      st64(b + target, le64(b + target) + delta);
      ++img.relocations_;
    }
    at += block;
  }

  // Protections: the headers and any gaps read-only, each section as flagged.
  auto protect = [&](uint64_t from, uint64_t len, int prot) {
    if (len != 0 && mprotect(b + from, len, prot) != 0) fail("mprotect failed at " + hex(from));
  };
  protect(0, img.size_, PROT_READ);
  for (const Raw &r : raws) {
    int prot = PROT_NONE;
    if (r.flags & kScnRead) prot |= PROT_READ;
    if (r.flags & kScnWrite) prot |= PROT_READ | PROT_WRITE;
    if (r.flags & kScnExecute) prot |= PROT_READ | PROT_EXEC;
    uint64_t mem = r.vsize != 0 ? r.vsize : r.raw_size;
    protect(r.va, round_up(mem, page), prot);
    img.sections_.push_back({r.name, r.va, uint32_t(mem), prot});
  }
  return img;
}

PeImage::PeImage(PeImage &&o) noexcept { *this = std::move(o); }

PeImage &PeImage::operator=(PeImage &&o) noexcept {
  if (this != &o) {
    if (base_) munmap(base_, size_);
    base_ = o.base_;
    size_ = o.size_;
    preferred_base_ = o.preferred_base_;
    entry_rva_ = o.entry_rva_;
    relocations_ = o.relocations_;
    sections_ = std::move(o.sections_);
    o.base_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

PeImage::~PeImage() {
  if (base_) munmap(base_, size_);
}

}  // namespace nvhost
