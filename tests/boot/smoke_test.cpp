/*
 * Boots a platform, writes a three-byte variable, resets, boots again and expects the same length
 * back.
 */
#include <gtest/gtest.h>

#include "host/platform.h"
#include "nv_state.h"

using namespace nvhost;

TEST(BootSmoke, Boots) {
  auto p = std::make_unique<Platform>();
  EXPECT_EQ(p->boot(), EFI_SUCCESS);
  ASSERT_NE(p->smm_variable(), nullptr);
  EFI_GUID g = {1, 2, 3, {4}};
  CHAR16 name[] = u"Var";
  uint8_t v[3] = {1, 2, 3};
  // The non-volatile bit in 7 is what lets the variable outlive the reset.
  EXPECT_EQ(p->smm_variable()->SetVariable(name, &g, 7, 3, v), EFI_SUCCESS);
  Platform::reset(p);
  EXPECT_EQ(p->boot(), EFI_SUCCESS);
  uint8_t out[8];
  UINTN n = sizeof out;
  EXPECT_EQ(p->smm_variable()->GetVariable(name, &g, nullptr, &n, out), EFI_SUCCESS);
  EXPECT_EQ(n, 3u);
}
