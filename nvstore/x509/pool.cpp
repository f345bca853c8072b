// The parser pool: first-fit blocks of 128-byte units in one 64 KB block,
// descriptors stacked from the top of the block down.
#include "nv_mem.h"
#include "x509/x509.h"

namespace {
// The header size is rounded up to a multiple of 16 so that the data area keeps the block's
// alignment. With 8-byte pointers the header takes 40 bytes, rounded to 48, which leaves 65,488.
constexpr UINT64 HEADER_BYTES = (sizeof(X509Pool) + 15) & ~UINT64(15);
static_assert(HEADER_BYTES + sizeof(X509PoolDescriptor) < X509_POOL_SIZE);

UINT8 *block_end(const X509PoolDescriptor *d) { return d->block + X509_POOL_UNIT * d->units; }
}  // namespace

X509Pool *x509_pool_init(VOID *block) {
  if (block == nullptr) return nullptr;
  auto *base = static_cast<UINT8 *>(block);
  auto *pool = static_cast<X509Pool *>(block);
  pool->data = base + HEADER_BYTES;
  pool->data_size = X509_POOL_SIZE - HEADER_BYTES;
  pool->lowest = nullptr;
  pool->top = reinterpret_cast<X509PoolDescriptor *>(base + X509_POOL_SIZE - sizeof(X509PoolDescriptor));
  pool->high_water = pool->data;
  return pool;
}

void x509_pool_reset(X509Pool *pool) {
  if (pool == nullptr) return;
  // The data area reaches to the end of the block, so this also wipes the descriptor stack; the
  // top descriptor must be filled in afterwards.
  nv_fill(pool->data, 0, pool->data_size);
  pool->top->block = pool->data;
  pool->top->units = 0;
  pool->top->in_use = 0;
  pool->lowest = pool->top;
  pool->high_water = pool->data;
}

VOID *x509_pool_allocate(X509Pool *pool, UINT64 size) {
  if (pool == nullptr) return nullptr;
  if (pool->lowest == nullptr) x509_pool_reset(pool);
  UINT64 units = (size + X509_POOL_UNIT - 1) / X509_POOL_UNIT;
  if (units == 0) units = 1;
  if (units > X509_POOL_MAX_UNITS) return nullptr;

  // A freed block is reused whole, never split: a request for one unit may take a block of ten.
  // The empty descriptor left by a reset has 0 units and can't match.
  for (X509PoolDescriptor *d = pool->lowest; d <= pool->top; ++d) {
    if (!d->in_use && d->units >= units) {
      d->in_use = 1;
      return d->block;
    }
  }

  X509PoolDescriptor *lowest = pool->lowest;
  UINT8 *block = block_end(lowest);
  // The first block after a reset fills the empty top descriptor; each later one takes the slot
  // below.
  X509PoolDescriptor *d = lowest->units == 0 ? lowest : lowest - 1;
  // The new block must end at or below the descriptor that will name it.
  if (reinterpret_cast<UINT8 *>(d) < block ||
      UINT64(reinterpret_cast<UINT8 *>(d) - block) < X509_POOL_UNIT * units) {
    return nullptr;
  }
  d->block = block;
  d->units = UINT8(units);
  d->in_use = 1;
  pool->lowest = d;
  if (block_end(d) > pool->high_water) pool->high_water = block_end(d);
  return block;
}

void x509_pool_free(X509Pool *pool, VOID *p) {
  if (pool == nullptr || pool->lowest == nullptr || p == nullptr) return;
  for (X509PoolDescriptor *d = pool->lowest; d <= pool->top; ++d) {
    // Only the exact start address matches. The descriptor keeps its units, so a later allocation
    // can find the block again, already zeroed.
    if (d->in_use && d->block == p) {
      d->in_use = 0;
      nv_fill(d->block, 0, X509_POOL_UNIT * d->units);
      return;
    }
  }
}
