/*
 * Models a NOR flash chip in mapped memory, either anonymous or backed by a file. Calls through
 * the operations table go to the one bound device, whose public methods run a do_ method and pass
 * its status to log for timing and tracing. The do_ methods check power first, then injected
 * faults, arguments and, for erase and write, the write-enable state. Erase and write advance
 * block by block and byte by byte, so that a power cut can strike between any two units. Device
 * time is not waited for, just added up in the counters.
 */
#include "host/flash_device.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace nvhost {

namespace {

// The table's functions carry no device argument, so this pointer selects their target. While it
// is null they answer EFI_NOT_READY.
FlashDevice *g_bound = nullptr;

EFI_STATUS EFIAPI op_read(UINT64 addr, UINTN count, VOID *buffer) {
  return g_bound ? g_bound->read(addr, count, buffer) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI op_erase(UINT64 addr, UINTN count) {
  return g_bound ? g_bound->erase(addr, count) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI op_write(UINT64 addr, UINTN count, const VOID *source) {
  return g_bound ? g_bound->write(addr, count, source) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI op_enable_write() { return g_bound ? g_bound->enable_write() : EFI_NOT_READY; }
EFI_STATUS EFIAPI op_disable_write() { return g_bound ? g_bound->disable_write() : EFI_NOT_READY; }

// One table serves all devices: binding another device redirects pointers that callers already
// hold.
constexpr FlashDeviceOps kOps = {op_read, op_erase, op_write, nullptr, op_enable_write, op_disable_write};

// Reads errno, so call it right after the failing system call, before another call can change it.
[[noreturn]] void fail_errno(const std::string &what, const std::string &path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Whole blocks are required because block_erases has one entry per block and an erase fills full
// blocks.
void check_size(uint64_t size) {
  if (size == 0 || size % FlashDevice::kBlockSize != 0)
    throw std::runtime_error("flash size must be a non-zero multiple of 4096, got " + std::to_string(size));
}

}  // namespace

const char *op_name(FlashDevice::Op op) {
  switch (op) {
    case FlashDevice::Op::Read: return "Read";
    case FlashDevice::Op::Erase: return "Erase";
    case FlashDevice::Op::Write: return "Write";
    case FlashDevice::Op::EnableWrite: return "EnableWrite";
    case FlashDevice::Op::DisableWrite: return "DisableWrite";
  }
  return "?";
}

FlashDevice::FlashDevice(uint64_t size, uint64_t base) {
  check_size(size);
  void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::runtime_error("flash: cannot map memory");
  mem_ = static_cast<uint8_t *>(m);
  size_ = size;
  // A base of 0 selects the default: a 16 MB device (0x1000000) starts at 0xFF000000 and ends at 4
  // GB.
  base_ = base ? base : default_base(size);
  // Anonymous memory starts as zeros, which would read as fully programmed flash.
  std::memset(mem_, 0xFF, size_);
  counters_.block_erases.assign(size_ / kBlockSize, 0);
}

FlashDevice::FlashDevice(const std::string &path, uint64_t size, uint64_t base) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd_ < 0) fail_errno("flash: cannot open", path);
  struct stat st {};
  if (fstat(fd_, &st) != 0) fail_errno("flash: cannot stat", path);
  // An existing but empty file is treated like a missing one: it is sized and erased.
  bool fresh = st.st_size == 0;
  uint64_t file_size = uint64_t(st.st_size);
  if (fresh) {
    check_size(size);
    // The file must have its full length before it is mapped, since touching pages beyond its end
    // raises SIGBUS.
    if (ftruncate(fd_, off_t(size)) != 0) fail_errno("flash: cannot size", path);
    file_size = size;
  } else if (size != 0 && size != file_size) {
    ::close(fd_);
    throw std::runtime_error("flash: " + path + " holds " + std::to_string(file_size) + " bytes, expected " +
                             std::to_string(size));
  }
  check_size(file_size);
  void *m = mmap(nullptr, file_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (m == MAP_FAILED) fail_errno("flash: cannot map", path);
  mem_ = static_cast<uint8_t *>(m);
  size_ = file_size;
  base_ = base ? base : default_base(size_);
  file_backed_ = true;
  // ftruncate extends with zeros, so a new file needs the erased pattern. An existing file must
  // keep its content.
  if (fresh) std::memset(mem_, 0xFF, size_);
  counters_.block_erases.assign(size_ / kBlockSize, 0);
}

FlashDevice::~FlashDevice() {
  // Unbinds only itself, so destroying an older device leaves a newer binding alone.
  if (g_bound == this) g_bound = nullptr;
  if (mem_) {
    if (file_backed_) msync(mem_, size_, MS_SYNC);
    munmap(mem_, size_);
  }
  if (fd_ >= 0) ::close(fd_);
}

const FlashDeviceOps *FlashDevice::bind() {
  g_bound = this;
  return &kOps;
}
FlashDevice *FlashDevice::bound() { return g_bound; }
const FlashDeviceOps *FlashDevice::ops() { return &kOps; }

bool FlashDevice::in_range(uint64_t addr, uint64_t count) const {
  // Uses subtraction so that a huge addr + count cannot wrap around. The count test comes first to
  // keep size_ - count from going below zero. A zero count exactly at the end address passes.
  return addr >= base_ && count <= size_ && addr - base_ <= size_ - count;
}

// Call once per operation, as each call advances the count. After fail_call(op, 3, st, 2), calls 1
// and 2 pass, 3 and 4 fail with st, and 5 passes again.
bool FlashDevice::take_fault(Op op, EFI_STATUS *status) {
  Fault &f = faults_[int(op)];
  if (!f.armed) return false;
  if (f.remaining > 0) {
    --f.remaining;
    return false;
  }
  if (--f.times == 0) f.armed = false;
  *status = f.status;
  return true;
}

EFI_STATUS FlashDevice::fail(EFI_STATUS status) {
  ++counters_.failed_calls;
  return status;
}

// True when the unit about to be done is the one the power cut strikes.
bool FlashDevice::cut_now(CutUnit kind) {
  // Units of a kind that is not being counted leave the budget alone. With a budget of 2, two
  // matching units complete and the third is struck.
  if (!cut_armed_ || (cut_unit_ != CutUnit::Any && cut_unit_ != kind)) return false;
  if (cut_budget_ > 0) {
    --cut_budget_;
    return false;
  }
  cut_armed_ = false;
  cut_happened_ = true;
  powered_ = false;
  write_enabled_ = false;
  return true;
}

uint64_t FlashDevice::next_random() {
  // splitmix64: small, fast and fully determined by the seed.
  uint64_t z = (rng_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

void FlashDevice::program_byte(uint8_t *p, uint8_t v) {
  // Bits can only go from 1 to 0: programming 0x3C over 0xF0 gives 0x30. A byte that stays the
  // same still counts as programmed.
  uint8_t n = uint8_t(*p & v);
  if (n != *p) ++counters_.bytes_changed;
  *p = n;
  ++counters_.bytes_programmed;
}

void FlashDevice::cut_program(uint8_t *p, uint8_t v) {
  // Only bits that are 1 now and 0 in the new value may clear. For 0x3C over 0xF0 these are 0xC0,
  // so the byte ends as 0xF0, 0xB0, 0x70 or 0x30.
  uint8_t to_clear = uint8_t(*p & ~v);
  uint8_t cleared = uint8_t(next_random() & to_clear);
  *p = uint8_t(*p & ~cleared);
}

void FlashDevice::cut_erase(uint8_t *block) {
  // Each random word decides 64 bytes, one bit per byte, so a block draws 64 words.
  for (uint32_t i = 0; i < kBlockSize; i += 64) {
    uint64_t bits = next_random();
    for (uint32_t j = 0; j < 64; ++j)
      if (bits & (1ULL << j)) block[i + j] = 0xFF;
  }
}

EFI_STATUS FlashDevice::do_read(uint64_t addr, uint64_t count, void *buffer) {
  // With power off the call returns before take_fault, so it does not advance a pending fault. A
  // call with bad arguments does.
  if (!powered_) return fail(EFI_DEVICE_ERROR);
  EFI_STATUS st;
  if (take_fault(Op::Read, &st)) return fail(st);
  if (!in_range(addr, count) || (count && !buffer)) return fail(EFI_INVALID_PARAMETER);
  if (count) std::memmove(buffer, at(addr), count);
  ++counters_.reads;
  counters_.bytes_read += count;
  charge(count * time_.read_byte_ns);
  return EFI_SUCCESS;
}

EFI_STATUS FlashDevice::do_erase(uint64_t addr, uint64_t count) {
  if (!powered_) return fail(EFI_DEVICE_ERROR);
  EFI_STATUS st;
  if (take_fault(Op::Erase, &st)) return fail(st);
  if (!in_range(addr, count)) return fail(EFI_INVALID_PARAMETER);
  if (!write_enabled_) return fail(EFI_WRITE_PROTECTED);
  if (count) {
    uint64_t first = (addr - base_) / kBlockSize;
    // Inclusive index of the last block touched. Two bytes at offset 0x1FFF give blocks 1 and 2,
    // and both are erased whole. A zero count would wrap here, hence the check above.
    uint64_t last = (addr - base_ + count - 1) / kBlockSize;
    constexpr uint64_t kPerBig = kBigBlockSize / kBlockSize;
    for (uint64_t b = first; b <= last; ++b) {
      // A 64 KB aligned run wholly inside the erase goes as one block erase,
      // charged when its first sector starts.
      uint64_t flash_addr = base_ + b * kBlockSize;
      // Alignment is judged on the flash address, not the offset in the device. With default
      // times, 17 sectors from a 64 KB boundary cost one block erase and one sector erase, 150 +
      // 45 = 195 ms.
      if (flash_addr % kBigBlockSize == 0 && last - b + 1 >= kPerBig) {
        charge(time_.block_erase_ns);
        big_until_ = b + kPerBig;
      } else if (b >= big_until_) {
        charge(time_.sector_erase_ns);
      }
      uint8_t *block = mem_ + b * kBlockSize;
      // Time is charged before this check, so a struck block may cost time, but it is not counted
      // as erased.
      if (cut_now(CutUnit::ErasedBlocks)) {
        cut_address_ = flash_addr;
        cut_erase(block);
        // Cleared on both ways out, or a later erase would take its sectors for already paid.
        big_until_ = 0;
        return fail(EFI_DEVICE_ERROR);
      }
      std::memset(block, 0xFF, kBlockSize);
      ++counters_.block_erases[b];
      ++counters_.blocks_erased;
    }
    big_until_ = 0;
  }
  ++counters_.erase_calls;
  return EFI_SUCCESS;
}

EFI_STATUS FlashDevice::do_write(uint64_t addr, uint64_t count, const void *source) {
  if (!powered_) return fail(EFI_DEVICE_ERROR);
  EFI_STATUS st;
  uint64_t partial = faults_[int(Op::Write)].partial;
  bool faulted = take_fault(Op::Write, &st);
  // An injected status takes precedence over the argument and write-protect errors, but in those
  // cases no partial bytes are programmed.
  if (!in_range(addr, count) || (count && !source)) return fail(faulted ? st : EFI_INVALID_PARAMETER);
  if (!write_enabled_) return fail(faulted ? st : EFI_WRITE_PROTECTED);
  const uint8_t *src = static_cast<const uint8_t *>(source);
  uint8_t *dst = at(addr);
  if (faulted) {
    // These bytes show up in the byte counters, yet cost no device time and do not use up the
    // power-cut budget.
    for (uint64_t i = 0; i < partial && i < count; ++i) program_byte(dst + i, src[i]);
    return fail(st);
  }
  for (uint64_t i = 0; i < count; ++i) {
    // A page's program time is spent once its first byte goes in, for all
    // the bytes of this call that land in that page.
    if (i == 0 || (addr + i) % kPageSize == 0) {
      // Bytes of this call that fall in the current page. A 300-byte write starting 240 bytes into
      // a page is charged as 16, 256 and 28 bytes.
      uint64_t in_page = kPageSize - (addr + i) % kPageSize;
      if (in_page > count - i) in_page = count - i;
      ++counters_.pages_programmed;
      charge(time_.page_chunk_ns(in_page));
    }
    // Earlier bytes of the call stay programmed. The struck byte is left out of the byte counters.
    if (cut_now(CutUnit::ProgrammedBytes)) {
      cut_address_ = addr + i;
      cut_program(dst + i, src[i]);
      return fail(EFI_DEVICE_ERROR);
    }
    program_byte(dst + i, src[i]);
  }
  ++counters_.program_calls;
  return EFI_SUCCESS;
}

EFI_STATUS FlashDevice::do_enable() {
  if (!powered_) return fail(EFI_DEVICE_ERROR);
  EFI_STATUS st;
  if (take_fault(Op::EnableWrite, &st)) return fail(st);
  // Stays set across erases and writes until a successful disable or a power cut or power_on.
  write_enabled_ = true;
  ++counters_.enable_calls;
  return EFI_SUCCESS;
}

EFI_STATUS FlashDevice::do_disable() {
  if (!powered_) return fail(EFI_DEVICE_ERROR);
  EFI_STATUS st;
  // A faulted disable leaves writing enabled.
  if (take_fault(Op::DisableWrite, &st)) return fail(st);
  write_enabled_ = false;
  ++counters_.disable_calls;
  return EFI_SUCCESS;
}

void FlashDevice::charge(uint64_t ns) {
  counters_.time_ns += ns;
  call_ns_ += ns;
}

// Also starts the next span, so back-to-back spans need no span_begin between them.
uint64_t FlashDevice::span_end() {
  uint64_t t = counters_.time_ns - span_start_;
  if (t > counters_.worst_span_ns) counters_.worst_span_ns = t;
  span_start_ = counters_.time_ns;
  return t;
}

// The do_ call is evaluated as an argument, so call_ns_ already holds its full time here. It is
// cleared for the next call, whether this one succeeded or not.
EFI_STATUS FlashDevice::log(Op op, uint64_t addr, uint64_t count, EFI_STATUS status) {
  if (call_ns_ > counters_.worst_call_ns) counters_.worst_call_ns = call_ns_;
  call_ns_ = 0;
  if (tracing_) trace_.push_back({int(op), addr, count, status});
  return status;
}

EFI_STATUS FlashDevice::read(uint64_t addr, uint64_t count, void *buffer) {
  return log(Op::Read, addr, count, do_read(addr, count, buffer));
}
EFI_STATUS FlashDevice::erase(uint64_t addr, uint64_t count) {
  return log(Op::Erase, addr, count, do_erase(addr, count));
}
EFI_STATUS FlashDevice::write(uint64_t addr, uint64_t count, const void *source) {
  return log(Op::Write, addr, count, do_write(addr, count, source));
}
EFI_STATUS FlashDevice::enable_write() { return log(Op::EnableWrite, 0, 0, do_enable()); }
EFI_STATUS FlashDevice::disable_write() { return log(Op::DisableWrite, 0, 0, do_disable()); }

void FlashDevice::poke(uint64_t addr, const void *data, uint64_t count) {
  // The range is the sole condition: this works with power off and can turn 0 bits back to 1.
  if (!in_range(addr, count)) throw std::out_of_range("flash poke outside the device");
  std::memmove(at(addr), data, count);
}

std::vector<uint8_t> FlashDevice::peek(uint64_t addr, uint64_t count) const {
  if (!in_range(addr, count)) throw std::out_of_range("flash peek outside the device");
  const uint8_t *p = mem_ + (addr - base_);
  return std::vector<uint8_t>(p, p + count);
}

void FlashDevice::fill_raw(uint8_t value) { std::memset(mem_, value, size_); }

void FlashDevice::reset_counters() {
  // A fresh FlashCounters has an empty block_erases, which do_erase would index out of bounds, so
  // a full-size table is put back.
  std::vector<uint32_t> blocks(size_ / kBlockSize, 0);
  counters_ = FlashCounters{};
  counters_.block_erases = std::move(blocks);
  // time_ns restarts at 0, so an old span start would make the subtraction in span_end wrap.
  span_start_ = 0;
  call_ns_ = 0;
}

void FlashDevice::fail_call(Op op, uint64_t nth, EFI_STATUS status, uint64_t times, uint64_t partial) {
  // Zero would wrap in nth - 1 here, or in the countdown of times in take_fault.
  if (nth == 0 || times == 0) throw std::invalid_argument("fail_call counts calls from 1");
  // Replaces any earlier fault of the same operation, including its progress.
  faults_[int(op)] = Fault{true, nth - 1, times, partial, status};
}

void FlashDevice::clear_faults() {
  for (Fault &f : faults_) f = Fault{};
}

// With after 0 the very next matching unit is struck. Setting rng_ here is what makes the torn
// result repeatable. Power is not restored by arming.
void FlashDevice::arm_power_cut(uint64_t after, CutUnit unit, uint64_t seed) {
  cut_armed_ = true;
  cut_happened_ = false;
  cut_unit_ = unit;
  cut_budget_ = after;
  cut_address_ = 0;
  rng_ = seed;
}

// Cancels a pending cut only: a device that already lost power stays off.
void FlashDevice::disarm_power_cut() { cut_armed_ = false; }

// Memory keeps whatever the cut left behind. Pending faults also stay armed, as does a cut armed
// since the last one struck.
void FlashDevice::power_on() {
  powered_ = true;
  write_enabled_ = false;
}

}  // namespace nvhost
