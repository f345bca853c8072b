// Every flash call of each operation, failed in turn: the result, the status
// codes, and the image equal to the flash over the range that was touched.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "flash/flash.h"
#include "nv_le.h"
#include "nv_state.h"
#include "nv_status.h"
#include "support/flash_fixture.h"

using nvhost::FlashDevice;
using nvhost::StatusReport;
using nvtest::FlashRig;
using Op = FlashDevice::Op;

namespace {

constexpr uint64_t kCopy = 32 * 1024;
constexpr uint64_t kD = 96;               // FV header 72 + FFS header 24
constexpr uint64_t kStatePos = 72 + 23;   // the state byte
constexpr EFI_STATUS kFault = EFI_NO_RESPONSE;  // what the device answers when failed
constexpr int kNone = -1;

// Expected outcome when the nth call of `op` fails.
struct Row {
  Op op;
  int nth;
  EFI_STATUS result;
  const char *reports;  // P = progress code, F = flash failure code, in order
  int copy;             // boot index of the copy the image must equal, or kNone
  uint64_t offset, length;
};

struct Scenario {
  const char *name;
  std::function<void(FlashRig &)> setup;  // after boot; not part of the sweep
  std::function<EFI_STATUS(FlashRig &)> run;
  EFI_STATUS clean;
  std::vector<Row> rows;
};

std::vector<uint8_t> copy_with(uint8_t state, uint32_t tag) {
  if (state == 0xFF) return std::vector<uint8_t>(kCopy, 0xFF);
  std::vector<uint8_t> img = nvtest::make_region(kCopy, {.state = state});
  nvtest::fill_records(img, tag, 16000);
  return img;
}

void loaded(FlashRig &r, uint8_t s0, uint8_t s1) {
  r.put_copy(0, copy_with(s0, 1));
  r.put_copy(1, copy_with(s1, 2));
  ASSERT_FALSE(EFI_ERROR(r.iface()->load(r.iface(), r.image(), kCopy, FALSE, nullptr)));
}

EFI_STATUS group(FlashRig &r, const std::function<bool(FlashAccess *)> &body) {
  FlashAccess *fa = r.iface();
  if (!fa->enable_write(fa, r.image(), kCopy)) return EFI_DEVICE_ERROR;
  bool ok = body(fa);
  fa->disable_write(fa, r.image(), kCopy);
  return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS load(FlashRig &r) { return r.iface()->load(r.iface(), r.image(), kCopy, FALSE, nullptr); }

std::vector<StatusReport> expected_reports(const char *s) {
  std::vector<StatusReport> v;
  for (; *s; ++s) {
    if (*s == 'P') v.push_back({SC_TYPE_PROGRESS, SC_VALUE_REWRITE_START, 0, true, true});
    if (*s == 'F') v.push_back({SC_TYPE_ERROR_MAJOR, SC_VALUE_FLASH_FAILURE, 0, true, true});
  }
  return v;
}

constexpr Op R = Op::Read, W = Op::Write, X = Op::Erase, En = Op::EnableWrite, Dis = Op::DisableWrite;

// A rewrite reads each sector of the new copy before erasing it and erases
// only those that do not read erased (a copy of kCopy holds 16000 bytes of
// records in its first 4 sectors: one read each; the other 4 read erased in
// 8 reads each). A read that fails makes its sector count as not erased and
// be erased: the outcome is the clean one, given by `row`.
std::vector<Row> with_probe_reads(std::vector<Row> rows, int first, int count, Row row) {
  for (int i = 0; i < count; ++i) {
    row.op = R;
    row.nth = first + i;
    rows.push_back(row);
  }
  return rows;
}
constexpr int kProbeReadsTagged = 4 + 4 * 8;
constexpr int kProbeReadsErased = 8 * 8;

std::vector<Scenario> scenarios() {
  const uint64_t P = 4096 + 5, N = 10;  // erase_range: 10 bytes, 5 into a block
  return {
      {"erase_range across part of a block", [](FlashRig &r) { loaded(r, 0xF0, 0xE0); },
       [=](FlashRig &r) { return group(r, [&](FlashAccess *fa) { return fa->erase_range(fa, r.image() + P, N); }); },
       EFI_SUCCESS,
       {
           {En, 1, EFI_DEVICE_ERROR, "F", 0, P, N},
           {R, 1, EFI_DEVICE_ERROR, "", 0, P, N},    // head bytes: nothing erased
           {R, 2, EFI_DEVICE_ERROR, "", 0, P, N},    // tail bytes
           {X, 1, EFI_DEVICE_ERROR, "F", 0, P, N},
           {W, 1, EFI_DEVICE_ERROR, "FF", 0, P, N},  // restoring the head
           {W, 2, EFI_DEVICE_ERROR, "FF", 0, P, N},  // restoring the tail
           {Dis, 1, EFI_SUCCESS, "", 0, P, N},
       }},
      {"program_range", [](FlashRig &r) { loaded(r, 0xF0, 0xE0); },
       [](FlashRig &r) {
         static const uint8_t src[5] = {0, 1, 2, 3, 4};
         return group(r, [&](FlashAccess *fa) { return fa->program_range(fa, r.image() + 20000, 5, src); });
       },
       EFI_SUCCESS,
       {
           {En, 1, EFI_DEVICE_ERROR, "F", 0, 20000, 5},
           {W, 1, EFI_DEVICE_ERROR, "F", 0, 20000, 5},
           {Dis, 1, EFI_SUCCESS, "", 0, 20000, 5},
       }},
      {"begin_rewrite, two copies", [](FlashRig &r) { loaded(r, 0xF0, 0xE0); },
       [](FlashRig &r) { return r.iface()->begin_rewrite(r.iface(), r.image(), kCopy); }, EFI_SUCCESS,
       with_probe_reads(
           {
               // The old copy stays current: the image is read back from it, not
               // from the new copy, which holds an older generation of the store.
               {En, 1, EFI_DEVICE_ERROR, "PF", 0, 0, kD},
               {X, 1, EFI_DEVICE_ERROR, "PF", 0, 0, kCopy},
               {W, 1, EFI_DEVICE_ERROR, "PF", 0, 0, kD},
               {Dis, 1, EFI_SUCCESS, "P", 1, 0, kCopy},
           },
           1, kProbeReadsTagged, {R, 0, EFI_SUCCESS, "P", 1, 0, kCopy})},
      {"begin_rewrite, two copies, header rebuilt",
       [](FlashRig &r) {
         loaded(r, 0xF0, 0xE0);
         st64(r.image() + FV_OFF_LENGTH, 1);
       },
       [](FlashRig &r) { return r.iface()->begin_rewrite(r.iface(), r.image(), kCopy); }, EFI_SUCCESS,
       with_probe_reads(
           {
               {En, 1, EFI_DEVICE_ERROR, "PF", kNone, 0, 0},
               {X, 1, EFI_DEVICE_ERROR, "PF", 0, 0, kCopy},
               {W, 1, EFI_DEVICE_ERROR, "PF", 0, 0, kD},
               {Dis, 1, EFI_SUCCESS, "P", 1, 0, kCopy},
               {En, 2, EFI_DEVICE_ERROR, "PF", 0, 0, kD},  // the old copy with its rebuilt header
               {X, 2, EFI_DEVICE_ERROR, "PF", 0, 0, kCopy},
               {W, 2, EFI_DEVICE_ERROR, "PF", 0, 0, kD},
               {Dis, 2, EFI_SUCCESS, "P", 1, 0, kCopy},
           },
           1, kProbeReadsTagged, {R, 0, EFI_SUCCESS, "P", 1, 0, kCopy})},
      {"begin_rewrite, one copy",
       [](FlashRig &r) {
         r.backed().spare_copy = 0;
         loaded(r, 0xF0, 0xFF);
       },
       [](FlashRig &r) { return r.iface()->begin_rewrite(r.iface(), r.image(), kCopy); }, STATUS_REWRITE_IN_PLACE,
       with_probe_reads(
           {
               {En, 1, EFI_DEVICE_ERROR, "PF", 0, 0, kCopy},
               {W, 1, EFI_DEVICE_ERROR, "PF", 0, 0, kCopy},  // marking the only copy for rewrite
               {X, 1, EFI_DEVICE_ERROR, "PF", 0, 0, kCopy},
               {W, 2, EFI_DEVICE_ERROR, "PF", 0, 0, kD},
               {Dis, 1, STATUS_REWRITE_IN_PLACE, "P", 0, 0, kCopy},
           },
           // Only the header's sector (records: one read finds it programmed)
           // and the last one (erased: all of it read) are erased here; the
           // rewrite erases the others as its records reach them.
           1, 1 + 8, {R, 0, STATUS_REWRITE_IN_PLACE, "P", 0, 0, kCopy})},
      {"finish_rewrite",
       [](FlashRig &r) {
         loaded(r, 0xF0, 0xE0);
         ASSERT_EQ(r.iface()->begin_rewrite(r.iface(), r.image(), kCopy), EFI_SUCCESS);
         r.core().clear_status_reports();
       },
       [](FlashRig &r) { return r.iface()->finish_rewrite(r.iface(), FALSE, r.image()); }, EFI_SUCCESS,
       {
           {En, 1, EFI_DEVICE_ERROR, "F", 1, 0, kCopy},
           {W, 1, EFI_DEVICE_ERROR, "F", 1, 0, kCopy},  // old copy's superseded mark: not in the image
           {Dis, 1, EFI_SUCCESS, "", 1, 0, kCopy},
           {En, 2, EFI_DEVICE_ERROR, "F", 1, 0, kCopy},
           {W, 2, EFI_DEVICE_ERROR, "F", 1, 0, kCopy},  // old copy's state byte: not in the image
           {Dis, 2, EFI_SUCCESS, "", 1, 0, kCopy},
           {En, 3, EFI_DEVICE_ERROR, "F", 1, 0, kCopy},
           {W, 3, EFI_DEVICE_ERROR, "F", 1, kStatePos, 1},
           {Dis, 3, EFI_SUCCESS, "", 1, 0, kCopy},
       }},
      {"load, fresh spare taken over", [](FlashRig &r) {
         r.put_copy(0, copy_with(0xF0, 1));
         r.put_copy(1, copy_with(0xF8, 2));
       },
       load, STATUS_COPY_TAKEN_OVER,
       {
           {R, 1, kFault, "", kNone, 0, 0},
           {R, 2, kFault, "", kNone, 0, 0},
           {R, 3, kFault, "", kNone, 0, 0},
           {En, 1, EFI_DEVICE_ERROR, "F", 1, 0, kCopy},
           {W, 1, EFI_DEVICE_ERROR, "F", 1, 0, kCopy},  // marking the other copy deleted
           {Dis, 1, STATUS_COPY_TAKEN_OVER, "", 1, 0, kCopy},
           {En, 2, EFI_DEVICE_ERROR, "F", 1, 0, kCopy},
           {W, 2, EFI_DEVICE_ERROR, "F", 1, kStatePos, 1},
           {Dis, 2, STATUS_COPY_TAKEN_OVER, "", 1, 0, kCopy},
       }},
      {"load, both copies erased", [](FlashRig &) {}, load, STATUS_STORE_RECREATED,
       with_probe_reads({
           {R, 1, kFault, "", kNone, 0, 0},
           {R, 2, kFault, "", kNone, 0, 0},
           {R, 3, kFault, "", kNone, 0, 0},
           // begin_rewrite, rebuilding the header on copy 0 first
           {En, 1, EFI_DEVICE_ERROR, "PF", kNone, 0, 0},
           {X, 1, EFI_DEVICE_ERROR, "PF", 0, 0, kCopy},
           {W, 1, EFI_DEVICE_ERROR, "PF", 0, 0, kD},
           {Dis, 1, STATUS_STORE_RECREATED, "P", 1, 0, kCopy},
           // copy 1 reads erased: it is not erased again
           {En, 2, EFI_DEVICE_ERROR, "PF", 0, 0, kCopy},  // abandoned: copy 0 is current again
           {W, 2, EFI_DEVICE_ERROR, "PF", 0, 0, kCopy},
           {Dis, 2, STATUS_STORE_RECREATED, "P", 1, 0, kCopy},
           // finish_rewrite: the old copy's superseded mark, its state byte, the new copy's
           {En, 3, EFI_DEVICE_ERROR, "PF", 1, 0, kCopy},
           {W, 3, EFI_DEVICE_ERROR, "PF", 1, 0, kCopy},
           {Dis, 3, STATUS_STORE_RECREATED, "P", 1, 0, kCopy},
           {En, 4, EFI_DEVICE_ERROR, "PF", 1, 0, kCopy},
           {W, 4, EFI_DEVICE_ERROR, "PF", 1, 0, kCopy},
           {Dis, 4, STATUS_STORE_RECREATED, "P", 1, 0, kCopy},
           {En, 5, EFI_DEVICE_ERROR, "PF", 1, 0, kCopy},
           {W, 5, EFI_DEVICE_ERROR, "PF", 1, kStatePos, 1},
           {Dis, 5, STATUS_STORE_RECREATED, "P", 1, 0, kCopy},
       }, 4, kProbeReadsErased, {R, 0, STATUS_STORE_RECREATED, "P", 1, 0, kCopy})},
  };
}

TEST(FlashFaults, EveryFlashCallFailedInTurn) {
  for (const Scenario &sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    // The clean run gives the calls to fail.
    std::vector<std::pair<Op, int>> calls;
    {
      FlashRig rig({.copy_size = kCopy});
      sc.setup(rig);
      rig.dev().set_trace(true);
      rig.core().clear_status_reports();
      ASSERT_EQ(sc.run(rig), sc.clean);
      int seen[5] = {};
      for (const nvhost::FlashCall &c : rig.dev().trace()) {
        ASSERT_EQ(c.status, EFI_SUCCESS);
        calls.push_back({Op(c.op), ++seen[c.op]});
      }
    }
    std::vector<bool> used(sc.rows.size(), false);
    for (auto [op, nth] : calls) {
      std::string replay = std::string("replay: ") + sc.name + ", fail " + nvhost::op_name(op) + " call #" +
                           std::to_string(nth);
      SCOPED_TRACE(replay);
      size_t ri = 0;
      while (ri < sc.rows.size() && !(sc.rows[ri].op == op && sc.rows[ri].nth == nth)) ++ri;
      if (ri == sc.rows.size()) {
        ADD_FAILURE() << "no expectation for this call";
        continue;
      }
      used[ri] = true;
      const Row &row = sc.rows[ri];
      FlashRig rig({.copy_size = kCopy});
      sc.setup(rig);
      rig.core().clear_status_reports();
      rig.dev().set_trace(true);
      rig.dev().fail_call(op, nth, kFault);
      EXPECT_EQ(sc.run(rig), row.result);
      EXPECT_EQ(rig.core().status_reports(), expected_reports(row.reports));
      if (row.copy != kNone) EXPECT_TRUE(rig.image_matches(row.copy, row.offset, row.length));
      EXPECT_EQ(g_nv.scratch.mask, 0) << "a scratch slot was not returned";
      EXPECT_TRUE(rig.guards_intact());
      // The failing call really happened and failed.
      bool failed = false;
      for (const nvhost::FlashCall &c : rig.dev().trace()) failed |= c.status == kFault;
      EXPECT_TRUE(failed);
    }
    for (size_t i = 0; i < used.size(); ++i)
      EXPECT_TRUE(used[i]) << "expectation for " << nvhost::op_name(sc.rows[i].op) << " #" << sc.rows[i].nth
                           << " matches no call";
  }
}

// A rewrite that failed part-way is abandoned and leaves the old copy in
// charge; the next start loads it unchanged.
TEST(FlashFaults, AbandonedRewriteKeepsOldCopy) {
  for (Op op : {Op::EnableWrite, Op::Erase, Op::Write}) {
    SCOPED_TRACE(std::string("replay: fail first ") + nvhost::op_name(op) + " of begin_rewrite");
    FlashRig rig({.copy_size = kCopy});
    loaded(rig, 0xF0, 0xE0);
    std::vector<uint8_t> old = rig.copy(0);
    rig.dev().fail_call(op, 1);
    FlashAccess *fa = rig.iface();
    EFI_STATUS st = fa->begin_rewrite(fa, rig.image(), kCopy);
    ASSERT_TRUE(EFI_ERROR(st));
    EXPECT_EQ(fa->finish_rewrite(fa, TRUE, rig.image()), EFI_SUCCESS);
    EXPECT_EQ(rig.backed().active_copy, rig.copy_addr(0));
    EXPECT_EQ(rig.copy(0), old);
    EXPECT_EQ(rig.image_bytes(), old) << "the image follows the copy that stayed current";
    rig.boot();
    EXPECT_EQ(load(rig), EFI_SUCCESS);
    EXPECT_EQ(rig.image_bytes(), old);
  }
}

// A failed start of a rewrite hands the roles back at once, before any
// finish: the copy in use stays the active one, so a rewrite tried again
// (by a caller that never runs finish_rewrite after a failed start) goes to
// the spare again and never erases the copy in use. An abandon that follows
// the failed start changes nothing.
TEST(FlashFaults, FailedRewriteStartKeepsTheRoles) {
  const struct {
    Op op;
    bool abandon;  // finish_rewrite with the abandon flag after the failure
  } cases[] = {{Op::EnableWrite, false}, {Op::Erase, false}, {Op::Write, false},
               {Op::EnableWrite, true},  {Op::Erase, true},  {Op::Write, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("replay: fail first ") + nvhost::op_name(c.op) + " of begin_rewrite" +
                 (c.abandon ? ", then abandon" : ""));
    FlashRig rig({.copy_size = kCopy});
    loaded(rig, 0xF0, 0xE0);
    const std::vector<uint8_t> old = rig.copy(0);
    FlashAccess *fa = rig.iface();
    rig.dev().fail_call(c.op, 1);
    ASSERT_TRUE(EFI_ERROR(fa->begin_rewrite(fa, rig.image(), kCopy)));
    rig.dev().clear_faults();
    EXPECT_EQ(rig.backed().active_copy, rig.copy_addr(0));
    EXPECT_EQ(rig.backed().spare_copy, rig.copy_addr(1));
    if (c.abandon) {
      EXPECT_EQ(fa->finish_rewrite(fa, TRUE, rig.image()), EFI_SUCCESS);
      EXPECT_EQ(rig.backed().active_copy, rig.copy_addr(0));
    }
    EXPECT_EQ(rig.image_bytes(), old) << "the image follows the copy that stayed current";
    // Tried again, the rewrite goes to the spare and completes there.
    ASSERT_EQ(fa->begin_rewrite(fa, rig.image(), kCopy), EFI_SUCCESS);
    EXPECT_EQ(rig.backed().active_copy, rig.copy_addr(1));
    EXPECT_EQ(rig.copy(0), old) << "the copy in use was written";
    ASSERT_EQ(fa->finish_rewrite(fa, FALSE, rig.image()), EFI_SUCCESS);
    EXPECT_EQ(rig.copy_state_byte(0), 0xE0);
    EXPECT_EQ(rig.copy_state_byte(1), 0xF0);
  }
}

// A DisableWrite that keeps failing leaves the part open: the interface says
// so and reports it. One failure that a second call mends is no failure.
TEST(FlashFaults, DisableWriteThatKeepsFailingIsToldAndReported) {
  for (uint64_t times : {1, 2}) {
    SCOPED_TRACE("replay: DisableWrite fails " + std::to_string(times) + " time(s)");
    FlashRig rig({.copy_size = kCopy});
    loaded(rig, 0xF0, 0xE0);
    FlashAccess *fa = rig.iface();
    ASSERT_TRUE(fa->enable_write(fa, rig.image(), 1));
    rig.core().clear_status_reports();
    rig.dev().fail_call(Dis, 1, kFault, times);
    bool closed = times == 1;
    EXPECT_EQ(bool(fa->disable_write(fa, rig.image(), 1)), closed);
    EXPECT_EQ(rig.dev().write_enabled(), !closed);
    EXPECT_EQ(rig.core().status_reports(), expected_reports(closed ? "" : "F"));
  }
}

// When a failed erase or program cannot be read back, the image no longer
// shows what the flash holds: every later erase and program is refused, with
// no flash call, until a load has read the copy again.
TEST(FlashFaults, ImageThatCannotBeReadBackRefusesWritesUntilLoaded) {
  const uint8_t src[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  struct Case {
    const char *what;
    std::function<bool(FlashRig &)> fail;  // the failing step; false when it failed
  } cases[] = {
      {"program_range gives up after 3 bytes",
       [&](FlashRig &r) {
         r.dev().fail_call(W, 1, kFault, 1, 3);
         return group(r, [&](FlashAccess *fa) { return fa->program_range(fa, r.image() + 20000, 8, src); }) ==
                EFI_SUCCESS;
       }},
      {"erase_range refused",
       [&](FlashRig &r) {
         r.dev().fail_call(X, 1, kFault);
         return group(r, [&](FlashAccess *fa) { return fa->erase_range(fa, r.image() + 8192, 4096); }) ==
                EFI_SUCCESS;
       }},
      {"begin_rewrite, erase of the new copy refused",
       [&](FlashRig &r) {
         r.dev().fail_call(X, 1, kFault);
         // The reads that test the new copy's sectors come first: one for each
         // of the 4 sectors with records, 8 for the erased sector that ends
         // the run to erase.
         r.dev().fail_call(R, 4 + 8 + 1, kFault, 2);
         return !EFI_ERROR(r.iface()->begin_rewrite(r.iface(), r.image(), kCopy));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("replay: ") + c.what + ", then every read-back fails");
    FlashRig rig({.copy_size = kCopy});
    loaded(rig, 0xF0, 0xE0);
    FlashAccess *fa = rig.iface();
    rig.dev().fail_call(R, 1, kFault, 2);
    ASSERT_FALSE(c.fail(rig));
    rig.dev().clear_faults();
    rig.dev().set_trace(true);
    EXPECT_FALSE(fa->enable_write(fa, rig.image(), 1));
    EXPECT_FALSE(fa->program_range(fa, rig.image() + 24000, 8, src));
    EXPECT_FALSE(fa->erase_range(fa, rig.image() + 12288, 4096));
    EXPECT_TRUE(EFI_ERROR(fa->begin_rewrite(fa, rig.image(), kCopy)));
    for (const nvhost::FlashCall &call : rig.dev().trace())
      EXPECT_EQ(Op(call.op), R) << "a refused write reached the flash: " << nvhost::op_name(Op(call.op));
    // A load brings image and flash together again.
    ASSERT_FALSE(EFI_ERROR(fa->finish_rewrite(fa, TRUE, rig.image())));
    ASSERT_FALSE(EFI_ERROR(load(rig)));
    EXPECT_TRUE(rig.image_matches(rig.backed().active_copy == rig.copy_addr(0) ? 0 : 1, 0, kCopy));
    EXPECT_EQ(group(rig, [&](FlashAccess *f) { return f->program_range(f, rig.image() + 24000, 8, src); }),
              EFI_SUCCESS);
  }
}

}  // namespace
