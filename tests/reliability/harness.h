// System-level reliability harness: seeded workloads of variable writes run
// on the whole simulated platform (image entry, boot-time driver,
// communication buffer, reboots), checked against an independent model of
// the NV variables (a plain map).
//
// A case is named by a replay ID "seed:copies:kind:unit:cut[:unit:cut]"
// (see ReplayId; the I/O error cases print their own); NV_RELIABILITY_REPLAY=<id>
// runs only that case and NV_RELIABILITY_FULL runs every point instead of
// the fixed sample (see full_run). NV_RELIABILITY_TRACE=1 prints the flash
// calls of the boots after a cut, NV_RELIABILITY_LIST_ALL=1 every violation.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/flash_device.h"
#include "host/platform.h"

namespace rel {

using Bytes = std::vector<uint8_t>;

struct Key {
  std::u16string name;
  EFI_GUID guid;
  bool operator<(const Key &o) const;
  bool operator==(const Key &o) const;
};
std::string key_text(const Key &k);

struct Value {
  uint32_t attributes = 0;
  Bytes data;
  bool operator==(const Value &) const = default;
};

// The NV variables the platform serves (volatile ones are left out).
using State = std::map<Key, Value>;
// First difference between two states, "" when equal.
std::string state_diff(const State &expected, const State &seen);

enum class Path { BootDriver, Comm };

struct Op {
  enum Kind { Set, Delete, Append } kind = Set;
  Key key;
  uint32_t attributes = 0;  // of the variable (without the append bit)
  Bytes data;
  Path path = Path::BootDriver;
};
std::string op_text(const Op &op);
void apply_op(State &s, const Op &op);
// A write of `size` bytes of `fill` through the communication buffer.
inline Op set_op(const Key &key, uint32_t attributes, size_t size, uint8_t fill) {
  Op op;
  op.key = key;
  op.attributes = attributes;
  op.data.assign(size, fill);
  op.path = Path::Comm;
  return op;
}

// What a workload is made of.
struct WorkloadKind {
  const char *name;
  uint64_t nv_size;       // each flash copy
  int ops;                // writes, deletes and appends
};

// A seeded sequence of writes, deletes and appends over a small set of names
// under a few vendor GUIDs; every op is valid for the state it meets, and
// the live data stays well below the store size.
std::vector<Op> make_workload(uint64_t seed, int count, const State &start);

// A platform over a flash device that outlives it, as reboots need.
class Rig {
 public:
  Rig(const WorkloadKind &kind, bool two_copies);
  ~Rig();

  nvhost::Platform &platform() { return *p_; }
  nvhost::FlashDevice &flash() { return *flash_; }
  const nvhost::PlatformOptions &options() const { return opt_; }
  // What the next boot starts with (the HOBs of the earlier boot phase, say).
  nvhost::PlatformOptions &options() { return opt_; }

  // The first boot of a new, formatted flash.
  EFI_STATUS first_boot();
  // Power comes back and a new platform boots. A cut armed before is
  // disarmed unless `keep_cut` (the cut then strikes inside this boot).
  EFI_STATUS reboot(bool keep_cut = false);

  EFI_STATUS run(const Op &op);
  // Every NV variable through the SMM variable protocol.
  State read_state();
  // What the tool's integrity check reports on the flash region; empty when
  // it is clean.
  std::vector<std::string> image_problems();
  // The SMM NV image equals flash copy 0 or 1 (index), or -1.
  int image_matches_copy();

 private:
  nvhost::PlatformOptions opt_;
  std::shared_ptr<nvhost::FlashDevice> flash_;
  std::unique_ptr<nvhost::Platform> p_;
};

// Counters of a stretch of flash activity.
struct Activity {
  uint64_t bytes = 0;   // programmed bytes
  uint64_t blocks = 0;  // erased blocks
};
Activity activity(const nvhost::FlashDevice &f);

enum class Unit { Byte, Block };
struct Cut {
  Unit unit = Unit::Byte;
  uint64_t at = 0;  // units that complete before the cut one
};

struct ReplayId {
  uint64_t seed = 0;
  int copies = 2;
  std::string kind;
  Cut first;
  std::optional<Cut> second;  // inside the recovery boot
  std::string text() const;
  static std::optional<ReplayId> parse(const std::string &s);
};

// Environment switches. NV_RELIABILITY_FULL=1 runs every single cut, every
// I/O error and every first cut of the double cuts, whose second cuts
// strike at every erased block and a sample of programmed bytes (the pairs
// are quadratic in number); NV_RELIABILITY_FULL=2 takes every second cut too.
// A full run takes minutes per case: run the test binary directly (ctest
// gives each case 900 s).
bool full_run();
bool every_second_cut();
std::optional<ReplayId> replay_request();

// Sample of n points of [0, total): every point when full (or n >= total),
// else evenly spread points with both ends, reproducible.
std::vector<uint64_t> sample_points(uint64_t total, uint64_t n, bool full);

// Smaller samples under the sanitizers.
bool sanitized_build();

}  // namespace rel
