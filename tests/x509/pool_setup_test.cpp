// The driver's parser pool: taken once by the library set-up as SMRAM
// pages; when that allocation fails, start-up goes on without a pool and
// every certificate is refused.
#include <gtest/gtest.h>

#include "der_builder.h"
#include "host/platform.h"
#include "nv_state.h"

namespace {

EFI_STATUS(EFIAPI *g_real_pages)(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *) = nullptr;
int g_page_calls = 0;

// Refuses the first page allocation of the boot: the library set-up's pool.
EFI_STATUS EFIAPI refuse_first_pages(EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE m, UINTN pages, EFI_PHYSICAL_ADDRESS *a) {
  if (g_page_calls++ == 0) return EFI_OUT_OF_RESOURCES;
  return g_real_pages(t, m, pages, a);
}

}  // namespace

TEST(X509PoolSetup, TheLibrarySetUpTakesOne64KBlockOfSmram) {
  nvhost::Platform p;
  ASSERT_EQ(p.boot(), EFI_SUCCESS);
  ASSERT_NE(g_nv.x509_pool, nullptr);
  EXPECT_TRUE(p.smm().in_smram(g_nv.x509_pool, X509_POOL_SIZE));
  der::Bytes cert = der::Cert{}.build();
  x509_pool_reset(g_nv.x509_pool);
  const X509Certificate *r = x509_parse_certificate(g_nv.x509_pool, cert.data(), cert.size());
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(p.smm().in_smram(r, sizeof *r));
  x509_pool_reset(g_nv.x509_pool);
}

TEST(X509PoolSetup, AFailedPoolAllocationLeavesNoPoolAndTheDriverStarts) {
  nvhost::Platform p;
  EFI_SMM_SYSTEM_TABLE2 *smst = p.smm().smst();
  g_real_pages = smst->SmmAllocatePages;
  g_page_calls = 0;
  smst->SmmAllocatePages = refuse_first_pages;
  EFI_STATUS st = p.boot();
  smst->SmmAllocatePages = g_real_pages;
  ASSERT_EQ(st, EFI_SUCCESS);
  EXPECT_EQ(g_nv.x509_pool, nullptr);
  EXPECT_NE(p.smm_variable(), nullptr);
  der::Bytes cert = der::Cert{}.build();
  EXPECT_EQ(x509_parse_certificate(g_nv.x509_pool, cert.data(), cert.size()), nullptr);
}
