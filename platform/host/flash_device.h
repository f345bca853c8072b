// Simulated SPI NOR flash behind the flash device operations table.
//
// The device keeps NOR rules: erase works on whole 4 KB blocks and sets them
// to 0xFF, programming only clears bits (new = old AND source), and both fail
// while writing is disabled. It counts what it does, models the time a real
// part would take, and can fail calls or lose power at a chosen point.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "flash_access.h"

namespace nvhost {

// Device-time constants of a typical 4 KB-sector SPI NOR part, datasheet
// typical figures (see docs/flash-device.md).
struct FlashTimeModel {
  // Programming the bytes a Write puts into one 256-byte page costs the
  // first byte's time plus the per-byte time of each further byte, but never
  // more than a whole page program.
  uint64_t first_byte_ns = 30'000;        // ~30 us
  uint64_t next_byte_ns = 2'500;          // ~2.5 us
  uint64_t page_program_ns = 700'000;     // full page, ~0.7 ms
  uint64_t sector_erase_ns = 45'000'000;  // 4 KB sector, ~45 ms
  uint64_t block_erase_ns = 150'000'000;  // 64 KB block, ~150 ms, for aligned 64 KB runs of an Erase
  uint64_t read_byte_ns = 20;             // ~50 MB/s fast read

  // Device time of programming `n` (1..256) bytes inside one page.
  uint64_t page_chunk_ns(uint64_t n) const {
    uint64_t t = first_byte_ns + (n - 1) * next_byte_ns;
    return t < page_program_ns ? t : page_program_ns;
  }
};

struct FlashCounters {
  uint64_t reads = 0;              // Read calls that succeeded
  uint64_t bytes_read = 0;
  uint64_t program_calls = 0;      // Write calls that succeeded
  uint64_t bytes_programmed = 0;   // bytes handed to Write
  uint64_t bytes_changed = 0;      // bytes whose value changed
  uint64_t pages_programmed = 0;   // 256-byte pages touched by Write
  uint64_t erase_calls = 0;        // Erase calls that succeeded
  uint64_t blocks_erased = 0;
  uint64_t enable_calls = 0;
  uint64_t disable_calls = 0;
  uint64_t failed_calls = 0;       // calls answered with an error, of any kind
  uint64_t time_ns = 0;            // device time under the time model
  uint64_t worst_call_ns = 0;      // device time of the costliest single call
  uint64_t worst_span_ns = 0;      // device time of the costliest span (span_begin/span_end)
  std::vector<uint32_t> block_erases;  // erase count per block
};

struct FlashCall {
  int op;  // FlashDevice::Op
  uint64_t addr;
  uint64_t count;
  EFI_STATUS status;
};

class FlashDevice {
 public:
  static constexpr uint32_t kBlockSize = 4096;
  static constexpr uint32_t kPageSize = 256;
  static constexpr uint32_t kBigBlockSize = 65536;  // the part's 64 KB block erase
  // Flash sits just below 4 GB, as a firmware flash window does.
  static uint64_t default_base(uint64_t size) { return 0x100000000ULL - size; }

  enum class Op { Read, Erase, Write, EnableWrite, DisableWrite };
  // What a power cut counts: programmed bytes, erased blocks, or both.
  enum class CutUnit { ProgrammedBytes, ErasedBlocks, Any };

  // Memory-backed device of `size` bytes (a multiple of 4096), all erased.
  explicit FlashDevice(uint64_t size, uint64_t base = 0);
  // File-backed device: the file IS the flash (mapped shared, every program
  // and erase is in the file at once). A missing file is created erased with
  // `size` bytes; an existing one keeps its content and size (size 0 = take
  // the file's size). Throws std::runtime_error when the file cannot be used.
  FlashDevice(const std::string &path, uint64_t size, uint64_t base = 0);
  ~FlashDevice();
  FlashDevice(const FlashDevice &) = delete;
  FlashDevice &operator=(const FlashDevice &) = delete;

  uint64_t base() const { return base_; }
  uint64_t size() const { return size_; }
  bool file_backed() const { return file_backed_; }

  // Makes this device the one the operations table drives and returns the
  // table. The binding lasts until another device binds or this one dies.
  const FlashDeviceOps *bind();
  static FlashDevice *bound();
  static const FlashDeviceOps *ops();

  // The operations, as the table calls them.
  EFI_STATUS read(uint64_t addr, uint64_t count, void *buffer);
  EFI_STATUS erase(uint64_t addr, uint64_t count);
  EFI_STATUS write(uint64_t addr, uint64_t count, const void *source);
  EFI_STATUS enable_write();
  EFI_STATUS disable_write();
  bool write_enabled() const { return write_enabled_; }

  // Raw access for test set-up and inspection: no rules, no counters.
  uint8_t *raw() { return mem_; }
  const uint8_t *raw() const { return mem_; }
  uint8_t *at(uint64_t addr) { return mem_ + (addr - base_); }
  void poke(uint64_t addr, const void *data, uint64_t count);
  std::vector<uint8_t> peek(uint64_t addr, uint64_t count) const;
  void fill_raw(uint8_t value);

  // Call trace: every table call with its outcome, while tracing is on.
  void set_trace(bool on) { tracing_ = on; }
  const std::vector<FlashCall> &trace() const { return trace_; }
  void clear_trace() { trace_.clear(); }

  const FlashCounters &counters() const { return counters_; }
  void reset_counters();
  void set_time_model(const FlashTimeModel &m) { time_ = m; }
  // A span groups the calls of one driver entry (one SetVariable, say): the
  // device time between span_begin and span_end is returned and the worst
  // one kept in worst_span_ns.
  void span_begin() { span_start_ = counters_.time_ns; }
  uint64_t span_end();
  const FlashTimeModel &time_model() const { return time_; }

  // Fault injection: the nth call (1-based, counted from now) of `op` fails
  // with `status`, and so do the `times` - 1 calls of `op` after it. A failed
  // call has no effect, except that a failing Write still programs its first
  // `partial` bytes (a part that gives up halfway). One fault per operation
  // kind.
  void fail_call(Op op, uint64_t nth, EFI_STATUS status = EFI_DEVICE_ERROR, uint64_t times = 1,
                 uint64_t partial = 0);
  void clear_faults();

  // Power loss: after `after` units complete, the next unit is cut: the byte
  // being programmed ends with a random subset of its bits cleared, the block
  // being erased with random bytes set to 0xFF and the rest unchanged. From
  // then on every call fails until power_on(). The partial outcome depends
  // only on `seed`, so a case replays exactly.
  void arm_power_cut(uint64_t after, CutUnit unit, uint64_t seed);
  void disarm_power_cut();
  bool powered() const { return powered_; }
  bool power_cut_happened() const { return cut_happened_; }
  // Where the cut struck: flash address of the byte or block start.
  uint64_t cut_address() const { return cut_address_; }
  // Brings the device back: calls work again, writing is disabled.
  void power_on();

 private:
  bool in_range(uint64_t addr, uint64_t count) const;
  bool take_fault(Op op, EFI_STATUS *status);
  EFI_STATUS fail(EFI_STATUS status);
  EFI_STATUS log(Op op, uint64_t addr, uint64_t count, EFI_STATUS status);
  EFI_STATUS do_read(uint64_t addr, uint64_t count, void *buffer);
  EFI_STATUS do_erase(uint64_t addr, uint64_t count);
  EFI_STATUS do_write(uint64_t addr, uint64_t count, const void *source);
  EFI_STATUS do_enable();
  EFI_STATUS do_disable();
  bool cut_now(CutUnit kind);
  void program_byte(uint8_t *p, uint8_t v);
  void cut_program(uint8_t *p, uint8_t v);
  void cut_erase(uint8_t *block);
  uint64_t next_random();

  uint8_t *mem_ = nullptr;
  uint64_t size_ = 0;
  uint64_t base_ = 0;
  bool file_backed_ = false;
  int fd_ = -1;
  bool write_enabled_ = false;
  bool powered_ = true;
  void charge(uint64_t ns);

  FlashTimeModel time_;
  FlashCounters counters_;
  uint64_t span_start_ = 0;
  uint64_t call_ns_ = 0;    // device time of the call in progress
  uint64_t big_until_ = 0;  // erase: sectors below this one are covered by a 64 KB block erase
  bool tracing_ = false;
  std::vector<FlashCall> trace_;

  struct Fault {
    bool armed = false;
    uint64_t remaining = 0;  // calls to let through before the failing one
    uint64_t times = 1;      // failing calls still to come once it strikes
    uint64_t partial = 0;    // Write: bytes programmed before it gives up
    EFI_STATUS status = EFI_DEVICE_ERROR;
  };
  Fault faults_[5];

  bool cut_armed_ = false;
  bool cut_happened_ = false;
  CutUnit cut_unit_ = CutUnit::Any;
  uint64_t cut_budget_ = 0;
  uint64_t cut_address_ = 0;
  uint64_t rng_ = 0;
};

const char *op_name(FlashDevice::Op op);

}  // namespace nvhost
