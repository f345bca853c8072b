// Lookup across the store list and the GetVariable services.
#include <gtest/gtest.h>

#include <cstring>

#include "lookup/lookup.h"
#include "nv_state.h"
#include "record/record.h"
#include "support/image_builder.h"

using namespace nvt;

namespace {

// Which stores hold the variable "X" (value: one byte naming the store).
enum Holder : unsigned { kNv = 1, kStd = 2, kMfg = 4, kVol = 8 };
// The bytes differ per store, so a one-byte read of "X" tells which store answered. Zero is left
// free to mean "not found" or "no write copy".
constexpr uint8_t kValNv = 0x11, kValStd = 0x22, kValMfg = 0x33, kValVol = 0x44;

// The four stores, with "X" placed in those named by `holders`. The defaults
// images are the data of "StdDefaults" / "MfgDefaults" in the NV image.
struct Stores {
  // The store list refers to these images, so a Stores object has to stay alive while g_nv.list is
  // in use.
  StoreImage nv{0x4000}, vol{0x2000}, std_img{0x800}, mfg_img{0x800};
  Stores(unsigned holders, uint32_t list_flags) {
    // Added whatever `holders` says: value_of() recognises StdDefaults by this record, even in
    // cases where that store has no "X".
    std_img.head({.name = u"OnlyStd", .data = {1}});
    if (holders & kStd) std_img.head({.name = u"X", .runtime = true, .data = {kValStd}});
    if (holders & kMfg) mfg_img.head({.name = u"X", .runtime = true, .data = {kValMfg}});
    // Stands ahead of "X", so a search of the NV store has to walk past a record that does not
    // match.
    nv.head({.name = u"Other", .data = {9}});
    if (holders & kNv) nv.head({.name = u"X", .runtime = true, .data = {kValNv}});
    add_defaults(nv, u"StdDefaults", std_img);
    add_defaults(nv, u"MfgDefaults", mfg_img);
    if (holders & kVol) vol.head({.name = u"X", .runtime = true, .data = {kValVol}});
    // Comes last, when the images hold their records. Both defaults images are present in every
    // case; the flags alone decide whether MfgDefaults joins the list and where StdDefaults
    // stands.
    build_store_list({.nv = &nv, .vol = &vol, .flags = list_flags});
  }
};

// Turns a store pointer from a lookup into the byte that store would have returned, with null
// giving 0. NV and volatile are recognised by descriptor address, so the pointer must come from
// the current g_nv.list.
uint8_t value_of(const StoreDescriptor *s) {
  if (s == nullptr) return 0;
  if (s == g_nv.list.nv) return kValNv;
  if (s == g_nv.list.volatile_store) return kValVol;
  // A defaults store: tell them apart by what they hold.
  return store_find(u"OnlyStd", &kVendor, s, nullptr) != nullptr ? kValStd : kValMfg;
}

}  // namespace

// One lookup yields two copies: the read copy is the first "X" in list order, the write copy the
// first one outside the defaults stores. They differ when a defaults store hides a writable copy.
TEST(LookupOrder, StoreOrderDecidesReadAndWriteCopies) {
  struct Case {
    const char *what;
    uint32_t list_flags;
    unsigned holders;
    uint8_t read;   // 0: not found
    uint8_t write;  // 0: no write copy
  };
  // Example: in mfg mode with defaults first, the list runs MfgDefaults, StdDefaults, NV,
  // volatile. With "X" in the first three, the read stops at MfgDefaults (0x33), while the write
  // copy skips both defaults stores and lands on NV (0x11). With "X" in StdDefaults and volatile
  // and no flags, the pair is 0x22 and 0x44.
  const Case cases[] = {
      {"NV before StdDefaults", 0, kNv | kStd, kValNv, kValNv},
      {"StdDefaults first", STORE_LIST_DEFAULTS_FIRST, kNv | kStd, kValStd, kValNv},
      {"only in StdDefaults", 0, kStd, kValStd, 0},
      {"only in StdDefaults, defaults first", STORE_LIST_DEFAULTS_FIRST, kStd, kValStd, 0},
      {"MfgDefaults ahead of everything", STORE_LIST_MFG_MODE, kNv | kStd | kMfg, kValMfg, kValNv},
      {"mfg mode, defaults first", STORE_LIST_MFG_MODE | STORE_LIST_DEFAULTS_FIRST, kNv | kStd | kMfg, kValMfg, kValNv},
      {"mfg and std only, defaults first", STORE_LIST_MFG_MODE | STORE_LIST_DEFAULTS_FIRST, kStd | kMfg, kValMfg, 0},
      {"only in MfgDefaults", STORE_LIST_MFG_MODE, kMfg, kValMfg, 0},
      {"MfgDefaults is not searched outside mfg mode", 0, kMfg, 0, 0},
      {"StdDefaults and volatile", 0, kStd | kVol, kValStd, kValVol},
      {"NV wins over volatile", 0, kNv | kVol, kValNv, kValNv},
      {"only volatile", STORE_LIST_DEFAULTS_FIRST, kVol, kValVol, kValVol},
      {"nowhere", 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Stores s(c.holders, c.list_flags);
    VariableLookup v;
    // The last argument asks for the write copy as well as the read copy.
    bool found = variable_find(u"X", &kVendor, &v, true);
    ASSERT_EQ(found, c.read != 0);
    UINT8 buf = 0;
    UINTN size = 1;
    // The service has to agree with the lookup. The one-byte buffer fits the value exactly, so a
    // found variable cannot end in EFI_BUFFER_TOO_SMALL.
    EXPECT_EQ(GetVariable(u"X", &kVendor, nullptr, &size, &buf), found ? EFI_SUCCESS : EFI_NOT_FOUND);
    if (!found) continue;
    EXPECT_EQ(value_of(v.read_store), c.read);
    EXPECT_EQ(buf, c.read);
    EXPECT_EQ(v.read_tail, nvar_chain_tail(v.read_record, v.read_store));
    EXPECT_EQ(v.name_size, 2u);
    EXPECT_EQ(value_of(v.write_store), c.write);
    if (c.write == 0) {
      EXPECT_EQ(v.write_record, nullptr);
    } else {
      // A defaults store can serve reads but must not be offered as the place to write.
      EXPECT_FALSE(v.write_store->flags & STORE_FLAG_DEFAULTS);
      EXPECT_EQ(v.write_tail, nvar_chain_tail(v.write_record, v.write_store));
      // When one store supplies both copies, they must be the same record, not two matches within
      // that store.
      if (c.write == c.read) EXPECT_EQ(v.write_record, v.read_record);
    }
    // Read-only lookups leave the write outputs alone.
    VariableLookup r;
    ASSERT_TRUE(variable_find(u"X", &kVendor, &r, false));
    EXPECT_EQ(r.read_record, v.read_record);
    EXPECT_EQ(r.write_record, nullptr);
    // A null output is accepted, which turns the call into a plain existence test.
    EXPECT_TRUE(variable_find(u"X", &kVendor, nullptr, true));
  }
}

TEST(LookupOrder, ListLayoutFollowsTheListFlags) {
  struct Case {
    uint32_t flags;
    std::vector<uint8_t> order;  // values of the stores in list order
    // True when a defaults store stands ahead of NV in the list, so that an NV copy may be hidden
    // from reads.
    bool nv_shadowed;
  };
  // Mfg mode puts MfgDefaults in front; defaults-first moves StdDefaults ahead of NV. With both
  // flags NV drops to third place, and volatile stays last throughout.
  const Case cases[] = {
      {0, {kValNv, kValStd, kValVol}, false},
      {STORE_LIST_DEFAULTS_FIRST, {kValStd, kValNv, kValVol}, true},
      {STORE_LIST_MFG_MODE, {kValMfg, kValNv, kValStd, kValVol}, true},
      {STORE_LIST_MFG_MODE | STORE_LIST_DEFAULTS_FIRST, {kValMfg, kValStd, kValNv, kValVol}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.flags);
    // No store holds "X" here: the layout must follow from the flags, not from the contents.
    Stores s(0, c.flags);
    std::vector<uint8_t> order;
    for (uint32_t i = 0; i < g_nv.list.count; i++) order.push_back(value_of(&g_nv.list.stores[i]));
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(bool(g_nv.list.nv->flags & STORE_FLAG_SHADOWED), c.nv_shadowed);
    // Being last is what lets an NV or defaults copy win over a volatile one of the same name.
    EXPECT_EQ(g_nv.list.volatile_store, &g_nv.list.stores[g_nv.list.count - 1]);
  }
}

TEST(GetVariable, ArgumentsAndBufferSizes) {
  StoreImage nv(0x2000), vol(0x1000);
  nv.head({.name = u"Data", .runtime = true, .data = {1, 2, 3}});
  nv.head({.name = u"Empty", .data = {}});
  build_store_list({.nv = &nv, .vol = &vol});
  // A value no case expects as real attributes, so finding it afterwards shows that the attributes
  // were not written.
  const UINT32 kUnset = 0xDEAD;
  struct Case {
    const char *what;
    const CHAR16 *name;
    const EFI_GUID *guid;
    bool size_ptr;
    UINTN size_in;
    bool buffer;
    bool attr_ptr;
    EFI_STATUS want;
    UINTN size_out;
    UINT32 attr_out;
  };
  // Attributes are NV 1, boot service 2 and runtime 4, so "Data" gives 0x7 and "Empty" 0x3. A null
  // buffer is a size query when the size is 0, answered with the needed 3 bytes, but an invalid
  // argument when the size is 4. A short buffer still reports size and attributes; an absent
  // variable changes neither.
  const Case cases[] = {
      {"null name", nullptr, &kVendor, true, 8, true, true, EFI_INVALID_PARAMETER, 8, kUnset},
      {"null GUID", u"Data", nullptr, true, 8, true, true, EFI_INVALID_PARAMETER, 8, kUnset},
      {"null size", u"Data", &kVendor, false, 0, true, true, EFI_INVALID_PARAMETER, 0, kUnset},
      {"null buffer, size 4", u"Data", &kVendor, true, 4, false, true, EFI_INVALID_PARAMETER, 4, kUnset},
      {"null buffer, size 0", u"Data", &kVendor, true, 0, false, true, EFI_BUFFER_TOO_SMALL, 3, 0x7},
      {"buffer one byte short", u"Data", &kVendor, true, 2, true, true, EFI_BUFFER_TOO_SMALL, 3, 0x7},
      {"exact buffer", u"Data", &kVendor, true, 3, true, true, EFI_SUCCESS, 3, 0x7},
      {"larger buffer, no attributes", u"Data", &kVendor, true, 64, true, false, EFI_SUCCESS, 3, kUnset},
      {"empty value, null buffer", u"Empty", &kVendor, true, 0, false, true, EFI_SUCCESS, 0, 0x3},
      {"absent", u"Nothing", &kVendor, true, 8, true, true, EFI_NOT_FOUND, 8, kUnset},
      {"other GUID", u"Data", &kVendor2, true, 8, true, true, EFI_NOT_FOUND, 8, kUnset},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    UINT8 buf[64];
    std::memset(buf, 0xEE, sizeof buf);
    UINTN size = c.size_in;
    UINT32 attr = kUnset;
    EFI_STATUS st = GetVariable(c.name, c.guid, c.attr_ptr ? &attr : nullptr, c.size_ptr ? &size : nullptr,
                                c.buffer ? buf : nullptr);
    EXPECT_EQ(st, c.want);
    // Where a null size pointer was passed, the local variable took no part in the call and proves
    // nothing.
    if (c.size_ptr) EXPECT_EQ(size, c.size_out);
    EXPECT_EQ(attr, c.attr_out);
    // The fourth byte is compared too: even with 64 bytes offered, the copy must stop after the
    // three bytes of the value.
    if (st == EFI_SUCCESS && size == 3) EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{1, 2, 3, 0xEE}));
    // A failed call leaves the buffer alone; with room for two of the three bytes, no partial
    // value may appear.
    if (st != EFI_SUCCESS) EXPECT_EQ(buf[0], 0xEE);
  }
  // The core skips only the name check.
  UINTN size = 8;
  UINT8 buf[8];
  // GetVariable refuses a null name as an invalid parameter; the core treats it as a name that
  // matches nothing.
  EXPECT_EQ(variable_get_core(nullptr, &kVendor, nullptr, &size, buf), EFI_NOT_FOUND);
  EXPECT_EQ(variable_get_core(u"Data", &kVendor, nullptr, nullptr, buf), EFI_INVALID_PARAMETER);
}

// The head and its two updates carry values of one, two and three bytes, so both the size and the
// content show which record answered.
TEST(GetVariable, ReturnsTheTailOfTheChain) {
  StoreImage nv(0x2000);
  size_t h = nv.head({.name = u"Count", .data = {1}});
  // An update is chained to the record whose offset is passed in: the first to the head, the next
  // to the first update.
  size_t u1 = nv.update(h, {.data = {2, 2}});
  nv.update(u1, {.data = {3, 3, 3}});
  // A torn third update after it changes nothing.
  nv.head({.name = u"", .data = {4, 4, 4, 4}, .torn = true});
  build_store_list({.nv = &nv});
  UINT8 buf[8] = {};
  UINTN size = sizeof buf;
  ASSERT_EQ(GetVariable(u"Count", &kVendor, nullptr, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(Bytes(buf, buf + size), (Bytes{3, 3, 3}));
}

TEST(GetVariable, DataThatCannotBeLocatedIsAborted) {
  // The extended header claims bytes of the name: no data to return, and
  // nothing outside the record is read.
  StoreImage nv(0x2000);
  nv.head({.name = u"BCD", .ext = Ext{.size_field = 7}});
  build_store_list({.nv = &nv});
  UINT8 buf[8];
  UINTN size = sizeof buf;
  // The name itself is found, which is why the answer is EFI_ABORTED and not EFI_NOT_FOUND. The
  // caller's size must stay as it was.
  EXPECT_EQ(GetVariable(u"BCD", &kVendor, nullptr, &size, buf), EFI_ABORTED);
  EXPECT_EQ(size, sizeof buf);
  EXPECT_EQ(store_get_variable(u"BCD", &kVendor, nullptr, &size, buf, g_nv.list.nv, nullptr), EFI_ABORTED);
}

TEST(GetVariable, RuntimeFilterHidesBootServiceVariables) {
  StoreImage nv(0x2000);
  // Without the runtime attribute this variable is the one the filter hides; "Rt" is the control
  // that must remain readable.
  nv.head({.name = u"Boot", .data = {1}});
  nv.head({.name = u"Rt", .runtime = true, .data = {2}});
  build_store_list({.nv = &nv});
  auto get = [](const CHAR16 *name) {
    UINT8 b;
    UINTN size = 1;
    return GetVariable(name, &kVendor, nullptr, &size, &b);
  };
  EXPECT_EQ(get(u"Boot"), EFI_SUCCESS);
  // The filter is evaluated on each read, so the switch takes effect without rebuilding the store
  // list.
  g_nv.runtime = TRUE;
  EXPECT_TRUE(nv_runtime_filter_active());
  EXPECT_EQ(get(u"Boot"), EFI_NOT_FOUND);
  EXPECT_EQ(get(u"Rt"), EFI_SUCCESS);
  // Readers that bypass the filter.
  UINT8 b;
  UINTN size = 1;
  EXPECT_EQ(store_get_variable(u"Boot", &kVendor, nullptr, &size, &b, g_nv.list.nv, nullptr), EFI_SUCCESS);
  VOID *p = nullptr;
  EXPECT_EQ(variable_get_in_place(u"Boot", &kVendor, nullptr, &p, &size), EFI_SUCCESS);
  // Trusted SMM code switched the filter off.
  g_nv.filter_switch = FALSE;
  // The runtime flag is still TRUE here: the filter needs both that flag and its own switch.
  EXPECT_FALSE(nv_runtime_filter_active());
  EXPECT_EQ(get(u"Boot"), EFI_SUCCESS);
}

namespace {
// Hooks are plain function pointers and cannot capture test state, so they record their calls in
// this global. It must be reset before each chain is run.
struct HookLog {
  std::vector<int> calls;
  const CHAR16 *name;
  UINTN *size;
} g_hook_log;

// Each pair of number and answer makes a distinct function. A hook writes neither the data nor the
// size, so a changed buffer means the core was reached.
template <int N, EFI_STATUS Answer>
EFI_STATUS EFIAPI hook(const CHAR16 *name, const EFI_GUID *, UINT32 *, UINTN *data_size, VOID *) {
  g_hook_log.calls.push_back(N);
  g_hook_log.name = name;
  g_hook_log.size = data_size;
  return Answer;
}
}  // namespace

TEST(GetVariable, HookChainAnswersFirst) {
  StoreImage nv(0x2000);
  nv.head({.name = u"V", .data = {5}});
  build_store_list({.nv = &nv});
  // EFI_UNSUPPORTED passes the call on to the next hook, and a null entry ends the chain. When the
  // end is reached, the core answers.
  const GetVariableHook pass_all[] = {hook<1, EFI_UNSUPPORTED>, hook<2, EFI_UNSUPPORTED>, nullptr};
  const GetVariableHook second_answers[] = {hook<1, EFI_UNSUPPORTED>, hook<2, EFI_ACCESS_DENIED>,
                                            hook<3, EFI_SUCCESS>, nullptr};
  // A warning is not an error status, yet it stops the chain just the same: hook 2 must not run.
  const GetVariableHook warning_answers[] = {hook<1, EFI_WARN_STALE_DATA>, hook<2, EFI_SUCCESS>, nullptr};
  struct Case {
    const char *what;
    const GetVariableHook *chain;
    EFI_STATUS want;
    std::vector<int> calls;
    UINT8 buf_after;
  };
  const Case cases[] = {
      {"every hook passes: the core answers", pass_all, EFI_SUCCESS, {1, 2}, 5},
      {"the first other answer ends the call", second_answers, EFI_ACCESS_DENIED, {1, 2}, 0xEE},
      {"a warning is an answer too", warning_answers, EFI_WARN_STALE_DATA, {1}, 0xEE},
      {"the published (empty) chain", g_get_variable_hooks, EFI_SUCCESS, {}, 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    g_hook_log = {};
    UINT8 buf = 0xEE;
    UINTN size = 1;
    // The published chain is tested through the public service; the test's own chains are handed
    // in directly.
    EFI_STATUS st = c.chain == g_get_variable_hooks ? GetVariable(u"V", &kVendor, nullptr, &size, &buf)
                                                    : get_variable_through(c.chain, u"V", &kVendor, nullptr, &size, &buf);
    EXPECT_EQ(st, c.want);
    EXPECT_EQ(g_hook_log.calls, c.calls);
    EXPECT_EQ(buf, c.buf_after);
    if (!c.calls.empty()) {
      EXPECT_EQ(std::u16string(g_hook_log.name), u"V");
      // Hooks get the caller's own size pointer, not the address of a copy, so a hook can report a
      // size back.
      EXPECT_EQ(g_hook_log.size, &size);
    }
  }
  // Bad arguments are refused before any hook runs.
  g_hook_log = {};
  UINTN size = 4;
  EXPECT_EQ(get_variable_through(pass_all, u"V", &kVendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(g_hook_log.calls.empty());
}

// "Lang" exists in two stores with different lengths and attributes, so an answer from the wrong
// store shows in size, data and attributes alike.
TEST(StoreGetVariable, ReadsOneStoreOnly) {
  StoreImage std_img(0x800);
  std_img.head({.name = u"Lang", .data = {'d', 'e'}});
  StoreImage nv(0x4000);
  size_t nv_rec = nv.head({.name = u"Lang", .runtime = true, .data = {'e', 'n', 'g'}});
  add_defaults(nv, u"StdDefaults", std_img);
  build_store_list({.nv = &nv});
  // Without list flags the order is NV, StdDefaults, so index 1 is the defaults store; the flags
  // check below guards that assumption.
  StoreDescriptor *std_store = &g_nv.list.stores[1];
  ASSERT_EQ(std_store->flags, STORE_FLAGS_DEFAULTS_STORE);
  UINT8 buf[4] = {};
  UINTN size = sizeof buf;
  UINT32 attr = 0;
  uint8_t *head = nullptr;
  ASSERT_EQ(store_get_variable(u"Lang", &kVendor, &attr, &size, buf, std_store, &head), EFI_SUCCESS);
  EXPECT_EQ(Bytes(buf, buf + size), (Bytes{'d', 'e'}));
  EXPECT_EQ(attr, 0x3u);
  EXPECT_GE(head, std_store->base);
  EXPECT_LT(head, std_store->base + std_store->size);
  size = 0;
  attr = 0;
  // A size query still delivers the head record along with the size and attributes, so a caller
  // can locate a record without reading its value.
  EXPECT_EQ(store_get_variable(u"Lang", &kVendor, &attr, &size, nullptr, g_nv.list.nv, &head), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(attr, 0x7u);
  EXPECT_EQ(head, nv.at(nv_rec));
  // Cleared because the previous call set it; otherwise the null check after the miss would not
  // show that a miss yields no head.
  head = nullptr;
  size = 0;
  EXPECT_EQ(store_get_variable(u"Nope", &kVendor, nullptr, &size, nullptr, g_nv.list.nv, &head), EFI_NOT_FOUND);
  EXPECT_EQ(head, nullptr);
  size = 4;
  EXPECT_EQ(store_get_variable(u"Lang", &kVendor, nullptr, &size, nullptr, g_nv.list.nv, &head),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(store_get_variable(u"Lang", nullptr, nullptr, &size, buf, g_nv.list.nv, &head), EFI_INVALID_PARAMETER);
}

TEST(VariableGetInPlace, PointsIntoTheStore) {
  StoreImage nv(0x2000);
  // The value is then replaced by an update, so the test can tell whether the returned pointer
  // follows the chain or stops at the head.
  size_t h = nv.head({.name = u"PK", .data = {1}, .auth = Auth{.attr_bits = 0x20, .stamp = 5}});
  size_t u = nv.update(h, {.data = {7, 8}, .auth_stamp = 6});
  build_store_list({.nv = &nv});
  VOID *p = nullptr;
  UINTN size = 0;
  UINT32 attr = 0;
  ASSERT_EQ(variable_get_in_place(u"PK", &kVendor, &attr, &p, &size), EFI_SUCCESS);
  // The pointer leads into the store image itself: the update's data starts 10 bytes into its
  // record.
  EXPECT_EQ(p, nv.at(u + 10));
  EXPECT_EQ(size, 2u);
  // 0x23 is NV (1) and boot service (2) plus the 0x20 authentication bit given to the head; the
  // update was built without attributes of its own.
  EXPECT_EQ(attr, 0x23u);
  // Not found is answered before the pointers are looked at.
  EXPECT_EQ(variable_get_in_place(u"KEK", &kVendor, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(variable_get_in_place(u"PK", &kVendor, nullptr, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(variable_get_in_place(u"PK", &kVendor, nullptr, &p, nullptr), EFI_INVALID_PARAMETER);
}
