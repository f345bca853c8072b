// The setup_field_map driver on the simulated platform: the five published
// tables against the figures they must meet, GetFieldTable's selector rule,
// and the image entry's failures.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "host/platform.h"
#include "nv_le.h"
#include "pi_services.h"
#include "setup_field_map.h"
#include "setupmap/field_map.h"

using namespace nvhost;

namespace {

// Walks the field tables that the booted simulated platform hands out through its protocol and
// holds them to fixed figures, to a literal row list and to the layout of the compiled structures.
// Rows reach the checks as plain Row values: published asks the protocol for a table and rows_of
// decodes its raw records. The last tests run the image entry without booting, on copies of the
// platform's service tables in which chosen calls are replaced. Those replacements take their
// orders from one global pointer, so it has to be set before the entry is called.
struct Row {
  std::string name;
  uint64_t offset, size;
};

// The rows of one table as a caller sees them: 64-byte records read field by
// field, the name checked for NUL padding.
std::vector<Row> rows_of(const SETUP_FIELD_ROW *table, UINT16 count) {
  std::vector<Row> out;
  // The table is read as raw bytes so that the record layout itself is under test: 48 bytes of
  // name, then offset and size as 8-byte little-endian numbers, 48 + 8 + 8 = 64.
  const uint8_t *b = reinterpret_cast<const uint8_t *>(table);
  for (UINT16 i = 0; i < count; ++i, b += 64) {
    const char *n = reinterpret_cast<const char *>(b);
    // The limit of 48 keeps a name without a NUL from running on into the offset field. Such a
    // name gives length 48, fails the next check and is still returned, cut at 48 characters.
    size_t len = strnlen(n, 48);
    EXPECT_LT(len, 48u) << "row " << i << " has no NUL";
    // Starts at the NUL itself, so for "Amt" bytes 3 to 47 must be zero.
    for (size_t j = len; j < 48; ++j) EXPECT_EQ(b[j], 0) << "row " << i << " is not NUL-padded";
    out.push_back({std::string(n, len), le64(b + 48), le64(b + 56)});
  }
  return out;
}

// Fetches one table as rows. The checks here are non-fatal because a function that returns a value
// cannot use the ASSERT macros; a missing protocol or table comes back as an empty list, which the
// callers' row counts then catch.
std::vector<Row> published(Platform &p, UINTN selector) {
  const SETUP_FIELD_MAP_PROTOCOL *proto = p.setup_field_map();
  if (proto == nullptr) return {};
  UINT16 count = 0;
  const SETUP_FIELD_ROW *table = nullptr;
  EXPECT_EQ(proto->GetFieldTable(selector, &count, &table), EFI_SUCCESS);
  if (table == nullptr) return {};
  return rows_of(table, count);
}

// A row that must be found somewhere in the table with exactly this offset and size. The name
// includes the index when the row is an array element.
struct Anchor {
  const char *name;
  uint64_t offset, size;
};

// What one table must add up to. The numbers depend on each other, so a changed definition moves
// several of them: for MeSetup 51 + 2 = 53 rows, and 51 * 1 + 2 * 2 = 55 bytes.
struct Figures {
  UINTN selector;
  const char *table;
  size_t rows;
  size_t by_size[4];  // rows of size 1, 2, 4, 8
  // Counts distinct array names, while array_rows counts their elements. In Setup 121 arrays make
  // up 1143 of the 2445 rows, which leaves 1302 scalars.
  size_t array_fields;
  size_t array_rows;
  // The last row has to end where the structure ends: in Setup offset 3363 plus size 1 gives 3364.
  Row first, last;
  uint64_t struct_size;
  const char *revision;  // the revision byte ahead of "Revision"; null for Setup
  // Both ends of an array pin its length as well as its place: VmdPort runs from 251 to 281, which
  // is 31 elements, and VmdPortDev starts right behind it at 282.
  std::vector<Anchor> anchors;
};

// Built once, on the first call, and returned by reference, so the loops over it copy nothing.
const std::vector<Figures> &figures() {
  static const std::vector<Figures> f = {
      {0, "Setup", 2445, {1642, 761, 34, 8}, 121, 1143, {"Numlock", 0, 1}, {"PcieX16_3Switch", 3363, 1}, 3364, nullptr,
       {// The password lock option byte the password hook reads.
        {"PciExpressLengthAdjustment", 3185, 1},
        // Live fields of the board's provider.
        {"UsbTypeCForcePower[1]", 3266, 1},
        {"UsbTypeCForcePower[2]", 3267, 1},
        {"UsbTypeCForcePower[3]", 3268, 1},
        {"KeldHidePchPcieSpeedItem[0]", 3269, 1},
        {"KeldHidePchPcieSpeedItem[1]", 3270, 1},
        {"KeldHidePchPcieSpeedItem[2]", 3271, 1},
        {"KeldHidePchPcieSpeedItem[3]", 3272, 1},
        {"OldOpRom", 3255, 1},
        {"VgaPallete", 3201, 1},
        {"DtbtCmSupport", 2812, 1}}},
      {1, "CpuSetup", 734, {566, 138, 30, 0}, 50, 436, {"CpuSetupRevision", 0, 1}, {"Reserved6[43]", 961, 1}, 962,
       "CpuSetupRevision", {{"Reserved6[0]", 918, 1}, {"Reserved6[43]", 961, 1}}},
      {2, "MeSetup", 53, {51, 2, 0, 0}, 0, 0, {"MeSetupRevision", 0, 1}, {"CseDataResilience", 54, 1}, 55,
       "MeSetupRevision", {}},
      {3, "SaSetup", 1279, {1188, 67, 20, 4}, 90, 894, {"SaSetupRevision", 0, 1}, {"Reserved[252]", 1433, 1}, 1434,
       "SaSetupRevision",
       {{"VmdEnable", 250, 1},
        {"VmdPcieStorageMapping", 1001, 1},
        {"VmdPort[0]", 251, 1},
        {"VmdPort[30]", 281, 1},
        {"VmdPortDev[0]", 282, 1},
        {"VmdPortDev[30]", 312, 1},
        {"VmdPortFunc[0]", 313, 1},
        {"VmdPortFunc[30]", 343, 1}}},
      {4, "PchSetup", 1748, {1481, 243, 24, 0}, 102, 1546, {"PchSetupRevision", 0, 1},
       {"PchFivrVccstIccMaxControl", 2062, 1}, 2063, "PchSetupRevision", {}},
  };
  return f;
}

// Gives each test a platform of its own, booted before the body runs.
class FieldMapTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so the tests may take a booted
  // platform for granted.
  void SetUp() override { ASSERT_EQ(p_.boot(), EFI_SUCCESS); }
  Platform p_;
};

TEST_F(FieldMapTest, BothDriversBootAndPublish) {
  EXPECT_EQ(p_.field_map_status(), EFI_SUCCESS);
  ASSERT_NE(p_.setup_field_map(), nullptr);
  EXPECT_NE(p_.smm_variable(), nullptr);
}

// Every figure of every table, recomputed from the rows the protocol hands out.
TEST_F(FieldMapTest, TablesMeetTheirFigures) {
  // Group 1 is the base name, group 2 the whole bracket and group 3 the index. "Port[10]" matches;
  // "Port[01]" and "Port[1][2]" do not, so an index has one spelling and arrays have one
  // dimension.
  const std::regex name_rule(R"(([A-Za-z0-9_]+)(\[(0|[1-9][0-9]*)\])?)");
  size_t longest = 0, total = 0;
  for (const Figures &f : figures()) {
    SCOPED_TRACE(f.table);
    std::vector<Row> rows = published(p_, f.selector);
    // Fatal on purpose: front(), back() and rows[1] below rely on the table having its rows.
    ASSERT_EQ(rows.size(), f.rows);
    total += rows.size();

    size_t by_size[4] = {};
    // The offset at which the next row must begin. Starting from 0 also forces the first row to
    // offset 0.
    uint64_t next = 0;
    std::set<std::string> names;
    std::map<std::string, std::pair<uint64_t, uint64_t>> arrays;  // base -> (elements, element size)
    size_t array_rows = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row &r = rows[i];
      SCOPED_TRACE(r.name);
      EXPECT_EQ(r.offset, next) << "gap or overlap at row " << i;
      // Continues from the row's own offset instead of adding up sizes, so a single gap is
      // reported once and not again for each row behind it.
      next = r.offset + r.size;
      switch (r.size) {
        case 1: by_size[0]++; break;
        case 2: by_size[1]++; break;
        case 4: by_size[2]++; break;
        case 8: by_size[3]++; break;
        default: ADD_FAILURE() << "size " << r.size;
      }
      EXPECT_TRUE(names.insert(r.name).second) << "name twice";
      // 47 characters and the closing NUL fill the 48-byte name field.
      EXPECT_LE(r.name.size(), 47u);
      longest = std::max(longest, r.name.size());
      std::smatch m;
      // Fatal because the groups of m are read right after it.
      ASSERT_TRUE(std::regex_match(r.name, m, name_rule)) << "name outside the allowed characters";
      if (m[2].matched) {
        // Elements of one array follow each other from [0], all of one size.
        auto &a = arrays[m[1].str()];
        // A new map entry starts as {0, 0}, so a.first is both the number of elements seen and the
        // index expected next. An array that begins at [1], skips an index or repeats one fails
        // here.
        EXPECT_EQ(std::stoull(m[3].str()), a.first) << "array element out of order";
        // Element [0] sets the size that the later elements are compared with.
        if (a.first == 0) a.second = r.size;
        EXPECT_EQ(r.size, a.second);
        a.first++;
        array_rows++;
      }
    }
    // The names set holds full names such as "Port[0]", so a bare base name is found in it just
    // when a scalar of that name exists too.
    for (const auto &[base, a] : arrays) EXPECT_EQ(names.count(base), 0u) << base << " is both scalar and array";
    // After the loop next is the end of the last row, which must be the size of the structure.
    EXPECT_EQ(next, f.struct_size);
    // Copied into vectors because comparing the two arrays directly would compare their addresses.
    EXPECT_EQ(std::vector<size_t>(by_size, by_size + 4), std::vector<size_t>(f.by_size, f.by_size + 4));
    EXPECT_EQ(arrays.size(), f.array_fields);
    EXPECT_EQ(array_rows, f.array_rows);
    EXPECT_EQ(rows.front().name, f.first.name);
    EXPECT_EQ(rows.front().offset, f.first.offset);
    EXPECT_EQ(rows.front().size, f.first.size);
    EXPECT_EQ(rows.back().name, f.last.name);
    EXPECT_EQ(rows.back().offset, f.last.offset);
    EXPECT_EQ(rows.back().size, f.last.size);
    // Setup has no such byte and skips this; the other four tables begin with their own revision
    // byte at 0 and "Revision" at 1.
    if (f.revision) {
      EXPECT_EQ(rows[0].name, f.revision);
      EXPECT_EQ(rows[1].name, "Revision");
      EXPECT_EQ(rows[1].offset, 1u);
      EXPECT_EQ(rows[1].size, 1u);
    }
    for (const Anchor &a : f.anchors) {
      auto it = std::find_if(rows.begin(), rows.end(), [&](const Row &r) { return r.name == a.name; });
      // Fatal because the iterator is dereferenced on the next lines.
      ASSERT_NE(it, rows.end()) << a.name << " missing";
      EXPECT_EQ(it->offset, a.offset) << a.name;
      EXPECT_EQ(it->size, a.size) << a.name;
    }
  }
  // The five row counts together: 2445 + 734 + 53 + 1279 + 1748.
  EXPECT_EQ(total, 6259u);
  // Taken over all five tables, one character below the limit of 47.
  EXPECT_EQ(longest, 46u);
}

// Spells out the smallest table in full. The figures above would not notice two one-byte rows in
// the middle trading names; this list does.
TEST_F(FieldMapTest, MeSetupRowForRow) {
  const std::vector<Row> want = {
      {"MeSetupRevision", 0, 1}, {"Revision", 1, 1}, {"MeFirmwareInfo", 2, 1}, {"MeImageType", 3, 1},
      {"MeFwDowngrade", 4, 1}, {"CommsHubEnable", 5, 1}, {"HeciTimeouts", 6, 1}, {"DidInitStat", 7, 1},
      {"DisableCpuReplacedPolling", 8, 1}, {"DisableMessageCheck", 9, 1}, {"SkipMbpHob", 10, 1},
      {"HeciCommunication2", 11, 1}, {"KtDeviceEnable", 12, 1}, {"DisableD0I3SettingForHeci", 13, 1},
      {"MctpBroadcastCycle", 14, 1}, {"ChangeEps", 15, 1}, {"UnconfigOnRtcAvailable", 16, 1},
      {"MeUnconfigOnRtcClear", 17, 1}, {"CoreBiosDoneEnabled", 18, 1}, {"EndOfPostMessage", 19, 1},
      {"MeJhiSupport", 20, 1}, {"Amt", 21, 1}, {"AmtbxHotKeyPressed", 22, 1}, {"AmtbxSelectionScreen", 23, 1},
      {"HideUnConfigureMeConfirm", 24, 1}, {"MebxDebugMsg", 25, 1}, {"UnConfigureMe", 26, 1},
      {"AmtCiraRequest", 27, 1}, {"AmtCiraTimeout", 28, 1}, {"UsbProvision", 29, 1}, {"FwProgress", 30, 1},
      {"AsfSensorsTable", 31, 1}, {"WatchDogEnabled", 32, 1}, {"WatchDogTimerOs", 33, 2},
      {"WatchDogTimerBios", 35, 2}, {"MebxNonUiTextMode", 37, 1}, {"MebxUiTextMode", 38, 1},
      {"MebxGraphicsMode", 39, 1}, {"ExtendMeMeasuredBoot", 40, 1}, {"AutoArbSvnCommit", 41, 1},
      {"BiosReflash", 42, 1}, {"BiosSetup", 43, 1}, {"BiosPause", 44, 1}, {"SecureBootExposureToFw", 45, 1},
      {"vProTbtDock", 46, 1}, {"MacPassThrough", 47, 1}, {"OcrBootHttps", 48, 1}, {"OcrBootPba", 49, 1},
      {"OcrBootWinRe", 50, 1}, {"OcrAmtDisSecBoot", 51, 1}, {"EnableRpe", 52, 1}, {"RpeSsdEraseRealMode", 53, 1},
      {"CseDataResilience", 54, 1}};
  std::vector<Row> got = published(p_, SETUP_FIELD_TABLE_ME);
  // Equal lengths keep got[i] in range in the loop.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << "row " << i;
    EXPECT_EQ(got[i].offset, want[i].offset) << want[i].name;
    EXPECT_EQ(got[i].size, want[i].size) << want[i].name;
  }
}

// Only the low 8 bits of the selector count; 5 to 255 store nothing.
TEST_F(FieldMapTest, SelectorRule) {
  const SETUP_FIELD_MAP_PROTOCOL *proto = p_.setup_field_map();
  ASSERT_NE(proto, nullptr);
  UINT16 me_count = 0;
  const SETUP_FIELD_ROW *me = nullptr;
  ASSERT_EQ(proto->GetFieldTable(2, &me_count, &me), EFI_SUCCESS);
  EXPECT_EQ(me_count, 53);
  ASSERT_NE(me, nullptr);
  EXPECT_STREQ(me[0].Name, "MeSetupRevision");

  // acts_as is the plain selector whose answer the odd one must repeat, or FF when the outputs
  // must stay as they were.
  struct Case {
    UINTN selector;
    UINTN acts_as;  // FF: stores nothing
  };
  // The low byte decides: 0x102 gives 2 and 0x100 gives 0, while 0x105 gives 5 and 0x1FF gives FF,
  // which select no table.
  for (const Case &c : std::vector<Case>{{0x102, 2}, {0x100, 0}, {0xFFFFFFFFFFFFFF04ull, 4}, {5, 0xFF}, {0xFF, 0xFF},
                                         {0x105, 0xFF}, {0x1FF, 0xFF}}) {
    SCOPED_TRACE(c.selector);
    // Marker values that no table has as its count or address, so an untouched output can be told
    // from a stored one. The pointer is compared and never followed.
    UINT16 count = 0xBEEF;
    const SETUP_FIELD_ROW *table = reinterpret_cast<const SETUP_FIELD_ROW *>(uintptr_t(0x1234));
    // An unknown selector is still a success, so a caller can tell from the outputs alone that
    // nothing was stored.
    EXPECT_EQ(proto->GetFieldTable(c.selector, &count, &table), EFI_SUCCESS);
    if (c.acts_as == 0xFF) {
      EXPECT_EQ(count, 0xBEEF);
      EXPECT_EQ(table, reinterpret_cast<const SETUP_FIELD_ROW *>(uintptr_t(0x1234)));
    } else {
      UINT16 want_count = 0;
      const SETUP_FIELD_ROW *want = nullptr;
      proto->GetFieldTable(c.acts_as, &want_count, &want);
      EXPECT_EQ(count, want_count);
      // Compares addresses: the same table must come back, not an equal copy.
      EXPECT_EQ(table, want);
    }
  }
}

// The compiler lays the definitions out as the generator does.
#include "setupmap/structs/CpuSetup.h"
#include "setupmap/structs/MeSetup.h"
#include "setupmap/structs/PchSetup.h"
#include "setupmap/structs/SaSetup.h"
#include "setupmap/structs/Setup.h"

// Ties the structures, as the compiler lays them out, to the offsets in the tables. Padding ahead
// of a checked field would move it, and WatchDogTimerBios, a two-byte field at the odd offset 35,
// can stand there only in a packed structure.
TEST_F(FieldMapTest, DefinitionsCompileToTheTableLayout) {
  // The last Setup row is one byte long, so its offset 3363 plus 1 is the size.
  EXPECT_EQ(sizeof(SETUP_DATA), published(p_, 0).back().offset + 1);
  EXPECT_EQ(sizeof(CPU_SETUP), 962u);
  EXPECT_EQ(sizeof(ME_SETUP), 55u);
  EXPECT_EQ(sizeof(SA_SETUP), 1434u);
  EXPECT_EQ(sizeof(PCH_SETUP), 2063u);
  EXPECT_EQ(offsetof(SETUP_DATA, PciExpressLengthAdjustment), 3185u);
  // The offset of the array is that of element [0], one byte before the [1] anchored at 3266.
  EXPECT_EQ(offsetof(SETUP_DATA, UsbTypeCForcePower), 3265u);
  EXPECT_EQ(offsetof(SETUP_DATA, KeldHidePchPcieSpeedItem), 3269u);
  EXPECT_EQ(offsetof(CPU_SETUP, Reserved6), 918u);
  EXPECT_EQ(offsetof(ME_SETUP, WatchDogTimerBios), 35u);
  EXPECT_EQ(offsetof(SA_SETUP, VmdPortFunc), 313u);
  EXPECT_EQ(offsetof(PCH_SETUP, PchFivrVccstIccMaxControl), 2062u);
}

// --- The image entry, with the platform's services behind a thin wrapper
// that can withhold or fail one of them.

struct EntryFaults {
  // The defaults mean no fault, so a case sets just the fault it is about.
  bool no_base2 = false;
  bool outside_smm = false;
  bool in_smm_fails = false;
  // An error here is returned before smst_null is looked at; smst_null stands for a call that
  // succeeds but hands back a null pointer.
  EFI_STATUS smst_status = EFI_SUCCESS;
  bool smst_null = false;
  EFI_STATUS install_status = EFI_SUCCESS;
};

// Holds patched copies of the service tables next to pointers to the real ones. Patching the
// copies leaves the platform's own tables unchanged.
struct Wrapper {
  EntryFaults faults;
  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_SMM_BASE2_PROTOCOL base2{};
  EFI_SMM_SYSTEM_TABLE2 smst{};
  EFI_BOOT_SERVICES *real_bs = nullptr;
  EFI_SMM_BASE2_PROTOCOL *real_base2 = nullptr;
  EFI_SMM_SYSTEM_TABLE2 *real_smst = nullptr;
};
// The replaced services have no parameter for a context, so they find the current Wrapper here.
// They use it without a null check.
Wrapper *g_wrap = nullptr;

EFI_STATUS EFIAPI wrap_locate(const EFI_GUID *guid, VOID *reg, VOID **iface) {
  if (guid_eq(*guid, EFI_SMM_BASE2_PROTOCOL_GUID)) {
    if (g_wrap->faults.no_base2) return EFI_NOT_FOUND;
    *iface = &g_wrap->base2;
    return EFI_SUCCESS;
  }
  // Any other protocol is looked up for real.
  return g_wrap->real_bs->LocateProtocol(guid, reg, iface);
}
EFI_STATUS EFIAPI wrap_in_smm(const EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *in) {
  // Leaves *in unwritten, as a failed call may, so the entry has no answer to go by.
  if (g_wrap->faults.in_smm_fails) return EFI_DEVICE_ERROR;
  *in = g_wrap->faults.outside_smm ? FALSE : TRUE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI wrap_get_smst(const EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **smst) {
  if (EFI_ERROR(g_wrap->faults.smst_status)) return g_wrap->faults.smst_status;
  *smst = g_wrap->faults.smst_null ? nullptr : &g_wrap->smst;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI wrap_install(EFI_HANDLE *h, const EFI_GUID *guid, EFI_INTERFACE_TYPE type, VOID *iface) {
  if (EFI_ERROR(g_wrap->faults.install_status)) return g_wrap->faults.install_status;
  // Passes the call on to the real table, which is how the test later finds the protocol on the
  // platform.
  return g_wrap->real_smst->SmmInstallProtocolInterface(h, guid, type, iface);
}

// Runs the entry once for each fault and checks both its status and whether the protocol appeared.
// Being outside SMM, or failing to find out, counts as success with nothing installed; the other
// faults give an error.
TEST(FieldMapEntry, FailuresAndOutsideSmm) {
  struct Case {
    const char *what;
    EntryFaults faults;
    EFI_STATUS status;
    bool installed;
  };
  // Turns a small setter into a complete fault set, starting from the defaults.
  auto f = [](auto set) {
    EntryFaults e;
    set(e);
    return e;
  };
  const std::vector<Case> cases = {
      {"all services present", {}, EFI_SUCCESS, true},
      {"no EFI_SMM_BASE2_PROTOCOL", f([](EntryFaults &e) { e.no_base2 = true; }), EFI_NOT_FOUND, false},
      {"not in SMM", f([](EntryFaults &e) { e.outside_smm = true; }), EFI_SUCCESS, false},
      {"InSmm fails", f([](EntryFaults &e) { e.in_smm_fails = true; }), EFI_SUCCESS, false},
      {"no SMM system table", f([](EntryFaults &e) { e.smst_status = EFI_UNSUPPORTED; }), EFI_UNSUPPORTED, false},
      {"SMM system table null", f([](EntryFaults &e) { e.smst_null = true; }), EFI_NOT_FOUND, false},
      {"installation refused", f([](EntryFaults &e) { e.install_status = EFI_OUT_OF_RESOURCES; }),
       EFI_OUT_OF_RESOURCES, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Platform p;  // not booted: neither driver has run
    Wrapper w;
    g_wrap = &w;
    w.faults = c.faults;
    w.real_bs = p.system_table()->BootServices;
    w.real_base2 = p.smm().base2();
    w.real_smst = p.smm().smst();
    // Each table is copied whole first and patched afterwards; the other order would overwrite the
    // patches.
    w.st = *p.system_table();
    w.bs = *w.real_bs;
    w.bs.LocateProtocol = wrap_locate;
    // Without this the copied system table would still lead to the real boot services, past
    // wrap_locate.
    w.st.BootServices = &w.bs;
    w.base2 = *w.real_base2;
    w.base2.InSmm = wrap_in_smm;
    w.base2.GetSmstLocation = wrap_get_smst;
    w.smst = *w.real_smst;
    w.smst.SmmInstallProtocolInterface = wrap_install;

    // Only its address matters: it stands in as the image handle.
    static int image;
    EXPECT_EQ(field_map_image_entry(&image, &w.st), c.status);
    EXPECT_EQ(p.setup_field_map() != nullptr, c.installed);
    // w ends with this iteration, so the pointer must not outlive it.
    g_wrap = nullptr;
  }
}

TEST(FieldMapEntry, NoSystemTable) {
  static int image;
  // No Wrapper is set up, so the entry has to refuse the null table before it calls a service.
  EXPECT_EQ(field_map_image_entry(&image, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
