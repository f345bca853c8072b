// The simulated platform's services beyond the protocol database: boot
// events, SMM notifications, SMM configuration tables, SMI handlers and the
// communicate entry, buffer validation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/platform.h"
#include "nv_le.h"

using namespace nvhost;

namespace {

// The callbacks below append the integer behind their context or interface pointer here, so a test
// can check which of them ran and in what order. The vector outlives a single test, so the first
// two tests clear it before they build their Platform. echo_handler leaves its trace in the buffer
// instead, and the range test needs no callback.
std::vector<int> g_calls;

VOID EFIAPI note_event(EFI_EVENT, VOID *context) { g_calls.push_back(*static_cast<int *>(context)); }

// The interface itself carries the number to record, so whatever is installed under the watched
// GUID must point to a live int.
EFI_STATUS EFIAPI note_smm(const EFI_GUID *, VOID *iface, EFI_HANDLE) {
  g_calls.push_back(*static_cast<int *>(iface));
  return EFI_SUCCESS;
}

// Changes the payload in place and shortens its size, so the caller can tell that both travel
// back. It needs at least one byte, since the size is unsigned.
EFI_STATUS EFIAPI echo_handler(EFI_HANDLE, const VOID *, VOID *buffer, UINTN *size) {
  auto *p = static_cast<uint8_t *>(buffer);
  for (UINTN i = 0; i < *size; ++i) p[i] = uint8_t(p[i] + 1);
  *size -= 1;  // the reply is one byte shorter
  return EFI_SUCCESS;
}

constexpr EFI_GUID kProtocol = {0xABCDEF01, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

}  // namespace

TEST(PlatformServices, BootEventsGroupsAndProtocolNotifications) {
  g_calls.clear();
  Platform p;
  EFI_BOOT_SERVICES *bs = p.bs().table();
  int one = 1, two = 2, three = 3;
  EFI_EVENT in_group = nullptr, plain = nullptr, on_protocol = nullptr;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, note_event, &one, &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES,
                              &in_group),
            EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, note_event, &two, &plain), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, note_event, &three, &on_protocol), EFI_SUCCESS);
  void *registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&kProtocol, on_protocol, &registration), EFI_SUCCESS);
  EFI_HANDLE h = nullptr;
  // The interface is only a placeholder: the event records its own context, so 3 is expected and
  // not 1.
  ASSERT_EQ(bs->InstallProtocolInterface(&h, &kProtocol, EFI_NATIVE_INTERFACE, &one), EFI_SUCCESS);
  EXPECT_EQ(g_calls, std::vector<int>{3});
  ASSERT_EQ(bs->SignalEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(g_calls, (std::vector<int>{3, 2}));
  // Nothing signals in_group directly, so the 1 can only arrive through its membership of the
  // exit-boot-services group.
  p.exit_boot_services();
  EXPECT_EQ(g_calls, (std::vector<int>{3, 2, 1}));
  // Closing the event must also end its protocol notification, so the second installation leaves
  // the count at three.
  ASSERT_EQ(bs->CloseEvent(on_protocol), EFI_SUCCESS);
  EFI_HANDLE h2 = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h2, &kProtocol, EFI_NATIVE_INTERFACE, &two), EFI_SUCCESS);
  EXPECT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &plain), EFI_INVALID_PARAMETER);
}

TEST(PlatformServices, SmmNotificationsConfigurationTablesAndCommunicate) {
  g_calls.clear();
  Platform p;
  EFI_SMM_SYSTEM_TABLE2 *smst = p.smm().smst();
  void *reg = nullptr;
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&kProtocol, note_smm, &reg), EFI_SUCCESS);
  int seven = 7;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&h, &kProtocol, EFI_NATIVE_INTERFACE, &seven), EFI_SUCCESS);
  EXPECT_EQ(g_calls, std::vector<int>{7});
  // reg must still hold the value from the first registration, because that is what identifies the
  // notification to drop.
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&kProtocol, nullptr, &reg), EFI_SUCCESS);  // unregisters
  EFI_HANDLE h2 = nullptr;
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&h2, &kProtocol, EFI_NATIVE_INTERFACE, &seven), EFI_SUCCESS);
  EXPECT_EQ(g_calls.size(), 1u);

  // The platform may have tables of its own, so the checks are relative to this count; the new
  // entry is expected at the old end.
  size_t before = smst->NumberOfTableEntries;
  uint64_t cell = 42;
  ASSERT_EQ(smst->SmmInstallConfigurationTable(smst, &kProtocol, &cell, 8), EFI_SUCCESS);
  ASSERT_EQ(smst->NumberOfTableEntries, before + 1);
  EXPECT_EQ(smst->SmmConfigurationTable[before].VendorTable, &cell);
  // A null table removes the entry for the GUID; doing it again finds nothing to remove.
  ASSERT_EQ(smst->SmmInstallConfigurationTable(smst, &kProtocol, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(smst->NumberOfTableEntries, before);
  EXPECT_EQ(smst->SmmInstallConfigurationTable(smst, &kProtocol, nullptr, 0), EFI_NOT_FOUND);

  EFI_HANDLE dispatch = nullptr;
  ASSERT_EQ(smst->SmiHandlerRegister(echo_handler, &kProtocol, &dispatch), EFI_SUCCESS);
  // Five 64-bit words give 40 aligned bytes: the GUID at 0, the message length at 16 and 16 bytes
  // of data from 24.
  std::vector<uint64_t> buf(5, 0);
  auto *b = reinterpret_cast<uint8_t *>(buf.data());
  std::memcpy(b, &kProtocol, 16);
  st64(b + 16, 16);
  b[24] = 10;
  UINTN size = 40;
  ASSERT_EQ(p.smm().communicate(b, &size), EFI_SUCCESS);
  // The handler sees only the data: 10 becomes 11, its length drops from 16 to 15, and the total
  // becomes 24 + 15 = 39.
  EXPECT_EQ(b[24], 11);
  EXPECT_EQ(le64(b + 16), 15u);
  EXPECT_EQ(size, 39u);
  ASSERT_EQ(smst->SmiHandlerUnRegister(dispatch), EFI_SUCCESS);
  EXPECT_EQ(p.smm().communicate(b, &size), EFI_NOT_FOUND);
}

TEST(PlatformServices, BufferValidationRefusesRangesTouchingSmram) {
  Platform p;
  uint64_t base = p.smm().smram_base(), size = p.smm().smram_size();
  auto at = [](uint64_t a) { return reinterpret_cast<const void *>(uintptr_t(a)); };
  struct Case {
    uint64_t a, n;
    bool ok;
  };
  std::vector<uint8_t> outside(64);
  // Ranges are half open: 8 bytes from base - 8 stop just short of SMRAM, while 16 reach base + 7.
  // In the last case the end wraps round to 11, so comparing the end alone would miss it.
  const Case cases[] = {
      {uint64_t(uintptr_t(outside.data())), outside.size(), true},
      {base, 1, false},
      {base + size - 1, 1, false},
      {base - 8, 16, false},         // ends inside
      {base - 8, 8, true},           // ends at the start
      {base + size, 8, true},        // starts at the end
      {base - 8, size + 16, false},  // covers it
      {~uint64_t(0) - 4, 16, false}, // wraps
  };
  for (const Case &c : cases) EXPECT_EQ(p.buffer_acceptable(at(c.a), c.n), c.ok) << std::hex << c.a << " " << c.n;
  // Only bytes 8 to 15 are refused, so the first 16 bytes overlap them and the first 8 do not.
  p.refuse_buffer(outside.data() + 8, 8);
  EXPECT_FALSE(p.buffer_acceptable(outside.data(), 16));
  EXPECT_TRUE(p.buffer_acceptable(outside.data(), 8));
}
