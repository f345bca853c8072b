// The parser pool: reset, first fit, unit limits, zeroing on free, room
// under the descriptors, and a missing pool.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "x509/x509.h"

namespace {

struct PoolBlock {
  alignas(16) uint8_t bytes[X509_POOL_SIZE];
  X509Pool *pool = x509_pool_init(bytes);
  uint8_t *data_end() { return bytes + X509_POOL_SIZE; }
};

bool all_zero(const void *p, size_t n) {
  auto *b = static_cast<const uint8_t *>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

}  // namespace

TEST(X509Pool, BlocksAreCarvedUpwardInWholeUnitsAndZeroedByReset) {
  auto blk = std::make_unique<PoolBlock>();
  X509Pool *pool = blk->pool;
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->lowest, nullptr);  // no descriptor until the first reset

  // The first allocation resets the pool itself.
  auto *a = static_cast<uint8_t *>(x509_pool_allocate(pool, 1));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, pool->data);
  auto *b = static_cast<uint8_t *>(x509_pool_allocate(pool, 129));  // two units
  EXPECT_EQ(b, a + 128);
  auto *c = static_cast<uint8_t *>(x509_pool_allocate(pool, 0));  // still a block of its own
  EXPECT_EQ(c, b + 256);
  EXPECT_EQ(pool->high_water, c + 128);
  EXPECT_TRUE(all_zero(a, 4 * 128));
  std::memset(a, 0x5A, 4 * 128);

  x509_pool_reset(pool);
  EXPECT_TRUE(all_zero(pool->data, pool->data_size - sizeof(X509PoolDescriptor)));
  EXPECT_EQ(pool->lowest, pool->top);
  EXPECT_EQ(pool->top->units, 0);
  EXPECT_EQ(pool->high_water, pool->data);
  EXPECT_EQ(x509_pool_allocate(pool, 10), pool->data);
}

TEST(X509Pool, FreedBlocksAreZeroedAndReusedFirstFitWithTheirOwnSize) {
  auto blk = std::make_unique<PoolBlock>();
  X509Pool *pool = blk->pool;
  x509_pool_reset(pool);
  auto *small = static_cast<uint8_t *>(x509_pool_allocate(pool, 100));
  auto *big = static_cast<uint8_t *>(x509_pool_allocate(pool, 3 * 128));
  auto *after = static_cast<uint8_t *>(x509_pool_allocate(pool, 128));
  std::memset(big, 0x77, 3 * 128);
  x509_pool_free(pool, big);
  EXPECT_TRUE(all_zero(big, 3 * 128));
  // A one-unit request fits the freed three-unit block and takes it whole.
  EXPECT_EQ(x509_pool_allocate(pool, 128), big);
  // The next one does not fit anything freed: a new block above the last.
  EXPECT_EQ(x509_pool_allocate(pool, 2 * 128), after + 128);
  // Freeing what is not an in-use block changes nothing.
  std::memset(small, 0x11, 100);
  x509_pool_free(pool, small + 1);
  x509_pool_free(pool, nullptr);
  x509_pool_free(pool, blk->bytes);
  EXPECT_EQ(small[0], 0x11);
  x509_pool_free(pool, small);
  EXPECT_EQ(small[0], 0);
  x509_pool_free(pool, small);  // a second free finds no in-use block
  EXPECT_EQ(x509_pool_allocate(pool, 1), small);
}

TEST(X509Pool, UnitLimitAndRoomUnderTheDescriptors) {
  auto blk = std::make_unique<PoolBlock>();
  X509Pool *pool = blk->pool;
  x509_pool_reset(pool);
  EXPECT_EQ(x509_pool_allocate(pool, 255 * 128 + 1), nullptr);
  void *largest = x509_pool_allocate(pool, 255 * 128);
  ASSERT_NE(largest, nullptr);
  std::vector<uint8_t *> blocks;
  while (auto *p = static_cast<uint8_t *>(x509_pool_allocate(pool, 128))) {
    // No block reaches into the descriptor slots.
    ASSERT_LE(p + 128, reinterpret_cast<uint8_t *>(pool->lowest));
    blocks.push_back(p);
  }
  // Full: the data area holds the blocks and one 16-byte descriptor each.
  uint64_t used = 255 * 128 + blocks.size() * 128 + (blocks.size() + 1) * sizeof(X509PoolDescriptor);
  EXPECT_LE(used, pool->data_size);
  EXPECT_GT(used + 128 + sizeof(X509PoolDescriptor), pool->data_size);
  // A freed block is found again even when the pool is full.
  x509_pool_free(pool, blocks[3]);
  EXPECT_EQ(x509_pool_allocate(pool, 100), blocks[3]);
  EXPECT_EQ(x509_pool_allocate(pool, 100), nullptr);
  // After a reset the whole room is there again.
  x509_pool_reset(pool);
  EXPECT_EQ(x509_pool_allocate(pool, 255 * 128), pool->data);
}

TEST(X509Pool, WithoutAPoolEveryAllocationFailsAndNothingParses) {
  EXPECT_EQ(x509_pool_init(nullptr), nullptr);
  x509_pool_reset(nullptr);
  EXPECT_EQ(x509_pool_allocate(nullptr, 1), nullptr);
  x509_pool_free(nullptr, nullptr);
  const uint8_t cert[] = {0x30, 0x00};
  EXPECT_EQ(x509_parse_certificate(nullptr, cert, sizeof cert), nullptr);
}
