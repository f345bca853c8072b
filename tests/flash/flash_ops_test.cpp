// Block erase, range erase and program, the memory-backed table, the
// scratch pool and status-code reporting.
#include <gtest/gtest.h>

#include <cstring>

#include "flash/flash.h"
#include "nv_state.h"
#include "nv_status.h"
#include "support/flash_fixture.h"

using nvhost::FlashDevice;
using nvhost::StatusReport;
using nvtest::FlashRig;
using Op = FlashDevice::Op;

namespace {

const StatusReport kFlashFailure{SC_TYPE_ERROR_MAJOR, SC_VALUE_FLASH_FAILURE, 0, true, true};
const StatusReport kRewriteStart{SC_TYPE_PROGRESS, SC_VALUE_REWRITE_START, 0, true, true};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7) & 0x7F;  // never 0xFF
  return v;
}

struct FlashOps : ::testing::Test {
  FlashRig rig{{.copy_size = 16 * 1024}};
  FlashDevice &dev = rig.dev();
  const FlashDeviceOps *ops = FlashDevice::ops();
  uint64_t c0 = rig.copy_addr(0);

  // Copy 0 and the image hold the same non-erased bytes.
  void SetUp() override {
    std::vector<uint8_t> p = pattern(rig.copy_size(), 3);
    rig.put_copy(0, p);
    std::memcpy(rig.image(), p.data(), p.size());
    dev.set_trace(true);
  }
  std::vector<uint8_t> flash(uint64_t off, uint64_t n) { return dev.peek(c0 + off, n); }
  const std::vector<StatusReport> &reports() { return rig.core().status_reports(); }
};

TEST_F(FlashOps, BlockEraseKeepsBytesOutsideTheRange) {
  std::vector<uint8_t> before = rig.copy(0);
  ASSERT_EQ(ops->EnableWrite(), EFI_SUCCESS);
  // 10 bytes starting 5 bytes into a block.
  ASSERT_TRUE(block_erase(ops, c0 + 4096 + 5, 10));
  std::vector<uint8_t> after = rig.copy(0);
  for (size_t i = 0; i < after.size(); ++i) {
    bool erased = i >= 4096 + 5 && i < 4096 + 15;
    ASSERT_EQ(after[i], erased ? 0xFF : before[i]) << "offset " << i;
  }
  // Across three blocks: head of the first and tail of the last survive.
  ASSERT_TRUE(block_erase(ops, c0 + 100, 2 * 4096 + 50));
  after = rig.copy(0);
  for (size_t i = 0; i < 3 * 4096; ++i) {
    bool erased = (i >= 100 && i < 2 * 4096 + 150) || (i >= 4096 + 5 && i < 4096 + 15);
    ASSERT_EQ(after[i], erased ? 0xFF : before[i]) << "offset " << i;
  }
  EXPECT_EQ(g_nv.scratch.mask, 0);  // the slot went back
  EXPECT_TRUE(block_erase(ops, c0, 0));
  EXPECT_TRUE(reports().empty());
}

TEST_F(FlashOps, AlignedBlockEraseNeedsNoScratchSlot) {
  uint8_t *slots[3];
  for (uint8_t *&s : slots) ASSERT_NE(s = scratch_get(16), nullptr);
  ASSERT_EQ(ops->EnableWrite(), EFI_SUCCESS);
  EXPECT_TRUE(block_erase(ops, c0 + 4096, 4096));
  EXPECT_EQ(flash(4096, 4096), std::vector<uint8_t>(4096, 0xFF));
  // Unaligned with no slot free: nothing erased, nothing reported.
  std::vector<uint8_t> before = rig.copy(0);
  dev.clear_trace();
  EXPECT_FALSE(block_erase(ops, c0 + 8192 + 1, 16));
  EXPECT_EQ(rig.copy(0), before);
  EXPECT_TRUE(dev.trace().empty());
  EXPECT_TRUE(reports().empty());
  for (uint8_t *s : slots) scratch_put(s);
}

TEST_F(FlashOps, EraseRangeOverErasedImageMakesNoFlashCall) {
  std::memset(rig.image() + 1000, 0xFF, 3000);
  dev.clear_trace();
  // Unaligned and aligned starts take the same answer.
  EXPECT_TRUE(rig.iface()->erase_range(rig.iface(), rig.image() + 1000, 3000));
  EXPECT_TRUE(rig.iface()->erase_range(rig.iface(), rig.image() + 1001, 2999));
  EXPECT_TRUE(rig.iface()->erase_range(rig.iface(), rig.image() + 1000, 0));
  EXPECT_TRUE(dev.trace().empty());
  // One programmed byte at the very end is enough to go to flash.
  rig.image()[3999] = 0x7E;
  ASSERT_EQ(ops->EnableWrite(), EFI_SUCCESS);
  EXPECT_TRUE(rig.iface()->erase_range(rig.iface(), rig.image() + 1000, 3000));
  EXPECT_FALSE(dev.trace().empty());
}

TEST_F(FlashOps, EraseRangeErasesFlashThenImage) {
  std::vector<uint8_t> before = rig.copy(0);
  ASSERT_TRUE(rig.iface()->enable_write(rig.iface(), nullptr, 0));
  EXPECT_TRUE(rig.iface()->erase_range(rig.iface(), rig.image() + 5000, 300));
  rig.iface()->disable_write(rig.iface(), nullptr, 0);
  EXPECT_FALSE(dev.write_enabled());
  std::vector<uint8_t> after = rig.copy(0);
  for (size_t i = 0; i < after.size(); ++i) {
    bool erased = i >= 5000 && i < 5300;
    ASSERT_EQ(after[i], erased ? 0xFF : before[i]) << "offset " << i;
    ASSERT_EQ(rig.image()[i], after[i]) << "offset " << i;
  }
}

TEST_F(FlashOps, ProgramRangeProgramsFlashThenImage) {
  std::vector<uint8_t> src = {0x01, 0x02, 0x04, 0x08};
  ASSERT_TRUE(rig.iface()->enable_write(rig.iface(), nullptr, 0));
  ASSERT_TRUE(rig.iface()->erase_range(rig.iface(), rig.image() + 8192, 4096));
  EXPECT_TRUE(rig.iface()->program_range(rig.iface(), rig.image() + 8200, 4, src.data()));
  EXPECT_EQ(flash(8200, 4), src);
  EXPECT_TRUE(rig.image_matches(0, 8192, 4096));
  // The source may be the image range itself: the image bytes are programmed.
  rig.image()[8300] = 0x42;
  EXPECT_TRUE(rig.iface()->program_range(rig.iface(), rig.image() + 8300, 1, rig.image() + 8300));
  EXPECT_EQ(flash(8300, 1)[0], 0x42);
  dev.clear_trace();
  EXPECT_TRUE(rig.iface()->program_range(rig.iface(), rig.image() + 8300, 0, src.data()));
  EXPECT_TRUE(dev.trace().empty());
}

TEST_F(FlashOps, FailedProgramLeavesFlashBytesInImage) {
  // The image is stale (differs from flash) and the write fails: afterwards
  // the image shows the flash, not the source and not its stale bytes.
  std::vector<uint8_t> src = {0x00, 0x00, 0x00};
  std::memset(rig.image() + 700, 0x11, 3);
  ASSERT_TRUE(rig.iface()->enable_write(rig.iface(), nullptr, 0));
  dev.fail_call(Op::Write, 1);
  EXPECT_FALSE(rig.iface()->program_range(rig.iface(), rig.image() + 700, 3, src.data()));
  EXPECT_TRUE(rig.image_matches(0, 700, 3));
  EXPECT_NE(rig.image()[700], 0x00);
  EXPECT_EQ(reports(), std::vector<StatusReport>{kFlashFailure});
}

TEST_F(FlashOps, EnableWriteFailureIsReported) {
  dev.fail_call(Op::EnableWrite, 1);
  EXPECT_FALSE(rig.iface()->enable_write(rig.iface(), rig.image(), 1));
  EXPECT_EQ(reports(), std::vector<StatusReport>{kFlashFailure});
  // DisableWrite's answer is ignored.
  dev.fail_call(Op::DisableWrite, 1);
  EXPECT_TRUE(rig.iface()->disable_write(rig.iface(), rig.image(), 1));
}

TEST_F(FlashOps, FlashWriteReportsOnlyBeforeRuntimeButBlockEraseAlways) {
  ASSERT_EQ(ops->EnableWrite(), EFI_SUCCESS);
  g_nv.runtime = TRUE;
  uint8_t z = 0;
  dev.fail_call(Op::Write, 1);
  EXPECT_FALSE(flash_write(ops, c0, 1, &z));
  EXPECT_TRUE(reports().empty());
  dev.fail_call(Op::Erase, 1);
  EXPECT_FALSE(block_erase(ops, c0, 4096));
  EXPECT_EQ(reports(), std::vector<StatusReport>{kFlashFailure});

  // Before runtime, a failed restore write is reported by the write and by
  // the erase.
  g_nv.runtime = FALSE;
  rig.core().clear_status_reports();
  dev.fail_call(Op::Write, 1);
  EXPECT_FALSE(block_erase(ops, c0 + 10, 10));
  EXPECT_EQ(reports(), (std::vector<StatusReport>{kFlashFailure, kFlashFailure}));
  EXPECT_EQ(g_nv.scratch.mask, 0);
}

struct Recorder {
  EFI_SMM_STATUS_CODE_PROTOCOL proto;
  int calls;
};

EFI_STATUS EFIAPI record_value(const EFI_SMM_STATUS_CODE_PROTOCOL *self, EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE v,
                               UINT32, const EFI_GUID *, const VOID *) {
  reinterpret_cast<Recorder *>(const_cast<EFI_SMM_STATUS_CODE_PROTOCOL *>(self))->calls += int(v);
  return EFI_SUCCESS;
}

TEST_F(FlashOps, StatusCodeProtocolIsLocatedOnFirstUse) {
  nvhost::SmmCore bare({.smram_size = 1 << 20, .status_code_protocol = false});
  g_nv.smst = bare.smst();
  g_nv.status_code = nullptr;
  status_code_report(1, 2);  // nothing to report to: no effect
  EXPECT_EQ(g_nv.status_code, nullptr);
  // Installed later, it is found by the next report.
  static Recorder rec;
  rec = {{record_value}, 0};
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bare.install_protocol(&h, EFI_SMM_STATUS_CODE_PROTOCOL_GUID, &rec.proto), EFI_SUCCESS);
  status_code_report(1, 2);
  EXPECT_EQ(g_nv.status_code, &rec.proto);
  EXPECT_EQ(rec.calls, 2);
  g_nv.runtime = TRUE;
  status_code_report(1, 4);
  status_code_report_always(1, 8);
  EXPECT_EQ(rec.calls, 10);
}

TEST(MemoryFlashAccess, ChangesOnlyMemory) {
  FlashAccess *m = memory_flash_iface();
  std::vector<uint8_t> img = nvtest::make_region(8192, {.state = 0xF0, .ext_offset = 72, .ext_size = 20});
  nvtest::fill_records(img, 9, 4000);
  EXPECT_TRUE(m->enable_write(m, img.data(), 1));
  EXPECT_TRUE(m->erase_range(m, img.data() + 200, 10));
  EXPECT_EQ(std::vector<uint8_t>(img.begin() + 200, img.begin() + 210), std::vector<uint8_t>(10, 0xFF));
  const uint8_t src[2] = {0xAB, 0xCD};
  EXPECT_TRUE(m->program_range(m, img.data() + 200, 2, src));  // a copy, not an AND
  EXPECT_EQ(img[200], 0xAB);
  EXPECT_TRUE(m->disable_write(m, img.data(), 1));
  EXPECT_EQ(m->finish_rewrite(m, FALSE, img.data()), EFI_SUCCESS);
  EXPECT_EQ(m->reserved(m), EFI_SUCCESS);
  EXPECT_EQ(m->verify(m, img.data()), EFI_SUCCESS);
  UINT32 hs = 0x1234;
  EXPECT_EQ(m->load(m, img.data(), img.size(), FALSE, &hs), EFI_SUCCESS);
}

TEST(MemoryFlashAccess, BeginRewriteErasesTheRecordArea) {
  nvhost::SmmCore core;
  nv_state_reset();
  g_nv.smst = core.smst();
  FlashAccess *m = memory_flash_iface();
  // With a region header (96 bytes): the header and FFS header stay.
  std::vector<uint8_t> img = nvtest::make_region(8192, {.state = 0xF0, .ext_offset = 72, .ext_size = 20});
  nvtest::fill_records(img, 1, 8192);
  std::vector<uint8_t> before = img;
  EXPECT_EQ(m->begin_rewrite(m, img.data(), img.size()), EFI_SUCCESS);
  EXPECT_TRUE(std::equal(img.begin(), img.begin() + 120, before.begin()));
  EXPECT_EQ(std::vector<uint8_t>(img.begin() + 120, img.end()), std::vector<uint8_t>(8192 - 120, 0xFF));
  // Without one (volatile store, compacted copy): everything.
  std::vector<uint8_t> bare(4096, 0x00);
  EXPECT_EQ(m->begin_rewrite(m, bare.data(), bare.size()), EFI_SUCCESS);
  EXPECT_EQ(bare, std::vector<uint8_t>(4096, 0xFF));
  EXPECT_EQ(core.status_reports(), (std::vector<StatusReport>{kRewriteStart, kRewriteStart}));
  nv_state_reset();
}

TEST(ScratchPool, HandsOutThreeEqualSlots) {
  nv_state_reset();
  EXPECT_EQ(scratch_get(1), nullptr);  // never allocated
  std::vector<uint8_t> block(301);
  scratch_pool_set(block.data(), 301);
  EXPECT_EQ(g_nv.scratch.slot_size, 100u);
  EXPECT_EQ(scratch_get(101), nullptr);  // larger than a slot
  uint8_t *a = scratch_get(100), *b = scratch_get(1), *c = scratch_get(0);
  EXPECT_EQ(a, block.data());
  EXPECT_EQ(b, block.data() + 100);
  EXPECT_EQ(c, block.data() + 200);
  EXPECT_EQ(scratch_get(1), nullptr);  // a fourth while three are out
  scratch_put(b + 1);                  // inside a slot, not its start
  scratch_put(block.data() + 300);
  scratch_put(nullptr);
  EXPECT_EQ(g_nv.scratch.mask, 0x07);
  scratch_put(b);
  EXPECT_EQ(scratch_get(50), b);  // the lowest free slot
  scratch_put(a);
  scratch_put(a);  // twice: harmless
  EXPECT_EQ(scratch_get(50), a);
  nv_state_reset();
}

}  // namespace
