// Arbitrary image bytes: every walk ends and nothing reads outside the
// image (the image sits in an exact-size heap buffer; run under ASan+UBSan).
//
// Replay one case: NV_SEED=<seed> build/asan/tests/test_record --gtest_filter='StoreRobust.*'
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "support/image_builder.h"
#include "support/store_exercise.h"

#if defined(__SANITIZE_ADDRESS__)
// Feeds generated store images to exercise_store_image, which returns an empty string when an
// image is handled properly. One test derives each image from a numeric seed, mixing plain noise
// with built stores that are then damaged; the other uses a few fixed images and can save them for
// the fuzz harness. Both put a control byte before the image, holding store flags and header size.
// The current seed is kept in a global so that a sanitizer abort can still report it.
#define NV_HAVE_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature. The check is nested because a preprocessor
// without __has_feature could not parse the call in the outer condition.
#define NV_HAVE_SANITIZER 1
#endif
#endif
#ifdef NV_HAVE_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

using namespace nvt;

namespace {

// Global because the sanitizer's death callback takes no arguments.
uint64_t g_current_seed;

void print_seed() { std::fprintf(stderr, "\nstore image case failed: replay with NV_SEED=%llu\n",
                                 (unsigned long long)g_current_seed); }

// Draws come from the one engine, so adding, removing or reordering a draw changes the image that
// belongs to a seed.
struct Rng {
  std::mt19937_64 g;
  explicit Rng(uint64_t seed) : g(seed) {}
  // Zero gives zero instead of a division by zero, and uses up no draw.
  uint64_t below(uint64_t n) { return n == 0 ? 0 : g() % n; }
  bool chance(unsigned percent) { return below(100) < percent; }
  uint8_t byte() { return uint8_t(g()); }
  Bytes bytes(size_t n) {
    Bytes b(n);
    for (auto &x : b) x = byte();
    return b;
  }
};

// Covers 8-bit names, one that needs UCS-2 and the empty name. StdDefaults, when paired with the
// defaults GUID, makes a holder whose value is random bytes instead of a store image.
const char16_t *const kNames[] = {u"A", u"Setup", u"Boot0001", u"Caf\u00e9", u"X\u0100", u"", u"StdDefaults"};

Head random_head(Rng &r) {
  Head h;
  h.name = kNames[r.below(std::size(kNames))];
  h.guid = r.chance(20) ? DEFAULTS_VARIABLE_GUID : guid_n(uint32_t(r.below(4)));
  h.full_guid = r.chance(15);
  // Overrides the index the builder would choose, so it may name a table entry that was never
  // programmed.
  if (r.chance(10)) h.guid_index = r.byte();
  h.form = r.chance(20) ? NameForm::Ucs2 : NameForm::Auto;
  h.runtime = r.chance(50);
  h.hw_error = r.chance(10);
  h.data = r.bytes(r.below(24));
  if (r.chance(15)) h.auth = Auth{.attr_bits = uint8_t(r.chance(50) ? 0x20 : 0x10), .stamp = r.g()};
  // The mask keeps the checksum bit 0x01 and the two authentication bits 0x10 and 0x20. The body
  // has at least one byte so that a checksum has somewhere to go.
  if (r.chance(15)) h.ext = Ext{.flags = uint8_t(r.byte() & 0x31), .body = r.bytes(1 + r.below(6)),
                                .checksum = r.chance(70)};
  h.deleted = r.chance(20);
  h.torn = r.chance(8);
  return h;
}

// [control byte][image]; the control byte's header size matches the image.
Bytes random_input(Rng &r) {
  unsigned header_units = unsigned(r.below(4)) * (r.chance(50) ? 1 : 0);
  // Header size in 8-byte units above three flag bits: two units with flags 5 give 0x15, a 16-byte
  // header.
  uint8_t control = uint8_t((header_units << 3) | r.below(8));
  Bytes img;
  if (r.chance(25)) {
    img = r.bytes(r.below(700));
    // Sprinkle signatures so that random bytes sometimes look like records.
    for (size_t i = 0; i + 4 <= img.size(); i += 1 + r.below(40))
      if (r.chance(30)) std::memcpy(img.data() + i, "NVAR", 4);
  } else {
    StoreImage s(64 + r.below(2048), header_units * 8);
    std::vector<size_t> recs;
    try {
      for (size_t k = r.below(14); k-- > 0;) {
        switch (r.below(6)) {
          case 0:
          case 1:
          case 2: recs.push_back(s.head(random_head(r))); break;
          case 3:
            // An update needs an earlier record to extend. In 15 of 100 draws it is left unlinked,
            // giving an update that no chain reaches.
            if (!recs.empty()) {
              Update u{.data = r.bytes(r.below(16))};
              if (r.chance(20)) u.auth_stamp = r.g();
              u.torn = r.chance(10);
              recs.push_back(s.update(recs[r.below(recs.size())], u, r.chance(85)));
            }
            break;
          // Sizes run from 11 to 70; 11 is the 10-byte header plus one byte.
          case 4: s.torn(uint16_t(11 + r.below(60))); break;
          case 5: {
            // The inner image can be too small for its record. The exception then ends the outer
            // loop as well, and the records already in s are kept.
            StoreImage inner(16 + r.below(200));
            if (r.chance(70)) inner.head(random_head(r));
            recs.push_back(add_defaults(s, r.chance(50) ? u"StdDefaults" : u"MfgDefaults", inner));
            break;
          }
        }
      }
    } catch (const std::exception &) {
      // The image is full; keep what fits.
    }
    img = s.bytes();
    // Overwrites up to four bytes anywhere, store header and GUID table included, so sizes, links
    // and flags can contradict each other.
    for (size_t k = r.below(5); k-- > 0 && !img.empty();) img[r.below(img.size())] = r.byte();
  }
  // Added after the damage, so the control byte still gives the header size the image was built
  // with.
  img.insert(img.begin(), control);
  return img;
}

}  // namespace

TEST(StoreRobust, RandomImagesStayInBoundsAndWalksEnd) {
#ifdef NV_HAVE_SANITIZER
  // A sanitizer error kills the process before the assertion below can print its message, so the
  // callback reports the seed.
  __sanitizer_set_death_callback(print_seed);
#endif
  uint64_t first = 0x5EED0000, count = 10000;
  if (const char *e = std::getenv("NV_SEED")) {
    // Base 0 accepts the decimal form that print_seed writes as well as hexadecimal with 0x.
    first = std::strtoull(e, nullptr, 0);
    count = 1;
  }
  for (uint64_t seed = first; seed < first + count; seed++) {
    // Set before the image is generated, so a crash inside the generator is reported under the
    // right seed too.
    g_current_seed = seed;
    Rng r(seed);
    Bytes input = random_input(r);
    std::string err = exercise_store_image(input.data(), input.size());
    ASSERT_EQ(err, "") << "replay with NV_SEED=" << seed;
  }
}

// Structured images that also seed the fuzz harness (fuzz/seeds/fuzz_store_walk/).
// NV_WRITE_SEEDS=1 rewrites the seed files from these.
TEST(StoreRobust, SeedImages) {
  std::vector<std::pair<std::string, Bytes>> seeds;
  auto add = [&seeds](const char *name, uint8_t control, const StoreImage &img) {
    Bytes b = img.bytes();
    b.insert(b.begin(), control);
    seeds.emplace_back(name, b);
  };
  {
    StoreImage s(0x600, 64);  // NV store with a header
    size_t a = s.head({.name = u"Setup", .runtime = true, .data = Bytes(40, 0x5A)});
    size_t u = s.update(a, {.data = Bytes(40, 0x5B)});
    s.update(u, {.data = Bytes(40, 0x5C)});
    s.head({.name = u"Boot0001", .guid = EFI_GLOBAL_VARIABLE_GUID, .data = {1, 0, 0, 0}, .deleted = true});
    s.head({.name = u"Boot0001", .guid = EFI_GLOBAL_VARIABLE_GUID, .runtime = true, .data = {1, 0, 0, 1}});
    s.head({.name = u"Torn", .data = {9}, .torn = true});
    // Eight units of 8 bytes match the 64-byte header given to the StoreImage; the two must be
    // changed together.
    add("nv_chain_deleted_torn", uint8_t(STORE_FLAG_NV | (8 << 3)), s);
  }
  {
    StoreImage inner(0x100);
    inner.head({.name = u"Setup", .data = {1, 2, 3}});
    inner.head({.name = u"Lang", .guid = EFI_GLOBAL_VARIABLE_GUID, .runtime = true, .data = {'e', 'n', 'g'}});
    StoreImage s(0x400);
    s.head({.name = u"Setup", .data = {7, 7, 7}});
    add_defaults(s, u"StdDefaults", inner);
    add_defaults(s, u"MfgDefaults", StoreImage(0x40));
    add("defaults_holders", STORE_FLAG_NV, s);
  }
  {
    StoreImage s(0x400);
    size_t pk = s.head({.name = u"PK", .guid = EFI_GLOBAL_VARIABLE_GUID, .runtime = true, .data = Bytes(20, 0xA5),
                        .auth = Auth{.attr_bits = 0x20, .stamp = 1700000000}});
    s.update(pk, {.data = Bytes(24, 0xA6), .auth_stamp = 1700000100});
    s.head({.name = u"Sum", .data = {1, 2}, .ext = Ext{.body = {0, 0, 0}, .checksum = true, .checksum_at = 1}});
    // The extended header claims 0x300 bytes, far more than the record holds, so the record is
    // invalid.
    s.head({.name = u"Bad", .data = {1}, .ext = Ext{.size_field = 0x300}});
    add("auth_and_checksum", 0, s);
  }
  {
    StoreImage s(0x300);
    s.head({.name = u"X\u0100Y", .full_guid = true, .data = {1}});
    // Nothing programs table entry 7, so this record's GUID reads as erased bytes.
    s.head({.name = u"Wide", .guid_index = 7, .form = NameForm::Ucs2, .data = {2}});
    s.head({.name = u"Caf\u00e9", .data = {3}});
    s.torn(30);
    // Size 5 is smaller than a record header, so a walk cannot use it to step on.
    s.torn(5);
    add("names_guids_torn", 0, s);
  }
  const char *write = std::getenv("NV_WRITE_SEEDS");
  std::filesystem::path dir = std::filesystem::path(NV_SOURCE_DIR) / "fuzz/seeds/fuzz_store_walk";
  for (const auto &[name, bytes] : seeds) {
    SCOPED_TRACE(name);
    EXPECT_EQ(exercise_store_image(bytes.data(), bytes.size()), "");
    // The variable only has to be set, its value is not looked at. Files are written even if the
    // check above failed, since that check does not stop the test.
    if (write != nullptr) {
      std::filesystem::create_directories(dir);
      std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                        std::streamsize(bytes.size()));
    }
  }
}
