// Variable check layer: properties (list entries and wildcard rows),
// handlers, request sources, the runtime read-only list, and the layer's
// open and closed states, directly and through the SetVariable dispatch.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "nv_state.h"
#include "smm/check.h"
#include "smm/policy.h"
#include "support/policy_entry.h"
#include "support/pool_failure.h"
#include "support/store_fixture.h"
#include "update/setvar.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE_GUID;
constexpr EFI_GUID kNs = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kSecureBootEnable = {
    0xF0A30BC7, 0xAF08, 0x4556, {0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44}};
constexpr EFI_GUID kSetupVolatile = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
// The source decides what a write-protected answer means: it stops an untrusted write and is
// passed over for a trusted one.
constexpr uint32_t T = CHECK_SOURCE_TRUSTED, U = CHECK_SOURCE_UNTRUSTED;

// The defaults constrain nothing: attributes 0 demands no particular set, and the range 0 to all
// ones admits every size. A read-only property built this way therefore still lets a trusted
// caller write attributes 3 with 4 bytes.
CheckProperty prop(uint16_t bits, uint32_t attrs = 0, uint64_t min = 0, uint64_t max = ~0ull) {
  return CheckProperty{CHECK_PROPERTY_REVISION, bits, attrs, min, max};
}
const CheckProperty kReadOnly = prop(CHECK_PROPERTY_READ_ONLY);

// Each test starts with the layer initialised for SMM and still open. Properties and handlers have
// to be registered in that state, and a test calls check_layer_close() once it wants writes to be
// judged.
class CheckLayer : public ::testing::Test {
 protected:
  // The store member is constructed before SetUp runs, so both init calls work on the global state
  // it has prepared.
  void SetUp() override {
    policy_engine_init();
    check_layer_init(true, nullptr);
  }
  // Asks the layer about a write without performing it. The data is size bytes of value 1, and a
  // size of 0 passes a null pointer, so deletions and empty appends look as they would from a real
  // caller.
  EFI_STATUS check(const char16_t *name, uint32_t attrs, size_t size, uint32_t source, const EFI_GUID &g = kNs) {
    Bytes data(size, 1);
    return check_set_variable(name, &g, attrs, size, size ? data.data() : nullptr, source);
  }
  // Turns "no property" into an empty optional, so tests can tell it from a property of all zeros.
  // Any other error is recorded as a test failure, though the zeroed property is still returned.
  std::optional<CheckProperty> get(const char16_t *name, const EFI_GUID &g = kNs) {
    CheckProperty p{};
    EFI_STATUS st = check_property_get(name, &g, &p);
    if (st == EFI_NOT_FOUND) return std::nullopt;
    EXPECT_EQ(st, EFI_SUCCESS);
    return p;
  }
  static bool same(const CheckProperty &a, const CheckProperty &b) {
    return a.revision == b.revision && a.property == b.property && a.attributes == b.attributes &&
           a.min_size == b.min_size && a.max_size == b.max_size;
  }

  nvtest::StoreFixture f{{.nv_size = 32 * 1024, .two_copies = false}};
};

// The order matters because the first refusal ends the walk over the handlers. Handlers that tests
// register later come behind these two, which is why NoMemoryRegistersNothing needs only six more
// to reach eight.
TEST_F(CheckLayer, StartUpHandlersInOrder) {
  ASSERT_EQ(g_nv.check.handler_count, 2u);
  EXPECT_EQ(g_nv.check.handlers[0], &policy_check_set_variable);
  EXPECT_EQ(g_nv.check.handlers[1], &check_runtime_read_only);
}

TEST_F(CheckLayer, ReadOnlyBitBeforeAndAfterClosing) {
  // Two separate mechanisms protect these names: a check property for "Fixed" and a policy lock
  // for "Locked". Both must answer alike for either source.
  ASSERT_EQ(check_property_set(u"Fixed", &kNs, &kReadOnly), EFI_SUCCESS);
  ASSERT_EQ(policy_lock_variable(u"Locked", &kNs), EFI_SUCCESS);
  // Open: nothing is checked, whoever writes.
  EXPECT_EQ(check(u"Fixed", 3, 4, U), EFI_SUCCESS);
  EXPECT_EQ(check(u"Locked", 3, 4, U), EFI_SUCCESS);
  check_layer_close();
  // Closing a second time must change nothing.
  check_layer_close();
  EXPECT_EQ(check(u"Fixed", 3, 4, U), EFI_WRITE_PROTECTED);
  // Attributes 0 with size 0 is a deletion, and read-only has to refuse that as well as an
  // overwrite.
  EXPECT_EQ(check(u"Fixed", 0, 0, U), EFI_WRITE_PROTECTED);
  EXPECT_EQ(check(u"Fixed", 3, 4, T), EFI_SUCCESS);
  // A policy lock is overridden for trusted callers, its size limits are not.
  EXPECT_EQ(check(u"Locked", 3, 4, U), EFI_WRITE_PROTECTED);
  EXPECT_EQ(check(u"Locked", 3, 4, T), EFI_SUCCESS);
  EXPECT_EQ(check(u"Other", 3, 4, U), EFI_SUCCESS);
}

// The entry is locked and also limited to 4 bytes. Five bytes must come back as an invalid
// parameter: had the policy reported only the lock, the trusted caller would have overridden it
// and the oversized write would pass.
TEST_F(CheckLayer, TrustedWriteStillObeysPolicySizes) {
  auto e = nvtest::policy_entry({.ns = kNs, .name = u"Small", .max_size = 4, .lock = POLICY_LOCK_NOW});
  ASSERT_EQ(policy_register(e.data()), EFI_SUCCESS);
  check_layer_close();
  EXPECT_EQ(check(u"Small", 3, 4, T), EFI_SUCCESS);
  EXPECT_EQ(check(u"Small", 3, 5, T), EFI_INVALID_PARAMETER);
}

// Each # stands for exactly one digit 0-9 or A-F. The row also answers to its own pattern text,
// but not to lower-case digits, a fifth digit, another namespace or another prefix.
TEST_F(CheckLayer, WildcardRowsTakeUpperCaseHexOnly) {
  ASSERT_EQ(check_property_set(u"Boot####", &kGlobal, &kReadOnly), EFI_SUCCESS);
  EXPECT_EQ(g_nv.check.property_count, 0u);  // the row was set, no list entry made
  // Sizes 1 to 8 are allowed, so the 9-byte writes at the end fail exactly when the name matches
  // the row.
  CheckProperty hw = prop(0, 0, 1, 8);
  ASSERT_EQ(check_property_set(u"HwErrRec####", &HW_ERROR_RECORD_GUID, &hw), EFI_SUCCESS);
  check_layer_close();
  struct Case {
    const char16_t *name;
    const EFI_GUID *guid;
    // Also says whether a lookup finds a property, since the read-only row is the one source of
    // properties for these names.
    bool read_only;
  } cases[] = {
      {u"Boot000A", &kGlobal, true},  {u"Boot####", &kGlobal, true},  {u"Boot0001", &kGlobal, true},
      {u"Boot000a", &kGlobal, false}, {u"Boot00G1", &kGlobal, false}, {u"Boot00001", &kGlobal, false},
      {u"Boot000A", &kNs, false},     {u"Driver0001", &kGlobal, false}, {u"BootOrder", &kGlobal, false},
  };
  for (const Case &c : cases) {
    // Narrows the name so that a failure message can print it; the names are plain ASCII.
    std::string n(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    EXPECT_EQ(check(c.name, 7, 4, U, *c.guid), c.read_only ? EFI_WRITE_PROTECTED : EFI_SUCCESS) << n;
    EXPECT_EQ(get(c.name, *c.guid).has_value(), c.read_only) << n;
  }
  EXPECT_EQ(check(u"HwErrRecFFFF", 0x0F, 9, U, HW_ERROR_RECORD_GUID), EFI_INVALID_PARAMETER);
  // The lower-case name misses the row, so no size limit applies and the same 9 bytes pass.
  EXPECT_EQ(check(u"HwErrRecffff", 0x0F, 9, U, HW_ERROR_RECORD_GUID), EFI_SUCCESS);
}

// A lookup must try the exact names in the list before the wildcard rows. Boot0001 then gets its
// own property while Boot0002 still falls back to the row.
TEST_F(CheckLayer, ListEntryWinsOverItsRow) {
  CheckProperty mine = prop(0, 7, 2, 3);
  ASSERT_EQ(check_property_set(u"Boot####", &kGlobal, &kReadOnly), EFI_SUCCESS);
  ASSERT_EQ(check_property_set(u"Boot0001", &kGlobal, &mine), EFI_SUCCESS);
  // The row does not count as a list entry, so two successful calls leave a count of one.
  EXPECT_EQ(g_nv.check.property_count, 1u);
  ASSERT_TRUE(get(u"Boot0001", kGlobal));
  EXPECT_TRUE(same(*get(u"Boot0001", kGlobal), mine));
  EXPECT_TRUE(same(*get(u"Boot0002", kGlobal), kReadOnly));
  // Setting it again overwrites the entry in place.
  CheckProperty again = prop(0, 3);
  ASSERT_EQ(check_property_set(u"Boot0001", &kGlobal, &again), EFI_SUCCESS);
  EXPECT_EQ(g_nv.check.property_count, 1u);
  EXPECT_TRUE(same(*get(u"Boot0001", kGlobal), again));
}

// The append bit is left out of the comparison and the remaining attributes must equal 7 exactly.
// Sizes 2 to 4 are inclusive. An empty append skips the size rule but not the attribute rule, so
// attributes 3 with append and size 0 still fail.
TEST_F(CheckLayer, AttributeAndSizeRules) {
  const CheckProperty shaped = prop(0, 7, 2, 4);
  ASSERT_EQ(check_property_set(u"Shaped", &kNs, &shaped), EFI_SUCCESS);
  check_layer_close();
  struct Case {
    uint32_t attrs;
    size_t size;
    EFI_STATUS want;
  } cases[] = {
      {7, 2, EFI_SUCCESS},
      {7, 4, EFI_SUCCESS},
      {7 | EFI_VARIABLE_APPEND_WRITE, 3, EFI_SUCCESS},
      {3, 3, EFI_INVALID_PARAMETER},
      {7, 1, EFI_INVALID_PARAMETER},
      {7, 5, EFI_INVALID_PARAMETER},
      {7 | EFI_VARIABLE_APPEND_WRITE, 0, EFI_SUCCESS},  // nothing to measure
      {3 | EFI_VARIABLE_APPEND_WRITE, 0, EFI_INVALID_PARAMETER},
      {0, 0, EFI_SUCCESS},  // a deletion
      {0, 9, EFI_SUCCESS},  // attributes 0: a deletion whatever the size
  };
  // The trusted source is used on purpose: it is excused from write protection only, not from
  // attribute and size rules.
  for (const Case &c : cases) {
    EXPECT_EQ(check(u"Shaped", c.attrs, c.size, T), c.want) << "attrs " << c.attrs << " size " << c.size;
  }
}

TEST_F(CheckLayer, PropertyArgumentsAndRevisions) {
  // A copy that differs in the revision alone, so nothing else can be the cause of the refusal.
  CheckProperty rev2 = kReadOnly;
  rev2.revision = 2;
  EXPECT_EQ(check_property_set(u"V", &kNs, &rev2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(check_property_set(nullptr, &kNs, &kReadOnly), EFI_INVALID_PARAMETER);
  EXPECT_EQ(check_property_set(u"", &kNs, &kReadOnly), EFI_INVALID_PARAMETER);
  EXPECT_EQ(check_property_set(u"V", nullptr, &kReadOnly), EFI_INVALID_PARAMETER);
  EXPECT_EQ(check_property_set(u"V", &kNs, nullptr), EFI_INVALID_PARAMETER);
  CheckProperty out{};
  EXPECT_EQ(check_property_get(nullptr, &kNs, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(check_property_get(u"", &kNs, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(check_property_get(u"V", nullptr, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(check_property_get(u"V", &kNs, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(check_property_get(u"V", &kNs, &out), EFI_NOT_FOUND);
  EXPECT_EQ(check_property_get(u"Boot0001", &kGlobal, &out), EFI_NOT_FOUND);  // the row is still revision 0
}

// Thirty names, from 'A' to the character 29 places after it, overflow the first eight slots and
// force the list to be enlarged more than once.
TEST_F(CheckLayer, ManyEntriesSurviveListGrowth) {
  std::vector<std::u16string> names;
  for (int i = 0; i < 30; i++) names.push_back(u"Var" + std::u16string(1, char16_t(u'A' + i)));
  for (size_t i = 0; i < names.size(); i++) {
    // Every entry gets its own bounds, for example 5 and 105 for the sixth, so an entry lost or
    // swapped while the list is moved shows up.
    CheckProperty p = prop(0, 0, i, 100 + i);
    ASSERT_EQ(check_property_set(names[i].c_str(), &kNs, &p), EFI_SUCCESS);
  }
  EXPECT_EQ(g_nv.check.property_capacity, 32u);
  for (size_t i = 0; i < names.size(); i++) {
    auto p = get(names[i].c_str());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->min_size, i);
    EXPECT_EQ(p->max_size, 100 + i);
  }
}

// Handlers receive no context argument, so the test steers and observes them through globals.
EFI_STATUS g_handler_answer = EFI_SUCCESS;
int g_second_calls = 0;
EFI_STATUS EFIAPI answering_handler(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *) {
  return g_handler_answer;
}
EFI_STATUS EFIAPI counting_handler(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *) {
  g_second_calls++;
  return EFI_SUCCESS;
}

// The answering handler is registered before the counting one, so the count shows whether the walk
// went on after the first answer.
TEST_F(CheckLayer, HandlerAnswers) {
  ASSERT_EQ(check_register_handler(answering_handler), EFI_SUCCESS);
  ASSERT_EQ(check_register_handler(counting_handler), EFI_SUCCESS);
  EXPECT_EQ(check_register_handler(nullptr), EFI_INVALID_PARAMETER);
  check_layer_close();
  // Registration ends with closing, just as setting properties does.
  EXPECT_EQ(check_register_handler(counting_handler), EFI_ACCESS_DENIED);
  struct Case {
    EFI_STATUS answer;
    uint32_t source;
    EFI_STATUS want;
    // 1 means the walk reached the later handler, 0 that it stopped at the answer. A trusted
    // source turns only a write-protected answer into "go on"; a security violation stops it too.
    int second_calls;
  } cases[] = {
      {EFI_SUCCESS, U, EFI_SUCCESS, 1},
      {EFI_WARN_WRITE_FAILURE, U, EFI_SUCCESS, 1},  // not an error
      {EFI_WRITE_PROTECTED, U, EFI_WRITE_PROTECTED, 0},
      {EFI_WRITE_PROTECTED, T, EFI_SUCCESS, 1},
      {EFI_SECURITY_VIOLATION, T, EFI_SECURITY_VIOLATION, 0},
      {EFI_NOT_READY, U, EFI_NOT_READY, 0},
  };
  for (const Case &c : cases) {
    g_handler_answer = c.answer;
    // Both globals outlive a case, so they are set afresh before each write.
    g_second_calls = 0;
    EXPECT_EQ(check(u"V", 3, 1, c.source), c.want) << std::hex << c.answer;
    EXPECT_EQ(g_second_calls, c.second_calls) << std::hex << c.answer;
  }
}

TEST_F(CheckLayer, RuntimeReadOnlyListAfterBootServices) {
  check_layer_close();
  EXPECT_EQ(check(u"SecureBootEnable", 3, 1, U, kSecureBootEnable), EFI_SUCCESS);
  // The flag is set directly here; CheckLayerOutsideSmm tests how the event sets it. The same
  // untrusted write passed one line earlier, so the list takes effect with this flag alone.
  g_nv.check.boot_services_ended = TRUE;
  EXPECT_EQ(check(u"SecureBootEnable", 3, 1, U, kSecureBootEnable), EFI_WRITE_PROTECTED);
  EXPECT_EQ(check(u"SecureBootEnable", 0, 0, U, kSecureBootEnable), EFI_WRITE_PROTECTED);
  EXPECT_EQ(check(u"SecureBootEnable", 3, 1, T, kSecureBootEnable), EFI_SUCCESS);
  EXPECT_EQ(check(u"SetupVolatileData", 3, 1, U, kSetupVolatile), EFI_WRITE_PROTECTED);
  // Name and GUID have to match as a pair: a listed name under another listed GUID is free, and so
  // is a name one character short.
  EXPECT_EQ(check(u"SecureBootEnable", 3, 1, U, kSetupVolatile), EFI_SUCCESS);
  EXPECT_EQ(check(u"SecureBootEnabl", 3, 1, U, kSecureBootEnable), EFI_SUCCESS);
}

TEST_F(CheckLayer, NoMemoryRegistersNothing) {
  // Fill the first eight slots of each list, then let the pool run dry.
  for (int i = 0; i < 8; i++) {
    std::u16string n = u"P" + std::u16string(1, char16_t(u'a' + i));
    ASSERT_EQ(check_property_set(n.c_str(), &kNs, &kReadOnly), EFI_SUCCESS);
  }
  // Six handlers on top of the two from start-up fill eight slots, so the next registration needs
  // a larger list.
  for (int i = 0; i < 6; i++) ASSERT_EQ(check_register_handler(counting_handler), EFI_SUCCESS);
  size_t allocations = f.core().live_allocations();
  {
    // The failure lasts until the end of the scope, so the checks below run with a working pool
    // again.
    nvtest::PoolFailure dry;
    EXPECT_EQ(check_property_set(u"Qa", &kNs, &kReadOnly), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(check_register_handler(counting_handler), EFI_OUT_OF_RESOURCES);
  }
  {
    nvtest::PoolFailure entry_only(1);  // the entry is made, the larger list is not
    EXPECT_EQ(check_property_set(u"Qb", &kNs, &kReadOnly), EFI_OUT_OF_RESOURCES);
  }
  EXPECT_FALSE(get(u"Qa"));
  EXPECT_FALSE(get(u"Qb"));
  EXPECT_EQ(g_nv.check.property_count, 8u);
  EXPECT_EQ(g_nv.check.handler_count, 8u);
  // The entry allocated for "Qb" must be freed again when enlarging the list fails, or this count
  // would be one higher.
  EXPECT_EQ(f.core().live_allocations(), allocations);
  // A failed enlargement must leave the old list in use with its entries.
  EXPECT_TRUE(get(u"Pa"));
}

// Outside SMM the end of boot services comes as an event group signal.
EFI_EVENT_NOTIFY g_notify = nullptr;
EFI_GUID g_group{};
EFI_TPL g_tpl = 0;
UINT32 g_type = 0;
// Stands in for the boot service: it keeps what it was given so the test can fire the notification
// itself. The group GUID is copied, and the event gets a non-null dummy address.
EFI_STATUS EFIAPI record_event(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID *, const EFI_GUID *group,
                               EFI_EVENT *event) {
  g_type = type;
  g_tpl = tpl;
  g_notify = fn;
  g_group = *group;
  *event = &g_notify;
  return EFI_SUCCESS;
}

// Does not use the CheckLayer fixture, whose SetUp would already have initialised the layer for
// SMM.
TEST(CheckLayerOutsideSmm, ExitOfBootServicesThroughTheEventGroup) {
  nvtest::StoreFixture f{{.nv_size = 32 * 1024, .two_copies = false}};
  EFI_BOOT_SERVICES bs{};
  bs.CreateEventEx = record_event;
  ASSERT_EQ(check_layer_init(false, &bs), EFI_SUCCESS);
  EXPECT_EQ(g_type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(g_tpl, TPL_NOTIFY);
  EXPECT_TRUE(guid_equal(g_group, EFI_EVENT_GROUP_EXIT_BOOT_SERVICES));
  ASSERT_NE(g_notify, nullptr);
  EXPECT_FALSE(g_nv.check.boot_services_ended);
  // Calling the recorded function plays the part of the firmware signalling the event group.
  g_notify(g_nv.check.exit_boot_services_event, nullptr);
  EXPECT_TRUE(g_nv.check.boot_services_ended);
  check_layer_close();
  EXPECT_EQ(check_set_variable(u"SecureBootEnable", &kSecureBootEnable, 3, 1, "x", U), EFI_WRITE_PROTECTED);
}

// Both forms are refused, the list entry and the wildcard row, and the refused name must not show
// up in a lookup.
TEST_F(CheckLayer, AfterClosingPropertiesAreFixed) {
  check_layer_close();
  EXPECT_EQ(check_property_set(u"V", &kNs, &kReadOnly), EFI_ACCESS_DENIED);
  EXPECT_EQ(check_property_set(u"Boot####", &kGlobal, &kReadOnly), EFI_ACCESS_DENIED);
  EXPECT_FALSE(get(u"V"));
}

TEST_F(CheckLayer, ProtocolInterface) {
  VariableCheckProtocol *p = check_protocol_interface();
  EXPECT_EQ(p, &g_nv.check.protocol);
  EXPECT_EQ(p->caller_origin, 1);
  // Callers rely on this layout: three function pointers of 8 bytes each come first, and 3 * 8 =
  // 24.
  EXPECT_EQ(offsetof(VariableCheckProtocol, caller_origin), 24u);
  ASSERT_EQ(p->property_set(u"V", &kNs, &kReadOnly), EFI_SUCCESS);
  CheckProperty out{};
  ASSERT_EQ(p->property_get(u"V", &kNs, &out), EFI_SUCCESS);
  EXPECT_TRUE(same(out, kReadOnly));
  EXPECT_EQ(p->register_handler(counting_handler), EFI_SUCCESS);
}

// The pre-check hands the layer its request source: untrusted only after
// ready-to-lock and outside the SMM variable protocol.
TEST_F(CheckLayer, RequestSourceThroughTheDispatch) {
  const Bytes data = {1, 2};
  // Goes through the full SetVariable path, where the source is worked out from global state
  // instead of being passed in as in check().
  auto write = [&] { return variable_set_dispatch(u"Fixed", &kNs, 3, data.size(), data.data()); };
  ASSERT_EQ(check_property_set(u"Fixed", &kNs, &kReadOnly), EFI_SUCCESS);
  check_layer_close();
  EXPECT_EQ(write(), EFI_SUCCESS);  // before ready-to-lock every caller is trusted
  // With caller_origin still 1, this alone makes the caller untrusted. Setting the origin to 0
  // afterwards makes the same write trusted again.
  g_nv.ready_to_lock = TRUE;
  EXPECT_EQ(write(), EFI_WRITE_PROTECTED);
  g_nv.check.protocol.caller_origin = 0;
  EXPECT_EQ(write(), EFI_SUCCESS);
  g_nv.check.protocol.caller_origin = 1;
  // A time-based write is checked with the payload behind its descriptor.
  CheckProperty sized = prop(0, 0x27, 1, 2);
  // Properties can't be added to a closed layer, so the test reopens it by hand and closes it
  // again.
  g_nv.check.closed = FALSE;
  ASSERT_EQ(check_property_set(u"Timed", &kNs, &sized), EFI_SUCCESS);
  check_layer_close();
  // 43 bytes in all, of which 16 + 24 = 40 are descriptor. The payload of 3 exceeds the limit of
  // 2; dropping the last byte brings it to 2. Judged by the full length, both writes would be too
  // large.
  Bytes timed(16 + 24 + 3, 0);  // EFI_TIME, then a descriptor of dwLength 24, then 3 bytes
  // dwLength is little-endian, so its low byte is enough for 24 while the other three stay 0.
  timed[16] = 24;
  EXPECT_EQ(variable_set_precheck(u"Timed", &kNs, 0x27, timed.size(), timed.data()), EFI_INVALID_PARAMETER);
  timed.pop_back();
  EXPECT_EQ(variable_set_precheck(u"Timed", &kNs, 0x27, timed.size(), timed.data()), EFI_SUCCESS);
}

}  // namespace
