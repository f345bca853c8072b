// Power loss at every programmed byte of single writes on the flash-backed
// store: after power comes back and the store is loaded from flash, the
// variable holds its old or its new value, every other variable is
// unchanged, and the next write succeeds.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "update/writer_helpers.h"

using namespace wt;
using nvt::kVendor;
using nvt::kVendor2;

namespace {

struct Var {
  std::u16string name;
  EFI_GUID guid;
  Bytes value;
};

struct Scenario {
  const char *what;
  std::vector<Var> before;  // written in this order before the cut write
  Var target;               // the variable the cut write changes
  std::optional<Bytes> old_value, new_value;
  std::function<EFI_STATUS(StoreDescriptor &)> act;
};

// Deletes in place: the head record's flags byte with the valid flag cleared.
EFI_STATUS delete_in_place(StoreDescriptor &d, const char16_t *name, const EFI_GUID &g) {
  uint8_t *h = store_find(name, &g, &d, nullptr);
  if (!h) return EFI_NOT_FOUND;
  uint8_t flags = uint8_t(h[NVAR_OFF_FLAGS] & ~NVAR_FLAG_VALID);
  FlashAccess *fa = d.flash;
  if (!fa->enable_write(fa, h + NVAR_OFF_FLAGS, 1)) return EFI_DEVICE_ERROR;
  bool ok = fa->program_range(fa, h + NVAR_OFF_FLAGS, 1, &flags);
  fa->disable_write(fa, h + NVAR_OFF_FLAGS, 1);
  return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

size_t live_count(const StoreDescriptor &d) {
  size_t n = 0;
  for (uint8_t *r = store_first_live(&d); r; r = store_next_live(r, &d)) ++n;
  return n;
}

// Checks the store against the expected contents; `target` may hold either
// of two values. Returns a description of the first mismatch, or "".
std::string check(const StoreDescriptor &d, const std::vector<Var> &others, const Var &target,
                  const std::optional<Bytes> &a, const std::optional<Bytes> &b) {
  std::optional<Bytes> v = value(d, target.name.c_str(), target.guid);
  if (v != a && v != b) return "the target holds neither its old nor its new value";
  size_t present = v ? 1 : 0;
  for (const Var &o : others) {
    if (value(d, o.name.c_str(), o.guid) != o.value) return "another variable changed";
    ++present;
  }
  if (live_count(d) != present) return "unexpected live records";
  return "";
}

enum class Cuts { All, BeforeLink, InLink };

// The link of an update is its last three programmed bytes.
constexpr uint64_t kLinkBytes = 3;

void run(const Scenario &s, Cuts which = Cuts::All) {
  SCOPED_TRACE(s.what);
  FlashStore fs;
  std::vector<Var> others;
  for (const Var &v : s.before) {
    ASSERT_EQ(write_value(fs.d, v.name.c_str(), v.guid, NV_BS, v.value), EFI_SUCCESS);
    bool is_target = v.name == s.target.name && nvt::guid_str(v.guid) == nvt::guid_str(s.target.guid);
    if (!is_target) {
      std::erase_if(others, [&](const Var &o) { return o.name == v.name; });
      others.push_back(v);
    }
  }
  const std::vector<uint8_t> start = fs.rig.copy(0);

  // A clean run gives the number of bytes the write programs.
  fs.rig.dev().reset_counters();
  ASSERT_EQ(s.act(fs.d), EFI_SUCCESS);
  ASSERT_EQ(check(fs.d, others, s.target, s.new_value, s.new_value), "");
  const uint64_t steps = fs.rig.dev().counters().bytes_programmed;
  ASSERT_GT(steps, 0u);

  uint64_t first = 0, last = steps;
  if (which == Cuts::BeforeLink) last = steps - kLinkBytes;
  if (which == Cuts::InLink) first = steps - kLinkBytes;
  for (uint64_t cut = first; cut < last; ++cut) {
    const uint64_t seed = 0x5EED0000 + cut;
    const std::string replay = std::string(s.what) + ": cut after " + std::to_string(cut) + " of " +
                               std::to_string(steps) + " programmed bytes, seed " + nvtest::hex(seed);
    fs.rig.boot();
    fs.rig.put_copy(0, start);
    fs.open();
    fs.rig.dev().arm_power_cut(cut, nvhost::FlashDevice::CutUnit::ProgrammedBytes, seed);
    s.act(fs.d);
    ASSERT_TRUE(fs.rig.dev().power_cut_happened()) << replay;
    const std::string where = replay + " (flash address " + nvtest::hex(fs.rig.dev().cut_address()) + ")";

    fs.rig.boot();  // power on: a fresh g_nv over the same flash
    fs.open();
    ASSERT_EQ(check(fs.d, others, s.target, s.old_value, s.new_value), "") << where;

    // The next write succeeds and is kept across another restart.
    const Bytes next = {0xC0, uint8_t(cut), 0x0C};
    ASSERT_EQ(write_value(fs.d, s.target.name.c_str(), s.target.guid, NV_BS, next), EFI_SUCCESS) << where;
    ASSERT_EQ(check(fs.d, others, s.target, next, next), "") << where;
    fs.rig.boot();
    fs.open();
    ASSERT_EQ(check(fs.d, others, s.target, next, next), "") << where << ", after one more write";
  }
}

const Var kA{u"Alpha", kVendor, {1, 2, 3}};
const Var kW{u"Witness", kVendor, {9, 9}};

}  // namespace

TEST(PowerLoss, HeadRecordOfANewVariable) {
  run({"head write", {kA, kW}, {u"Fresh", kVendor, {}}, std::nullopt, Bytes{4, 5, 6, 7},
       [](StoreDescriptor &d) { return put_head(d, u"Fresh", kVendor, NV_BS, {4, 5, 6, 7}); }});
}

TEST(PowerLoss, HeadRecordThatAddsAGuidTableEntry) {
  run({"head write with a new GUID", {kA, kW}, {u"Other", kVendor2, {}}, std::nullopt, Bytes{8},
       [](StoreDescriptor &d) { return put_head(d, u"Other", kVendor2, NV_BS, {8}); }});
}

const Scenario kUpdateOfHead{"update of a head-only variable", {kA, kW}, kA, kA.value, Bytes{7, 7, 7, 7},
                             [](StoreDescriptor &d) { return put_update(d, u"Alpha", kVendor, NV_BS, {7, 7, 7, 7}); }};
const Var kA2{u"Alpha", kVendor, {2, 2}};
const Scenario kUpdateOfChain{"update of a chained variable", {kA, kW, kA2}, kA2, kA2.value, Bytes{3, 3, 3},
                              [](StoreDescriptor &d) { return put_update(d, u"Alpha", kVendor, NV_BS, {3, 3, 3}); }};

TEST(PowerLoss, UpdateUpToItsLink) {
  run(kUpdateOfHead, Cuts::BeforeLink);
  run(kUpdateOfChain, Cuts::BeforeLink);
}

// A cut inside the three link bytes leaves the old tail with a next field that
// leads nowhere; the old tail must stay the tail, so the old value reads.
TEST(PowerLoss, CutInsideTheLinkKeepsTheOldValue) {
  run(kUpdateOfHead, Cuts::InLink);
  run(kUpdateOfChain, Cuts::InLink);
}

TEST(PowerLoss, DeleteClearsOneFlagsByte) {
  run({"delete", {kA, kW}, kA, kA.value, std::nullopt,
       [](StoreDescriptor &d) { return delete_in_place(d, u"Alpha", kVendor); }});
}
