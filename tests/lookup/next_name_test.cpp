// GetNextVariableName over the store list: order, shadowed duplicates, the
// runtime filter, buffer sizes, bad arguments and the cursors.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "lookup/next_name.h"
#include "nv_state.h"
#include "record/record.h"
#include "support/image_builder.h"

using namespace nvt;

namespace {

// NV store: Lang (runtime), Boot, Dup (also in StdDefaults), the StdDefaults
// holder. StdDefaults: Dup, OnlyDef. Volatile: Volatile (runtime).
struct Stores {
  StoreImage nv{0x4000}, vol{0x1000}, std_img{0x800};
  explicit Stores(uint32_t list_flags, bool broken_name = false) {
    std_img.head({.name = u"Dup", .runtime = true, .data = {0xD1}});
    std_img.head({.name = u"OnlyDef", .data = {0xD2}});
    nv.head({.name = u"Lang", .runtime = true, .data = {'e', 'n'}});
    if (broken_name) {
      // A head record whose 8-bit name runs to the record's end without NUL.
      const uint8_t rec[] = {'N', 'V', 'A', 'R', 14, 0, 0xFF, 0xFF, 0xFF, 0x83, 0, 'B', 'r', 'o'};
      nv.raw(rec);
    }
    nv.head({.name = u"Boot", .data = {1}});
    nv.head({.name = u"Dup", .runtime = true, .data = {0xA1}});
    add_defaults(nv, u"StdDefaults", std_img);
    vol.head({.name = u"Volatile", .guid = kVendor2, .runtime = true, .data = {5}});
    build_store_list({.nv = &nv, .vol = &vol, .flags = list_flags});
  }
};

struct Name {
  std::u16string name;
  EFI_GUID guid;
};

// Every name in enumeration order, starting from the empty name.
std::vector<std::u16string> all_names(EFI_STATUS *end = nullptr) {
  std::vector<std::u16string> out;
  CHAR16 buf[64] = {0};
  EFI_GUID g{};
  for (int guard = 0; guard < 100; ++guard) {
    UINTN size = sizeof buf;
    EFI_STATUS st = GetNextVariableName(&size, buf, &g);
    if (st != EFI_SUCCESS) {
      if (end) *end = st;
      EXPECT_EQ(buf[0], 0) << "the name is emptied at the end";
      break;
    }
    EXPECT_EQ(size, 2 * (std::char_traits<char16_t>::length(buf) + 1));
    out.push_back(buf);
  }
  return out;
}

std::string show(const std::vector<std::u16string> &v) {
  std::string s;
  for (const auto &n : v) {
    for (char16_t c : n) s += char(c);
    s += ' ';
  }
  return s;
}

EFI_STATUS next(CHAR16 *buf, UINTN buf_size, EFI_GUID *g, UINTN *size_out = nullptr) {
  UINTN size = buf_size;
  EFI_STATUS st = GetNextVariableName(&size, buf, g);
  if (size_out) *size_out = size;
  return st;
}

void set_name(CHAR16 *buf, const char16_t *name) { std::memcpy(buf, name, 2 * (std::char_traits<char16_t>::length(name) + 1)); }

}  // namespace

TEST(NextName, StoreOrderAndShadowedDuplicates) {
  using V = std::vector<std::u16string>;
  struct Case {
    const char *what;
    uint32_t flags;
    V want;
  } cases[] = {
      {"NV store first: the defaults copy of Dup is skipped", 0,
       {u"Lang", u"Boot", u"Dup", u"StdDefaults", u"OnlyDef", u"Volatile"}},
      {"StdDefaults first: the NV copy of Dup is skipped", STORE_LIST_DEFAULTS_FIRST,
       {u"Dup", u"OnlyDef", u"Lang", u"Boot", u"StdDefaults", u"Volatile"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Stores s(c.flags);
    g_nv.list.store_cursor = 1;  // left over from an earlier enumeration
    EFI_STATUS end = EFI_SUCCESS;
    V got = all_names(&end);
    EXPECT_EQ(got, c.want) << show(got);
    EXPECT_EQ(end, EFI_NOT_FOUND);
    EXPECT_EQ(g_nv.list.store_cursor, 0u);
  }
}

TEST(NextName, GuidIsReportedAndDistinguishesVariables) {
  Stores s(0);
  CHAR16 buf[32];
  EFI_GUID g{};
  set_name(buf, u"Dup");
  g = kVendor;
  ASSERT_EQ(next(buf, sizeof buf, &g), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"StdDefaults");
  EXPECT_EQ(std::memcmp(&g, &DEFAULTS_VARIABLE_GUID, 16), 0);
  ASSERT_EQ(next(buf, sizeof buf, &g), EFI_SUCCESS);
  ASSERT_EQ(next(buf, sizeof buf, &g), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"Volatile");
  EXPECT_EQ(std::memcmp(&g, &kVendor2, 16), 0);
  // The right name with another GUID is a variable that does not exist.
  set_name(buf, u"Lang");
  g = kVendor2;
  EXPECT_EQ(next(buf, sizeof buf, &g), EFI_INVALID_PARAMETER);
  EXPECT_EQ(g_nv.list.store_cursor, 0u);
}

TEST(NextName, BufferTooSmallLeavesTheNameAndGivesTheSize) {
  Stores s(0);
  CHAR16 buf[32] = {0};
  EFI_GUID g{};
  UINTN size = 0;
  EXPECT_EQ(next(buf, 2, &g, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 10u);  // "Lang" and its NUL as UCS-2
  EXPECT_EQ(buf[0], 0);
  ASSERT_EQ(next(buf, 10, &g, &size), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"Lang");
  // In the middle of an enumeration: the caller's name stays as it was.
  EXPECT_EQ(next(buf, 10, &g, &size), EFI_SUCCESS);  // "Boot" fits exactly
  EXPECT_EQ(next(buf, 10, &g, &size), EFI_SUCCESS);  // "Dup"
  EXPECT_EQ(next(buf, 8, &g, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 24u);  // "StdDefaults"
  EXPECT_EQ(std::u16string(buf), u"Dup");
  // Across a store boundary (the first character was cleared on the way).
  set_name(buf, u"OnlyDef");
  g = kVendor;
  EXPECT_EQ(next(buf, 16, &g, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 18u);  // "Volatile"
  EXPECT_EQ(std::u16string(buf), u"OnlyDef");
}

TEST(NextName, BadArguments) {
  Stores s(0);
  CHAR16 buf[8] = {u'A', u'B', 0};
  EFI_GUID g = kVendor;
  UINTN size = sizeof buf;
  EXPECT_EQ(GetNextVariableName(nullptr, buf, &g), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNextVariableName(&size, nullptr, &g), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNextVariableName(&size, buf, nullptr), EFI_INVALID_PARAMETER);
  // No NUL within the size the caller gives.
  size = 4;
  EXPECT_EQ(GetNextVariableName(&size, buf, &g), EFI_INVALID_PARAMETER);
  size = 0;
  EXPECT_EQ(GetNextVariableName(&size, buf, &g), EFI_INVALID_PARAMETER);
  // A name that no store holds.
  g_nv.list.store_cursor = 1;
  size = sizeof buf;
  EXPECT_EQ(GetNextVariableName(&size, buf, &g), EFI_INVALID_PARAMETER);
  EXPECT_EQ(g_nv.list.store_cursor, 0u);
  EXPECT_EQ(std::u16string(buf), u"AB");
}

TEST(NextName, RuntimeFilter) {
  Stores s(0);
  g_nv.runtime = TRUE;
  EXPECT_EQ(all_names(), (std::vector<std::u16string>{u"Lang", u"Dup", u"StdDefaults", u"Volatile"}));
  // A boot-service-only name counts as one that does not exist.
  CHAR16 buf[32];
  EFI_GUID g = kVendor;
  set_name(buf, u"Boot");
  EXPECT_EQ(next(buf, sizeof buf, &g), EFI_INVALID_PARAMETER);
  // Switched off by trusted code: everything is listed again.
  g_nv.filter_switch = FALSE;
  EXPECT_EQ(all_names().size(), 6u);
}

TEST(NextName, DeletesDuringAnEnumeration) {
  Stores s(0);
  CHAR16 buf[32] = {0};
  EFI_GUID g{};
  ASSERT_EQ(next(buf, sizeof buf, &g), EFI_SUCCESS);  // Lang
  ASSERT_EQ(next(buf, sizeof buf, &g), EFI_SUCCESS);  // Boot
  ASSERT_EQ(std::u16string(buf), u"Boot");
  // Deleting the variable just returned: the enumeration goes on after it.
  uint8_t *boot = store_find(u"Boot", &kVendor, g_nv.list.nv, nullptr);
  boot[NVAR_OFF_FLAGS] &= uint8_t(~NVAR_FLAG_VALID);
  ASSERT_EQ(next(buf, sizeof buf, &g), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"Dup");
  // Deleting another variable and passing its name.
  uint8_t *lang = store_find(u"Lang", &kVendor, g_nv.list.nv, nullptr);
  lang[NVAR_OFF_FLAGS] &= uint8_t(~NVAR_FLAG_VALID);
  set_name(buf, u"Lang");
  g = kVendor;
  EXPECT_EQ(next(buf, sizeof buf, &g), EFI_INVALID_PARAMETER);
}

TEST(NextName, WrongStoreCursorRestartsFromTheFirstStore) {
  Stores s(0);
  CHAR16 buf[32];
  EFI_GUID g = kVendor;
  set_name(buf, u"Lang");
  g_nv.list.store_cursor = 2;  // the volatile store, which lacks "Lang"
  ASSERT_EQ(next(buf, sizeof buf, &g), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"Boot");
  EXPECT_EQ(g_nv.list.store_cursor, 0u);
}

TEST(NextName, RecordWithoutTerminatedNameIsPassedOver) {
  Stores s(0, /*broken_name=*/true);
  EXPECT_EQ(all_names(), (std::vector<std::u16string>{u"Lang", u"Boot", u"Dup", u"StdDefaults", u"OnlyDef", u"Volatile"}));
}

TEST(NextName, SingleStoreEnumeration) {
  Stores s(0);
  g_nv.runtime = TRUE;  // no runtime filter within one store
  StoreDescriptor *std_store = &g_nv.list.stores[1];
  std::vector<std::u16string> got;
  CHAR16 buf[32] = {0};
  EFI_GUID g{};
  for (;;) {
    UINTN size = sizeof buf;
    EFI_STATUS st = store_get_next_name(&size, buf, &g, g_nv.list.nv);
    if (st != EFI_SUCCESS) {
      EXPECT_EQ(st, EFI_NOT_FOUND);
      break;
    }
    got.push_back(buf);
  }
  EXPECT_EQ(got, (std::vector<std::u16string>{u"Lang", u"Boot", u"Dup", u"StdDefaults"}));
  buf[0] = 0;
  UINTN size = sizeof buf;
  ASSERT_EQ(store_get_next_name(&size, buf, &g, std_store), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"Dup") << "no shadowing within one store";
  EXPECT_EQ(store_get_next_name(&size, nullptr, &g, std_store), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store_get_next_name(&size, buf, nullptr, std_store), EFI_INVALID_PARAMETER);
  EXPECT_EQ(g_nv.list.store_cursor, 0u) << "the list cursor is not used";
}

// Two callers enumerate at once, one some names ahead of the other, taking
// turns. The shared cursors may only save work: each caller must get the list
// it would get alone, whichever store the other one left the cursor in.
TEST(NextName, InterleavedEnumerationsGetTheSameAnswers) {
  for (uint32_t flags : {0u, uint32_t(STORE_LIST_DEFAULTS_FIRST)}) {
    Stores s(flags);
    const std::vector<std::u16string> alone = all_names();
    ASSERT_EQ(alone.size(), 6u);
    for (size_t lead = 0; lead <= alone.size(); ++lead) {
      SCOPED_TRACE("flags " + std::to_string(flags) + ", first caller " + std::to_string(lead) + " names ahead");
      struct Caller {
        CHAR16 buf[32] = {0};
        EFI_GUID g{};
        std::vector<std::u16string> got;
        bool done = false;
        void step() {
          if (done) return;
          UINTN size = sizeof buf;
          EFI_STATUS st = GetNextVariableName(&size, buf, &g);
          if (st == EFI_SUCCESS) {
            got.push_back(buf);
          } else {
            EXPECT_EQ(st, EFI_NOT_FOUND);
            done = true;
          }
          if (got.size() > 20) done = true;
        }
      } a, b;
      for (size_t i = 0; i < lead; ++i) a.step();
      while (!a.done || !b.done) {
        b.step();
        a.step();
      }
      EXPECT_EQ(a.got, alone) << show(a.got);
      EXPECT_EQ(b.got, alone) << show(b.got);
    }
  }
}

TEST(NextName, DamagedRecordsNeverGiveAnEmptyOrRepeatedName) {
  // Each image holds one damaged or doubled record among sound ones: the
  // enumeration ends, hands out no empty name and no name twice.
  const struct {
    const char *what;
    std::function<void(StoreImage &)> add;
  } cases[] = {
      // A head record whose flags claim a full GUID it does not hold: its
      // name reads as empty.
      {"flags claim a full GUID", [](StoreImage &i) { i.head({.name = u"Flip", .data = {7}, .extra_flags = 0x04}); }},
      {"empty name", [](StoreImage &i) { i.head({.name = u"", .data = {7}}); }},
      // The same name in its 8-bit and its UCS-2 form: a lookup of either
      // finds the first, so listing both would lead back to the first.
      {"8-bit and UCS-2 forms of one name",
       [](StoreImage &i) {
         i.head({.name = u"Twin", .data = {1}});
         i.head({.name = u"Twin", .form = NameForm::Ucs2, .data = {2}});
       }},
      {"two live heads of one name",
       [](StoreImage &i) {
         i.head({.name = u"Twin", .data = {1}});
         i.head({.name = u"Twin", .data = {2}});
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    StoreImage nv{0x2000}, vol{0x1000};
    nv.head({.name = u"Lang", .data = {'e', 'n'}});
    c.add(nv);
    nv.head({.name = u"Boot", .data = {1}});
    build_store_list({.nv = &nv, .vol = &vol, .flags = 0});
    EFI_STATUS end = EFI_SUCCESS;
    std::vector<std::u16string> names = all_names(&end);
    EXPECT_EQ(end, EFI_NOT_FOUND) << show(names);
    std::set<std::u16string> seen;
    for (const auto &n : names) {
      EXPECT_FALSE(n.empty()) << show(names);
      EXPECT_TRUE(seen.insert(n).second) << "listed twice: " << show(names);
    }
    EXPECT_TRUE(seen.count(u"Lang") && seen.count(u"Boot")) << show(names);
  }
}
