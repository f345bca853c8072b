// The Super I/O model: configuration mode, logical devices, port log.
#include <gtest/gtest.h>

#include "host/superio.h"

using nvhost::PortAccess;
using nvhost::SuperIo;

namespace {

// Configuration mode opens after the key 0x87 is written twice in a row to the index port. The
// tests drive the chip through its ports as firmware would, and use reg and set_reg to reach the
// registers directly.
void enter(SuperIo &c) {
  c.out(SuperIo::INDEX_PORT, 0x87);
  c.out(SuperIo::INDEX_PORT, 0x87);
}

// Register 0x07 selects the logical device, so it must be written first; otherwise the value would
// go to whichever device was selected before.
void write_reg(SuperIo &c, uint8_t ldn, uint8_t reg, uint8_t v) {
  c.out(0x2E, 0x07);
  c.out(0x2F, ldn);
  c.out(0x2E, reg);
  c.out(0x2F, v);
}

TEST(SuperIo, RegistersAreReachableOnlyInConfigurationMode) {
  SuperIo chip;
  write_reg(chip, 0x08, 0xF6, 0x0F);
  EXPECT_EQ(chip.reg(0x08, 0xF6), 0x00) << "writes outside configuration mode are ignored";
  EXPECT_EQ(chip.in(0x2F), 0xFF) << "the data port floats outside configuration mode";

  enter(chip);
  ASSERT_TRUE(chip.config_mode());
  write_reg(chip, 0x08, 0xF6, 0x0F);
  write_reg(chip, 0x0B, 0xF6, 0x22);
  EXPECT_EQ(chip.reg(0x08, 0xF6), 0x0F);
  EXPECT_EQ(chip.reg(0x0B, 0xF6), 0x22) << "each logical device has its own registers";
  chip.out(0x2E, 0x07);
  EXPECT_EQ(chip.in(0x2F), 0x0B) << "the device select register reads back";

  chip.out(0x2E, 0xAA);
  EXPECT_FALSE(chip.config_mode());
  EXPECT_EQ(chip.in(0x2F), 0xFF);
}

TEST(SuperIo, EnterNeedsTwoKeysInARow) {
  SuperIo chip;
  chip.out(0x2E, 0x87);
  // The other value breaks the sequence, so the next 0x87 counts as a first key again.
  chip.out(0x2E, 0x07);
  chip.out(0x2E, 0x87);
  EXPECT_FALSE(chip.config_mode());
  chip.out(0x2E, 0x87);
  EXPECT_TRUE(chip.config_mode());
}

TEST(SuperIo, LogsEveryAccessWithReadValues) {
  SuperIo chip;
  chip.out(0xED, 0x55);
  enter(chip);
  chip.out(0x2E, 0x07);
  chip.out(0x2F, 0x08);
  chip.out(0x2E, 0x30);
  // Stores the value without a port access, so the expected log has no entry for it.
  chip.set_reg(0x08, 0x30, 0x01);
  uint8_t v = chip.in(0x2F);
  EXPECT_EQ(v, 0x01);
  std::vector<PortAccess> want = {{true, 0xED, 0x55}, {true, 0x2E, 0x87}, {true, 0x2E, 0x87}, {true, 0x2E, 0x07},
                                  {true, 0x2F, 0x08}, {true, 0x2E, 0x30}, {false, 0x2F, 0x01}};
  EXPECT_EQ(chip.log(), want);
}

TEST(SuperIo, ServesTheSmmIoPortServices) {
  SuperIo chip;
  // The table starts zeroed, so Read is null before attach, and detach must bring that null back.
  EFI_SMM_SYSTEM_TABLE2 smst{};
  chip.attach(&smst);
  uint8_t key = 0x87;
  // Width 0 means 8-bit, and each call writes one key. Width 1, used for the read below, means
  // 16-bit.
  ASSERT_EQ(smst.SmmIo.Io.Write(&smst.SmmIo, 0, 0x2E, 1, &key), EFI_SUCCESS);
  ASSERT_EQ(smst.SmmIo.Io.Write(&smst.SmmIo, 0, 0x2E, 1, &key), EFI_SUCCESS);
  EXPECT_TRUE(chip.config_mode());
  uint8_t v = 0;
  EXPECT_EQ(smst.SmmIo.Io.Read(&smst.SmmIo, 1, 0x2F, 1, &v), EFI_INVALID_PARAMETER) << "only 8-bit accesses";
  chip.detach(&smst);
  EXPECT_EQ(smst.SmmIo.Io.Read, nullptr) << "the services it replaced are back";
}

}  // namespace
