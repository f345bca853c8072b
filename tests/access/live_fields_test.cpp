// Live setup fields through the board's provider, and the board variables
// that substitute or swallow whole variables, on the booted simulated
// platform. The driver's field offsets are checked against the tables the
// setup field map driver publishes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "access/hooks.h"
#include "access/hooks.h"
#include "host/board_setup.h"
#include "host/platform.h"
#include "lookup/lookup.h"
#include "nv_le.h"
#include "setup_field_map.h"
#include "support/boot_support.h"
#include "support/pool_failure.h"

namespace {

using nvhost::Platform;
using Bytes = std::vector<uint8_t>;

// Non-volatile (1), boot service access (2) and runtime access (4) together.
constexpr uint32_t kNvBsRt = 7;

std::string ascii(const std::u16string &s) { return std::string(s.begin(), s.end()); }

// What the setup field map's table for `variable` places at `offset`: its
// name and size, or "" when no field starts there.
std::pair<std::string, uint64_t> published_field(Platform &p, SETUP_FIELD_TABLE table, uint64_t offset) {
  // The row count and table pointer start at zero because GetFieldTable returns success without
  // touching them for a selector it does not know; the loop then finds nothing.
  const SETUP_FIELD_MAP_PROTOCOL *map = p.setup_field_map();
  if (map == nullptr) return {"", 0};
  UINT16 rows = 0;
  const SETUP_FIELD_ROW *t = nullptr;
  map->GetFieldTable(table, &rows, &t);
  for (UINT16 i = 0; i < rows; ++i) {
    // Offset and Size are read byte by byte as little-endian values, so the row needs no
    // particular alignment. The name is bounded by its array, since it may fill it without a
    // terminator.
    if (le64(reinterpret_cast<const uint8_t *>(&t[i].Offset)) == offset)
      return {std::string(t[i].Name, strnlen(t[i].Name, sizeof t[i].Name)),
              le64(reinterpret_cast<const uint8_t *>(&t[i].Size))};
  }
  return {"", 0};
}

TEST(SetupFieldOffsets, AgreeWithThePublishedFieldTables) {
  auto p = nvtest::boot_platform();
  ASSERT_EQ(p->field_map_status(), EFI_SUCCESS);
  // Field of each row as the setup structures name it; rows 3 to 7 name
  // variables that have no published table.
  const struct {
    // The key finds the driver's row in g_live_fields; the offset held there is then looked up in
    // the published table, so a setup structure that shifts without the driver following fails
    // here by field name.
    uint64_t key;
    const char *field;  // first element for the 31-byte rows
  } rows[] = {
      {0x800000000000700B, "UsbTypeCForcePower[1]"},    {0x800000000000700C, "UsbTypeCForcePower[2]"},
      {0x8000000000007001, "VmdEnable"},                {0x8000000000007002, "VmdPcieStorageMapping"},
      {0x8000000000007003, "VmdPort[0]"},               {0x8000000000007004, "VmdPortDev[0]"},
      {0x8000000000007005, "VmdPortFunc[0]"},           {0x8000000100007006, "OldOpRom"},
      {0x8000000100007007, "VgaPallete"},               {0x8000000000007011, "UsbTypeCForcePower[3]"},
      {0x8000000000007012, "KeldHidePchPcieSpeedItem[0]"}, {0x8000000000007013, "KeldHidePchPcieSpeedItem[1]"},
      {0x8000000000007014, "KeldHidePchPcieSpeedItem[2]"}, {0x8000000000007019, "KeldHidePchPcieSpeedItem[3]"},
      {0x8000000000007018, "DtbtCmSupport"},
  };
  for (const auto &r : rows) {
    const LiveField *f = nullptr;
    for (const LiveField &x : g_live_fields)
      if (x.key == r.key) f = &x;
    ASSERT_NE(f, nullptr) << r.field;
    // Rows of any variable other than SaSetup are looked up in the Setup table, so a row added
    // here for a third variable needs its own choice.
    SETUP_FIELD_TABLE table = ascii(f->name) == "SaSetup" ? SETUP_FIELD_TABLE_SA : SETUP_FIELD_TABLE_SETUP;
    auto [name, size] = published_field(*p, table, f->offset);
    EXPECT_EQ(name, r.field) << ascii(f->name) << " offset " << f->offset;
    // Cutting the last three characters turns "VmdPort[0]" into "VmdPort". Offset + 30 must then
    // be element 30, and offset + 31 must no longer belong to the array. The bracket in the
    // searched prefix matters: without it "VmdPortDev[0]" would count as another VmdPort element.
    if (f->size == 31) {
      // An array of one-byte elements, one row each.
      std::string base = std::string(r.field).substr(0, std::strlen(r.field) - 3);
      EXPECT_EQ(published_field(*p, table, f->offset + 30).first, base + "[30]");
      EXPECT_EQ(published_field(*p, table, f->offset + 31).first.rfind(base + "[", 0), std::string::npos);
    } else {
      EXPECT_EQ(size, f->size) << r.field;
    }
  }
  // The password option is used by a fixed offset outside the live field rows, so it is checked on
  // its own, against the name the Setup table gives that byte.
  EXPECT_EQ(published_field(*p, SETUP_FIELD_TABLE_SETUP, SETUP_PASSWORD_OPTION_OFFSET).first,
            "PciExpressLengthAdjustment");
}

class LiveFields : public ::testing::Test {
 protected:
  // Each test boots its own platform, so registers, recorded calls and variables set by one test
  // do not reach the next.
  void SetUp() override { p = nvtest::boot_platform(); }
  nvhost::LiveFieldBoard &board() { return *p->live_fields(); }
  EFI_STATUS write(const std::u16string &name, const EFI_GUID &guid, const Bytes &data, uint32_t a = kNvBsRt) {
    return nvtest::comm_set(*p, name, guid, a, data);
  }
  Bytes read(const std::u16string &name, const EFI_GUID &guid, uint32_t *attrs = nullptr) {
    EFI_STATUS st = EFI_SUCCESS;
    auto v = nvtest::comm_get(*p, name, guid, attrs, &st);
    // A failed read is reported here but does not stop the test; the caller goes on with an empty
    // vector, so code that indexes the result relies on the read having worked.
    EXPECT_EQ(st, EFI_SUCCESS) << ascii(name);
    return v.value_or(Bytes{});
  }
  // What the store holds, without the hooks.
  Bytes stored(const std::u16string &name, const EFI_GUID &guid) {
    // The size goes in as the buffer's capacity and comes back as the data length, to which the
    // buffer is then cut. A variable above 4096 bytes would fail the expectation.
    Bytes b(4096, 0);
    UINTN size = b.size();
    EXPECT_EQ(variable_get_core(reinterpret_cast<const CHAR16 *>(name.c_str()), &guid, nullptr, &size, b.data()),
              EFI_SUCCESS);
    b.resize(size);
    return b;
  }
  std::unique_ptr<Platform> p;
};

TEST_F(LiveFields, WithoutTheProviderSaSetupIsAnOrdinaryVariable) {
  nvhost::PlatformOptions opt;
  opt.live_field_provider = false;
  // The fixture's platform must be gone before the next one boots. Assigning straight to p would
  // construct the new one while the old still lived, and the host keeps process-wide pointers such
  // as the current SMM core.
  p.reset();
  p = nvtest::boot_platform(opt);
  Bytes sa = read(u"SaSetup", SA_SETUP_GUID);
  // Byte 250 is the one the VmdEnable row covers when a provider is present; here it must come
  // back exactly as written.
  sa[250] = 1;
  ASSERT_EQ(write(u"SaSetup", SA_SETUP_GUID, sa), EFI_SUCCESS);
  EXPECT_EQ(read(u"SaSetup", SA_SETUP_GUID), sa);
}

TEST_F(LiveFields, ReadsCarryTheBoardsValues) {
  const Bytes stored_sa = read(u"SaSetup", SA_SETUP_GUID);
  // The stored byte has to be 0, or the 1 supplied by the board below would prove nothing.
  ASSERT_EQ(stored_sa[250], 0);
  board().set_register(0x8000000000007001, {1});
  Bytes want = stored_sa;
  want[250] = 1;
  uint32_t attrs = 0;
  EXPECT_EQ(read(u"SaSetup", SA_SETUP_GUID, &attrs), want);
  EXPECT_EQ(attrs, kNvBsRt);

  Bytes ports(31);
  // Distinct values, 0x40 to 0x5E, make a shifted or shortened copy visible. They belong at bytes
  // 251 to 281, while byte 250 stays 1 because its register is still set.
  for (int i = 0; i < 31; ++i) ports[i] = uint8_t(0x40 + i);
  board().set_register(0x8000000000007003, ports);
  std::copy(ports.begin(), ports.end(), want.begin() + 251);
  EXPECT_EQ(read(u"SaSetup", SA_SETUP_GUID), want);

  // A value of the wrong size is not used; with no other row patched the
  // hook declines and the stored value is read.
  board().clear_register(0x8000000000007003);
  board().answer_wrong_size(0x8000000000007001, true);
  EXPECT_EQ(read(u"SaSetup", SA_SETUP_GUID), stored_sa);

  // A too small buffer gets the stored size, whatever the board holds.
  EFI_STATUS st = EFI_SUCCESS;
  // The request is built by hand to limit the data buffer to 16 bytes. Communicate itself
  // succeeds; the variable status and the needed size, at offset 40, are in the reply.
  Bytes r = nvhost::comm::get_variable(u"SaSetup", SA_SETUP_GUID, 16);
  ASSERT_EQ(p->communicate(r), EFI_SUCCESS);
  st = nvhost::comm::status_of(r);
  EXPECT_EQ(st, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(nvhost::comm::u64_at(r, 40), stored_sa.size());
}

TEST_F(LiveFields, WritesAreToldToTheBoardRowByRow) {
  Bytes setup = read(u"Setup", SETUP_GUID);
  const uint64_t keys[] = {0x800000000000700B, 0x800000000000700C, 0x8000000100007006, 0x8000000100007007,
                           0x8000000000007011, 0x8000000000007012, 0x8000000000007013, 0x8000000000007014,
                           0x8000000000007019, 0x8000000000007018};
  // Paired with keys by index and listed in the order the calls are expected, which is not offset
  // order: 3267 is followed by 3255 and 3201.
  const uint64_t offsets[] = {3266, 3267, 3255, 3201, 3268, 3269, 3270, 3271, 3272, 2812};
  // Each field gets its own value, so a mix-up of rows shows: offset 3269, at index 5, gets 0xA5
  // and must arrive under key 0x8000000000007012.
  for (int i = 0; i < 10; ++i) setup[offsets[i]] = uint8_t(0xA0 + i);
  // The read above may already have asked the board for values; clearing leaves the calls made by
  // the write.
  board().clear_calls();
  ASSERT_EQ(write(u"Setup", SETUP_GUID, setup), EFI_SUCCESS);
  std::vector<nvhost::LiveFieldBoard::Call> sets;
  for (const auto &c : board().calls())
    if (c.set) sets.push_back(c);
  ASSERT_EQ(sets.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(sets[i].key, keys[i]);
    EXPECT_EQ(sets[i].value, Bytes{uint8_t(0xA0 + i)});
  }

  // A failed write tells nothing; nor does deleting a report.
  board().clear_calls();
  EXPECT_EQ(write(u"Setup", SETUP_GUID, setup, EFI_VARIABLE_BOOTSERVICE_ACCESS), EFI_INVALID_PARAMETER);
  ASSERT_EQ(write(u"Mt86Report1", SETUP_GUID, Bytes(180, 7)), EFI_SUCCESS);
  // The whole 180-byte report arrives as one register value. The calls are cleared after this, so
  // that its set is not counted against the deletion, which is a write with no data and no
  // attributes.
  ASSERT_EQ(board().registers().at(0x800000000000700D), Bytes(180, 7));
  board().clear_calls();
  ASSERT_EQ(write(u"Mt86Report1", SETUP_GUID, Bytes{}, 0), EFI_SUCCESS);
  for (const auto &c : board().calls()) EXPECT_FALSE(c.set) << std::hex << c.key;
}

TEST_F(LiveFields, AValueTheBoardRefusesIsNotKept) {
  Bytes sa = read(u"SaSetup", SA_SETUP_GUID);
  // The register is given its value before it is made read-only, so the board's answer for byte
  // 250 is known to be 0.
  board().set_register(0x8000000000007001, {0});
  board().set_read_only(0x8000000000007001, true);
  sa[250] = 1;
  sa[1001] = 1;  // taken by the board
  ASSERT_EQ(write(u"SaSetup", SA_SETUP_GUID, sa), EFI_SUCCESS);
  // This has to look at the store directly. A normal read overlays the board's 0 on byte 250 and
  // would hide a refused 1 left in the variable.
  Bytes kept = stored(u"SaSetup", SA_SETUP_GUID);
  EXPECT_EQ(kept[250], 0) << "the refused value stayed stored";
  EXPECT_EQ(kept[1001], 1);
  EXPECT_EQ(read(u"SaSetup", SA_SETUP_GUID), kept);
}

// Whichever SMM pool allocation fails, a write never reports success while
// the store keeps a value the board refused; a failed write keeps the old
// value.
TEST_F(LiveFields, ARefusedValueIsNotKeptWhenThePoolRunsDry) {
  const Bytes before = read(u"SaSetup", SA_SETUP_GUID);
  board().set_register(0x8000000000007001, {0});
  board().set_read_only(0x8000000000007001, true);
  Bytes sa = before;
  sa[250] = 1;
  sa[1001] = 1;
  for (int allow = 0;; ++allow) {
    ASSERT_EQ(write(u"SaSetup", SA_SETUP_GUID, before), EFI_SUCCESS);
    EFI_STATUS st;
    int refused = 0;
    {
      nvtest::PoolFailure dry(allow);
      st = write(u"SaSetup", SA_SETUP_GUID, sa);
      refused = dry.refused();
    }
    Bytes kept = stored(u"SaSetup", SA_SETUP_GUID);
    if (st == EFI_SUCCESS) {
      EXPECT_EQ(kept[250], 0) << "allowed " << allow << ": success over a value the board refused";
      EXPECT_EQ(kept[1001], 1) << "allowed " << allow;
    } else {
      EXPECT_EQ(kept, before) << "allowed " << allow << ": " << std::hex << st;
    }
    if (refused == 0) break;
    ASSERT_LT(allow, 64);
  }
}

// "ORVQXESetup" from the board's saved copy, for every size of that copy.
TEST_F(LiveFields, SavedSetupIsServedFromTheBoardsCopy) {
  Bytes own(81, 0x11);
  ASSERT_EQ(write(u"ORVQXESetup", SAVED_SETUP_GUID, own), EFI_SUCCESS);
  auto saved_copy = [](size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i);
    return b;
  };
  // Byte 0 of this table turns the substitution on. The end of the test writes {0, 1} and gets the
  // stored variable back, so a set byte 1 alone does not.
  ASSERT_EQ(write(u"KELDPSWFlagTable", KELD_PSW_FLAG_TABLE_GUID, Bytes{1, 0}), EFI_SUCCESS);
  const struct {
    size_t copy_size;
    size_t served;  // 0: the stored variable is read
  } cases[] = {{163, 81}, {82, 81}, {40, 39}, {2, 1}, {1, 0}};
  for (const auto &c : cases) {
    ASSERT_EQ(write(u"SaveORVQXESetup", SAVE_SAVED_SETUP_GUID, saved_copy(c.copy_size)), EFI_SUCCESS);
    uint32_t attrs = 0;
    Bytes got = read(u"ORVQXESetup", SAVED_SETUP_GUID, &attrs);
    if (c.served == 0) {
      EXPECT_EQ(got, own) << c.copy_size;
    } else {
      Bytes want = saved_copy(c.copy_size);
      EXPECT_EQ(got, Bytes(want.begin() + 1, want.begin() + 1 + c.served)) << c.copy_size;
      EXPECT_EQ(attrs, kNvBsRt) << c.copy_size;
    }
  }
  // A too small buffer, then the flag off.
  ASSERT_EQ(write(u"SaveORVQXESetup", SAVE_SAVED_SETUP_GUID, saved_copy(163)), EFI_SUCCESS);
  // One byte less than the 81 that would be served. The size reported is that of the served data,
  // not the 162 bytes behind the copy's first byte.
  Bytes r = nvhost::comm::get_variable(u"ORVQXESetup", SAVED_SETUP_GUID, 80);
  ASSERT_EQ(p->communicate(r), EFI_SUCCESS);
  EXPECT_EQ(nvhost::comm::status_of(r), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(nvhost::comm::u64_at(r, 40), 81u);
  ASSERT_EQ(write(u"KELDPSWFlagTable", KELD_PSW_FLAG_TABLE_GUID, Bytes{0, 1}), EFI_SUCCESS);
  EXPECT_EQ(read(u"ORVQXESetup", SAVED_SETUP_GUID), own);
}

TEST_F(LiveFields, BoardItemControlIsServedFromTheFlagTable) {
  Bytes own(31, 0x22);
  ASSERT_EQ(write(u"SIBoardItemControl", SI_BOARD_ITEM_CONTROL_GUID, own), EFI_SUCCESS);
  // Byte 1 is the flag and the data starts at byte 2. The rising values from 0x80 show where the
  // served bytes were taken from.
  auto table = [](size_t n, uint8_t flag) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(0x80 + i);
    if (n > 1) b[1] = flag;
    return b;
  };
  const struct {
    size_t size;
    uint8_t flag;
    size_t served;  // 0: the stored variable is read
  } cases[] = {{33, 1, 31}, {20, 1, 18}, {3, 1, 1}, {2, 1, 0}, {33, 0, 0}};
  for (const auto &c : cases) {
    ASSERT_EQ(write(u"SIBoardFlagTable", SI_BOARD_FLAG_TABLE_GUID, table(c.size, c.flag)), EFI_SUCCESS);
    uint32_t attrs = 0;
    Bytes got = read(u"SIBoardItemControl", SI_BOARD_ITEM_CONTROL_GUID, &attrs);
    EXPECT_EQ(attrs, kNvBsRt) << c.size;
    if (c.served == 0) {
      EXPECT_EQ(got, own) << c.size;
    } else {
      Bytes t = table(c.size, c.flag);
      EXPECT_EQ(got, Bytes(t.begin() + 2, t.begin() + 2 + c.served)) << c.size;
    }
  }
}

TEST_F(LiveFields, BootFlowValueSixIsSwallowedWhileTheBoardSaysSo) {
  const Bytes five = {5, 0, 0, 0}, six = {6, 0, 0, 0};
  // The starting value differs from both five and six, so a swallowed write can be told from a
  // stored one.
  ASSERT_EQ(write(u"BootFlow", BOOT_FLOW_GUID, Bytes{1, 0, 0, 0}), EFI_SUCCESS);
  const struct {
    Bytes control;
    Bytes value;
    Bytes after;
  } cases[] = {
      {Bytes{1, 0, 9}, six, Bytes{1, 0, 0, 0}},  // swallowed
      {Bytes{1, 0, 9}, five, five},
      {Bytes{1}, six, six},                     // too short to say
      {Bytes{1, 1}, five, five},
      {Bytes{1, 1}, six, six},
      {Bytes{2, 0}, five, five},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(write(u"SIBoardItemControl", SI_BOARD_ITEM_CONTROL_GUID, c.control), EFI_SUCCESS);
    // A swallowed write still answers success, so only the read that follows shows whether the
    // value was stored.
    EXPECT_EQ(write(u"BootFlow", BOOT_FLOW_GUID, c.value), EFI_SUCCESS);
    EXPECT_EQ(read(u"BootFlow", BOOT_FLOW_GUID), c.after);
    // Restores the starting value for the next case. This works even under the control {1, 0, 9},
    // since that swallows six and lets other values such as five through.
    ASSERT_EQ(write(u"BootFlow", BOOT_FLOW_GUID, Bytes{1, 0, 0, 0}), EFI_SUCCESS);
  }
}

}  // namespace
