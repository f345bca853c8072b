// The simulated NOR device: programming rules, erase granularity, write
// enable, range checks, counters and time model, faults, power loss, files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "host/flash_device.h"
#include "support/flash_fixture.h"

using nvhost::FlashDevice;
using Op = FlashDevice::Op;
using Cut = FlashDevice::CutUnit;

namespace {

constexpr uint64_t kSize = 4 * FlashDevice::kBlockSize;

struct DeviceTest : ::testing::Test {
  FlashDevice dev{kSize};
  const FlashDeviceOps *ops = dev.bind();
  uint64_t b = dev.base();

  void SetUp() override { ASSERT_EQ(ops->EnableWrite(), EFI_SUCCESS); }
  uint8_t byte(uint64_t off) const { return dev.raw()[off]; }
};

TEST_F(DeviceTest, ProgramOnlyClearsBits) {
  const uint8_t first[4] = {0x3C, 0x00, 0xFF, 0xA5};
  const uint8_t second[4] = {0xF0, 0xFF, 0x0F, 0x5A};
  ASSERT_EQ(ops->Write(b + 10, 4, first), EFI_SUCCESS);
  ASSERT_EQ(ops->Write(b + 10, 4, second), EFI_SUCCESS);
  EXPECT_EQ(dev.peek(b + 10, 4), (std::vector<uint8_t>{0x30, 0x00, 0x0F, 0x00}));
  // Neighbours keep the erased value.
  EXPECT_EQ(byte(9), 0xFF);
  EXPECT_EQ(byte(14), 0xFF);
}

TEST_F(DeviceTest, EraseSetsEveryTouchedBlockToFF) {
  dev.fill_raw(0x00);
  // 10 bytes starting 5 bytes into block 1: the whole block goes.
  ASSERT_EQ(ops->Erase(b + FlashDevice::kBlockSize + 5, 10), EFI_SUCCESS);
  for (uint64_t i = 0; i < kSize; ++i) {
    bool in_block1 = i / FlashDevice::kBlockSize == 1;
    ASSERT_EQ(byte(i), in_block1 ? 0xFF : 0x00) << "offset " << i;
  }
  // A range across a boundary takes both blocks.
  ASSERT_EQ(ops->Erase(b + 2 * FlashDevice::kBlockSize + 4095, 2), EFI_SUCCESS);
  EXPECT_EQ(byte(2 * 4096), 0xFF);
  EXPECT_EQ(byte(3 * 4096 + 4095), 0xFF);
  EXPECT_EQ(byte(0), 0x00);
  EXPECT_EQ(dev.counters().block_erases, (std::vector<uint32_t>{0, 1, 1, 1}));
}

TEST_F(DeviceTest, DisabledWritesChangeNothing) {
  const uint8_t zero[8] = {};
  ASSERT_EQ(ops->DisableWrite(), EFI_SUCCESS);
  EXPECT_EQ(ops->Write(b, 8, zero), EFI_WRITE_PROTECTED);
  EXPECT_EQ(ops->Erase(b, 4096), EFI_WRITE_PROTECTED);
  EXPECT_EQ(byte(0), 0xFF);
  uint8_t buf[8];
  EXPECT_EQ(ops->Read(b, 8, buf), EFI_SUCCESS);  // reading needs no enable
  ASSERT_EQ(ops->EnableWrite(), EFI_SUCCESS);
  EXPECT_EQ(ops->Write(b, 8, zero), EFI_SUCCESS);
  EXPECT_EQ(byte(0), 0x00);
}

TEST_F(DeviceTest, OutOfRangeCallsFailAndChangeNothing) {
  struct Case {
    uint64_t addr;
    uint64_t count;
  } cases[] = {
      {b - 1, 1},                 // before the device
      {b + kSize - 4, 8},         // runs past the end
      {b + kSize, 1},             // just after the end
      {b + 16, ~0ULL - 8},        // count wraps around
      {0, 16},                    // far below
  };
  std::vector<uint8_t> zero(64, 0), buf(64, 0xEE);
  dev.fill_raw(0x77);
  for (const Case &c : cases) {
    SCOPED_TRACE(nvtest::hex(c.addr) + " +" + std::to_string(c.count));
    EXPECT_EQ(ops->Read(c.addr, c.count, buf.data()), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ops->Write(c.addr, c.count, zero.data()), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ops->Erase(c.addr, c.count), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(buf, std::vector<uint8_t>(64, 0xEE));
  for (uint64_t i = 0; i < kSize; ++i) ASSERT_EQ(byte(i), 0x77);
  // Whole-device access is in range.
  EXPECT_EQ(ops->Erase(b, kSize), EFI_SUCCESS);
  EXPECT_EQ(ops->Read(b, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ops->Read(b, 4, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(DeviceTest, CountersAndDeviceTime) {
  dev.reset_counters();
  std::vector<uint8_t> data(300, 0xFF);
  data[0] = 0x00;
  data[299] = 0x7F;
  // 300 bytes from page offset 250: parts of three 256-byte pages.
  ASSERT_EQ(ops->Write(b + 250, 300, data.data()), EFI_SUCCESS);
  ASSERT_EQ(ops->Erase(b + 4096, 8192), EFI_SUCCESS);
  uint8_t buf[100];
  ASSERT_EQ(ops->Read(b, 100, buf), EFI_SUCCESS);
  ASSERT_EQ(ops->Read(b + 100, 28, buf), EFI_SUCCESS);
  EXPECT_EQ(ops->Write(b - 4, 4, buf), EFI_INVALID_PARAMETER);

  const nvhost::FlashCounters &c = dev.counters();
  EXPECT_EQ(c.program_calls, 1u);
  EXPECT_EQ(c.bytes_programmed, 300u);
  EXPECT_EQ(c.bytes_changed, 2u);
  EXPECT_EQ(c.pages_programmed, 3u);
  EXPECT_EQ(c.erase_calls, 1u);
  EXPECT_EQ(c.blocks_erased, 2u);
  EXPECT_EQ(c.block_erases, (std::vector<uint32_t>{0, 1, 1, 0}));
  EXPECT_EQ(c.reads, 2u);
  EXPECT_EQ(c.bytes_read, 128u);
  EXPECT_EQ(c.failed_calls, 1u);
  const nvhost::FlashTimeModel &t = dev.time_model();
  // The write's bytes split 6 / 256 / 38 over the three pages.
  EXPECT_EQ(c.time_ns, t.page_chunk_ns(6) + t.page_chunk_ns(256) + t.page_chunk_ns(38) + 2 * t.sector_erase_ns +
                           128 * t.read_byte_ns);

  dev.reset_counters();
  EXPECT_EQ(dev.counters().time_ns, 0u);
  EXPECT_EQ(dev.counters().block_erases, std::vector<uint32_t>(4, 0));
}

// The datasheet model: a program pays its first byte and each further byte
// up to the page time; a 64 KB aligned run of an erase goes at the block
// rate, the rest sector by sector; the costliest call and span are kept.
TEST(DeviceTimeModel, ChargesLikeTheDatasheet) {
  const nvhost::FlashTimeModel t;
  EXPECT_EQ(t.page_chunk_ns(1), 30'000u);
  EXPECT_EQ(t.page_chunk_ns(3), 35'000u);
  EXPECT_EQ(t.page_chunk_ns(256), 30'000u + 255 * 2'500u);
  nvhost::FlashTimeModel slow;
  slow.next_byte_ns = 10'000;
  EXPECT_EQ(slow.page_chunk_ns(256), slow.page_program_ns);

  struct Case {
    uint64_t offset, count;  // erase range, from the device start
    uint64_t expect_ns;
  };
  const uint64_t S = t.sector_erase_ns, B = t.block_erase_ns;
  const Case cases[] = {
      {0, 4096, S},
      {0, 65536, B},
      {0, 65536 + 4096, B + S},
      {4096, 65536, 16 * S},           // not aligned: sector by sector
      {61440, 65536 + 8192, S + B + S},  // one sector, an aligned block, one sector
      {0, 131072, 2 * B},
  };
  for (const Case &k : cases) {
    FlashDevice dev(256 * 1024);
    const FlashDeviceOps *ops = dev.bind();
    ASSERT_EQ(ops->EnableWrite(), EFI_SUCCESS);
    ASSERT_EQ(ops->Erase(dev.base() + k.offset, k.count), EFI_SUCCESS);
    EXPECT_EQ(dev.counters().time_ns, k.expect_ns) << k.offset << " +" << k.count;
    EXPECT_EQ(dev.counters().blocks_erased, (k.count + 4095) / 4096);
    EXPECT_EQ(dev.counters().worst_call_ns, k.expect_ns);
  }

  FlashDevice dev(64 * 1024);
  const FlashDeviceOps *ops = dev.bind();
  ASSERT_EQ(ops->EnableWrite(), EFI_SUCCESS);
  const uint8_t zero[8] = {};
  dev.span_begin();
  ASSERT_EQ(ops->Write(dev.base(), 8, zero), EFI_SUCCESS);
  ASSERT_EQ(ops->Write(dev.base() + 8, 1, zero), EFI_SUCCESS);
  EXPECT_EQ(dev.span_end(), t.page_chunk_ns(8) + t.page_chunk_ns(1));
  ASSERT_EQ(ops->Erase(dev.base() + 4096, 4096), EFI_SUCCESS);
  EXPECT_EQ(dev.span_end(), S);
  EXPECT_EQ(dev.counters().worst_span_ns, S);
  EXPECT_EQ(dev.counters().worst_call_ns, S);
}

TEST_F(DeviceTest, NthCallFailsWithoutEffect) {
  const uint8_t zero[4] = {};
  dev.fail_call(Op::Write, 2, EFI_DEVICE_ERROR);
  EXPECT_EQ(ops->Write(b, 1, zero), EFI_SUCCESS);
  EXPECT_EQ(ops->Write(b + 1, 1, zero), EFI_DEVICE_ERROR);
  EXPECT_EQ(ops->Write(b + 2, 1, zero), EFI_SUCCESS);
  EXPECT_EQ(dev.peek(b, 3), (std::vector<uint8_t>{0x00, 0xFF, 0x00}));

  dev.fail_call(Op::Read, 1, EFI_NO_RESPONSE);
  uint8_t buf[2] = {0x11, 0x11};
  EXPECT_EQ(ops->Read(b, 2, buf), EFI_NO_RESPONSE);
  EXPECT_EQ(buf[0], 0x11);
  dev.fail_call(Op::EnableWrite, 1);
  ASSERT_EQ(ops->DisableWrite(), EFI_SUCCESS);
  EXPECT_EQ(ops->EnableWrite(), EFI_DEVICE_ERROR);
  EXPECT_FALSE(dev.write_enabled());
}

// A run of failing calls, and a Write that gives up after programming part
// of its range.
TEST_F(DeviceTest, RunsOfFailuresAndPartialWrites) {
  const uint8_t zero[8] = {};
  uint8_t buf[1];
  dev.fail_call(Op::Read, 2, EFI_DEVICE_ERROR, 3);
  std::vector<EFI_STATUS> got;
  for (int i = 0; i < 6; i++) got.push_back(ops->Read(b, 1, buf));
  EXPECT_EQ(got, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
                                          EFI_SUCCESS, EFI_SUCCESS}));

  ASSERT_EQ(ops->EnableWrite(), EFI_SUCCESS);
  dev.fail_call(Op::Write, 1, EFI_DEVICE_ERROR, 1, 3);
  EXPECT_EQ(ops->Write(b, 8, zero), EFI_DEVICE_ERROR);
  EXPECT_EQ(dev.peek(b, 5), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0xFF, 0xFF}));
  EXPECT_EQ(ops->Write(b + 4, 1, zero), EFI_SUCCESS);
  EXPECT_EQ(dev.peek(b + 4, 1), std::vector<uint8_t>{0x00});
}

// The byte at the cut keeps some of the bits it was to lose; the bytes before
// are done and the bytes after untouched; the device is dead until power-on.
TEST_F(DeviceTest, PowerCutWhileProgramming) {
  std::vector<uint8_t> zero(16, 0x00);
  bool saw_partial = false;
  for (uint64_t seed = 1; seed <= 32; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    dev.fill_raw(0xFF);
    dev.power_on();
    ASSERT_EQ(ops->EnableWrite(), EFI_SUCCESS);
    dev.arm_power_cut(5, Cut::ProgrammedBytes, seed);
    EXPECT_EQ(ops->Write(b + 100, 16, zero.data()), EFI_DEVICE_ERROR);
    EXPECT_TRUE(dev.power_cut_happened());
    EXPECT_EQ(dev.cut_address(), b + 105);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(byte(100 + i), 0x00);
    uint8_t cut = byte(105);
    saw_partial |= cut != 0x00 && cut != 0xFF;
    for (int i = 6; i < 16; ++i) EXPECT_EQ(byte(100 + i), 0xFF);
    // Dead until powered on.
    uint8_t buf[1];
    EXPECT_EQ(ops->Read(b, 1, buf), EFI_DEVICE_ERROR);
    EXPECT_EQ(ops->EnableWrite(), EFI_DEVICE_ERROR);
    dev.power_on();
    EXPECT_EQ(ops->Read(b + 105, 1, buf), EFI_SUCCESS);
    EXPECT_FALSE(dev.write_enabled());
    // The same seed gives the same partial byte.
    dev.fill_raw(0xFF);
    ASSERT_EQ(ops->EnableWrite(), EFI_SUCCESS);
    dev.arm_power_cut(5, Cut::ProgrammedBytes, seed);
    ops->Write(b + 100, 16, zero.data());
    EXPECT_EQ(byte(105), cut);
  }
  EXPECT_TRUE(saw_partial);
}

TEST_F(DeviceTest, PowerCutWhileErasing) {
  dev.fill_raw(0x00);
  dev.arm_power_cut(1, Cut::ErasedBlocks, 42);
  EXPECT_EQ(ops->Erase(b, 3 * FlashDevice::kBlockSize), EFI_DEVICE_ERROR);
  EXPECT_EQ(dev.cut_address(), b + FlashDevice::kBlockSize);
  std::vector<uint8_t> block1 = dev.peek(b + 4096, 4096);
  size_t ff = 0;
  for (uint8_t v : block1) {
    ASSERT_TRUE(v == 0xFF || v == 0x00);
    ff += v == 0xFF;
  }
  EXPECT_GT(ff, 0u);
  EXPECT_LT(ff, 4096u);
  for (uint64_t i = 0; i < 4096; ++i) {
    ASSERT_EQ(byte(i), 0xFF);                // done before the cut
    ASSERT_EQ(byte(2 * 4096 + i), 0x00);     // never reached
  }
  // Replays exactly.
  dev.power_on();
  dev.fill_raw(0x00);
  ASSERT_EQ(ops->EnableWrite(), EFI_SUCCESS);
  dev.arm_power_cut(1, Cut::ErasedBlocks, 42);
  ops->Erase(b, 3 * FlashDevice::kBlockSize);
  EXPECT_EQ(dev.peek(b + 4096, 4096), block1);
}

TEST_F(DeviceTest, PowerCutCountsBothUnitsWhenAsked) {
  const uint8_t zero[2] = {};
  dev.arm_power_cut(3, Cut::Any, 7);
  EXPECT_EQ(ops->Erase(b, 4096), EFI_SUCCESS);        // unit 1
  EXPECT_EQ(ops->Write(b, 2, zero), EFI_SUCCESS);     // units 2, 3
  EXPECT_FALSE(dev.power_cut_happened());
  EXPECT_EQ(ops->Erase(b + 4096, 4096), EFI_DEVICE_ERROR);  // unit 4 is cut
  EXPECT_TRUE(dev.power_cut_happened());
}

TEST(DeviceBinding, TableDrivesTheBoundDevice) {
  const FlashDeviceOps *ops = FlashDevice::ops();
  uint8_t v = 0;
  {
    FlashDevice a(4096), c(4096, 0x10000000);
    a.bind();
    c.raw()[0] = 0x12;
    a.raw()[0] = 0x34;
    ASSERT_EQ(ops->Read(a.base(), 1, &v), EFI_SUCCESS);
    EXPECT_EQ(v, 0x34);
    c.bind();
    ASSERT_EQ(ops->Read(0x10000000, 1, &v), EFI_SUCCESS);
    EXPECT_EQ(v, 0x12);
    EXPECT_EQ(FlashDevice::bound(), &c);
  }
  EXPECT_EQ(FlashDevice::bound(), nullptr);
  EXPECT_EQ(ops->Read(0, 1, &v), EFI_NOT_READY);
  EXPECT_EQ(ops->Unused, nullptr);
}

struct TempFile {
  std::string path;
  TempFile() {
    char tmpl[] = "/tmp/nvflash_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp");
    close(fd);
    path = tmpl;
    std::remove(path.c_str());  // the device creates it
  }
  ~TempFile() { std::remove(path.c_str()); }
  std::vector<uint8_t> contents() const {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }
};

TEST(DeviceFile, TheFileIsTheFlash) {
  TempFile tmp;
  const uint8_t data[3] = {0x01, 0x02, 0x03};
  {
    FlashDevice dev(tmp.path, 8192);
    EXPECT_TRUE(dev.file_backed());
    const FlashDeviceOps *ops = dev.bind();
    ASSERT_EQ(ops->EnableWrite(), EFI_SUCCESS);
    ASSERT_EQ(ops->Write(dev.base() + 4096, 3, data), EFI_SUCCESS);
    // Visible in the file while the device is still open.
    std::vector<uint8_t> f = tmp.contents();
    ASSERT_EQ(f.size(), 8192u);
    EXPECT_EQ(f[0], 0xFF);  // a new file starts erased
    EXPECT_EQ(f[4096], 0x01);
    EXPECT_EQ(f[4098], 0x03);
    ASSERT_EQ(ops->Erase(dev.base() + 4096, 1), EFI_SUCCESS);
    EXPECT_EQ(tmp.contents()[4096], 0xFF);
    ASSERT_EQ(ops->Write(dev.base() + 10, 3, data), EFI_SUCCESS);
  }
  // Reopened, the flash holds what was programmed; size 0 takes the file's.
  FlashDevice again(tmp.path, 0);
  EXPECT_EQ(again.size(), 8192u);
  EXPECT_EQ(again.peek(again.base() + 10, 3), std::vector<uint8_t>(data, data + 3));
  EXPECT_THROW(FlashDevice(tmp.path, 4096), std::runtime_error);
}

}  // namespace
