/*
 * Starts with copy 0 in state 0xF8, lets load take it over, then rewrites and verifies. The state
 * bytes record the progress, each step clearing one more bit: copy 0 goes 0xF8, 0xF0, 0xE0, while
 * copy 1 ends at 0xF0.
 */
#include <gtest/gtest.h>
#include "flash/flash.h"
#include "nv_state.h"
#include "nv_status.h"
#include "support/flash_fixture.h"
using namespace nvtest;
TEST(Smoke, LoadTakeOverAndRewrite) {
  FlashRig rig;
  auto img = make_region(rig.copy_size(), {.state = 0xF8});
  fill_records(img, 1);
  rig.put_copy(0, img);
  UINT32 hs = 0;
  EXPECT_EQ(rig.iface()->load(rig.iface(), rig.image(), rig.copy_size(), FALSE, &hs), STATUS_COPY_TAKEN_OVER);
  EXPECT_EQ(hs, 96u);
  EXPECT_EQ(rig.copy_state_byte(0), 0xF0);
  EXPECT_EQ(rig.iface()->begin_rewrite(rig.iface(), rig.image(), rig.copy_size()), EFI_SUCCESS);
  EXPECT_EQ(rig.iface()->finish_rewrite(rig.iface(), FALSE, rig.image()), EFI_SUCCESS);
  EXPECT_EQ(rig.copy_state_byte(0), 0xE0);
  EXPECT_EQ(rig.copy_state_byte(1), 0xF0);
  EXPECT_EQ(rig.iface()->verify(rig.iface(), rig.image()), EFI_SUCCESS);
  EXPECT_TRUE(rig.guards_intact());
  EXPECT_EQ(rig.core().status_reports().size(), 1u);
}
