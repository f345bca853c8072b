#include "lookup/index.h"

#include "nv_le.h"
#include "nv_mem.h"
#include "flash/flash.h"
#include "nv_state.h"
#include "nvar.h"
#include "record/record.h"

namespace {

IndexHeader *hdr() { return g_nv.index_on ? g_nv.index : nullptr; }

// First character and prefix (characters 2 to 8, zero-padded) of the name
// stored in a valid head record. Never reads past the record's end.
CHAR16 stored_name_prefix(const uint8_t *rec, CHAR16 prefix[INDEX_PREFIX_CHARS + 1]) {
  nv_fill(prefix, 0, sizeof(CHAR16) * (INDEX_PREFIX_CHARS + 1));
  const uint8_t flags = rec[NVAR_OFF_FLAGS];
  const uint32_t size = le16(rec + NVAR_OFF_SIZE);
  const uint32_t start = (flags & NVAR_FLAG_GUID) ? NVAR_NAME_OFF_GUID : NVAR_NAME_OFF_INDEX;
  const uint32_t width = (flags & NVAR_FLAG_ASCII_NAME) ? 1 : 2;
  CHAR16 first = 0;
  uint32_t pos = start;
  for (uint32_t i = 0; i <= INDEX_PREFIX_CHARS && pos + width <= size; ++i, pos += width) {
    const CHAR16 c = width == 1 ? CHAR16(rec[pos]) : CHAR16(le16(rec + pos));
    if (c == 0) break;
    if (i == 0)
      first = c;
    else
      prefix[i - 1] = c;
  }
  return first;
}

// Prefix of a requested name; reads no further than its NUL.
void request_prefix(const CHAR16 *name, CHAR16 prefix[INDEX_PREFIX_CHARS + 1]) {
  nv_fill(prefix, 0, sizeof(CHAR16) * (INDEX_PREFIX_CHARS + 1));
  if (name[0] == 0) return;
  for (uint32_t i = 0; i < INDEX_PREFIX_CHARS && name[i + 1] != 0; ++i) prefix[i] = name[i + 1];
}

// A node is a candidate when its prefix, up to its NUL, equals the request.
bool prefix_candidate(const IndexNode *node, const CHAR16 *req) {
  for (uint32_t i = 0; i < INDEX_PREFIX_CHARS && node->prefix[i] != 0; ++i)
    if (node->prefix[i] != req[i]) return false;
  return true;
}

bool same_prefix(const CHAR16 *a, const CHAR16 *b) {
  for (uint32_t i = 0; i < INDEX_PREFIX_CHARS; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The node's store, or null when the store list no longer has it.
StoreDescriptor *node_store(const IndexNode *node) {
  if (node->store >= g_nv.list.count || node->store >= STORE_LIST_MAX) return nullptr;
  return &g_nv.list.stores[node->store];
}

// Is the node's record still a valid record of its store? The address is
// checked against the store first, so that a node left behind by a store that
// moved is never read through.
bool node_record_valid(const IndexNode *node) {
  const StoreDescriptor *s = node_store(node);
  if (s == nullptr || s->base == nullptr) return false;
  if (node->record < s->base + s->header_size || node->record >= s->free_ptr) return false;
  return nvar_is_valid(node->record, s);
}

void list_append(IndexNode **head, IndexNode **tail, IndexNode *n) {
  n->next = nullptr;
  n->prev = *tail;
  if (*tail)
    (*tail)->next = n;
  else
    *head = n;
  *tail = n;
}

void list_unlink(IndexNode **head, IndexNode **tail, IndexNode *n) {
  if (n->prev)
    n->prev->next = n->next;
  else
    *head = n->next;
  if (n->next)
    n->next->prev = n->prev;
  else
    *tail = n->prev;
  n->next = n->prev = nullptr;
}

IndexNode *node_alloc(IndexHeader *h) {
  if (h->pool_used + sizeof(IndexNode) <= h->pool_size) {
    IndexNode *n = reinterpret_cast<IndexNode *>(h->pool + h->pool_used);
    h->pool_used += sizeof(IndexNode);
    return n;
  }
  if (h->free_tail) {
    IndexNode *n = h->free_tail;
    list_unlink(&h->free_head, &h->free_tail, n);
    --h->free_count;
    return n;
  }
  return nullptr;
}

IndexNode *enter(IndexHeader *h, uint8_t *head, uint32_t store_no) {
  CHAR16 prefix[INDEX_PREFIX_CHARS + 1];
  IndexBucket &b = h->buckets[index_bucket_of(stored_name_prefix(head, prefix))];
  IndexNode *n = node_alloc(h);
  if (n) {
    n->record = head;
    n->tail = nullptr;
    n->store = store_no;
    nv_copy(n->prefix, prefix, sizeof(prefix));
    list_append(&b.head, &b.tail, n);
  }
  ++b.count;
  return n;
}

// The first node, valid in its own store, that holds the same variable as the
// record `head` of `store`; null when there is none.
IndexNode *find_same(IndexHeader *h, const uint8_t *head, const StoreDescriptor *store) {
  CHAR16 prefix[INDEX_PREFIX_CHARS + 1];
  const IndexBucket &b = h->buckets[index_bucket_of(stored_name_prefix(head, prefix))];
  for (IndexNode *n = b.head; n; n = n->next) {
    // Equal names have equal prefixes: skip the record reads otherwise.
    if (!same_prefix(n->prefix, prefix)) continue;
    if (!node_record_valid(n)) continue;
    if (nvar_same_variable(n->record, node_store(n), head, store)) return n;
  }
  return nullptr;
}

}  // namespace

uint32_t index_bucket_of(CHAR16 c) {
  if (c >= u'A' && c <= u'Z') return uint32_t(c - u'A');
  if (c >= u'a' && c <= u'z') return uint32_t(c - u'a');
  return INDEX_OTHER_BUCKET;
}

uint32_t index_store_number(const StoreDescriptor *store) {
  for (uint32_t i = 0; i < STORE_LIST_MAX; ++i)
    if (store == &g_nv.list.stores[i]) return i;
  return STORE_LIST_MAX;
}

UINT64 index_pool_size_for_stores() {
  UINT64 nodes = 0;
  for (uint32_t i = 0; i < g_nv.list.count && i < STORE_LIST_MAX; ++i) {
    const StoreDescriptor &s = g_nv.list.stores[i];
    if ((s.flags & STORE_FLAG_DEFAULTS) || s.size <= s.header_size) continue;
    nodes += (s.size - s.header_size) / NVAR_MIN_SIZE;
  }
  const UINT64 bytes = nodes * sizeof(IndexNode);
  return bytes < INDEX_POOL_SIZE ? INDEX_POOL_SIZE : bytes;
}

void index_setup(uint8_t *pool, UINT64 pool_size) {
  if (pool == nullptr) return;
  IndexHeader *h = &g_nv.index_header;
  nv_fill(h, 0, sizeof(*h));
  h->pool = pool;
  h->pool_size = pool_size;
  g_nv.index = h;
  g_nv.index_on = TRUE;
}

void index_switch_off() {
  g_nv.index = nullptr;
  g_nv.index_on = FALSE;
}

bool index_active() { return hdr() != nullptr; }

namespace {

// The lookup behind index_lookup. A node whose head record was deleted counts
// as stale, so a deletion the index was not told of falls back to the scan;
// only the removal of a just-deleted variable asks for such a node.
IndexNode *lookup(const CHAR16 *name, const EFI_GUID *guid, uint32_t *name_size, uint32_t *store, bool *incomplete,
                  bool accept_deleted) {
  IndexHeader *h = hdr();
  if (h == nullptr || name == nullptr || guid == nullptr) {
    if (incomplete) *incomplete = true;
    return nullptr;
  }
  CHAR16 req[INDEX_PREFIX_CHARS + 1];
  request_prefix(name, req);
  const IndexBucket &b = h->buckets[index_bucket_of(name[0])];
  UINT64 visited = 0;
  bool stale = false;
  for (IndexNode *n = b.head; n; n = n->next) {
    ++visited;
    if (!prefix_candidate(n, req)) continue;
    if (!node_record_valid(n) || (!accept_deleted && !(n->record[NVAR_OFF_FLAGS] & NVAR_FLAG_VALID))) {
      stale = true;
      continue;
    }
    StoreDescriptor *s = node_store(n);
    uint32_t ns = 0;
    if (!nvar_matches(n->record, name, guid, s, &ns)) continue;
    // Follow updates appended since the last hit. A cached tail that no
    // longer validates is recomputed from the head.
    uint8_t *t = n->tail ? nvar_chain_tail(n->tail, s) : nullptr;
    n->tail = t ? t : nvar_chain_tail(n->record, s);
    if (name_size) *name_size = ns;
    if (store) *store = n->store;
    if (incomplete) *incomplete = false;
    return n;
  }
  if (incomplete) *incomplete = stale || visited < b.count;
  return nullptr;
}

// A rebuild's table of the nodes entered so far, by identity hash (open
// addressing, linear probing), so that entering a record does not walk its
// bucket. Each entry is (hash << 32) | (node number + 1), 0 when empty.
// During a rebuild nodes are cut from the pool in order, so a lower node
// number is an earlier node of its bucket.
// The table holds at most half its entries and takes one scratch slot; a
// rebuild with more nodes than that goes on walking buckets (every node is
// still in its bucket).
struct RebuildTable {
  UINT64 *e;
  IndexNode *pool;
  uint32_t mask;  // entries - 1
  uint32_t used;
  bool full() const { return used >= (mask + 1) / 2; }
  void put(uint32_t hash, const IndexNode *n) {
    UINT64 v = (UINT64(hash) << 32) | UINT64(n - pool + 1);
    ++used;
    for (uint32_t i = hash & mask;; i = (i + 1) & mask)
      if (e[i] == 0) {
        e[i] = v;
        return;
      }
  }
  // The same answer as find_same: the earliest node of the variable.
  IndexNode *find(uint32_t hash, const uint8_t *head, const StoreDescriptor *store) const {
    IndexNode *best = nullptr;
    for (uint32_t i = hash & mask; e[i] != 0; i = (i + 1) & mask) {
      if (uint32_t(e[i] >> 32) != hash) continue;
      IndexNode *n = pool + (uint32_t(e[i]) - 1);
      if (best && n > best) continue;
      if (node_record_valid(n) && nvar_same_variable(n->record, node_store(n), head, store)) best = n;
    }
    return best;
  }
};

}  // namespace

uint32_t nvar_identity_hash(const uint8_t *rec, const StoreDescriptor *store) {
  const uint8_t *g = nvar_guid(rec, store);
  if (g == nullptr) return 0;
  uint32_t h = 2166136261u;
  for (int i = 0; i < 16; ++i) h = (h ^ g[i]) * 16777619u;
  const uint8_t flags = rec[NVAR_OFF_FLAGS];
  const uint32_t size = le16(rec + NVAR_OFF_SIZE);
  const bool ascii = (flags & NVAR_FLAG_ASCII_NAME) != 0;
  uint32_t off = (flags & NVAR_FLAG_GUID) ? NVAR_NAME_OFF_GUID : NVAR_NAME_OFF_INDEX;
  for (; off + (ascii ? 1 : 2) <= size; off += ascii ? 1 : 2) {
    uint32_t c = ascii ? rec[off] : le16(rec + off);
    if (c == 0) break;
    h = (h ^ (c & 0xFF)) * 16777619u;
    h = (h ^ (c >> 8)) * 16777619u;
  }
  return h;
}

IndexNode *index_lookup(const CHAR16 *name, const EFI_GUID *guid, uint32_t *name_size, uint32_t *store,
                        bool *incomplete) {
  return lookup(name, guid, name_size, store, incomplete, false);
}

void index_insert(uint8_t *head, const StoreDescriptor *store) {
  IndexHeader *h = hdr();
  const uint32_t no = index_store_number(store);
  if (h == nullptr || head == nullptr || no >= STORE_LIST_MAX) return;
  enter(h, head, no);
}

void index_add_or_replace(uint8_t *head, const StoreDescriptor *store) {
  IndexHeader *h = hdr();
  const uint32_t no = index_store_number(store);
  if (h == nullptr || head == nullptr || no >= STORE_LIST_MAX) return;
  if (IndexNode *n = find_same(h, head, store)) {
    n->record = head;
    n->tail = nullptr;
    n->store = no;
    return;
  }
  enter(h, head, no);
}

void index_remove_variable(const CHAR16 *name, const EFI_GUID *guid, const StoreDescriptor *store) {
  IndexHeader *h = hdr();
  if (h == nullptr || store == nullptr) return;
  bool incomplete = false;
  IndexNode *n = lookup(name, guid, nullptr, nullptr, &incomplete, true);
  if (n == nullptr) return;
  if (store->flags & STORE_FLAG_NV) {
    constexpr uint8_t defaults_nv = STORE_FLAG_NV | STORE_FLAG_DEFAULTS;
    for (uint32_t i = 0; i < g_nv.list.count && i < STORE_LIST_MAX; ++i) {
      const StoreDescriptor *d = &g_nv.list.stores[i];
      if (d == store || (d->flags & defaults_nv) != defaults_nv) continue;
      uint32_t ns = 0;
      if (uint8_t *r = store_find(name, guid, d, &ns)) {
        n->record = r;
        n->tail = nullptr;
        n->store = i;
        return;
      }
    }
  }
  IndexBucket &b = h->buckets[index_bucket_of(name[0])];
  list_unlink(&b.head, &b.tail, n);
  if (b.count) --b.count;
  list_append(&h->free_head, &h->free_tail, n);
  ++h->free_count;
}

void index_rebuild() {
  IndexHeader *h = hdr();
  if (h == nullptr) return;
  nv_fill(h->buckets, 0, sizeof(h->buckets));
  h->free_count = 0;
  h->free_head = h->free_tail = nullptr;
  h->pool_used = 0;
  // Stores are entered in list order and a variable already present keeps its
  // node, so each node refers to the copy in the lowest-numbered store of its
  // kind, and a bucket lists copies in the order a scan meets them.
  // With a scratch slot for the table each record is entered in constant
  // time; without one the bucket is walked.
  // The table is sized for the records the stores hold now, so that a
  // rebuild costs what the stores hold and not what they could.
  UINT64 records = 0;
  for (uint32_t i = 0; i < g_nv.list.count && i < STORE_LIST_MAX; ++i) {
    const StoreDescriptor &s = g_nv.list.stores[i];
    if (s.base != nullptr && s.free_ptr > s.first_record) records += UINT64(s.free_ptr - s.first_record) / NVAR_MIN_SIZE;
  }
  uint32_t entries = 64;
  while (entries < (UINT64(1) << 30) && entries < 2 * records) entries *= 2;
  while (entries > 64 && UINT64(entries) * sizeof(UINT64) > g_nv.scratch.slot_size) entries /= 2;
  uint8_t *slot = scratch_get(entries * sizeof(UINT64));
  RebuildTable t = {reinterpret_cast<UINT64 *>(slot), reinterpret_cast<IndexNode *>(h->pool), entries - 1, 0};
  if (slot) nv_fill(slot, 0, entries * sizeof(UINT64));
  bool fast = slot != nullptr;
  for (uint32_t i = 0; i < g_nv.list.count && i < STORE_LIST_MAX; ++i) {
    const StoreDescriptor *s = &g_nv.list.stores[i];
    if (s->base == nullptr || !nvar_is_valid(s->first_record, s)) continue;
    for (uint8_t *r = store_first_live(s); r; r = store_next_live(r, s)) {
      const uint32_t hash = fast ? nvar_identity_hash(r, s) : 0;
      // A record whose GUID cannot be read, or a full table: the bucket walk
      // from here on, which sees every node.
      if (hash == 0 || t.full()) fast = false;
      if (!fast) {
        if (find_same(h, r, s) == nullptr) enter(h, r, i);
        continue;
      }
      if (t.find(hash, r, s) != nullptr) continue;
      if (IndexNode *n = enter(h, r, i)) t.put(hash, n);
    }
  }
  if (slot) scratch_put(slot);
}
