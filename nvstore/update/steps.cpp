// Compaction in steps. With two flash copies the store's live records are
// compacted into an SMRAM copy (`g_nv.step.copy`) while the store still has
// room, and that copy is programmed into the erased spare flash copy a bounded
// amount per SetVariable call. Writes that land meanwhile go to the store as
// always and then to the copy as well (step_follow): a new value is appended
// to the copy as an update record (or put in place into a head not yet
// programmed), a deletion clears the copy's head. Bytes of
// the copy that are already in the spare and that such a write changes (a
// link, a flags byte) are programmed into the spare at once; new records are
// programmed by the next steps. The spare keeps an erased region header all
// along, so no start ever takes it for a store. The call that finds the store
// full programs what is left, checks that the copy holds exactly what a
// one-shot compaction would keep, and switches copies in one state change
// (store_adopt_spare). Anything that disturbs this (a load, a rewrite, a
// failed program, a copy that does not agree) drops the copy: the one-shot
// compaction is always there behind it.
//
// The pace. Work is counted in bytes programmed; erasing a 4 KB sector counts
// as STEP_ERASE_COST (a typical SPI NOR part erases a sector in about the time
// it programs 16 KB). A call spends STEP_BUDGET, one sector erase or 16 KB of
// copying, unless the work left does not fit the writes left before the store
// is full at that pace: then it spends its share of that work (carried over
// from call to call, since erases come in whole sectors), at most
// STEP_BUDGET_MAX. The erase of the superseded copy goes first, as early as
// possible; the copy starts as late as it can still end, a reserve of room
// before the store is full, so that it leaves about as much behind as a
// one-shot compaction would.
#include "update/steps.h"

#include "flash/flash.h"
#include "lookup/lookup.h"
#include "nv_le.h"
#include "nv_mem.h"
#include "nv_state.h"
#include "nvar.h"
#include "record/record.h"
#include "update/reclaim.h"
#include "update/writer.h"

namespace {

constexpr UINT64 STEP_ERASE_COST = 16384;
constexpr UINT64 STEP_BUDGET = 16384;
constexpr UINT64 STEP_BUDGET_MAX = 4 * STEP_BUDGET;
// Room kept in hand when the copy ends: at most this, at most 1/16 of the
// room the last compaction gave (a larger write than usual may still find
// the copy done).
constexpr UINT64 STEP_RESERVE = 4096;
// Writes of margin for a copy that starts at the base pace.
constexpr UINT64 STEP_SLACK = 2;
constexpr UINT64 STEP_RECORD_START = 64;

StepCopyState &S() { return g_nv.step; }

StoreDescriptor *nv_store() { return g_nv.list.nv; }

// The NV store on flash with two copies: its superseded copy is erased ahead
// of need.
bool spare_possible(const StoreDescriptor *nv) {
  return nv != nullptr && nv->flash == &g_nv.flash.ops && g_nv.flash.spare_copy != 0;
}

// ... and a copy may be built in steps: there is a buffer for it.
bool steps_possible(const StoreDescriptor *nv) {
  return spare_possible(nv) && S().buffer != nullptr && S().buffer_size >= nv->size && nv->size <= 0xFFFFFFFFu;
}

UINT64 used_bytes(const StoreDescriptor *s) { return UINT64(s->free_ptr - s->first_record); }

// Bytes the store can still take before the room rule refuses a record.
UINT64 room_left(const StoreDescriptor *s) {
  const UINT64 reserved = 16 * (UINT64(s->guid_count) + 1) + 10;
  const UINT64 used = UINT64(s->free_ptr - s->base);
  return s->size > reserved + used ? s->size - reserved - used : 0;
}

// --- the copy's interface: memory, and the spare below `copied` ---------------

BOOLEAN EFIAPI copy_window(FlashAccess *, uint8_t *, UINT64) { return TRUE; }
BOOLEAN EFIAPI copy_erase(FlashAccess *, uint8_t *, UINT64) { return FALSE; }

BOOLEAN EFIAPI copy_program(FlashAccess *, uint8_t *p, UINT64 n, const uint8_t *src) {
  StepCopyState &st = S();
  if (n == 0) return TRUE;
  if (src != p) nv_copy(p, src, size_t(n));
  const UINT64 off = UINT64(p - st.copy.base);
  if (off < st.copied) {
    const UINT64 k = n < st.copied - off ? n : st.copied - off;
    if (!flash_spare_program(&g_nv.flash.ops, off, k, p)) st.broken = TRUE;
  }
  return TRUE;
}

EFI_STATUS EFIAPI copy_no_rewrite(FlashAccess *, uint8_t *, UINT64) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI copy_no_finish(FlashAccess *, BOOLEAN, uint8_t *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI copy_reserved(FlashAccess *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI copy_verify(FlashAccess *, uint8_t *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI copy_load(FlashAccess *, uint8_t *, UINT64, BOOLEAN, UINT32 *) { return EFI_UNSUPPORTED; }

// --- comparing variables across stores ----------------------------------------

// Stored name size of a head record (its NUL included); 0 when the name does
// not end inside the record.
uint32_t head_name_size(const uint8_t *head) {
  const uint32_t size = le16(head + NVAR_OFF_SIZE);
  const uint8_t flags = head[NVAR_OFF_FLAGS];
  uint32_t i = (flags & NVAR_FLAG_GUID) ? NVAR_HEADER_SIZE + 16 : NVAR_HEADER_SIZE + 1;
  const uint32_t start = i;
  if (flags & NVAR_FLAG_ASCII_NAME) {
    for (; i < size; ++i)
      if (head[i] == 0) return i + 1 - start;
  } else {
    for (; i + 1 < size; i += 2)
      if (head[i] == 0 && head[i + 1] == 0) return i + 2 - start;
  }
  return 0;
}

// Do two live heads (of the same variable) hold the same value, attributes
// and authentication state?
bool same_state(uint8_t *a, uint32_t na, const StoreDescriptor *sa, uint8_t *b, uint32_t nb,
                const StoreDescriptor *sb) {
  UINT32 xa = 0, xb = 0;
  if (EFI_ERROR(nvar_attributes(a, sa, &xa)) || EFI_ERROR(nvar_attributes(b, sb, &xb)) || xa != xb) return false;
  uint32_t da = 0, db = 0;
  const uint8_t *pa = nvar_data(a, na, sa, &da);
  const uint8_t *pb = nvar_data(b, nb, sb, &db);
  if (pa == nullptr || pb == nullptr || da != db || (da != 0 && nv_cmp(pa, pb, da) != 0)) return false;
  AuthState ua, ub;
  auth_state_load(a, nvar_chain_tail(a, sa), sa, &ua);
  auth_state_load(b, nvar_chain_tail(b, sb), sb, &ub);
  return ua.bits == ub.bits && ua.stamp == ub.stamp && nv_cmp(ua.digest, ub.digest, sizeof ua.digest) == 0;
}

// Do two stores hold the same variables with the same state, in the same
// order of their live heads? (A copy built in steps keeps the order of the
// store it follows, as a one-shot compaction does.)
bool stores_agree(const StoreDescriptor *x, const StoreDescriptor *y) {
  uint8_t *a = store_first_live(x);
  uint8_t *b = store_first_live(y);
  for (; a != nullptr && b != nullptr; a = store_next_live(a, x), b = store_next_live(b, y)) {
    const uint32_t na = head_name_size(a), nb = head_name_size(b);
    if (na == 0 || nb == 0 || !nvar_same_variable(a, x, b, y) || !same_state(a, na, x, b, nb, y)) return false;
  }
  return a == nullptr && b == nullptr;
}

// A head of the copy that is not in the spare yet (the whole record at or
// past `copied`), without a chain, of a variable without authentication: a
// new value of the same size is put into it in memory instead of an update
// record, which would be room the switch gives back the less. False when it
// cannot be done so.
bool rewrite_unprogrammed(uint8_t *h, uint32_t nc, const uint8_t *data, uint32_t size) {
  StepCopyState &st = S();
  StoreDescriptor *c = &st.copy;
  if (UINT64(h - c->base) < st.copied || (h[NVAR_OFF_FLAGS] & NVAR_FLAG_AUTH_WRITE) != 0 ||
      nvar_chain_tail(h, c) != h || le24(h + NVAR_OFF_NEXT) != NVAR_NEXT_NONE)
    return false;
  uint32_t old = 0;
  uint8_t *at = nvar_data(h, nc, c, &old);
  const uint32_t r = le16(h + NVAR_OFF_SIZE);
  if (at == nullptr || old != size || nvar_ext_size(h) < NVAR_EXT_END_SUM) return false;
  nv_copy(at, data, size);
  record_seal(h, r);  // the checksum balances the new value
  return true;
}

// --- building and copying -------------------------------------------------------

bool build_copy(StoreDescriptor *nv) {
  StepCopyState &st = S();
  StoreDescriptor &c = st.copy;
  nv_fill(st.buffer, 0xFF, size_t(nv->size));
  nv_fill(&c, 0, sizeof(c));
  c.base = st.buffer;
  c.size = nv->size;
  c.header_size = nv->header_size;
  c.flags = nv->flags;
  c.flash = memory_flash_iface();
  store_init(&c);
  if (EFI_ERROR(store_copy_variables(nv, &c, nullptr, nullptr, nullptr))) return false;
  st.access = FlashAccess{copy_window, copy_window, copy_erase,  copy_program, copy_no_rewrite,
                          copy_no_finish, copy_reserved, copy_verify, copy_load};
  c.flash = &st.access;
  st.copied = c.header_size;  // the header goes in last, at the switch
  st.broken = FALSE;
  st.generation = flash_generation(nv->flash);
  st.on = TRUE;
  return true;
}

UINT64 copy_left() {
  const StepCopyState &st = S();
  return UINT64(st.copy.free_ptr - st.copy.base) - st.copied;
}

// Programs up to `n` more bytes of the copy into the spare.
bool copy_some(UINT64 n) {
  StepCopyState &st = S();
  const UINT64 left = copy_left();
  if (n > left) n = left;
  if (n == 0) return true;
  if (!flash_spare_program(&g_nv.flash.ops, st.copied, n, st.copy.base + st.copied)) return false;
  st.copied += n;
  return true;
}

// The copy is still the one for the store as it stands in flash.
bool copy_current() {
  const StepCopyState &st = S();
  return st.on && !st.broken && st.generation == flash_generation(&g_nv.flash.ops);
}

// Spends `budget` on the work in order: the erase of the spare, then (when
// `copy`) the copy's build and its programming. A sector erase is begun while
// at least half its cost is left of the budget (always the call's first one),
// so a call erases its budget's worth of sectors rounded to the nearest;
// copying takes what is left. Returns the work done.
INT64 spend(StoreDescriptor *nv, INT64 budget, UINT64 writes_left, bool copy, bool relaxed) {
  StepCopyState &st = S();
  INT64 spent = 0;
  bool first = true;
  while (budget - spent > 0) {
    if (!st.on && flash_spare_sectors_left(nv->flash) > 0) {
      if (!first && budget - spent < INT64(STEP_ERASE_COST / 2)) break;
      const int r = flash_spare_erase_one(nv->flash);
      if (r < 0) break;
      if (r > 0) spent += INT64(STEP_ERASE_COST);
      first = false;
      continue;
    }
    if (!copy) break;
    if (!st.on) {
      // A copy that could not end before the store is full is not begun: the
      // one-shot compaction would do it all again. Nor is one that would not
      // give back more room than the writes made while it is copied take
      // from it (a store filled with new variables has nothing to drop: its
      // copy waits until updates have left enough behind). At the base pace,
      // which has time to wait, twice that.
      const UINT64 need = (relaxed ? 2 : 1) *
                          ((writes_left > STEP_SLACK ? STEP_SLACK : writes_left) * st.record_average +
                           (used_bytes(nv) + budget - spent - 1) / UINT64(budget - spent) * st.record_average);
      if (used_bytes(nv) > writes_left * STEP_BUDGET_MAX || used_bytes(nv) < st.live + need) break;
      if (!build_copy(nv)) {
        st.on = FALSE;
        break;
      }
      if (used_bytes(nv) < used_bytes(&st.copy) + need) {
        // What it keeps is known now: the next try waits for that much more.
        st.live = used_bytes(&st.copy);
        st.on = FALSE;
        break;
      }
    }
    const UINT64 want = UINT64(budget - spent);
    const UINT64 n = copy_left() < want ? copy_left() : want;
    if (n == 0) break;
    if (!copy_some(n)) {
      step_abandon();
      break;
    }
    spent += INT64(n);
    first = false;
  }
  return spent;
}

void step_run(StoreDescriptor *nv) {
  StepCopyState &st = S();
  if (st.on && !copy_current()) step_abandon();
  if (!steps_possible(nv)) {
    // Without a buffer for the copy, compactions are one call's work; the
    // erase ahead of need still spares them the erase.
    (void)flash_spare_erase_one(nv->flash);
    return;
  }
  const UINT64 rec = st.record_average != 0 ? st.record_average : STEP_RECORD_START;
  // The room a compaction gives, as the last one gave it: the reserve stays
  // the same for the whole cycle.
  const UINT64 area = nv->size - nv->header_size;
  const UINT64 gain = area > st.live ? area - st.live : 0;
  UINT64 reserve = gain / 16;
  if (reserve > STEP_RESERVE) reserve = STEP_RESERVE;
  const UINT64 free = room_left(nv);
  UINT64 writes_left = free > reserve ? (free - reserve) / rec : 0;
  if (writes_left == 0) writes_left = 1;

  const UINT64 sectors = st.on ? 0 : flash_spare_sectors_left(nv->flash);
  // Before the copy is built its size is not known: the records the store
  // holds bound it (new variables since the last compaction included).
  const UINT64 to_copy = st.on ? copy_left() : used_bytes(nv);
  const UINT64 work = sectors * STEP_ERASE_COST + to_copy;
  // The share of the work per write counts every write the store still takes,
  // and the one that finds it full: that one programs what is left of the
  // copy when it switches.
  const UINT64 writes_all = free / rec + 1;
  const UINT64 forced = (work + writes_all - 1) / writes_all;
  if (forced > STEP_BUDGET) {
    // Behind the base pace: the call's share of the work, what earlier calls
    // did beyond or short of theirs carried over, so that the share is kept
    // on average although erases come in whole sectors.
    const INT64 budget = INT64(forced < STEP_BUDGET_MAX ? forced : STEP_BUDGET_MAX) + st.carry;
    const INT64 spent = budget > 0 ? spend(nv, budget, writes_left, true, false) : 0;
    INT64 carry = budget - spent;
    if (carry > INT64(STEP_ERASE_COST / 2)) carry = INT64(STEP_ERASE_COST / 2);
    if (carry < -INT64(STEP_ERASE_COST / 2)) carry = -INT64(STEP_ERASE_COST / 2);
    st.carry = carry;
    return;
  }
  st.carry = 0;
  if (sectors > 0) {
    spend(nv, STEP_ERASE_COST, writes_left, false, true);  // the erase goes as early as it can
  } else if (st.on) {
    // Spread to end at the reserve: a write to a head not yet programmed
    // changes the copy in memory, one to a head already in the spare takes
    // an update record of the copy's room.
    const UINT64 share = (to_copy + writes_left - 1) / writes_left;
    spend(nv, share < STEP_BUDGET ? share : STEP_BUDGET, writes_left, true, true);
  } else if ((to_copy + STEP_BUDGET - 1) / STEP_BUDGET + STEP_SLACK >= writes_left) {
    spend(nv, STEP_BUDGET, writes_left, true, true);  // the copy as late as it can still end
  }
}

}  // namespace

void step_abandon() {
  StepCopyState &st = S();
  if (!st.on) return;
  st.on = FALSE;
  st.broken = FALSE;
  // The spare holds part of a copy: it is erased again before the next one.
  flash_spare_dirty(&g_nv.flash.ops);
}

bool step_pending(const StoreDescriptor *store, UINT64 bytes) {
  return store != nullptr && store == nv_store() && S().on && record_room(&S().copy, bytes);
}

void step_call_begin() {
  StepCopyState &st = S();
  if (st.depth++ != 0) return;
  const StoreDescriptor *nv = nv_store();
  st.entry_used = nv != nullptr ? UINT64(nv->free_ptr - nv->base) : 0;
  st.entry_generation = flash_generation(&g_nv.flash.ops);
}

void step_call_end() {
  StepCopyState &st = S();
  if (st.depth == 0 || --st.depth != 0) return;
  StoreDescriptor *nv = nv_store();
  // The write's own verify gives the credit; a call that rewrote or reloaded
  // the store earns none, and so does one that appended nothing (a refused
  // write changes no flash, a deletion programs one byte).
  const bool credit = flash_spare_take_credit(&g_nv.flash.ops);
  if (!spare_possible(nv)) return;
  const UINT32 gen = flash_generation(&g_nv.flash.ops);
  if (gen != st.seen_generation) {
    // Just after a rewrite the store is compact: what it holds is live.
    st.seen_generation = gen;
    st.live = used_bytes(nv);
  }
  const UINT64 now = UINT64(nv->free_ptr - nv->base);
  if (gen != st.entry_generation || !credit || now <= st.entry_used) return;
  const UINT64 grew = now - st.entry_used;
  st.record_average = st.record_average == 0 ? grew : (3 * st.record_average + grew) / 4;
  step_run(nv);
}

void step_follow(const CHAR16 *name, const EFI_GUID *guid) {
  StepCopyState &st = S();
  if (!st.on) return;
  if (!copy_current()) {
    step_abandon();
    return;
  }
  StoreDescriptor *nv = nv_store();
  StoreDescriptor *c = &st.copy;
  uint32_t na = 0, nc = 0;
  uint8_t *a = store_find(name, guid, nv, &na);
  uint8_t *h = store_find(name, guid, c, &nc);
  if (a == nullptr && h == nullptr) return;
  if (a != nullptr && h != nullptr && same_state(a, na, nv, h, nc, c)) return;
  bool done = false;
  if (a != nullptr && h != nullptr && a[NVAR_OFF_FLAGS] == h[NVAR_OFF_FLAGS]) {
    // The same head: the new value as an update record of the copy.
    UINT32 attributes = 0;
    uint32_t size = 0;
    uint8_t *tail = nvar_chain_tail(a, nv);
    const uint8_t *data = nvar_data(a, na, nv, &size);
    AuthState auth;
    auth_state_load(a, tail, nv, &auth);
    if (data != nullptr && rewrite_unprogrammed(h, nc, data, size)) {
      done = same_state(a, na, nv, h, nc, c);
    } else if (data != nullptr && !EFI_ERROR(nvar_attributes(a, nv, &attributes)) &&
               record_append_update(h, nc, attributes, size, data, nvar_chain_tail(h, c), &auth, c, c->flash) ==
                   EFI_SUCCESS) {
      done = same_state(a, na, nv, h, nc, c);
    }
  }
  if (!done && h != nullptr) {
    uint8_t cleared = uint8_t(h[NVAR_OFF_FLAGS] & ~NVAR_FLAG_VALID);
    c->flash->program_range(c->flash, h + NVAR_OFF_FLAGS, 1, &cleared);
  }
  if (!done && a != nullptr) {
    EFI_STATUS cs = variable_copy(name, guid, nv, c);
    if (cs != EFI_SUCCESS) st.broken = TRUE;
  }
  if (st.broken) step_abandon();
}

EFI_STATUS step_switch(StoreDescriptor *store) {
  StepCopyState &st = S();
  if (store == nullptr || store != nv_store() || !st.on) return EFI_NOT_READY;
  if (!copy_current() || !copy_some(copy_left())) {
    step_abandon();
    return EFI_NOT_READY;
  }
  // Only a copy that holds what a one-shot compaction would is taken.
  StoreDescriptor once;
  nv_fill(&once, 0, sizeof(once));
  EFI_STATUS s = store_compact(store, nullptr, nullptr, &once, nullptr);
  if (EFI_ERROR(s)) {
    step_abandon();
    return s;
  }
  const bool agree = stores_agree(&once, &st.copy);
  scratch_put(once.base);
  if (!agree) {
    step_abandon();
    return EFI_ABORTED;
  }
  st.on = FALSE;
  s = store_adopt_spare(store, &st.copy);
  if (EFI_ERROR(s)) flash_spare_dirty(&g_nv.flash.ops);
  return s;
}
