// Secure Boot modes on the booted platform without signatures: the published
// mode variables, the protected names, the SecureBootSetup hook and the
// SecureBootEnable alias, the key classes and the provisioning window.
#include <gtest/gtest.h>

#include "auth/secure_boot.h"
#include "host/platform.h"
#include "nv_state.h"
#include "nv_signature.h"
#include "support/boot_support.h"
#include "lookup/lookup.h"
#include "update/setvar.h"
#include "update/special.h"

namespace {

using nvtest::Bytes;
using nvtest::comm_get;
using nvtest::comm_set;

// Boots a platform for each fixture test and checks how mode and setup variables react as the
// provisioning window goes from open to closed. Most writes go through comm_set, where the
// protections apply; variable_set_core plants values that comm_set would refuse or redirect.
// Results are read back with comm_get or from the global g_nv, which describes the platform booted
// last. Order matters within a test: whatever needs the open window has to run before it is
// closed.
constexpr EFI_GUID kVendor = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x77}};

class Modes : public ::testing::Test {
 protected:
  void SetUp() override { p = nvtest::boot_platform(); }
  void close_window() { p->close_provisioning_window(); }
  // The owner is at the firmware's setup: SystemAccess grants access.
  void grant_access() {
    // A value of 0 is the grant. The variable is volatile, so it lasts for one boot. A failed
    // ASSERT here leaves only this helper, and the calling test goes on.
    ASSERT_EQ(comm_set(*p, u"SystemAccess", SYSTEM_ACCESS_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, {0}), EFI_SUCCESS);
  }
  std::unique_ptr<nvhost::Platform> p;
};

TEST_F(Modes, NewPlatformStartsInSetupModeAndPublishesIt) {
  uint32_t attrs = 0;
  EXPECT_EQ(comm_get(*p, u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, &attrs), Bytes{1});
  // No non-volatile bit: the mode is published again at each start instead of being kept in flash.
  EXPECT_EQ(attrs, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  EXPECT_EQ(comm_get(*p, u"VendorKeys", EFI_GLOBAL_VARIABLE_GUID), Bytes{1});
  EXPECT_EQ(g_nv.secure_boot.mode, MODE_SETUP);
}

TEST_F(Modes, StoredDeploymentModeIsKeptAcrossBoots) {
  // Written by firmware code of its own before the window closes.
  ASSERT_EQ(variable_set_core(u"DeploymentModeNv", &DEPLOYMENT_MODE_NV_GUID, 7, 1, "\x02"), EFI_SUCCESS);
  // Attributes 7 include the non-volatile bit, so the planted byte is still there after the reset,
  // and the next start takes 2 as audit mode.
  nvhost::Platform::reset(p);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  EXPECT_EQ(g_nv.secure_boot.mode, MODE_AUDIT);
  EXPECT_EQ(comm_get(*p, u"SetupMode", EFI_GLOBAL_VARIABLE_GUID), Bytes{1});
}

TEST_F(Modes, StoredUserModeWithoutPkIsSetupMode) {
  // What a power cut between deleting PK and recording the mode leaves.
  ASSERT_EQ(variable_set_core(u"DeploymentModeNv", &DEPLOYMENT_MODE_NV_GUID, 7, 1, "\x00"), EFI_SUCCESS);
  nvhost::Platform::reset(p);
  ASSERT_EQ(p->boot(), EFI_SUCCESS);
  EXPECT_EQ(g_nv.secure_boot.mode, MODE_SETUP);
  // The correction reaches the stored byte as well as the mode in memory: 0 was planted and 1 is
  // read back.
  EXPECT_EQ(comm_get(*p, u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID), Bytes{1});
  EXPECT_EQ(comm_get(*p, u"SetupMode", EFI_GLOBAL_VARIABLE_GUID), Bytes{1});
}

TEST_F(Modes, ProtectedNamesAreCreatedOnceWhileTheWindowIsOpen) {
  EXPECT_EQ(comm_set(*p, u"AuditMode", EFI_GLOBAL_VARIABLE_GUID, 6, {0}), EFI_SUCCESS);
  EXPECT_EQ(comm_set(*p, u"AuditMode", EFI_GLOBAL_VARIABLE_GUID, 6, {1}), EFI_WRITE_PROTECTED);
  // Published at start: already there.
  EXPECT_EQ(comm_set(*p, u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, 6, {0}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(comm_set(*p, u"VendorKeysNv", VENDOR_KEYS_NV_GUID, 3, {0}), EFI_SUCCESS);
  EXPECT_EQ(comm_set(*p, u"VendorKeysNv", VENDOR_KEYS_NV_GUID, 3, {1}), EFI_WRITE_PROTECTED);
  // The same names under other GUIDs are ordinary variables.
  EXPECT_EQ(comm_set(*p, u"SetupMode", kVendor, 7, {0}), EFI_SUCCESS);
  EXPECT_EQ(comm_set(*p, u"SetupMode", kVendor, 7, {1}), EFI_SUCCESS);
  close_window();
  // This test has not written either name before, so the refusal comes from the closed window and
  // not from an earlier creation.
  EXPECT_EQ(comm_set(*p, u"DeployedMode", EFI_GLOBAL_VARIABLE_GUID, 6, {0}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(comm_set(*p, u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID, 7, {0}), EFI_WRITE_PROTECTED);
  // Neither the refused write of 0 nor the vendor variable of the same name has touched the
  // published value.
  EXPECT_EQ(comm_get(*p, u"SetupMode", EFI_GLOBAL_VARIABLE_GUID), Bytes{1});
}

TEST_F(Modes, SecureBootSetupNeedsTheWindowAccessAndSevenBytes) {
  const Bytes seven(7, 0);
  EXPECT_EQ(comm_set(*p, u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, 3, seven), EFI_WRITE_PROTECTED);
  grant_access();
  // Access is granted and the window is open, so the length of six alone causes this refusal.
  EXPECT_EQ(comm_set(*p, u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, 3, Bytes(6, 0)), EFI_WRITE_PROTECTED);
  EXPECT_EQ(comm_set(*p, u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, 3, seven), EFI_SUCCESS);
  close_window();
  // Access is still granted and the length is right; closing the window is enough to refuse the
  // write.
  EXPECT_EQ(comm_set(*p, u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, 3, seven), EFI_WRITE_PROTECTED);
  // The board's CMOS switch lets any write through.
  p->board().set_cmos(0x78, 0x04);
  EXPECT_EQ(comm_set(*p, u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, 3, Bytes(6, 1)), EFI_SUCCESS);
}

TEST_F(Modes, SecureBootEnableIsAWindowOntoSecureBootSetupAndSecureBoot) {
  grant_access();
  const Bytes setup = {0, 1, 2, 3, 4, 5, 6};
  ASSERT_EQ(comm_set(*p, u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, 3, setup), EFI_SUCCESS);
  EXPECT_EQ(comm_set(*p, u"SecureBootEnable", SECURE_BOOT_ENABLE_VARIABLE_GUID, 3, {0x03}), EFI_SUCCESS);
  uint32_t attrs = 0;
  // The one-byte write of 3 landed here as 1 in the first byte. The other six bytes and the
  // attributes keep their earlier values.
  EXPECT_EQ(comm_get(*p, u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, &attrs), (Bytes{1, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(attrs, 3u);
  // Two bytes pass on down the chain and are stored as they are.
  EXPECT_EQ(comm_set(*p, u"SecureBootEnable", SECURE_BOOT_ENABLE_VARIABLE_GUID, 3, {5, 6}), EFI_SUCCESS);
  EXPECT_EQ(comm_get(*p, u"SecureBootEnable", SECURE_BOOT_ENABLE_VARIABLE_GUID), (Bytes{5, 6}));

  // A one-byte read shows SecureBoot.
  ASSERT_EQ(variable_set_core(u"SecureBoot", &EFI_GLOBAL_VARIABLE_GUID, 6, 1, "\x01"), EFI_SUCCESS);
  UINT8 b = 0;
  // The buffer size selects the alias. SecureBootEnable itself holds {5, 6} at this point, yet a
  // one-byte read gives the value 1 and the attributes 6 of SecureBoot.
  UINTN size = 1;
  attrs = 0;
  EXPECT_EQ(GetVariable(u"SecureBootEnable", &SECURE_BOOT_ENABLE_VARIABLE_GUID, &attrs, &size, &b), EFI_SUCCESS);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(attrs, 6u);

  // Outside the provisioning window the switch cannot change.
  close_window();
  EXPECT_EQ(comm_set(*p, u"SecureBootEnable", SECURE_BOOT_ENABLE_VARIABLE_GUID, 3, {0}), EFI_WRITE_PROTECTED);
  // The refused write of 0 must not have reached the first byte, which still holds the 1 set
  // through the alias.
  EXPECT_EQ(comm_get(*p, u"SecureBootSetup", SECURE_BOOT_SETUP_GUID), (Bytes{1, 1, 2, 3, 4, 5, 6}));
}

TEST(ModesWithoutDefaults, SecureBootEnableNeedsSecureBootSetup) {
  nvhost::PlatformOptions opt;
  opt.firmware_volume = false;  // no factory SecureBootSetup
  auto p = nvtest::boot_platform(opt);
  // The one-byte write has to change an existing SecureBootSetup; it does not create one.
  EXPECT_EQ(comm_set(*p, u"SecureBootEnable", SECURE_BOOT_ENABLE_VARIABLE_GUID, 3, {1}), EFI_NOT_FOUND);
  // The start step failed (no SecureBootSetup): the signature services stay
  // unbound, but the window still closes.
  EXPECT_EQ(g_nv.secure_boot.services, nullptr);
  p->close_provisioning_window();
  EXPECT_EQ(comm_set(*p, u"AuditMode", EFI_GLOBAL_VARIABLE_GUID, 6, {0}), EFI_WRITE_PROTECTED);
}

TEST_F(Modes, OwnerPresenceNeedsTheWindowAccessAndTheSetupSwitch) {
  EXPECT_FALSE(secure_boot_owner_present());
  grant_access();
  EXPECT_FALSE(secure_boot_owner_present());
  // Access and window were not enough with the factory contents. Here byte 1 is the only one set,
  // and with it the owner counts as present.
  ASSERT_EQ(comm_set(*p, u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, 3, {0, 1, 0, 0, 0, 0, 0}), EFI_SUCCESS);
  EXPECT_TRUE(secure_boot_owner_present());
  // Access and the switch both stay as they were, so this shows that presence ends with the
  // window.
  close_window();
  EXPECT_FALSE(secure_boot_owner_present());
}

// The class depends on name and GUID together. Under the image security database GUID the name
// does not matter. PK and OsRecoveryOrder need the global GUID, and case counts, so "pk" is
// Private. OsRecovery takes exactly four uppercase hex digits and is accepted here under both the
// global and a vendor GUID: "0001" and "FFFF" match, while "001", "00012" and "ffff" do not.
TEST(KeyClass, NamesAndGuids) {
  constexpr EFI_GUID kDb = EFI_IMAGE_SECURITY_DATABASE_GUID;
  constexpr EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE_GUID;
  struct Case {
    const char16_t *name;
    EFI_GUID guid;
    KeyClass expected;
  } cases[] = {
      {u"db", kDb, KeyClass::Database},           {u"anything", kDb, KeyClass::Database},
      {u"PK", kGlobal, KeyClass::Pk},             {u"PK", kVendor, KeyClass::Private},
      {u"KEK", kGlobal, KeyClass::Kek},           {u"OsRecoveryOrder", kGlobal, KeyClass::Recovery},
      {u"OsRecoveryOrder", kVendor, KeyClass::Private},
      {u"OsRecovery0001", kVendor, KeyClass::Recovery},
      {u"OsRecoveryFFFF", kGlobal, KeyClass::Recovery},
      {u"OsRecoveryffff", kVendor, KeyClass::Private},
      {u"OsRecovery001", kVendor, KeyClass::Private}, {u"OsRecovery", kVendor, KeyClass::Private},
      {u"OsRecovery00012", kVendor, KeyClass::Private}, {u"pk", kGlobal, KeyClass::Private},
  };
  for (const Case &c : cases) {
    // Narrows each UTF-16 unit to one char for the trace, which loses nothing because the names in
    // the table are ASCII.
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    EXPECT_EQ(secure_boot_key_class(reinterpret_cast<const CHAR16 *>(c.name), &c.guid), c.expected);
  }
}

}  // namespace
