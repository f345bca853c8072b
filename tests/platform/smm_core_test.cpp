// Host SMM core: SMRAM allocation, the protocol database, status codes.
#include <gtest/gtest.h>

#include "host/smm_core.h"

using nvhost::SmmCore;

namespace {

// Any GUID will do here, as long as the core does not install it itself: ProtocolDatabase expects
// the first lookup to fail. The tests call the core through its system table, as a driver would,
// and use the SmmCore accessors to see what the calls did. Each test builds its own core, so no
// allocation or handle carries over.
constexpr EFI_GUID kTestGuid = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(SmmCore, PoolAndPagesComeFromSmram) {
  // One MiB is enough for the small requests and makes the 2 MiB pool request below impossible to
  // meet.
  SmmCore core({.smram_size = 1 << 20});
  EFI_SMM_SYSTEM_TABLE2 *st = core.smst();
  VOID *a = nullptr, *b = nullptr;
  ASSERT_EQ(st->SmmAllocatePool(EfiRuntimeServicesData, 100, &a), EFI_SUCCESS);
  ASSERT_EQ(st->SmmAllocatePool(EfiRuntimeServicesData, 1, &b), EFI_SUCCESS);
  EXPECT_TRUE(core.in_smram(a, 100));
  EXPECT_TRUE(core.in_smram(b, 1));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  EXPECT_GE(static_cast<uint8_t *>(b), static_cast<uint8_t *>(a) + 100);  // no overlap
  // The last requested byte still holds the fill pattern: pool memory does not arrive zeroed, so
  // code that counts on zeros shows up.
  EXPECT_EQ(static_cast<uint8_t *>(a)[99], SmmCore::kAllocPoison);

  EFI_PHYSICAL_ADDRESS p = 0;
  ASSERT_EQ(st->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 4, &p), EFI_SUCCESS);
  EXPECT_EQ(p % EFI_PAGE_SIZE, 0u);
  EXPECT_TRUE(core.in_smram(reinterpret_cast<void *>(p), 4 * EFI_PAGE_SIZE));

  int outside = 0;
  EXPECT_FALSE(core.in_smram(&outside));
  // The range starts 4 bytes before the end of SMRAM and runs 4 bytes past it; a start inside is
  // not enough.
  EXPECT_FALSE(core.in_smram(reinterpret_cast<void *>(core.smram_base() + core.smram_size() - 4), 8));

  // Bad requests get a clear status and change nothing.
  VOID *c = nullptr;
  EXPECT_EQ(st->SmmAllocatePool(EfiBootServicesData, 8, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(st->SmmAllocatePool(EfiRuntimeServicesData, 2 << 20, &c), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(st->SmmFreePool(&outside), EFI_INVALID_PARAMETER);
  // An address within a live allocation is not accepted, only the one that was handed out.
  EXPECT_EQ(st->SmmFreePool(static_cast<uint8_t *>(a) + 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(st->SmmFreePool(reinterpret_cast<void *>(p)), EFI_INVALID_PARAMETER);  // pages, not pool
  // The page count must match the allocation: 3 of 4 pages cannot be freed.
  EXPECT_EQ(st->SmmFreePages(p, 3), EFI_NOT_FOUND);
  // The two pools and the block of pages count as one each, and none of the refused calls changed
  // that.
  EXPECT_EQ(core.live_allocations(), 3u);

  EXPECT_EQ(st->SmmFreePool(a), EFI_SUCCESS);
  EXPECT_EQ(st->SmmFreePool(a), EFI_INVALID_PARAMETER);  // double free
  EXPECT_EQ(st->SmmFreePages(p, 4), EFI_SUCCESS);
  EXPECT_EQ(st->SmmFreePool(b), EFI_SUCCESS);
  EXPECT_EQ(core.live_allocations(), 0u);
}

TEST(SmmCore, PagesAtAnAddressAndBelowALimit) {
  SmmCore core({.smram_size = 1 << 20});
  EFI_SMM_SYSTEM_TABLE2 *st = core.smst();
  // p is both input and output: it carries the wanted address or limit in and the allocated
  // address out.
  EFI_PHYSICAL_ADDRESS want = core.smram_base() + 16 * EFI_PAGE_SIZE, p = want;
  ASSERT_EQ(st->SmmAllocatePages(AllocateAddress, EfiRuntimeServicesData, 2, &p), EFI_SUCCESS);
  EXPECT_EQ(p, want);
  p = want + EFI_PAGE_SIZE;  // overlaps the first
  EXPECT_EQ(st->SmmAllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &p), EFI_NOT_FOUND);
  // The limit is the last byte allowed, here the end of the eighth page. Eight pages therefore fit
  // only if they start exactly at the SMRAM base.
  EFI_PHYSICAL_ADDRESS limit = core.smram_base() + 8 * EFI_PAGE_SIZE - 1;
  p = limit;
  ASSERT_EQ(st->SmmAllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, 8, &p), EFI_SUCCESS);
  EXPECT_LE(p + 8 * EFI_PAGE_SIZE - 1, limit);
  // The previous call replaced p with an address, so the limit is set again. All pages below it
  // are taken, and free pages above it must not be used.
  p = limit;
  EXPECT_EQ(st->SmmAllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, 1, &p), EFI_NOT_FOUND);
}

TEST(SmmCore, ProtocolDatabase) {
  SmmCore core;
  EFI_SMM_SYSTEM_TABLE2 *st = core.smst();
  int iface1 = 1, iface2 = 2;
  EFI_HANDLE h = nullptr;
  // Starts out non-null, so the check after the failed lookup proves that the pointer was cleared.
  VOID *found = &iface2;
  EXPECT_EQ(st->SmmLocateProtocol(&kTestGuid, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  // A null handle asks for a new one, which is written back to h; the next call reuses it and so
  // meets the duplicate.
  ASSERT_EQ(st->SmmInstallProtocolInterface(&h, &kTestGuid, EFI_NATIVE_INTERFACE, &iface1), EFI_SUCCESS);
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(st->SmmInstallProtocolInterface(&h, &kTestGuid, EFI_NATIVE_INTERFACE, &iface2),
            EFI_INVALID_PARAMETER);  // already on this handle
  ASSERT_EQ(st->SmmLocateProtocol(&kTestGuid, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &iface1);
  ASSERT_EQ(st->SmmHandleProtocol(h, &kTestGuid, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &iface1);
  EXPECT_EQ(st->SmmLocateProtocol(&kTestGuid, nullptr, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(st->SmmUninstallProtocolInterface(h, &kTestGuid, &iface1), EFI_SUCCESS);
  EXPECT_EQ(st->SmmLocateProtocol(&kTestGuid, nullptr, &found), EFI_NOT_FOUND);
}

TEST(SmmCore, StatusCodeProtocolRecordsReports) {
  SmmCore core;
  VOID *p = nullptr;
  ASSERT_EQ(core.smst()->SmmLocateProtocol(&EFI_SMM_STATUS_CODE_PROTOCOL_GUID, nullptr, &p), EFI_SUCCESS);
  auto *sc = static_cast<EFI_SMM_STATUS_CODE_PROTOCOL *>(p);
  EXPECT_EQ(sc->ReportStatusCode(sc, 0x80000002, 0x00051008, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(sc->ReportStatusCode(sc, 1, 2, 3, &kTestGuid, &p), EFI_SUCCESS);
  ASSERT_EQ(core.status_reports().size(), 2u);
  // The two flags are true when the caller ID and the data were null. The first report passed
  // neither, the second passed both.
  EXPECT_EQ(core.status_reports()[0], (nvhost::StatusReport{0x80000002, 0x00051008, 0, true, true}));
  EXPECT_EQ(core.status_reports()[1], (nvhost::StatusReport{1, 2, 3, false, false}));

  SmmCore bare({.status_code_protocol = false});
  // The first core is still alive here, so this shows that the one built later has become the
  // current one.
  EXPECT_EQ(SmmCore::current(), &bare);
  EXPECT_EQ(bare.smst()->SmmLocateProtocol(&EFI_SMM_STATUS_CODE_PROTOCOL_GUID, nullptr, &p), EFI_NOT_FOUND);
}

}  // namespace
