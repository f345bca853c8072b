// The PE32+ loader: a small image made here (code that reads a value through
// an absolute, relocated address) loads away from its preferred base, runs,
// and gets its protections; malformed variants are refused by name.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "host/pe_loader.h"
#include "nv_le.h"

using nvhost::PeError;
using nvhost::PeImage;

namespace {

// The image's one absolute pointer is stored relative to this address, so the tests can tell a
// relocated image from one merely copied into memory.
constexpr uint64_t kImageBase = 0x180000000ull;
constexpr uint64_t kValue = 0x1122334455667788ull;

// Offsets into the image the builder writes.
constexpr size_t kPe = 0x80;                     // PE signature
constexpr size_t kCoff = kPe + 4;                // COFF header
constexpr size_t kOpt = kCoff + 20;              // optional header
constexpr size_t kDirs = kOpt + 112;             // data directories
// Works out to 0x188. Three 40-byte headers end at exactly 0x200, where .text data begins, so a
// fourth section would need the raw data moved.
constexpr size_t kSections = kOpt + 240;         // section table (16 directories)
constexpr size_t kText = 0x200, kData = 0x400, kReloc = 0x600;  // file offsets

// Offsets and sizes are in bytes: va is relative to the image base, raw_at to the start of the
// file.
struct SectionSpec {
  const char *name;
  uint32_t va, vsize, raw_at, flags;
};

// The top bits carry the access rights: 0x20000000 execute, 0x40000000 read, 0x80000000 write. The
// loader's page protections are checked against these.
constexpr uint32_t kCode = 0x60000020, kRw = 0xC0000040, kRo = 0x40000040;

// Three sections: .text (mov rax, imm64 -> .data; mov rax, [rax]; ret),
// .data (the value), .reloc (one DIR64 entry for the imm64 and a padding
// ABSOLUTE entry).
std::vector<uint8_t> tiny_image() {
  std::vector<uint8_t> f(0x800, 0);
  f[0] = 'M';
  f[1] = 'Z';
  st32(&f[0x3C], kPe);
  std::memcpy(&f[kPe], "PE\0\0", 4);
  st16(&f[kCoff + 0], 0x8664);
  st16(&f[kCoff + 2], 3);
  // The optional header's size: 112 fixed bytes plus 16 directories of 8 bytes. It must agree with
  // kSections and with the directory count below.
  st16(&f[kCoff + 16], 240);
  st16(&f[kCoff + 18], 0x2022);  // executable, large address aware, DLL
  st16(&f[kOpt + 0], 0x20B);
  st32(&f[kOpt + 16], 0x1000);  // entry
  st64(&f[kOpt + 24], kImageBase);
  st32(&f[kOpt + 32], 0x1000);
  st32(&f[kOpt + 36], 0x200);
  st32(&f[kOpt + 56], 0x4000);  // image size
  st32(&f[kOpt + 60], 0x200);   // headers
  st16(&f[kOpt + 68], 12);      // EFI runtime driver
  st32(&f[kOpt + 108], 16);
  st32(&f[kDirs + 8 * 5], 0x3000);
  // An 8-byte block header plus two 2-byte entries; the block's own size field must not exceed
  // this.
  st32(&f[kDirs + 8 * 5 + 4], 12);
  const SectionSpec s[] = {{".text", 0x1000, 14, kText, kCode},
                           {".data", 0x2000, 8, kData, kRw},
                           {".reloc", 0x3000, 12, kReloc, kRo}};
  for (int i = 0; i < 3; ++i) {
    uint8_t *h = &f[kSections + 40 * i];
    // The terminator is not copied. The zero-filled buffer pads the 8-byte name field, and a
    // longer name would run into the size written next.
    std::memcpy(h, s[i].name, std::strlen(s[i].name));
    st32(h + 8, s[i].vsize);
    st32(h + 12, s[i].va);
    // Each section has 0x200 bytes in the file, so .reloc ends exactly at 0x800, the file's end;
    // moving it to 0x700 is enough to overrun.
    st32(h + 16, 0x200);
    st32(h + 20, s[i].raw_at);
    st32(h + 36, s[i].flags);
  }
  const uint8_t code[] = {0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0x48, 0x8B, 0x00, 0xC3};
  std::memcpy(&f[kText], code, sizeof code);
  // The operand follows the two opcode bytes 48 B8. It holds 0x180002000, the address of .data at
  // the preferred base, and is wrong anywhere else until relocated.
  st64(&f[kText + 2], kImageBase + 0x2000);
  st64(&f[kData], kValue);
  st32(&f[kReloc + 0], 0x1000);
  st32(&f[kReloc + 4], 12);
  // The type sits in the top 4 bits and the page offset in the low 12: 0xA002 is type 10 at offset
  // 2, which with page 0x1000 patches 0x1002.
  st16(&f[kReloc + 8], (10 << 12) | 2);
  st16(&f[kReloc + 10], 0);
  return f;
}

// The protection of the mapping holding `p`, as /proc/self/maps shows it.
std::string mapping_of(const void *p) {
  // Opened anew on each call, so the answer reflects the protections in force now.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  while (std::getline(maps, line)) {
    std::istringstream ls(line);
    std::string range, perms;
    ls >> range >> perms;
    size_t dash = range.find('-');
    // Each line starts with a range such as 1000-2000 in hexadecimal without a prefix; the upper
    // bound is exclusive.
    uintptr_t lo = std::stoull(range.substr(0, dash), nullptr, 16), hi = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (a >= lo && a < hi) return perms;
  }
  // An unmapped address gives an empty string, on which substr(0, 3) is still valid, so the
  // caller's comparison fails instead of throwing.
  return "";
}

TEST(PeLoader, LoadsAwayFromItsBaseRelocatesRunsAndProtects) {
  PeImage img = PeImage::load(tiny_image(), "tiny.efi");
  // At the preferred base the relocation delta would be zero, and the checks below would pass even
  // if nothing had been patched.
  EXPECT_NE(reinterpret_cast<uintptr_t>(img.base()), kImageBase);
  EXPECT_EQ(img.preferred_base(), kImageBase);
  // Only the DIR64 entry counts; the ABSOLUTE entry is padding that brings the block to a multiple
  // of 4 bytes.
  EXPECT_EQ(img.relocations_applied(), 1u);
  EXPECT_EQ(img.entry(), img.base() + 0x1000);
  EXPECT_EQ(le64(img.base() + 0x1002), reinterpret_cast<uintptr_t>(img.base()) + 0x2000);

  // EFI code on x86-64 uses the Microsoft calling convention, unlike the host's own functions, so
  // the pointer type has to say so.
  auto *fn = reinterpret_cast<uint64_t(__attribute__((ms_abi)) *)()>(img.entry());
  EXPECT_EQ(fn(), kValue);

  // An assertion, because the indexing below would be out of bounds with fewer sections.
  ASSERT_EQ(img.sections().size(), 3u);
  EXPECT_EQ(img.sections()[0].protection, PROT_READ | PROT_EXEC);
  EXPECT_EQ(img.sections()[1].protection, PROT_READ | PROT_WRITE);
  EXPECT_EQ(img.sections()[2].protection, PROT_READ);
  // Compares only read, write and execute; the fourth character tells private from shared
  // mappings.
  EXPECT_EQ(mapping_of(img.base() + 0x1000).substr(0, 3), "r-x");
  EXPECT_EQ(mapping_of(img.base() + 0x2000).substr(0, 3), "rw-");
  EXPECT_EQ(mapping_of(img.base()).substr(0, 3), "r--");
  EXPECT_TRUE(img.contains(img.base() + 0x3FFF));
  EXPECT_FALSE(img.contains(img.base() + img.size()));
}

TEST(PeLoader, MalformedImagesAreRefusedWithTheFaultNamed) {
  auto sec = [](int i) { return kSections + 40 * size_t(i); };
  struct Case {
    const char *what;
    // Edits a fresh valid image in place, so each case carries just its own fault and the loader
    // must reach the matching check.
    std::function<void(std::vector<uint8_t> &)> spoil;
    const char *message;
  };
  // Values are chosen to fail by a small margin where a limit is tested. The relocation at 0x3FF8
  // + 4 starts inside the 0x4000-byte image, but its 8 bytes end at 0x4004; the directory moved to
  // 0x3FFC ends at 0x4008.
  const Case cases[] = {
      {"no MZ", [](auto &f) { f[0] = 'X'; }, "no MZ signature"},
      {"PE signature", [](auto &f) { f[kPe + 1] = 'X'; }, "no PE signature"},
      {"signature offset past the end", [](auto &f) { st32(&f[0x3C], 0x10000); }, "no PE signature"},
      {"cut after the DOS header", [](auto &f) { f.resize(0x90); }, "no PE signature"},
      {"cut in the optional header", [](auto &f) { f.resize(0x120); }, "optional header outside the file"},
      {"i386 machine", [](auto &f) { st16(&f[kCoff], 0x14C); }, "machine 0x14C is not x86-64"},
      {"PE32 magic", [](auto &f) { st16(&f[kOpt], 0x10B); }, "magic 0x10B is not PE32+"},
      {"not executable", [](auto &f) { st16(&f[kCoff + 18], 0x2020); }, "not an executable image"},
      {"relocations stripped", [](auto &f) { st16(&f[kCoff + 18], 0x2023); }, "relocations are stripped"},
      {"section alignment below a page", [](auto &f) { st32(&f[kOpt + 32], 0x200); }, "below the page size"},
      {"section past the image", [&](auto &f) { st32(&f[sec(1) + 8], 0x3000); }, "extends past the image size"},
      {"section data past the file", [&](auto &f) { st32(&f[sec(2) + 20], 0x700); }, "extends past the file"},
      {"sections overlap", [&](auto &f) { st32(&f[sec(1) + 12], 0x1000); }, "overlaps"},
      {"section unaligned", [&](auto &f) { st32(&f[sec(1) + 12], 0x2100); }, "is not aligned"},
      {"image of 4 GiB", [](auto &f) { st32(&f[kOpt + 56], 0xFFFFF000); }, "image size 0xFFFFF000 is beyond"},
      {"headers larger than the image", [](auto &f) { st32(&f[kOpt + 60], 0x5000); }, "header size"},
      {"writable code", [&](auto &f) { st32(&f[sec(0) + 36], kCode | 0x80000000); }, "both writable and executable"},
      {"entry outside the code", [](auto &f) { st32(&f[kOpt + 16], 0x2000); }, "not inside an executable section"},
      {"imports", [](auto &f) { st32(&f[kDirs + 8], 0x2000); st32(&f[kDirs + 12], 20); }, "imports functions"},
      {"HIGHLOW relocation", [](auto &f) { st16(&f[kReloc + 8], (3 << 12) | 2); },
       "relocation type 3 at 0x1002 is not supported"},
      {"relocation block of odd size", [](auto &f) { st32(&f[kReloc + 4], 11); }, "bad size"},
      {"relocation block past its directory", [](auto &f) { st32(&f[kReloc + 4], 16); }, "bad size"},
      {"relocation outside the image", [](auto &f) { st32(&f[kReloc], 0x3FF8); st16(&f[kReloc + 8], (10 << 12) | 4); },
       "outside the image"},
      {"relocation directory outside the image", [](auto &f) { st32(&f[kDirs + 40], 0x3FFC); },
       "data directory 5 lies outside the image"},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> f = tiny_image();
    c.spoil(f);
    try {
      PeImage::load(f, "bad.efi");
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const PeError &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
      // rfind with position 0 matches only at the start, so the message must open with the name
      // passed to load.
      EXPECT_EQ(std::string(e.what()).rfind("bad.efi: ", 0), 0u) << e.what();
    }
  }
}

TEST(PeLoader, AMissingFileIsNamed) {
  // The inner handler checks the text and rethrows, since EXPECT_THROW by itself checks only the
  // exception's type.
  EXPECT_THROW(
      {
        try {
          PeImage::load_file("/nonexistent/nvstore_smm.efi");
        } catch (const PeError &e) {
          EXPECT_STREQ(e.what(), "/nonexistent/nvstore_smm.efi: cannot be read");
          throw;
        }
      },
      PeError);
}

}  // namespace
