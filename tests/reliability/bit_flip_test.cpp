// Single bit errors in the active flash copy: the store header (firmware
// volume and FFS file header), the GUID table, every byte of every record
// header (the 10-byte header and the extended header) and a sample of data
// bits, in images taken at three points of a store's life (just after a
// compaction, between compactions, near full). After each flip the platform
// boots again; the boot must end, the enumeration must end without an empty
// or repeated name, and every variable must read as it was last written,
// except the one variable whose own record was hit, which may be absent or
// hold a value it held before. The store is never lost; a write after the
// recovery and a third boot show that the recovered state persists.
//
// Per class the report gives: cases, wrong values, variables lost beyond the
// hit one, stores lost. The default run takes every third bit of the header
// classes (every bit with NV_RELIABILITY_FULL=1) and a few data bits of
// every record. A fourth image is taken while a copy is being built in steps
// in the spare: besides the active copy's bits, every bit of the spare's
// region header (still erased) and a sample of the copy's bits are flipped;
// no such bit may make a start take the unfinished copy.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "session/layout.h"
#include "nv_state.h"
#include "reliability/harness.h"
#include "reliability/known_faults.h"
#include "support/auth_fixture.h"
#include "support/boot_support.h"

namespace rel {
namespace {

using nvhost::FlashDevice;

const WorkloadKind kSweep{"sweep", 16 * 1024, 240};

enum class Stage { AfterCompaction, Between, NearFull, CopyInProgress };
const char *stage_name(Stage s) {
  switch (s) {
    case Stage::AfterCompaction: return "after compaction";
    case Stage::Between: return "between compactions";
    case Stage::NearFull: return "near full";
    case Stage::CopyInProgress: return "copy in progress";
  }
  return "";
}

// One image of the flash and what it must serve.
struct Snapshot {
  Bytes flash;
  int active = -1;       // copy index the SMM image mirrors
  State state;           // what the image serves
  std::map<Key, std::vector<Value>> history;  // every value each variable held before
};

struct Plan {
  std::vector<Snapshot> snaps;  // indexed by Stage
};

int active_copy(Rig &rig) { return rig.image_matches_copy(); }

// The workload runs once; images are taken right after the first compaction
// that follows a few writes, halfway to the next one, and just before it.
// The Secure Boot keys of the sweep's store: PK, KEK and db enrolled with
// .auth files made by efitools, so that authenticated head and update
// records (their stamps and key digests) are among the bits swept.
void enrol_keys(Rig &rig) {
  static nvtest::TestPki pki;
  static const nvtest::TestSigner pk = pki.make("Sweep PK");
  static const nvtest::TestSigner kek = pki.make("Sweep KEK");
  static const nvtest::TestSigner db = pki.make("Sweep DB");
  const uint32_t attrs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                         EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  const EFI_GUID global = EFI_GLOBAL_VARIABLE_GUID;
  const EFI_GUID image_db = {0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};
  ASSERT_EQ(nvtest::comm_set(rig.platform(), u"KEK", global, attrs,
                             pki.auth("KEK", pki.esl(kek), pk, false, "2026-01-01 00:00:00")),
            EFI_SUCCESS);
  ASSERT_EQ(nvtest::comm_set(rig.platform(), u"db", image_db, attrs,
                             pki.auth("db", pki.esl(db), kek, false, "2026-01-01 00:00:00")),
            EFI_SUCCESS);
  ASSERT_EQ(nvtest::comm_set(rig.platform(), u"PK", global, attrs,
                             pki.auth("PK", pki.esl(pk), pk, false, "2026-01-01 00:00:00")),
            EFI_SUCCESS);
  // An appended db entry: an authenticated update record.
  ASSERT_EQ(nvtest::comm_set(rig.platform(), u"db", image_db, attrs | EFI_VARIABLE_APPEND_WRITE,
                             pki.auth("db", pki.esl(pki.make("Sweep DB 2")), kek, true, "2026-01-02 00:00:00")),
            EFI_SUCCESS);
}

void make_plan(Plan &plan) {
  Rig rig(kSweep, true);
  ASSERT_EQ(rig.first_boot(), EFI_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(enrol_keys(rig));
  State s = rig.read_state();
  std::vector<Op> ops = make_workload(0x5EEDF11Bull, kSweep.ops, s);
  std::map<Key, std::vector<Value>> history;
  struct Taken {
    Bytes flash;
    int active;
    State state;
    std::map<Key, std::vector<Value>> history;
  };
  std::vector<Taken> after;
  std::vector<size_t> compactions;
  std::vector<size_t> copying;  // ops after which a copy is being built, part of it in the spare
  for (size_t i = 0; i < ops.size(); ++i) {
    uint64_t blocks = rig.flash().counters().blocks_erased;
    int before = active_copy(rig);
    for (const auto &[k, v] : s) history[k].push_back(v);
    ASSERT_EQ(rig.run(ops[i]), EFI_SUCCESS) << op_text(ops[i]);
    apply_op(s, ops[i]);
    int now = active_copy(rig);
    ASSERT_GE(now, 0);
    if (now != before && rig.flash().counters().blocks_erased >= blocks) compactions.push_back(i);
    if (g_nv.step.on && g_nv.step.copied > g_nv.step.copy.header_size) copying.push_back(i);
    after.push_back(Taken{rig.flash().peek(rig.flash().base(), rig.flash().size()), now, s, history});
  }
  ASSERT_GE(compactions.size(), 3u) << "the workload must compact at least three times";
  size_t c0 = compactions[1], c1 = compactions[2];
  ASSERT_GT(c1, c0 + 2);
  size_t in_copy = 0;
  for (size_t at : copying)
    if (at > c0 && in_copy == 0) in_copy = at;
  ASSERT_NE(in_copy, 0u) << "the workload never built a copy in steps after its second compaction";
  for (size_t at : {c0, (c0 + c1) / 2, c1 - 1, in_copy}) {
    Snapshot snap;
    snap.flash = after[at].flash;
    snap.active = after[at].active;
    snap.state = after[at].state;
    snap.history = after[at].history;
    plan.snaps.push_back(std::move(snap));
  }
}

enum class Class { FvHeader, FfsHeader, GuidTable, RecordHeader, ExtHeader, Data, SpareHeader, SpareCopy };
const char *class_name(Class c) {
  switch (c) {
    case Class::SpareHeader: return "spare: header";
    case Class::SpareCopy: return "spare: copy";
    case Class::FvHeader: return "volume header";
    case Class::FfsHeader: return "FFS file header";
    case Class::GuidTable: return "GUID table";
    case Class::RecordHeader: return "record header";
    case Class::ExtHeader: return "extended header";
    case Class::Data: return "record data";
  }
  return "";
}

struct Target {
  Class cls;
  uint64_t offset;  // from the start of the active copy
  int bit;
  std::optional<std::string> hit;  // key_text of the variable whose record holds the bit
  // A bit check cannot tell from what the driver leaves (docs/cli.md,
  // check): the valid flag of a head record (the image then reads exactly as
  // the variable deleted, or a deleted one never deleted), and a bit of the
  // superseded mark in the FFS file header (a cut leaves it partly
  // programmed on the copy in use; only 0 means superseded). Bits of a copy
  // still being built in the spare are no damage to the store either: the
  // next boot drops that copy and erases it again.
  bool unnameable = false;
  bool spare = false;              // the offset is in the spare copy
};

std::string lower(std::string s) {
  for (char &c : s) c = char(std::tolower(uint8_t(c)));
  return s;
}

std::optional<std::string> key_of(const nvtool::RecordInfo &r) {
  if (!r.name || !r.guid) return std::nullopt;
  return lower(*r.name + "/" + *r.guid);
}

bool is_hit(const Target &tg, const Key &k) { return tg.hit && *tg.hit == lower(key_text(k)); }

// The bits of the classes in the active copy of a snapshot.
std::vector<Target> targets(const Snapshot &snap, bool full) {
  nvtool::Geometry g;
  g.copies = 2;
  g.store_size = kSweep.nv_size;
  nvtool::Layout l = nvtool::layout_read("sweep", snap.flash, g);
  const nvtool::CopyInfo &c = l.copies.at(size_t(snap.active));
  std::vector<Target> out;
  const int stride = full ? 1 : 3;
  int n = 0;
  auto add = [&](Class cls, uint64_t off, uint64_t count, std::optional<std::string> hit) {
    for (uint64_t b = 0; b < count * 8; ++b)
      if (n++ % stride == 0) out.push_back(Target{cls, off + b / 8, int(b % 8), hit});
  };
  add(Class::FvHeader, 0, 72, std::nullopt);
  add(Class::FfsHeader, 72, 24, std::nullopt);
  for (Target &t : out) t.unnameable = t.cls == Class::FfsHeader && t.offset == 72 + 17;
  if (c.guid_count > 0)
    add(Class::GuidTable, kSweep.nv_size - 16 * uint64_t(c.guid_count), 16 * uint64_t(c.guid_count), std::nullopt);
  // Chains: an update record belongs to the live (or deleted) head it is reached from.
  std::map<uint64_t, std::optional<std::string>> owner;
  for (const nvtool::RecordInfo &r : c.records) {
    if (r.kind != "live" && r.kind != "deleted") continue;
    std::optional<std::string> k = key_of(r);
    owner[r.offset] = k;
    uint64_t at = r.offset;
    std::optional<uint32_t> next = r.next;
    for (int guard = 0; next && guard < 1000; ++guard) {
      at += *next;
      next.reset();
      for (const nvtool::RecordInfo &u : c.records)
        if (u.offset == at && u.kind == "update") {
          owner[at] = k;
          next = u.next;
        }
    }
  }
  for (const nvtool::RecordInfo &r : c.records) {
    if (r.past_free) continue;
    std::optional<std::string> hit = owner.count(r.offset) ? owner[r.offset] : std::nullopt;
    add(Class::RecordHeader, r.offset, 10, hit);
    if (r.kind == "live" || r.kind == "deleted")
      for (Target &t : out)
        if (t.offset == r.offset + 9 && t.bit == 7) t.unnameable = true;
    uint32_t ext = 0;
    if (r.flags & 0x10) ext = uint32_t(snap.flash[size_t(snap.active) * kSweep.nv_size + r.offset + r.size - 2]) |
                              uint32_t(snap.flash[size_t(snap.active) * kSweep.nv_size + r.offset + r.size - 1]) << 8;
    if (ext > 0 && ext < r.size) add(Class::ExtHeader, r.offset + r.size - ext, ext, hit);
    // Name and data bits: a few per record (every byte's first bit in a full run).
    uint64_t body = 10, end = r.size - (ext < r.size ? ext : 0);
    for (uint64_t b = body; b < end; b += full ? 1 : 7)
      out.push_back(Target{Class::Data, r.offset + b, int(b % 8), hit});
  }
  return out;
}

// The bits of a copy being built in steps in the spare: its erased region
// header, every one, and every byte's first bit of what is programmed (every
// eleventh byte's in a default run).
std::vector<Target> spare_targets(const Snapshot &snap, bool full) {
  std::vector<Target> out;
  const uint64_t spare = uint64_t(1 - snap.active) * kSweep.nv_size;
  uint64_t end = 96;
  for (uint64_t off = kSweep.nv_size; off > 96; --off)
    if (snap.flash[size_t(spare + off - 1)] != 0xFF) {
      end = off;
      break;
    }
  for (uint64_t b = 0; b < 96 * 8; ++b) out.push_back(Target{.cls = Class::SpareHeader, .offset = b / 8, .bit = int(b % 8), .unnameable = true, .spare = true});
  for (uint64_t off = 96; off < end; off += full ? 1 : 11)
    out.push_back(Target{.cls = Class::SpareCopy, .offset = off, .bit = int(off % 8), .unnameable = true, .spare = true});
  return out;
}

struct Tally {
  uint64_t cases = 0, wrong = 0, lost_beyond = 0, stores_lost = 0, endless = 0, not_persisted = 0, unnamed = 0;
  std::vector<std::string> examples;
};

// Enumerates like an OS at boot: stops at an empty name, a repeated name or
// after far more names than any store holds.
struct Seen {
  State state;
  bool endless = false;
  std::string why;
};

Seen enumerate_state(Rig &rig) {
  Seen out;
  NV_VARIABLE_SERVICES *v = rig.platform().smm_variable();
  if (v == nullptr) {
    out.endless = true;
    out.why = "no variable services";
    return out;
  }
  std::vector<char16_t> name(512, 0);
  EFI_GUID guid{};
  std::set<Key> listed;
  for (int guard = 0;; ++guard) {
    if (guard > 2000) {
      out.endless = true;
      out.why = "the enumeration does not end";
      return out;
    }
    UINTN size = name.size() * sizeof(char16_t);
    bool was_first = name[0] == 0;
    EFI_STATUS st = v->GetNextVariableName(&size, reinterpret_cast<CHAR16 *>(name.data()), &guid);
    if (st != EFI_SUCCESS) break;
    Key k{std::u16string(name.data()), guid};
    if (k.name.empty()) {
      out.endless = true;
      out.why = was_first ? "an empty name first" : "an empty name";
      return out;
    }
    if (!listed.insert(k).second) {
      out.endless = true;
      out.why = key_text(k) + " listed twice";
      return out;
    }
    UINT32 attributes = 0;
    Bytes data;
    if (smm_read(v, k, &attributes, &data) != EFI_SUCCESS) continue;  // listed but unreadable: absent
    if (attributes & EFI_VARIABLE_NON_VOLATILE) out.state[k] = Value{attributes, data, auth_info(k, attributes)};
  }
  return out;
}

bool held_before(const Snapshot &snap, const Key &k, const Value &v) {
  auto it = snap.history.find(k);
  if (it == snap.history.end()) return false;
  for (const Value &h : it->second)
    if (h == v) return true;
  return false;
}

// Compares what a boot serves with the snapshot's state; counts into t.
// Returns a description of the first violation, "" when none.
// The mode variables the firmware keeps in step with PK: when PK itself was
// hit (absent, or an earlier value), they follow it (the agreement of the
// mode with PK is checked on its own).
bool follows_pk(const Target &tg, const Key &k) {
  if (!tg.hit || tg.hit->rfind("pk/", 0) != 0) return false;
  return k.name == u"DeploymentModeNv" || k.name == u"AuditModeNv" || k.name == u"VendorKeysNv";
}

std::string judge(const Snapshot &snap, const Target &tg, const State &seen, Tally &t) {
  std::string first;
  int lost = 0, wrong = 0;
  for (const auto &[k, v] : snap.state) {
    if (follows_pk(tg, k)) continue;
    const bool hit = is_hit(tg, k);
    auto it = seen.find(k);
    if (it == seen.end()) {
      if (!hit) {
        ++lost;
        if (first.empty()) first = key_text(k) + " is missing";
      }
    } else if (!(it->second == v) && !(hit && held_before(snap, k, it->second))) {
      ++wrong;
      if (first.empty()) first = key_text(k) + " holds a wrong value";
    }
  }
  for (const auto &[k, v] : seen) {
    if (snap.state.count(k) || follows_pk(tg, k)) continue;
    const bool hit = is_hit(tg, k);
    if (!(hit && held_before(snap, k, v))) {
      ++wrong;
      if (first.empty()) first = key_text(k) + " appeared";
    }
  }
  if (wrong) ++t.wrong;
  if (lost) ++t.lost_beyond;
  if (!seen.empty() && lost > int(snap.state.size()) / 2) ++t.stores_lost;
  return first;
}

void sweep_stage(Stage stage, const Snapshot &snap, bool full, std::map<Class, Tally> &tallies) {
  Rig rig(kSweep, true);
  ASSERT_EQ(rig.first_boot(), EFI_SUCCESS);
  FlashDevice &f = rig.flash();
  const uint64_t active = f.base() + uint64_t(snap.active) * kSweep.nv_size;
  const uint64_t spare = f.base() + uint64_t(1 - snap.active) * kSweep.nv_size;
  const Key probe{u"SweepProbe", {0x6A0C1E5F, 0x2B7D, 0x4C11, {0x9E, 0x01, 0x5D, 0x3A, 0x77, 0x10, 0xC2, 0x0F}}};
  const Value probe_value{EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Bytes{0x5A, 0xA5, 0x01}};
  // NV_RELIABILITY_FLIP=<stage>:<offset>:<bit> runs one case and writes the
  // flipped image to bitflip.img for the tool.
  const char *one = std::getenv("NV_RELIABILITY_FLIP");
  std::vector<Target> all = targets(snap, full);
  if (stage == Stage::CopyInProgress)
    for (const Target &tg : spare_targets(snap, full)) all.push_back(tg);
  for (const Target &tg : all) {
    const uint64_t copy = tg.spare ? spare : active;
    if (one != nullptr) {
      unsigned st = 0, bit = 0;
      unsigned long long off = 0;
      if (std::sscanf(one, "%u:%llx:%u", &st, &off, &bit) != 3 || st != unsigned(stage) || off != tg.offset ||
          bit != unsigned(tg.bit))
        continue;
    }
    Tally &t = tallies[tg.cls];
    ++t.cases;
    f.poke(f.base(), snap.flash.data(), snap.flash.size());
    uint8_t b = snap.flash[size_t(copy - f.base() + tg.offset)] ^ uint8_t(1u << tg.bit);
    f.poke(copy + tg.offset, &b, 1);
    if (one != nullptr) {
      Bytes img = f.peek(f.base(), f.size());
      if (FILE *out = std::fopen("bitflip.img", "wb")) {
        std::fwrite(img.data(), 1, img.size(), out);
        std::fclose(out);
      }
    }
    char where[160];
    std::snprintf(where, sizeof where, "%s, %s, copy offset 0x%llx bit %d (replay %d:%llx:%d)", stage_name(stage),
                  class_name(tg.cls), (unsigned long long)tg.offset, tg.bit, int(stage),
                  (unsigned long long)tg.offset, tg.bit);
    auto note = [&](const std::string &what) {
      if (t.examples.size() < 6) t.examples.push_back(std::string(where) + ": " + what);
    };
    if (rig.image_problems().empty() && !tg.unnameable) {
      ++t.unnamed;
      note("check names no damage");
    }
    EFI_STATUS st = rig.reboot();
    if (EFI_ERROR(st)) {
      ++t.stores_lost;
      note("the boot failed");
      continue;
    }
    Seen seen = enumerate_state(rig);
    if (seen.endless) {
      ++t.endless;
      note(seen.why);
      continue;
    }
    if (seen.state.empty() && !snap.state.empty()) {
      ++t.stores_lost;
      note("no variable left");
      continue;
    }
    std::string v = judge(snap, tg, seen.state, t);
    if (!v.empty()) note(v);
    // The mode agrees with the PK the store serves.
    const Key pk_key{u"PK", EFI_GLOBAL_VARIABLE_GUID};
    std::optional<Bytes> setup = nvtest::comm_get(rig.platform(), u"SetupMode", EFI_GLOBAL_VARIABLE_GUID);
    if (!setup || *setup != Bytes{uint8_t(seen.state.count(pk_key) ? 0 : 1)}) {
      ++t.wrong;
      note("SetupMode disagrees with PK");
    }
    // The recovered state persists: a write after the recovery and a third
    // boot serve it plus that write.
    State expect = seen.state;
    if (nvtest::comm_set(rig.platform(), probe.name, probe.guid, probe_value.attributes, probe_value.data) !=
        EFI_SUCCESS) {
      ++t.not_persisted;
      note("a write after the recovery failed");
      continue;
    }
    expect[probe] = probe_value;
    if (rig.reboot() != EFI_SUCCESS) {
      ++t.not_persisted;
      note("the third boot failed");
      continue;
    }
    Seen third = enumerate_state(rig);
    std::string d = state_diff(expect, third.state);
    if (third.endless || !d.empty()) {
      ++t.not_persisted;
      note("the third boot differs: " + (third.endless ? third.why : d));
    }
  }
}

// The open fault a class runs into, if any: the store header (no way back
// to the records), or records without a checksum of their own.
std::optional<Fault> class_fault(Class c) {
  if ((c == Class::FvHeader || c == Class::FfsHeader) && fault_open(Fault::HeaderBitLoss)) return Fault::HeaderBitLoss;
  if (c != Class::FvHeader && c != Class::FfsHeader && fault_open(Fault::UncheckedRecords))
    return Fault::UncheckedRecords;
  return std::nullopt;
}

TEST(BitFlipSweep, NoSingleBitLosesAVariableItDidNotHitOrServesAWrongValue) {
  Plan plan;
  ASSERT_NO_FATAL_FAILURE(make_plan(plan));
  const bool full = full_run();
  std::map<Class, Tally> total;
  for (int s = 0; s < 4; ++s) ASSERT_NO_FATAL_FAILURE(sweep_stage(Stage(s), plan.snaps[size_t(s)], full, total));
  std::printf("%-16s %7s %6s %12s %11s %8s %13s %9s\n", "class", "cases", "wrong", "lost beyond", "stores lost",
              "endless", "not persisted", "unnamed");
  Tally sum;
  for (const auto &[c, t] : total) {
    std::printf("%-16s %7llu %6llu %12llu %11llu %8llu %13llu %9llu\n", class_name(c), (unsigned long long)t.cases,
                (unsigned long long)t.wrong, (unsigned long long)t.lost_beyond, (unsigned long long)t.stores_lost,
                (unsigned long long)t.endless, (unsigned long long)t.not_persisted, (unsigned long long)t.unnamed);
    for (const std::string &e : t.examples) std::printf("    %s\n", e.c_str());
    if (std::optional<Fault> open = class_fault(c)) {
      std::printf("    (not asserted: %s)\n", fault_text(*open));
      continue;
    }
    sum.wrong += t.wrong;
    sum.lost_beyond += t.lost_beyond;
    sum.stores_lost += t.stores_lost;
    sum.endless += t.endless;
    sum.not_persisted += t.not_persisted;
    sum.unnamed += t.unnamed;
  }
  EXPECT_EQ(sum.wrong, 0u);
  EXPECT_EQ(sum.lost_beyond, 0u);
  EXPECT_EQ(sum.stores_lost, 0u);
  EXPECT_EQ(sum.endless, 0u);
  EXPECT_EQ(sum.not_persisted, 0u);
  // nvstore check names every bit but those it cannot tell (see Target).
  EXPECT_EQ(sum.unnamed, 0u);
}

}  // namespace
}  // namespace rel

namespace rel {
namespace {

// A write reported done, then one bit of the active copy's header damaged at
// run time while the superseded copy is still in flash (the write that
// compacted is the last one): the next write finds the flash out of step
// and loads the store again. It must load the records of the damaged copy,
// not the generation before, so the reported value stays, also after a
// restart. Each bit of the state byte and of the signature in turn.
TEST(BitFlipAtRunTime, AReportedWriteIsNotUndone) {
  const Key fill{u"Fill", {0x6A0C1E60, 0x2B7D, 0x4C11, {0x9E, 0x01, 0x5D, 0x3A, 0x77, 0x10, 0xC2, 0x10}}};
  const Key other{u"Other", fill.guid};
  const uint32_t attrs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  for (uint64_t offset : {uint64_t(72 + 23), uint64_t(40), uint64_t(41)}) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE("header byte " + std::to_string(offset) + " bit " + std::to_string(bit));
      Rig rig(kSweep, true);
      ASSERT_EQ(rig.first_boot(), EFI_SUCCESS);
      int copy = rig.image_matches_copy();
      Bytes last;
      for (int n = 0; n < 400; ++n) {
        last = Bytes(600, uint8_t(n));
        ASSERT_EQ(nvtest::comm_set(rig.platform(), fill.name, fill.guid, attrs, last), EFI_SUCCESS);
        if (rig.image_matches_copy() != copy) break;
      }
      const int now = rig.image_matches_copy();
      ASSERT_NE(now, copy) << "no compaction";
      nvhost::FlashDevice &f = rig.flash();
      const uint64_t at = rig.platform().copy_address(now) + offset;
      uint8_t b = f.peek(at, 1)[0] ^ uint8_t(1u << bit);
      f.poke(at, &b, 1);
      const Bytes other_value{1, 2, 3};
      ASSERT_EQ(nvtest::comm_set(rig.platform(), other.name, other.guid, attrs, other_value), EFI_SUCCESS);
      for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "same boot" : "after a restart");
        State s = rig.read_state();
        ASSERT_TRUE(s.count(fill));
        EXPECT_TRUE(s[fill].data == last) << "the reported value was undone";
        ASSERT_TRUE(s.count(other));
        EXPECT_TRUE(s[other].data == other_value);
        ASSERT_EQ(rig.reboot(), EFI_SUCCESS);
      }
    }
  }
}

}  // namespace
}  // namespace rel
