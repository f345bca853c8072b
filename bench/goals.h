// The longest single SetVariable at the fill levels of a firmware user's
// store, each on its own workload, through the full path: a booted platform
// written through the communication buffer (check layer, hooks, mirror), on
// 2 x 128 KiB flash copies unless said. Device time comes from the simulated
// part's datasheet time model (docs/flash-device.md), each call one span.
//
// Floors and bounds come from the record format (docs/format.md) and the
// same time model, never from what the run measured:
//  - an update of a D-byte value programs a (10 + D + 7)-byte record (header,
//    value, the checksummed extended header with its back link) in two calls
//    (all but the signature, then the 4-byte signature) and the 3 link bytes
//    of the old tail;
//  - a new variable programs its head record (header, full GUID, name with
//    its NUL, value, the 4-byte checksummed extended header; 44 bytes for an
//    authenticated write) in the same two calls;
//  - a compaction programs the live records, the region header and two state
//    bytes, and erases a copy: 4 KB sectors, the unit a call of bounded time
//    can erase (a 64 KB block erase alone takes 150 ms);
//  - between two compactions the writes fill the room the live records
//    leave: the record area less the live records, the GUID table with the
//    slot of one more GUID, and the 10 erased bytes readers rely on.
#pragma once
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "flash/flash.h"
#include "host/platform.h"
#include "names.h"
#include "nv_state.h"
#include "support/auth_fixture.h"
#include "support/boot_support.h"
#include "update/reclaim.h"

namespace bench {

// Record sizes of the format (docs/format.md).
inline double head_record(size_t name_chars, size_t data, bool auth = false) {
  return 10 + 16 + double(name_chars + 1) + double(data) + (auth ? 44 : 4);
}
inline double update_record(size_t data) { return 10 + double(data) + 7; }

// Device time of programming `n` bytes from a page boundary on.
inline double program_ns(const nvhost::FlashTimeModel &m, uint64_t n) {
  const uint64_t page = nvhost::FlashDevice::kPageSize;
  return double(n / page) * double(m.page_chunk_ns(page)) + (n % page ? double(m.page_chunk_ns(n % page)) : 0.0);
}

// A record of `size` bytes written behind its erased signature, then the
// signature; `link`: the old tail's next field as well.
inline double record_ns(const nvhost::FlashTimeModel &m, uint64_t size, bool link) {
  return program_ns(m, size - 4) + program_ns(m, 4) + (link ? program_ns(m, 3) : 0.0);
}

[[noreturn]] inline void goal_die(const char *what) {
  std::fprintf(stderr, "report: %s\n", what);
  std::exit(2);
}

// A platform over one or two 128 KiB copies; every write through the
// communication buffer is one span of the flash device.
class FullPath {
 public:
  explicit FullPath(bool two_copies = true) {
    nvhost::PlatformOptions opt;
    opt.nv_size = 128 * 1024;
    opt.two_copies = two_copies;
    p_ = std::make_unique<nvhost::Platform>(opt);
    if (EFI_ERROR(p_->boot())) goal_die("boot failed");
  }

  nvhost::FlashDevice &dev() { return p_->flash(); }
  const nvhost::FlashTimeModel &model() { return dev().time_model(); }
  nvhost::Platform &platform() { return *p_; }
  StoreDescriptor *nv() { return g_nv.list.nv; }

  // The write's status; its device time in *ns.
  EFI_STATUS set(const std::u16string &name, const EFI_GUID &guid, uint32_t attrs, const std::vector<uint8_t> &data,
                 uint64_t *ns = nullptr) {
    dev().span_begin();
    EFI_STATUS st = nvtest::comm_set(*p_, name, guid, attrs, data);
    uint64_t t = dev().span_end();
    if (ns) *ns = t;
    return st;
  }
  uint64_t set_or_die(const std::u16string &name, const std::vector<uint8_t> &data) {
    uint64_t t = 0;
    if (set(name, kGuid, kNvAttrs, data, &t) != EFI_SUCCESS) goal_die("a SetVariable of a workload failed");
    return t;
  }

  // Bytes of the live records: what a compaction of the store keeps.
  double live_bytes() {
    StoreDescriptor copy{};
    if (store_compact(nv(), nullptr, nullptr, &copy, nullptr) != EFI_SUCCESS) goal_die("compaction failed");
    const double live = double(copy.free_ptr - copy.first_record);
    scratch_put(copy.base);
    return live;
  }
  double record_area() { return double(nv()->size - nv()->header_size); }
  // Room a store with `live` bytes of live records has before it must compact.
  double room(double live) { return record_area() - live - 16.0 * (nv()->guid_count + 1) - 10; }
  // Erased bytes left before the space rule refuses a record.
  double free_now() {
    return double(nv()->base + nv()->size - nv()->free_ptr) - 16.0 * (nv()->guid_count + 1) - 10;
  }
  // A compaction of `live` bytes of live records: the programming, and the
  // erase of a copy by 4 KB sectors (spread) or, at the least, by the part's
  // 64 KB block erases where whole blocks allow (all in one call).
  double compaction_program_ns(double live) {
    return program_ns(model(), uint64_t(live)) + program_ns(model(), nv()->header_size) + 2 * program_ns(model(), 1);
  }
  double compaction_ns(double live) {
    const double sectors = double(nv()->size) / nvhost::FlashDevice::kBlockSize;
    return compaction_program_ns(live) + sectors * double(model().sector_erase_ns);
  }
  // One copy rewritten in place is erased a sector at a time, each just before
  // the records reach it (docs/format.md), all in the one call.
  double compaction_in_one_call_ns(double live) { return compaction_ns(live); }
  // Sectors of erased flash a record of `size` bytes takes: some call must
  // erase that much for every such record written.
  double record_erase_ns(double size) {
    const double sector = nvhost::FlashDevice::kBlockSize;
    return double(uint64_t((size + sector - 1) / sector)) * double(model().sector_erase_ns);
  }

 private:
  std::unique_ptr<nvhost::Platform> p_;
};

struct FillRun {
  double live_fraction = 0;  // live records / record area, from the format
  double live = 0;
  double longest_ms = 0;
  double update_floor_ms = 0;     // one update's own record
  double forced_average_ms = 0;   // per write, the compaction work averaged over a cycle, plus the own record
  double one_call_floor_ms = 0;   // a whole compaction in one call, at the least
  unsigned compactions = 0, updates = 0;
};

// Variables of `data` bytes until the live records fill `fraction` of the
// record area, then updates of randomly chosen ones with new values through
// `cycles` compaction cycles; the longest update.
inline FillRun fill_workload(double fraction, size_t data, bool two_copies = true, unsigned cycles = 3) {
  FullPath f(two_copies);
  FillRun out;
  double live = f.live_bytes();  // what the platform's boot left
  std::vector<uint8_t> value(data);
  unsigned n = 0;
  for (;;) {
    const double head = head_record(var_name(n).size(), data);
    if (live + head > fraction * f.record_area()) break;
    for (size_t k = 0; k < data; ++k) value[k] = uint8_t(n + k);
    f.set_or_die(var_name(n), value);
    live += head;
    ++n;
  }
  if (n == 0) goal_die("no room for the workload's variables");
  out.live = live;
  out.live_fraction = live / f.record_area();
  const double update = update_record(data);
  const double per_cycle = f.room(live) / update;
  out.update_floor_ms = record_ns(f.model(), uint64_t(update), true) / 1e6;
  out.forced_average_ms = (f.compaction_ns(live) / per_cycle + record_ns(f.model(), uint64_t(update), true)) / 1e6;
  out.one_call_floor_ms = f.compaction_in_one_call_ns(live) / 1e6;

  std::mt19937 rng(25);
  const unsigned updates = unsigned((double(cycles) + 0.5) * per_cycle);
  uint64_t longest = 0;
  for (unsigned u = 0; u < updates; ++u) {
    for (auto &b : value) b = uint8_t(rng());
    const uint8_t *before = f.nv()->free_ptr;
    longest = std::max(longest, f.set_or_die(var_name(unsigned(rng() % n)), value));
    if (f.nv()->free_ptr < before) ++out.compactions;
  }
  out.updates = updates;
  out.longest_ms = double(longest) / 1e6;
  return out;
}

struct OwnRecordRun {
  double longest_ms = 0;
  double own_ms = 0;  // the call's own records, from the format
  unsigned calls = 0;
  double erase_ms = 0;  // the erase of the flash its own record takes
};

// Updates of one variable of `data` bytes, each with a new value, on a store
// that holds nothing else but what the boot left: two copies of the value do
// not leave room for a third, so from the second update on each one compacts.
// With `between` > 0, that many updates of 32-byte values (of 8 variables)
// come between two updates of the large value, as in a store where the large
// value changes now and then; only the large value's updates are timed.
inline OwnRecordRun large_value_workload(size_t data, unsigned updates = 6, unsigned between = 0) {
  FullPath f;
  std::vector<uint8_t> value(data);
  std::vector<uint8_t> small(32);
  uint64_t longest = 0;
  for (unsigned u = 0; u <= updates; ++u) {
    std::fill(value.begin(), value.end(), uint8_t(0x11 * (u + 1)));
    const uint64_t t = f.set_or_die(u"LargeValue", value);
    if (u > 0) longest = std::max(longest, t);  // the first one creates it
    for (unsigned k = 0; k < between; ++k) {
      std::fill(small.begin(), small.end(), uint8_t(u * between + k));
      f.set_or_die(var_name(k % 8), small);
    }
  }
  return {double(longest) / 1e6, record_ns(f.model(), uint64_t(update_record(data)), true) / 1e6, updates,
          f.record_erase_ns(update_record(data)) / 1e6};
}

// PK enrolment (self-signed, in setup mode) through the communication buffer
// on a store of 32-byte values at 90 % live whose room is used up, so that
// the enrolment or the writes the Secure Boot hooks nest in it
// (DeploymentModeNv) meet a full store.
inline OwnRecordRun pk_enrolment_workload() {
  FullPath f;
  nvtest::TestPki pki;
  const nvtest::TestSigner pk = pki.make("bench PK");
  const nvtest::AuthBytes esl = pki.esl(pk);
  const nvtest::AuthBytes auth = pki.auth("PK", esl, pk);

  double live = f.live_bytes();
  std::vector<uint8_t> value(32);
  unsigned n = 0;
  const double head = head_record(var_name(0).size(), 32);
  for (; live + head <= 0.9 * f.record_area(); ++n, live += head) f.set_or_die(var_name(n), value);
  // The PK record: the head of an authenticated write, "PK" and its NUL, the
  // signature list.
  const double pk_record = head_record(2, esl.size(), true);
  std::mt19937 rng(25);
  while (f.free_now() >= pk_record) {
    for (auto &b : value) b = uint8_t(rng());
    f.set_or_die(var_name(unsigned(rng() % n)), value);
  }
  // DeploymentModeNv takes the user mode's value: an update record of its
  // one byte when it exists, else a new head record ("DeploymentModeNv",
  // 16 characters and the NUL).
  std::vector<uint8_t> mode;
  const bool mode_exists = nvtest::comm_get(f.platform(), u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID).has_value();
  double own = record_ns(f.model(), uint64_t(pk_record), false);
  own += mode_exists ? record_ns(f.model(), uint64_t(update_record(1)), true)
                     : record_ns(f.model(), uint64_t(head_record(16, 1)), false);
  uint64_t t = 0;
  if (f.set(u"PK", EFI_GLOBAL_VARIABLE_GUID, 0x27, auth, &t) != EFI_SUCCESS) goal_die("PK enrolment failed");
  return {double(t) / 1e6, own / 1e6, 1};
}

}  // namespace bench
