// The platform on the PE32+ driver images pe_images builds: both start through
// their entry points, away from their preferred base; what the platform then
// reaches (the SMM variable protocol, the field map, the communication buffer)
// is the images' code; the linked driver is never touched; SMM entries run on
// the measured SMM stack; a reset loads fresh copies over the same flash.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/platform.h"
#include "nv_state.h"

using namespace nvhost;

namespace {

std::string images_dir() { return std::string(NV_BINARY_DIR) + "/pe"; }

bool inside(const PeImage *img, const void *p) { return img != nullptr && img->contains(p); }

TEST(PlatformImages, BootsTheImagesAndReachesThemOnlyThroughWhatTheyPublish) {
  if (!std::filesystem::exists(images_dir() + "/nvstore_smm.efi"))
    GTEST_SKIP() << "no driver images in " << images_dir()
                 << ": the pe_images test builds them (it skips only without clang and lld)";
  PlatformOptions o;
  o.driver_images = images_dir();
  auto p = std::make_unique<Platform>(o);
  ASSERT_NE(p->nvstore_image(), nullptr);
  ASSERT_NE(p->field_map_image(), nullptr);
  for (const PeImage *img : {p->nvstore_image(), p->field_map_image()}) {
    EXPECT_NE(uint64_t(reinterpret_cast<uintptr_t>(img->base())), img->preferred_base());
    EXPECT_GT(img->relocations_applied(), 0u);
  }
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  EXPECT_EQ(p->field_map_status(), EFI_SUCCESS);
  // The linked driver's module record was never used.
  EXPECT_EQ(g_nv.smst, nullptr);

  NV_VARIABLE_SERVICES *v = p->smm_variable();
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(inside(p->nvstore_image(), reinterpret_cast<const void *>(v->SetVariable)));
  EXPECT_TRUE(inside(p->nvstore_image(), reinterpret_cast<const void *>(v->GetVariable)));
  const SETUP_FIELD_MAP_PROTOCOL *map = p->setup_field_map();
  ASSERT_NE(map, nullptr);
  EXPECT_TRUE(inside(p->field_map_image(), map));
  EXPECT_GT(p->smm().smi_handler_count(NV_MAILBOX_GUID), 0u);

  // Through the communication buffer (the OS path) and back after a reset,
  // which boots fresh copies of the images over the same flash.
  std::u16string name = u"ImageNote";
  EFI_GUID guid = {0x6d1c1e0a, 0x6f3b, 0x4a52, {0x9c, 0x1e, 0x2f, 0x0d, 0x9a, 0x7b, 0x3c, 0x44}};
  const char text[] = "loaded";
  ASSERT_EQ(p->boot_driver().set_variable(reinterpret_cast<const CHAR16 *>(name.c_str()), &guid,
                                          EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof text,
                                          text),
            EFI_SUCCESS);
  const SmmStack *stack = p->smm().smm_stack();
  ASSERT_NE(stack, nullptr);
  EXPECT_GT(stack->deepest(), 256u);
  EXPECT_LT(stack->deepest(), stack->size());

  Platform::reset(p);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  EXPECT_EQ(g_nv.smst, nullptr);
  char back[sizeof text] = {};
  UINTN size = sizeof back;
  UINT32 attrs = 0;
  ASSERT_EQ(p->smm_variable()->GetVariable(reinterpret_cast<CHAR16 *>(name.data()), &guid, &attrs, &size, back),
            EFI_SUCCESS);
  EXPECT_STREQ(back, text);
  EXPECT_EQ(attrs, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
}

}  // namespace
