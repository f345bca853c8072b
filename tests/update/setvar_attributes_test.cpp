// Attribute rules of the global variables and the image security database.
#include <gtest/gtest.h>

#include <string>

#include "update/special.h"

namespace {

// Both tests are pure table lookups with no store behind them: a row gives a name, an attribute
// mask and the expected answer. The first table goes through global_attributes_ok, the second
// through table_attributes_ok with the security database table. The loops use EXPECT, so one wrong
// row does not hide the others.
struct Case {
  std::u16string name;
  uint32_t attributes;
  bool ok;
};

// Numbered names need exactly four hex digits of either case: Boot00aF passes, while Boot001
// (three), Boot00001 (five) and Boot00G1 (G is no hex digit) fail.
TEST(GlobalAttributes, TableAndNumberedNames) {
  const Case cases[] = {
      {u"BootOrder", 0x07, true},
      {u"BootOrder", 0x06, false},
      {u"BootOrder", 0x47, false},  // the caller strips APPEND_WRITE first
      {u"ConInDev", 0x06, true},
      {u"PK", 0x27, true},
      {u"PK", 0x07, false},
      {u"OsRecoveryOrder", 0x27, true},
      {u"DeployedMode", 0x06, true},
      {u"bootorder", 0x07, false},  // names compare case-sensitively
      {u"NotAGlobal", 0x07, false},
      {u"Boot00aF", 0x07, true},
      {u"Boot12Ab", 0x07, true},
      {u"Boot00G1", 0x07, false},
      {u"Boot001", 0x07, false},
      {u"Boot00001", 0x07, false},
      {u"Boot0001", 0x06, false},
      {u"Driver000A", 0x07, true},
      {u"Key0001", 0x07, true},
      {u"SysPrep0001", 0x07, true},
      {u"PlatformRecovery0001", 0x06, true},
      {u"PlatformRecovery0001", 0x07, false},
      {u"Key1", 0x07, false},
      {u"Boot", 0x07, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(global_attributes_ok(c.name.c_str(), c.attributes), c.ok)
        << std::string(c.name.begin(), c.name.end()) << " attributes 0x" << std::hex << c.attributes;
  }
}

// 0x27 without the time-based bit 0x20 is 0x07, without the non-volatile bit 0x26; both are
// refused. dbDefault shows that a matching prefix is not enough.
TEST(SecurityDatabaseAttributes, OnlyTimeBasedNonVolatile) {
  const Case cases[] = {
      {u"db", 0x27, true}, {u"dbx", 0x27, true}, {u"dbt", 0x27, true}, {u"dbr", 0x27, true},
      {u"db", 0x07, false}, {u"dbx", 0x26, false}, {u"dbDefault", 0x27, false}, {u"DB", 0x27, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(table_attributes_ok(g_security_db_attribute_table, c.name.c_str(), c.attributes), c.ok)
        << std::string(c.name.begin(), c.name.end()) << " attributes 0x" << std::hex << c.attributes;
  }
}

}  // namespace
