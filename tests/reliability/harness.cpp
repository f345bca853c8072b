#include "reliability/harness.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "session/image.h"
#include "session/layout.h"
#include "nv_state.h"
#include "support/boot_support.h"
#include "support/image_builder.h"

namespace rel {

namespace {

const EFI_GUID kGuids[] = {
    {0x6A0C1E51, 0x2B7D, 0x4C11, {0x9E, 0x01, 0x5D, 0x3A, 0x77, 0x10, 0xC2, 0x01}},
    {0x6A0C1E52, 0x2B7D, 0x4C11, {0x9E, 0x01, 0x5D, 0x3A, 0x77, 0x10, 0xC2, 0x02}},
    {0x6A0C1E53, 0x2B7D, 0x4C11, {0x9E, 0x01, 0x5D, 0x3A, 0x77, 0x10, 0xC2, 0x03}},
};
constexpr int kNames = 24;

std::string narrow(const std::u16string &s) {
  std::string o;
  for (char16_t c : s) o.push_back(c < 0x80 ? char(c) : '?');
  return o;
}

}  // namespace

bool Key::operator<(const Key &o) const {
  if (name != o.name) return name < o.name;
  return std::memcmp(&guid, &o.guid, sizeof guid) < 0;
}
bool Key::operator==(const Key &o) const { return name == o.name && guid_equal(guid, o.guid); }

std::string key_text(const Key &k) { return narrow(k.name) + "/" + nvt::guid_str(k.guid); }

static std::string value_text(const std::optional<Value> &v) {
  if (!v) return "absent";
  std::ostringstream o;
  o << "attributes 0x" << std::hex << v->attributes << std::dec << ", " << v->data.size() << " bytes";
  if (!v->data.empty()) o << " starting 0x" << std::hex << int(v->data[0]);
  return o.str();
}

std::string state_diff(const State &expected, const State &seen) {
  for (const auto &[k, v] : expected) {
    auto it = seen.find(k);
    if (it == seen.end()) return key_text(k) + " is missing (expected " + value_text(v) + ")";
    if (!(it->second == v)) return key_text(k) + " holds " + value_text(it->second) + ", expected " + value_text(v);
  }
  for (const auto &[k, v] : seen)
    if (!expected.count(k)) return key_text(k) + " appeared (" + value_text(v) + ")";
  return "";
}

std::string op_text(const Op &op) {
  const char *kind = op.kind == Op::Set ? "set" : op.kind == Op::Delete ? "delete" : "append";
  return std::string(kind) + " " + key_text(op.key) + " (" + std::to_string(op.data.size()) + " bytes, " +
         (op.path == Path::BootDriver ? "boot-time driver" : "communication buffer") + ")";
}

void apply_op(State &s, const Op &op) {
  switch (op.kind) {
    case Op::Set:
      s[op.key] = Value{op.attributes, op.data};
      break;
    case Op::Delete:
      s.erase(op.key);
      break;
    case Op::Append: {
      Value &v = s[op.key];
      v.attributes = op.attributes;
      v.data.insert(v.data.end(), op.data.begin(), op.data.end());
      break;
    }
  }
}

std::vector<Op> make_workload(uint64_t seed, int count, const State &start) {
  std::mt19937_64 rng(seed);
  auto pick = [&](uint64_t n) { return rng() % n; };
  State s = start;
  std::vector<Op> ops;
  while (int(ops.size()) < count) {
    int n = int(pick(kNames));
    Op op;
    char16_t name[] = u"Rel00";
    name[3] = char16_t(u'0' + n / 10);
    name[4] = char16_t(u'0' + n % 10);
    op.key = Key{name, kGuids[n % 3]};
    op.attributes = n % 4 == 3 ? (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)
                               : (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                  EFI_VARIABLE_RUNTIME_ACCESS);
    op.path = pick(2) ? Path::BootDriver : Path::Comm;
    auto it = s.find(op.key);
    uint64_t r = pick(100);
    if (it != s.end() && r < 25) {
      op.kind = Op::Delete;
    } else if (it != s.end() && r < 40 && it->second.data.size() < 320) {
      op.kind = Op::Append;
      op.data.resize(1 + pick(48));
    } else {
      op.kind = Op::Set;
      op.data.resize(1 + pick(160));
    }
    for (uint8_t &b : op.data) b = uint8_t(rng());
    apply_op(s, op);
    ops.push_back(op);
  }
  return ops;
}

Rig::Rig(const WorkloadKind &kind, bool two_copies) {
  opt_.nv_size = kind.nv_size;
  opt_.two_copies = two_copies;
}

Rig::~Rig() { p_.reset(); }

EFI_STATUS Rig::first_boot() {
  p_.reset();
  p_ = std::make_unique<nvhost::Platform>(opt_);
  flash_ = p_->flash_ptr();
  return p_->boot();
}

EFI_STATUS Rig::reboot(bool keep_cut) {
  if (!keep_cut) flash_->disarm_power_cut();
  flash_->clear_faults();
  flash_->power_on();
  p_.reset();
  p_ = std::make_unique<nvhost::Platform>(opt_, flash_);
  return p_->boot();
}

EFI_STATUS Rig::run(const Op &op) {
  uint32_t attributes = op.kind == Op::Delete   ? 0
                        : op.kind == Op::Append ? op.attributes | EFI_VARIABLE_APPEND_WRITE
                                                : op.attributes;
  const Bytes none;
  const Bytes &data = op.kind == Op::Delete ? none : op.data;
  if (op.path == Path::Comm) return nvtest::comm_set(*p_, op.key.name, op.key.guid, attributes, data);
  std::vector<uint8_t> copy = data;
  return p_->boot_driver().set_variable(reinterpret_cast<const CHAR16 *>(op.key.name.c_str()), &op.key.guid,
                                        attributes, copy.size(), copy.empty() ? nullptr : copy.data());
}

State Rig::read_state() {
  State s;
  NV_VARIABLE_SERVICES *v = p_->smm_variable();
  if (v == nullptr) return s;
  std::vector<char16_t> name(512, 0);
  EFI_GUID guid{};
  for (int guard = 0; guard < 4096; ++guard) {
    UINTN size = name.size() * sizeof(char16_t);
    EFI_STATUS st = v->GetNextVariableName(&size, reinterpret_cast<CHAR16 *>(name.data()), &guid);
    if (st != EFI_SUCCESS) break;
    Key k{std::u16string(name.data()), guid};
    UINT32 attributes = 0;
    UINTN data_size = 0;
    std::vector<char16_t> n(name.begin(), name.end());
    EFI_GUID g = guid;
    st = v->GetVariable(reinterpret_cast<CHAR16 *>(n.data()), &g, &attributes, &data_size, nullptr);
    Bytes data(data_size);
    if (st == EFI_BUFFER_TOO_SMALL)
      st = v->GetVariable(reinterpret_cast<CHAR16 *>(n.data()), &g, &attributes, &data_size, data.data());
    if (st != EFI_SUCCESS) {
      // Listed but unreadable: shows up as a difference.
      s[k] = Value{0xFFFFFFFFu, {}};
      continue;
    }
    data.resize(data_size);
    if (attributes & EFI_VARIABLE_NON_VOLATILE) s[k] = Value{attributes, data};
  }
  return s;
}

std::vector<std::string> Rig::image_problems() {
  nvtool::Geometry g;
  g.copies = opt_.two_copies ? 2 : 1;
  g.store_size = opt_.nv_size;
  std::vector<uint8_t> bytes = flash_->peek(flash_->base(), flash_->size());
  return nvtool::layout_check(nvtool::layout_read("flash", bytes, g));
}

int Rig::image_matches_copy() {
  Bytes image = nvtest::smm_nv_image();
  for (int i = 0; i < (opt_.two_copies ? 2 : 1); ++i)
    if (image == flash_->peek(p_->copy_address(i), opt_.nv_size)) return i;
  return -1;
}

Activity activity(const nvhost::FlashDevice &f) {
  return Activity{f.counters().bytes_programmed, f.counters().blocks_erased};
}

std::string ReplayId::text() const {
  auto cut = [](const Cut &c) { return std::string(c.unit == Unit::Byte ? "b" : "e") + ":" + std::to_string(c.at); };
  std::string s = std::to_string(seed) + ":" + std::to_string(copies) + ":" + kind + ":" + cut(first);
  if (second) s += ":" + cut(*second);
  return s;
}

std::optional<ReplayId> ReplayId::parse(const std::string &s) {
  std::vector<std::string> f;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ':');) f.push_back(part);
  if (f.size() != 5 && f.size() != 7) return std::nullopt;
  auto cut = [](const std::string &u, const std::string &n) -> std::optional<Cut> {
    if ((u != "b" && u != "e") || n.empty() || n.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return Cut{u == "b" ? Unit::Byte : Unit::Block, std::stoull(n)};
  };
  ReplayId id;
  if (f[0].empty() || f[0].find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  id.seed = std::stoull(f[0]);
  if (f[1] != "1" && f[1] != "2") return std::nullopt;
  id.copies = f[1] == "1" ? 1 : 2;
  id.kind = f[2];
  auto c1 = cut(f[3], f[4]);
  if (!c1) return std::nullopt;
  id.first = *c1;
  if (f.size() == 7) {
    auto c2 = cut(f[5], f[6]);
    if (!c2) return std::nullopt;
    id.second = c2;
  }
  return id;
}

bool full_run() {
  const char *e = std::getenv("NV_RELIABILITY_FULL");
  return e != nullptr && *e != 0 && std::strcmp(e, "0") != 0;
}

bool every_second_cut() {
  const char *e = std::getenv("NV_RELIABILITY_FULL");
  return e != nullptr && std::strcmp(e, "2") == 0;
}

std::optional<ReplayId> replay_request() {
  const char *e = std::getenv("NV_RELIABILITY_REPLAY");
  if (e == nullptr || *e == 0) return std::nullopt;
  return ReplayId::parse(e);
}

std::vector<uint64_t> sample_points(uint64_t total, uint64_t n, bool full) {
  std::vector<uint64_t> out;
  if (total == 0) return out;
  if (full || n >= total) {
    for (uint64_t i = 0; i < total; ++i) out.push_back(i);
    return out;
  }
  if (n < 2) n = 2;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t p = i * (total - 1) / (n - 1);
    if (out.empty() || out.back() != p) out.push_back(p);
  }
  return out;
}

bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace rel
