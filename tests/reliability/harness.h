// System-level reliability harness: seeded workloads of variable writes run
// on the whole simulated platform (image entry, boot-time driver,
// communication buffer, reboots), checked against an independent model of
// the NV variables (a plain map, with the authentication state of the
// authenticated ones) and of the published Secure Boot modes. What the model
// cannot compute (the stored form of a password, the mode variables a key
// write leaves, stamps and key digests) it takes from an uninterrupted run.
//
// A case is named by a replay ID "seed:copies:kind:unit:cut[:unit:cut]"
// (see ReplayId; the I/O error cases print their own); NV_RELIABILITY_REPLAY=<id>
// runs only that case and NV_RELIABILITY_FULL runs every point instead of
// the fixed sample (see full_run). NV_RELIABILITY_TRACE=1 prints the flash
// calls of the boots after a cut, NV_RELIABILITY_LIST_ALL=1 every violation.
#pragma once
#include <array>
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

// The authentication state of an authenticated-write variable as the store
// records it and the driver's lookup reads it (its head and chain tail): the
// stamp of the latest accepted write and the key digest it is bound to.
struct AuthInfo {
  uint64_t stamp = 0;
  std::array<uint8_t, 32> digest{};
  bool operator==(const AuthInfo &) const = default;
};

struct Value {
  uint32_t attributes = 0;
  Bytes data;
  std::optional<AuthInfo> auth;  // only for authenticated-write variables
  bool operator==(const Value &) const = default;
};

// The NV variables the platform serves (volatile ones are left out).
using State = std::map<Key, Value>;
// The authentication state the booted driver holds for `k`, a variable
// read with `attributes`: nullopt unless they are authenticated-write ones.
std::optional<AuthInfo> auth_info(const Key &k, uint32_t attributes);
// First difference between two states, "" when equal.
std::string state_diff(const State &expected, const State &seen);

enum class Path { BootDriver, Comm };

struct Op {
  // Signed*: a time-based authenticated write whose `data` is the signed
  // descriptor and payload. Password: an administrator password stored
  // through "$SETADMINPASSWD" (`data`: the new one), after the
  // administrator's login with `login` when one is set.
  enum Kind { Set, Delete, Append, SignedSet, SignedAppend, SignedDelete, Password } kind = Set;
  Key key;
  uint32_t attributes = 0;  // of the variable (without the append bit)
  Bytes data;
  Path path = Path::BootDriver;
  Bytes payload;  // Signed*: what the variable stores (or gets appended)
  Bytes login;
  // Variables whose new values only the platform knows (the stored form of
  // a password, the mode variables a key write changes): the model takes
  // them from an uninterrupted run. With any other than `key`, the op writes
  // several variables one after the other.
  std::vector<Key> taken;
  // A variable with a factory default: what a delete leaves it at.
  std::optional<Value> fallback;
};
std::string op_text(const Op &op);
void apply_op(State &s, const Op &op);
// One of add_guarded_writes' ops (the default runs cut or fail each of them).
bool guarded_op(const Op &op);
// A plain write of "RelProbe" holding `data` beside `like`: with its GUID,
// attributes and path when `like` is a plain write, else a vendor variable
// of the workload's through the same path.
Op probe_op(const Op &like, Bytes data);
// The op changes several variables in turn: a cut between them leaves each
// at its old or new value, not the state as a whole.
bool writes_several(const Op &op);
// Each variable of `seen` at its value in `before` or `after` (absence being
// a value too).
bool each_old_or_new(const State &seen, const State &before, const State &after);
// The state after `op` from `before`: the model's, completed with what only
// the platform knows, taken from `seen` (an uninterrupted run): the values of
// op.taken and a signed write's stamp and key digest. `problem` gets the
// first difference between the model and `seen` elsewhere, "" when none.
State model_after(const State &before, const Op &op, const State &seen, std::string *problem);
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
  // The platform runs with the setup password logic on and the workload
  // gets the guarded writes (see add_guarded_writes).
  bool guarded = false;
};

// A seeded sequence of writes, deletes and appends over a small set of names
// under a few vendor GUIDs; every op is valid for the state it meets, and
// the live data stays well below the store size.
std::vector<Op> make_workload(uint64_t seed, int count, const State &start);

// Writes that the store guards beyond plain variables, inserted at seeded
// places of `ops` (in this order): Secure Boot enrolment of PK, then KEK
// signed by PK, then db signed by KEK; a signed db APPEND; a private
// time-based variable created, updated and deleted by signed writes; an
// administrator password stored, then changed after the administrator's
// login; and writes and a delete of "Timeout", which has a factory default.
// The keys are a test PKI made at the first call (OpenSSL, efitools);
// `error` gets why the writes could not be made, and ops is then unchanged.
// The keys take about 3.3 KB: beside the defaults holders they bring a 16 KB
// store near full, so that the workload compacts it every few writes.
void add_guarded_writes(std::vector<Op> &ops, uint64_t seed, const State &start, std::string *error);

// The Secure Boot mode variables the platform publishes at every boot
// (volatile, so not in State).
struct Modes {
  std::optional<Bytes> setup_mode, secure_boot, vendor_keys;
  bool operator==(const Modes &) const = default;
};
std::string modes_text(const Modes &m);
// Where the published modes disagree with the stored state: "SetupMode" is
// 1 exactly when PK is absent; "SecureBoot" (published when the provisioning
// window closes) is 1 exactly when PK is present and the switch of
// "SecureBootSetup" is on, so never without PK; "VendorKeys" is what
// "VendorKeysNv" holds (1 without it). "" when they agree.
std::string modes_problem(const State &s, const Modes &m);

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
  // Every NV variable through the SMM variable protocol, with the
  // authentication state of the authenticated-write ones.
  State read_state();
  Modes read_modes();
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
// GetVariable of `k` through the SMM variable protocol `v`, sized in two
// calls; the status, and on success its attributes and data.
EFI_STATUS smm_read(NV_VARIABLE_SERVICES *v, const Key &k, UINT32 *attributes, Bytes *data);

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
// NV_RELIABILITY_SHARD=K/N: this process runs only the first cuts whose
// index is K modulo N (and the second cuts that follow them), so that N
// processes share one long run. Unset: every cut.
bool shard_mine(uint64_t index);
std::optional<ReplayId> replay_request();

// Sample of n points of [0, total): every point when full (or n >= total),
// else evenly spread points with both ends, reproducible.
std::vector<uint64_t> sample_points(uint64_t total, uint64_t n, bool full);

// Smaller samples under the sanitizers.
bool sanitized_build();

}  // namespace rel
