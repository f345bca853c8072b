// The certificate parser over fuzzer bytes, with the pool reset before and
// after each input as the signature list check does. The input sits in a
// heap buffer of exactly its size; a record that comes back must point only
// into the input or the pool, and the reset must leave the pool fresh.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "x509/x509.h"

namespace {

struct alignas(16) PoolBlock {
  uint8_t bytes[X509_POOL_SIZE];
};

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "certificate parser check failed: %s\n", what);
  std::abort();
}

bool within(const void *p, uint64_t n, const void *base, uint64_t size) {
  auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(base);
  return a >= b && n <= size && a - b <= size - n;
}

void check_name(const X509Name &n, const PoolBlock *pool) {
  if (n.count > X509_MAX_NAME_ENTRIES) fail("name entry count");
  for (uint64_t i = 0; i < n.count; ++i) {
    if (n.entries[i].code < 1 || n.entries[i].code > 7) fail("name code");
    if (!within(n.entries[i].value, 1, pool->bytes, X509_POOL_SIZE)) fail("name value outside the pool");
    size_t room = X509_POOL_SIZE - size_t(reinterpret_cast<const uint8_t *>(n.entries[i].value) - pool->bytes);
    if (memchr(n.entries[i].value, 0, room) == nullptr) fail("name value not terminated");
  }
  if (n.email && !within(n.email, 1, pool->bytes, X509_POOL_SIZE)) fail("email outside the pool");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static PoolBlock *block = new PoolBlock;
  static X509Pool *pool = x509_pool_init(block->bytes);
  auto *input = static_cast<uint8_t *>(std::malloc(size ? size : 1));
  if (size) std::memcpy(input, data, size);

  x509_pool_reset(pool);
  const X509Certificate *c = x509_parse_certificate(pool, input, size);
  if (c != nullptr) {
    if (!within(c, sizeof *c, block->bytes, X509_POOL_SIZE)) fail("record outside the pool");
    if (c->certificate != input || c->certificate_length > size) fail("certificate span");
    if (!within(c->tbs, c->tbs_length, input, c->certificate_length)) fail("tbs span");
    if (!within(c->public_key, c->public_key_length, input, size)) fail("public key span");
    if (!within(c->signature, c->signature_length, input, size)) fail("signature span");
    if (c->version > 2 || c->serial_length > sizeof c->serial) fail("version or serial");
    for (const X509Oid *o : {&c->tbs_signature, &c->public_key_algorithm, &c->signature_algorithm})
      if (o->count < 2 || o->count > X509_MAX_ARCS) fail("arc count");
    check_name(c->issuer, block);
    check_name(c->subject, block);
  }
  x509_pool_reset(pool);
  if (pool->lowest != pool->top || pool->high_water != pool->data) fail("reset left blocks behind");
  std::free(input);
  return 0;
}
