// The watchdog bracket: exact port sequences of arm and disarm.
#include <gtest/gtest.h>

#include <map>

#include "host/superio.h"
#include "nv_state.h"
#include "update/watchdog.h"

using nvhost::PortAccess;
using nvhost::SuperIo;

namespace nvhost {
// Has to be in the namespace of PortAccess for the test library to find it. The cast to int makes
// the byte print as a number, as in "out 2e <- 87".
void PrintTo(const PortAccess &a, std::ostream *os) {
  *os << (a.write ? "out " : "in ") << std::hex << a.port << (a.write ? " <- " : " -> ") << int(a.value)
      << std::dec;
}
}  // namespace nvhost

namespace {

// Builds the expected port log from the register tables, tracking register
// values so reads carry what the chip returns.
class Expect {
 public:
  // Keeps a reference, not a copy, so the expected log must be built before the code under test
  // changes the chip's registers.
  explicit Expect(const SuperIo &chip) : chip_(chip) {}
  std::vector<PortAccess> log;

  void out(uint16_t port, uint8_t v) { log.push_back({true, port, v}); }
  void in(uint16_t port, uint8_t v) { log.push_back({false, port, v}); }
  // A value written earlier in the expected sequence wins over the chip's present one. Register
  // 0xF5 starts at 0x0B, the first update leaves 0x09, and so the second update must read 0x09.
  uint8_t value(uint8_t ldn, uint8_t reg) {
    auto it = regs_.find({ldn, reg});
    return it != regs_.end() ? it->second : chip_.reg(ldn, reg);
  }
  void select(uint8_t ldn) {
    out(0x2E, 0x07);
    out(0x2F, ldn);
  }
  // Step 1 of both tables: the prior state P.
  void prior(uint8_t p) {
    // Selects device 0x0B and reads the selection back. A chip in configuration mode returns 0x0B;
    // otherwise the read gives 0xFF.
    select(0x0B);
    out(0x2E, 0x07);
    in(0x2F, p);
  }
  void enter() {
    out(0x2E, 0x87);
    out(0x2E, 0x87);
  }
  void write(uint8_t ldn, uint8_t reg, uint8_t v) {
    select(ldn);
    out(0x2E, reg);
    out(0x2F, v);
    regs_[{ldn, reg}] = v;
  }
  void read(uint8_t ldn, uint8_t reg) {
    select(ldn);
    out(0x2E, reg);
    in(0x2F, value(ldn, reg));
  }
  // Eight port accesses, since the read and the write each select the device again. Clearing comes
  // after setting, so a bit given in both masks ends up clear.
  void update(uint8_t ldn, uint8_t reg, uint8_t set, uint8_t clear) {
    uint8_t v = value(ldn, reg);
    read(ldn, reg);
    write(ldn, reg, uint8_t((v | set) & ~clear));
  }

 private:
  const SuperIo &chip_;
  std::map<std::pair<uint8_t, uint8_t>, uint8_t> regs_;
};

// With the values from SetUp, 0xE6 goes from 0x05 to 0x45, 0xF0 from 0x01 to 0x81, 0xF5 from 0x0B
// to 0x01 and 0xF7 from 0x13 to 0x03. Register 0xF6 is zeroed before the last changes and gets
// 0x0F at the very end.
void expect_arm(Expect &e, uint8_t prior) {
  e.prior(prior);
  e.enter();
  e.update(0x0B, 0xE6, 0x40, 0);
  e.update(0x0D, 0xF0, 0x80, 0);
  e.update(0x08, 0x30, 0x01, 0);
  e.update(0x08, 0xF5, 0, 0x02);
  e.write(0x08, 0xF6, 0x00);
  e.update(0x08, 0xF7, 0, 0x10);
  e.update(0x08, 0xF5, 0, 0x08);
  e.read(0x08, 0xF6);
  e.write(0x08, 0xF6, 0x0F);
  // Configuration mode is left just when the sequence itself entered it; a prior value of 0x0B
  // means it was already on.
  if (prior == 0xFF) e.out(0x2E, 0xAA);
}

void expect_disarm(Expect &e, uint8_t prior) {
  // Twenty writes to port 0xED come before the first access to the chip.
  for (int i = 0; i < 5; i++) {
    e.out(0xED, 0x55);
    e.out(0xED, 0xAA);
    e.out(0xED, 0x55);
    e.out(0xED, 0xAA);
  }
  e.prior(prior);
  e.enter();
  e.update(0x0B, 0xE6, 0, 0x40);
  e.update(0x08, 0x30, 0x01, 0);
  e.write(0x08, 0xF6, 0x00);
  e.update(0x08, 0xF7, 0, 0x10);
  // The bit set in 0x30 above is cleared last, after 0xF6 and 0xF7 have been written.
  e.update(0x08, 0x30, 0, 0x01);
  if (prior == 0xFF) e.out(0x2E, 0xAA);
}

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    nv_state_reset();
    chip.attach(&smst);
    // Set after nv_state_reset, so the reset cannot undo it.
    g_nv.smst = &smst;
    // A chip left timed out by an earlier bracket, with other mode bits set.
    chip.set_reg(0x08, 0xF5, 0x0B);
    chip.set_reg(0x08, 0xF7, 0x13);
    chip.set_reg(0x0B, 0xE6, 0x05);
    chip.set_reg(0x0D, 0xF0, 0x01);
  }
  void TearDown() override {
    chip.detach(&smst);
    nv_state_reset();
  }
  SuperIo chip;
  EFI_SMM_SYSTEM_TABLE2 smst{};
};

TEST_F(Watchdog, ArmAndDisarmFollowTheTablesAndLeaveConfigurationMode) {
  Expect e(chip);
  expect_arm(e, 0xFF);
  watchdog_arm();
  EXPECT_EQ(chip.log(), e.log);
  EXPECT_TRUE(chip.watchdog_running());
  EXPECT_EQ(chip.reg(0x08, 0xF6), 0x0F);
  EXPECT_EQ(chip.reg(0x08, 0xF7), 0x03) << "time-out status cleared, other bits kept";
  EXPECT_EQ(chip.reg(0x08, 0xF5), 0x01);
  EXPECT_FALSE(chip.config_mode());

  chip.clear_log();
  // A new Expect starts from the registers as arming left them, so its reads carry the armed
  // values.
  Expect d(chip);
  expect_disarm(d, 0xFF);
  watchdog_disarm();
  EXPECT_EQ(chip.log(), d.log);
  EXPECT_FALSE(chip.watchdog_running());
  EXPECT_EQ(chip.reg(0x08, 0x30) & 0x01, 0);
  EXPECT_EQ(chip.reg(0x0B, 0xE6), 0x05);
  EXPECT_FALSE(chip.config_mode());
}

TEST_F(Watchdog, ChipAlreadyInConfigurationModeStaysInIt) {
  chip.set_config_mode(true);
  Expect e(chip);
  expect_arm(e, 0x0B);
  watchdog_arm();
  EXPECT_EQ(chip.log(), e.log);
  EXPECT_TRUE(chip.config_mode());

  chip.clear_log();
  Expect d(chip);
  expect_disarm(d, 0x0B);
  watchdog_disarm();
  EXPECT_EQ(chip.log(), d.log);
  EXPECT_TRUE(chip.config_mode());
}

TEST_F(Watchdog, NoPortServicesNoAccess) {
  g_nv.smst = nullptr;
  watchdog_arm();
  watchdog_disarm();
  EXPECT_TRUE(chip.log().empty());
}

}  // namespace

// The bracket around a whole SetVariable dispatch.
#include "support/store_fixture.h"
#include "update/setvar_util.h"

namespace {

using namespace setvar_test;

const EFI_GUID kGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// One Expect covers both halves, so the reads of the disarm half carry what the arm half wrote,
// though the chip has not run yet.
std::vector<PortAccess> bracket(const SuperIo &chip) {
  Expect e(chip);
  expect_arm(e, 0xFF);
  expect_disarm(e, 0xFF);
  return e.log;
}

TEST(WatchdogBracket, EveryDispatchArmsAndDisarmsOnce) {
  nvtest::StoreFixture f;
  auto want = bracket(f.superio());
  EXPECT_EQ(dispatch(u"Var", kGuid, 0x07, pattern(8, 1)), EFI_SUCCESS);
  EXPECT_EQ(f.superio().log(), want) << "a write";
  f.superio().clear_log();
  // Built again because the first dispatch may have left registers changed. Equality with the
  // whole log also shows that nothing else touched a port.
  want = bracket(f.superio());
  EXPECT_EQ(dispatch(u"Missing", kGuid, 0x00, {}), EFI_NOT_FOUND);
  EXPECT_EQ(f.superio().log(), want) << "a write the core refuses";
  EXPECT_FALSE(f.superio().watchdog_running());
}

// 0x04 lacks the boot-service bit, so the request is turned away before arming. set() calls the
// core without the dispatch around it.
TEST(WatchdogBracket, PrecheckRefusalAndDirectCoreCallsLeaveItAlone) {
  nvtest::StoreFixture f;
  EXPECT_EQ(dispatch(u"Var", kGuid, 0x04, pattern(8, 1)), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(f.superio().log().empty()) << "refused before the bracket";
  EXPECT_EQ(set(u"Var", kGuid, 0x07, pattern(8, 1)), EFI_SUCCESS);
  EXPECT_EQ(set(u"Var", kGuid, 0x00, {}), EFI_SUCCESS);
  EXPECT_TRUE(f.superio().log().empty()) << "the core called directly, as hooks do, touches no port";
}

}  // namespace
