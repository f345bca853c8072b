// Pool exhaustion: with less and less room left in the pool, every
// allocation of a parse fails in turn. Each parse either gives the full
// record or fails cleanly, writes nothing outside the pool, and the next
// reset leaves the pool as fresh.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "der_builder.h"
#include "support/cert_corpus.h"
#include "x509/x509.h"

namespace {

constexpr size_t kGuard = 256;

struct GuardedPool {
  alignas(16) uint8_t bytes[kGuard + X509_POOL_SIZE + kGuard];
  X509Pool *pool;
  GuardedPool() {
    std::memset(bytes, 0xC5, sizeof bytes);
    pool = x509_pool_init(bytes + kGuard);
  }
  bool guards_intact() const {
    for (size_t i = 0; i < kGuard; ++i)
      if (bytes[i] != 0xC5 || bytes[kGuard + X509_POOL_SIZE + i] != 0xC5) return false;
    return true;
  }
};

// The fields of a record as text, so that two parses can be compared.
std::string describe(const X509Certificate &c) {
  std::string s = std::to_string(c.version) + "/" + std::to_string(c.serial_length) + "/" +
                  std::to_string(c.not_before) + "/" + std::to_string(c.not_after) + "/" +
                  std::to_string(c.extension_flags) + "/" + std::to_string(c.key_usage);
  for (const X509Name *n : {&c.issuer, &c.subject}) {
    for (uint64_t i = 0; i < n->count; ++i) s += "|" + std::to_string(n->entries[i].code) + "=" + n->entries[i].value;
    s += std::string("|email=") + (n->email ? n->email : "-");
  }
  return s;
}

void sweep(const std::vector<uint8_t> &der, const std::string &what) {
  SCOPED_TRACE(what);
  auto gp = std::make_unique<GuardedPool>();
  X509Pool *pool = gp->pool;
  x509_pool_reset(pool);
  const X509Certificate *full = x509_parse_certificate(pool, der.data(), der.size());
  ASSERT_NE(full, nullptr);
  const std::string want = describe(*full);

  // One-unit fillers take 144 bytes of room each (block and descriptor);
  // every allocation of the parse needs at least that much, so each one
  // meets a filler count at which it is the first to fail.
  bool failed_once = false;
  bool succeeded_after_failure = false;
  for (int fillers = 0;; ++fillers) {
    x509_pool_reset(pool);
    int placed = 0;
    while (placed < fillers && x509_pool_allocate(pool, 1) != nullptr) ++placed;
    if (placed < fillers) break;  // the pool is full of fillers
    const X509Certificate *r = x509_parse_certificate(pool, der.data(), der.size());
    if (r == nullptr) {
      failed_once = true;
    } else {
      if (failed_once) succeeded_after_failure = true;
      EXPECT_EQ(describe(*r), want) << fillers;
    }
    ASSERT_TRUE(gp->guards_intact()) << fillers;
    // Nothing of the parse survives a reset.
    x509_pool_reset(pool);
    ASSERT_EQ(pool->lowest, pool->top);
    for (uint64_t i = 0; i + sizeof(X509PoolDescriptor) < pool->data_size; ++i)
      ASSERT_EQ(pool->data[i], 0) << fillers << " at " << i;
  }
  EXPECT_TRUE(failed_once);
  EXPECT_FALSE(succeeded_after_failure) << "less room made a failed parse succeed";
}

}  // namespace

TEST(X509Exhaustion, EveryAllocationFailingInTurnFailsTheParseCleanly) {
  // Many names and two email addresses, so the free-and-reuse path runs too.
  der::Cert c;
  der::Bytes rdns;
  for (int i = 0; i < 20; ++i) rdns = der::cat({rdns, der::rdn(der::CN, der::utf8(std::string(40 + i * 10, 'a')))});
  rdns = der::cat({rdns, der::rdn(der::EMAIL, der::text(0x16, std::string(300, 'e'))),
                   der::rdn(der::EMAIL, der::text(0x16, "short@x"))});
  c.subject = der::tlv(0x30, rdns);
  sweep(c.build(), "generated");

  for (const nvtest::CorpusCert &k : nvtest::key_database_certificates()) sweep(k.der, k.origin);
}
