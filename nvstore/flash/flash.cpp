// Flash access layer: the region header of the NV store, the choice between
// its two flash copies, and the flash-backed and memory-backed interfaces.
//
// The flash-backed interface changes flash first and the SMRAM image after.
// When an erase or program fails, the touched range is read back from flash
// so that the image shows what the flash really holds. When even that read
// fails the image is out of step with the flash, and the interface refuses
// every erase and program until a load has read the copy again: a write on
// top of bytes the driver does not know could store a value other than the
// one it then serves.
#include "flash/flash.h"

#include "nv_guid_bytes.h"
#include "nv_le.h"
#include "nv_mem.h"
#include "nv_state.h"
#include "nv_status.h"

namespace {

constexpr UINT64 BLOCK_MASK = FLASH_BLOCK_SIZE - 1;

bool inside(const StoreDescriptor *s, const uint8_t *p) {
  if (s == nullptr || s->base == nullptr) return false;
  uintptr_t a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(s->base);
  return a >= b && a - b < s->size;
}

// Records that the image holding `p` changes, for the boot-time mirror.
// Scratch copies and defaults images are no store the mirror copies.
void image_changes(const uint8_t *p) {
  if (inside(g_nv.list.nv, p)) {
    g_nv.images_changed |= MIRROR_COPIED_NV;
  } else if (inside(g_nv.list.volatile_store, p)) {
    g_nv.images_changed |= MIRROR_COPIED_VOLATILE;
  }
}

FlashBacked *backed(FlashAccess *iface) { return reinterpret_cast<FlashBacked *>(iface); }
UINT64 addr_of(const uint8_t *p) { return UINT64(reinterpret_cast<uintptr_t>(p)); }
UINT64 flash_addr(const FlashBacked *fb, const uint8_t *p) { return addr_of(p) + UINT64(fb->image_offset); }
void set_image_offset(FlashBacked *fb, const uint8_t *base) { fb->image_offset = INT64(fb->active_copy - addr_of(base)); }

void swap_copies(FlashBacked *fb, const uint8_t *base) {
  UINT64 t = fb->active_copy;
  fb->active_copy = fb->spare_copy;
  fb->spare_copy = t;
  set_image_offset(fb, base);
}

void report_flash_failure() { status_code_report(SC_TYPE_ERROR_MAJOR, SC_VALUE_FLASH_FAILURE); }

uint8_t state_from_byte(uint8_t b) { return b == STATE_BYTE_ERASED ? COPY_STATE_UNUSABLE : uint8_t(~b); }

// Reads flash back into the image after a failed erase or program. A read
// that fails again when retried leaves the image out of step.
bool read_back(FlashBacked *fb, UINT64 addr, UINT64 n, uint8_t *p) {
  const FlashDeviceOps *dev = fb->device;
  if (!EFI_ERROR(dev->Read(addr, n, p)) || !EFI_ERROR(dev->Read(addr, n, p))) return true;
  fb->out_of_step = TRUE;
  status_code_report_always(SC_TYPE_ERROR_MAJOR, SC_VALUE_FLASH_FAILURE);
  return false;
}

// Closes the device for writing, trying twice: a part left open is reported
// in every phase. The bytes written before stay written either way, so the
// operations below do not fail on it.
bool close_write(const FlashDeviceOps *dev) {
  if (!EFI_ERROR(dev->DisableWrite()) || !EFI_ERROR(dev->DisableWrite())) return true;
  status_code_report_always(SC_TYPE_ERROR_MAJOR, SC_VALUE_FLASH_FAILURE);
  return false;
}

// The only copy's state byte while it is rewritten in place: set before the
// erase, it stays in a copy whose erase never happened. Such a copy still
// holds every record and is loaded (its header is checked first); earlier
// firmware marked it 0x00.
constexpr uint8_t STATE_BYTE_SINGLE_MARKED = STATE_BYTE_DELETED;
constexpr uint8_t STATE_BYTE_SINGLE_MARKED_OLD = 0x00;


uint32_t bits_apart(UINT64 a, UINT64 b) {
  UINT64 x = a ^ b;
  uint32_t n = 0;
  for (; x != 0; x &= x - 1) ++n;
  return n;
}

// The header this driver writes: "_FVH", header length 72, no extension
// header, FvLength the store size, then the FFS file header of the store
// file with its state byte. A copy whose header is exactly one bit away from
// that (and whose record area starts with a record) lost its header to a
// single bit error, not to an erase or an unfinished rewrite: its records are
// sound and it is still the copy to load. Legitimate state bytes (erased,
// rewriting, fresh, in use, deleted) are never taken for damage, so an
// unfinished or superseded copy is never brought back this way; a damaged
// state byte is one bit off "in use".
bool header_one_bit_off(const uint8_t *probe, UINT64 size) {
  uint32_t off = bits_apart(le32(probe + FV_OFF_SIGNATURE), FV_SIGNATURE) +
                 bits_apart(le16(probe + FV_OFF_HEADER_LENGTH), FV_HEADER_LENGTH) +
                 bits_apart(le16(probe + FV_OFF_EXT_HEADER_OFFSET), 0) + bits_apart(le64(probe + FV_OFF_LENGTH), size);
  const uint8_t b = probe[FV_HEADER_LENGTH + FFS_OFF_STATE];
  const bool legit = b == STATE_BYTE_ERASED || b == STATE_BYTE_REWRITING || b == STATE_BYTE_FRESH ||
                     b == STATE_BYTE_IN_USE || b == STATE_BYTE_DELETED;
  if (!legit) off += bits_apart(b, STATE_BYTE_IN_USE);
  else if (b != STATE_BYTE_IN_USE && b != STATE_BYTE_FRESH && off == 1) return false;  // only an in-use copy
  if (off != 1) return false;
  // The store file's name (or the erased one of a header the driver rebuilt)
  // and a record where the record area starts.
  uint8_t name[16];
  guid_to_bytes(name, &STORE_FILE_GUID);
  return (nv_cmp(probe + FV_HEADER_LENGTH, name, 16) == 0 || range_erased(probe + FV_HEADER_LENGTH, 16)) &&
         le32(probe + FV_HEADER_LENGTH + FFS_HEADER_SIZE) == 0x5241564Eu;  // "NVAR"
}

uint32_t header_bytes_sum(const uint8_t *p) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < FV_HEADER_LENGTH + FFS_HEADER_SIZE; ++i) sum = sum * 31 + p[i];
  return sum;
}

// Copy state of a flash copy from the first REGION_PROBE_SIZE bytes read into
// `probe`. A header long enough to put the state byte past the probe has that
// byte read from flash, so it is never taken from whatever follows the probe.
EFI_STATUS probe_state(const FlashDeviceOps *dev, UINT64 copy, const uint8_t *probe, uint8_t *state,
                       uint32_t *header) {
  uint32_t h = region_header_size(probe);
  *header = h;
  if (h == 0) {
    *state = COPY_STATE_UNUSABLE;
    return EFI_SUCCESS;
  }
  uint32_t pos = h + FFS_OFF_STATE;
  uint8_t b;
  if (pos < REGION_PROBE_SIZE) {
    b = probe[pos];
  } else {
    EFI_STATUS st = dev->Read(copy + pos, 1, &b);
    if (EFI_ERROR(st)) return st;
  }
  *state = state_from_byte(b);
  return EFI_SUCCESS;
}

// Copy state of a copy as it is in flash, the header length taken from the
// image: 0x20 for a failed read, a wrong signature or an erased state byte.
uint8_t flash_copy_state(const FlashDeviceOps *dev, UINT64 copy, uint32_t header_size) {
  uint8_t sig[4];
  if (EFI_ERROR(dev->Read(copy + FV_OFF_SIGNATURE, 4, sig)) || le32(sig) != FV_SIGNATURE) return COPY_STATE_UNUSABLE;
  uint8_t b;
  if (EFI_ERROR(dev->Read(copy + header_size + FFS_OFF_STATE, 1, &b))) return COPY_STATE_UNUSABLE;
  return state_from_byte(b);
}

// Marks a copy that the image does not mirror as deleted: its state byte,
// stored at `addr` and currently `byte`, loses the bits of the delete mask.
EFI_STATUS mark_deleted(const FlashDeviceOps *dev, UINT64 addr, uint8_t byte) {
  uint8_t v = uint8_t(byte & ~STATE_MASK_DELETE);
  if (EFI_ERROR(dev->EnableWrite())) {
    report_flash_failure();
    return EFI_DEVICE_ERROR;
  }
  bool ok = flash_write(dev, addr, 1, &v);
  close_write(dev);
  return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Programs the image's state byte with `mask` cleared through the interface.
EFI_STATUS program_state(FlashAccess *iface, uint8_t *base, uint8_t mask) {
  uint32_t h = region_header_size(base);
  if (h == 0) return EFI_DEVICE_ERROR;
  uint8_t *p = base + h + FFS_OFF_STATE;
  uint8_t v = uint8_t(*p & ~mask);
  if (!iface->enable_write(iface, p, 1)) return EFI_DEVICE_ERROR;
  bool ok = iface->program_range(iface, p, 1, &v);
  iface->disable_write(iface, p, 1);
  return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// --- flash-backed operations -------------------------------------------------

// A rewrite of the only copy erases it a sector at a time (begin_rewrite).
bool single_by_sector(const FlashBacked *fb, UINT64 size) {
  return fb->spare_copy == 0 && (fb->active_copy & BLOCK_MASK) == 0 && (size & BLOCK_MASK) == 0 &&
         size >= 2 * FLASH_BLOCK_SIZE;
}

// After begin_rewrite of the only copy: erases the sectors it left (all but
// the header's and the last), for a caller that appends nothing.
EFI_STATUS single_erase_rest(FlashBacked *fb, uint8_t *base, UINT64 size) {
  if (!single_by_sector(fb, size)) return EFI_SUCCESS;
  const FlashDeviceOps *dev = fb->device;
  if (EFI_ERROR(dev->EnableWrite())) {
    report_flash_failure();
    return EFI_DEVICE_ERROR;
  }
  bool ok = erase_unerased(dev, fb->active_copy + FLASH_BLOCK_SIZE, size - 2 * FLASH_BLOCK_SIZE);
  close_write(dev);
  if (!ok) {
    read_back(fb, fb->active_copy, size, base);
    return EFI_DEVICE_ERROR;
  }
  nv_fill(base + FLASH_BLOCK_SIZE, 0xFF, size - 2 * FLASH_BLOCK_SIZE);
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI fb_enable_write(FlashAccess *iface, uint8_t *, UINT64) {
  if (backed(iface)->out_of_step || EFI_ERROR(backed(iface)->device->EnableWrite())) {
    report_flash_failure();
    return FALSE;
  }
  return TRUE;
}

BOOLEAN EFIAPI fb_disable_write(FlashAccess *iface, uint8_t *, UINT64) {
  return close_write(backed(iface)->device) ? TRUE : FALSE;
}

BOOLEAN EFIAPI fb_erase_range(FlashAccess *iface, uint8_t *p, UINT64 n) {
  if (range_erased(p, n)) return TRUE;
  FlashBacked *fb = backed(iface);
  if (fb->out_of_step) return FALSE;
  image_changes(p);
  UINT64 fa = flash_addr(fb, p);
  bool ok = block_erase(fb->device, fa, n);
  if (fb->image_offset == 0) return ok;  // the image is the flash itself
  if (ok) {
    nv_fill(p, 0xFF, n);
    return TRUE;
  }
  read_back(fb, fa, n, p);
  return FALSE;
}

BOOLEAN EFIAPI fb_program_range(FlashAccess *iface, uint8_t *p, UINT64 n, const uint8_t *src) {
  if (n == 0) return TRUE;
  FlashBacked *fb = backed(iface);
  if (fb->out_of_step) return FALSE;
  image_changes(p);
  UINT64 fa = flash_addr(fb, p);
  if (flash_write(fb->device, fa, n, src)) {
    if (src != p) nv_copy(p, src, n);
    return TRUE;
  }
  read_back(fb, fa, n, p);
  return FALSE;
}

EFI_STATUS EFIAPI fb_begin_rewrite(FlashAccess *iface, uint8_t *base, UINT64 size) {
  FlashBacked *fb = backed(iface);
  const FlashDeviceOps *dev = fb->device;
  if (fb->out_of_step) return EFI_DEVICE_ERROR;
  status_code_report(SC_TYPE_PROGRESS, SC_VALUE_REWRITE_START);
  image_changes(base);
  // Whatever a copy built in steps holds is not this rewrite's: the spare is
  // erased again below.
  fb->generation += 1;
  fb->spare_ready = FALSE;

  bool header_ok = region_header_prepare(base, size);
  uint32_t h = region_header_size(base);
  UINT64 d = UINT64(h) + FFS_HEADER_SIZE;
  if (h == 0 || d > size) return EFI_UNSUPPORTED;

  if (fb->spare_copy != 0) {
    if (!header_ok) {
      // The old copy gets the rebuilt header too, so that its state byte sits
      // where finish_rewrite will look for it.
      if (EFI_ERROR(dev->EnableWrite())) {
        report_flash_failure();
        return EFI_DEVICE_ERROR;
      }
      bool erased = block_erase(dev, fb->active_copy, size);
      bool written = erased && flash_write(dev, fb->active_copy, d, base);
      close_write(dev);
      if (!erased) {
        read_back(fb, fb->active_copy, size, base);
        return EFI_DEVICE_ERROR;
      }
      if (!written) {
        read_back(fb, fb->active_copy, d, base);
        return EFI_DEVICE_ERROR;
      }
    }
    swap_copies(fb, base);
    uint32_t hs = region_header_size(base);
    if (hs == 0) {
      swap_copies(fb, base);
      return EFI_DEVICE_ERROR;
    }
    base[hs + FFS_OFF_STATE] = STATE_BYTE_REWRITING;
  } else if (!copy_usable(region_state(base)) || (region_state(base) & EFI_FILE_DELETED) != 0) {
    // The only copy is rewritten in place with the state byte it has; one that
    // was not usable (erased or mid-rewrite, the case where load re-creates
    // the store) would stay unusable and be re-created at every start, and
    // one still marked by an earlier rewrite would stay marked.
    base[h + FFS_OFF_STATE] = STATE_BYTE_IN_USE;
  }

  // With a spare copy the old copy stays current until finish_rewrite, and
  // the new one holds an older generation of the store until it is erased:
  // after a failure the image is read back from the old copy, so that nothing
  // of that older generation reaches the image (re-synchronisation would take
  // its variables for ones only memory still holds). With one copy the image
  // follows that copy.
  const UINT64 keep = fb->spare_copy != 0 ? fb->spare_copy : fb->active_copy;
  // A start that fails leaves nothing to finish: the roles go back at once,
  // so that the copy in use stays the active one whoever calls next (a
  // rewrite tried again must not take it for the spare and erase it).
  auto failed = [&](UINT64 read_bytes) {
    if (read_bytes != 0) read_back(fb, keep, read_bytes, base);
    if (fb->spare_copy != 0) swap_copies(fb, base);
    return EFI_DEVICE_ERROR;
  };
  if (EFI_ERROR(dev->EnableWrite())) {
    report_flash_failure();
    return failed(fb->spare_copy != 0 ? d : 0);
  }
  if (fb->spare_copy == 0) {
    // The only copy is marked before it is erased. The erase takes the
    // header's block first, so a copy still marked at the next start whose
    // header holds was never erased and keeps every record; load takes it
    // as it is. A header the erase damaged (a plausible one with a broken
    // length, say) makes load create the store afresh: a cut inside the
    // erase of the only copy loses its records.
    const uint8_t marked = STATE_BYTE_SINGLE_MARKED;
    if (!flash_write(dev, fb->active_copy + h + FFS_OFF_STATE, 1, &marked)) {
      close_write(dev);
      read_back(fb, fb->active_copy + h + FFS_OFF_STATE, 1, base + h + FFS_OFF_STATE);
      return EFI_DEVICE_ERROR;
    }
  }
  // Sectors erased ahead of need (or never written) are not erased again.
  fb->spare_credit = FALSE;
  const bool aligned = (fb->active_copy & BLOCK_MASK) == 0 && (size & BLOCK_MASK) == 0;
  // The only copy is erased a sector at a time: here only the header's
  // sector and the last one (where the GUID table grows), the others by the
  // rewrite just before its records reach them (store_rewrite), so that the
  // records it programs first are in flash before most of the erasing is
  // done. The image keeps what the sectors not yet erased hold.
  const bool by_sector = single_by_sector(fb, size);
  bool erased;
  if (by_sector) {
    erased = erase_unerased(dev, fb->active_copy, FLASH_BLOCK_SIZE) &&
             erase_unerased(dev, fb->active_copy + size - FLASH_BLOCK_SIZE, FLASH_BLOCK_SIZE);
  } else {
    erased = aligned ? erase_unerased(dev, fb->active_copy, size) : block_erase(dev, fb->active_copy, size);
  }
  if (!erased) {
    close_write(dev);
    return failed(size);
  }
  bool written = flash_write(dev, fb->active_copy, d, base);
  close_write(dev);
  if (!written) return failed(d);
  if (by_sector) {
    nv_fill(base + d, 0xFF, FLASH_BLOCK_SIZE - d);
    nv_fill(base + size - FLASH_BLOCK_SIZE, 0xFF, FLASH_BLOCK_SIZE);
  } else {
    nv_fill(base + d, 0xFF, size - d);
  }
  if (fb->spare_copy == 0) {
    fb->salvaged = FALSE;  // the header was written anew
    return STATUS_REWRITE_IN_PLACE;
  }
  fb->rewrite_open = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fb_finish_rewrite(FlashAccess *iface, BOOLEAN abandon, uint8_t *base) {
  FlashBacked *fb = backed(iface);
  if (fb->spare_copy == 0) return EFI_SUCCESS;
  fb->generation += 1;
  fb->spare_ready = FALSE;
  if (abandon) {
    // Only an open rewrite has roles to hand back: after a failed start (or
    // a second abandon) the active copy already is the one in use.
    if (fb->rewrite_open) swap_copies(fb, base);
    fb->rewrite_open = FALSE;
    return EFI_SUCCESS;
  }
  uint32_t h = region_header_size(base);
  if (h == 0 || fb->out_of_step) return EFI_DEVICE_ERROR;
  uint32_t pos = h + FFS_OFF_STATE;
  uint8_t t = base[pos];

  // Old copy marked superseded and deleted first, new copy complete second:
  // a power loss between the two leaves the old copy in charge.
  const uint8_t superseded = 0;
  const FlashDeviceOps *dev = fb->device;
  if (EFI_ERROR(dev->EnableWrite())) {
    report_flash_failure();
    return EFI_DEVICE_ERROR;
  }
  bool marked = flash_write(dev, fb->spare_copy + h + FFS_OFF_SUPERSEDED, 1, &superseded);
  close_write(dev);
  if (!marked) return EFI_DEVICE_ERROR;
  EFI_STATUS st = mark_deleted(fb->device, fb->spare_copy + pos, t);
  if (EFI_ERROR(st)) return st;
  // The old copy is erased in later writes, not in this one.
  fb->spare_cursor = 0;
  fb->spare_credit = FALSE;
  st = program_state(iface, base, STATE_MASK_COMPLETE);
  // A failure leaves the rewrite open, for the abandon that follows.
  if (!EFI_ERROR(st)) {
    fb->salvaged = FALSE;  // the copy in use has the header it should
    fb->rewrite_open = FALSE;
  }
  return st;
}

EFI_STATUS EFIAPI any_reserved(FlashAccess *) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI fb_verify(FlashAccess *iface, uint8_t *base) {
  FlashBacked *fb = backed(iface);
  uint32_t h = region_header_size(base);
  if (h == 0) return EFI_INVALID_PARAMETER;
  uint8_t image_state = region_state(base);
  if ((image_state & EFI_FILE_DATA_VALID) == 0) return EFI_INVALID_PARAMETER;

  uint8_t x = flash_copy_state(fb->device, fb->active_copy, h);
  if (fb->salvaged) {
    // The flash still holds the damaged header the copy was loaded with: in
    // step while those bytes are as they were.
    uint8_t now[FV_HEADER_LENGTH + FFS_HEADER_SIZE];
    if (!EFI_ERROR(fb->device->Read(fb->active_copy, sizeof now, now)) && header_bytes_sum(now) == fb->header_sum)
      x = image_state;
  }
  uint8_t y = fb->spare_copy != 0 ? flash_copy_state(fb->device, fb->spare_copy, h) : COPY_STATE_UNUSABLE;
  if (image_state == x && (y == COPY_STATE_UNUSABLE || choose_copy(x, y, nullptr))) {
    // The store is in step with the flash: the write that follows may spend
    // one erase on the superseded copy.
    fb->spare_credit = TRUE;
    return EFI_SUCCESS;
  }
  // A fresh, not taken over copy appeared behind the driver's back.
  if (x == 0x07 || (fb->spare_copy != 0 && y == 0x07)) return EFI_MEDIA_CHANGED;
  return EFI_VOLUME_CORRUPTED;
}

EFI_STATUS EFIAPI fb_load(FlashAccess *iface, uint8_t *base, UINT64 size, BOOLEAN read_only, UINT32 *header_size) {
  FlashBacked *fb = backed(iface);
  const FlashDeviceOps *dev = fb->device;

  // The probes go to a buffer of their own: a load that fails before the
  // copy is read leaves the image as it was.
  uint8_t probe[2 * REGION_PROBE_SIZE];
  if (size < REGION_PROBE_SIZE) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS st = dev->Read(fb->active_copy, REGION_PROBE_SIZE, probe);
  if (EFI_ERROR(st)) return st;
  uint8_t a = COPY_STATE_UNUSABLE;
  uint8_t s = COPY_STATE_UNUSABLE;
  if (fb->spare_copy != 0) {
    if (size < 2 * REGION_PROBE_SIZE) return EFI_OUT_OF_RESOURCES;
    st = dev->Read(fb->spare_copy, REGION_PROBE_SIZE, probe + REGION_PROBE_SIZE);
    if (EFI_ERROR(st)) return st;
  }
  uint32_t ha = 0;
  uint32_t hs = 0;
  st = probe_state(dev, fb->active_copy, probe, &a, &ha);
  if (EFI_ERROR(st)) return st;
  if (fb->spare_copy != 0) {
    st = probe_state(dev, fb->spare_copy, probe + REGION_PROBE_SIZE, &s, &hs);
    if (EFI_ERROR(st)) return st;
  }

  bool salvage = false;
  const int pick = load_choice(probe, a, ha, fb->spare_copy != 0 ? probe + REGION_PROBE_SIZE : nullptr, s, hs, size,
                               &salvage);
  bool keep = pick >= 0;
  // The copy that lost, as it stands in flash (used when taking over).
  uint8_t other_state = s;
  uint32_t other_header = hs;
  if (pick == 1) {
    swap_copies(fb, base);
    other_state = a;
    other_header = ha;
  }
  set_image_offset(fb, base);
  fb->spare_cursor = 0;
  fb->spare_credit = FALSE;
  fb->spare_ready = FALSE;
  fb->generation += 1;
  image_changes(base);
  fb->salvaged = FALSE;
  // The roles now follow the state bytes in flash, whatever a rewrite left.
  fb->rewrite_open = FALSE;
  st = dev->Read(fb->active_copy, size, base);
  // A read that failed may have changed part of the image.
  fb->out_of_step = EFI_ERROR(st) ? TRUE : FALSE;
  if (EFI_ERROR(st)) return st;
  if (salvage) {
    constexpr uint32_t kHeader = FV_HEADER_LENGTH + FFS_HEADER_SIZE;
    uint8_t was[kHeader];
    nv_copy(was, base, kHeader);
    fb->header_sum = header_bytes_sum(base);
    fb->salvaged = TRUE;
    region_header_prepare(base, size);
    base[FV_HEADER_LENGTH + FFS_OFF_STATE] = STATE_BYTE_IN_USE;
    status_code_report_always(SC_TYPE_ERROR_MAJOR, SC_VALUE_FLASH_FAILURE);
    // A bit that went from 0 to 1 (a state byte whose last program was cut
    // short reads so too) is programmed back at once; one that went from 1
    // to 0 waits for the next rewrite.
    bool programmable = true;
    for (uint32_t i = 0; i < kHeader; ++i) programmable = programmable && (base[i] & was[i]) == base[i];
    if (programmable && !read_only && !EFI_ERROR(dev->EnableWrite())) {
      bool ok = true;
      for (uint32_t i = 0; i < kHeader && ok; ++i)
        if (base[i] != was[i]) ok = flash_write(dev, fb->active_copy + i, 1, base + i);
      close_write(dev);
      if (ok) fb->salvaged = FALSE;
    }
  }

  EFI_STATUS result = EFI_SUCCESS;
  if (!keep) {
    if (read_only) {
      result = EFI_VOLUME_CORRUPTED;
    } else {
      // No usable copy: start an empty store.
      EFI_STATUS b = iface->begin_rewrite(iface, base, size);
      if (b == STATUS_REWRITE_IN_PLACE) b = single_erase_rest(fb, base, size);
      EFI_STATUS f = iface->finish_rewrite(iface, EFI_ERROR(b) ? TRUE : FALSE, base);
      result = EFI_ERROR(b) || EFI_ERROR(f) ? EFI_DEVICE_ERROR : STATUS_STORE_RECREATED;
    }
  }
  if (!EFI_ERROR(result) && le64(base + FV_OFF_LENGTH) != size) result = EFI_INVALID_PARAMETER;
  if (!read_only && !EFI_ERROR(result) && region_state(base) == 0x07) {
    // Once taken over, the fresh copy is "in use" like the other one, and a
    // tie goes to the first address at the next start. So a usable other copy
    // is marked deleted first; a power loss in between still picks the fresh
    // copy, which is then taken over again.
    EFI_STATUS d = EFI_SUCCESS;
    if (fb->spare_copy != 0 && copy_usable(other_state) && (other_state & EFI_FILE_DELETED) == 0)
      d = mark_deleted(dev, fb->spare_copy + other_header + FFS_OFF_STATE, uint8_t(~other_state));
    if (EFI_ERROR(d) || EFI_ERROR(program_state(iface, base, STATE_MASK_TAKE_OVER)))
      result = EFI_DEVICE_ERROR;
    else
      result = STATUS_COPY_TAKEN_OVER;
  }
  if (header_size != nullptr) {
    uint32_t h = region_header_size(base);
    *header_size = h != 0 ? h + FFS_HEADER_SIZE : 0;
  }
  return result;
}

constexpr FlashAccess FLASH_BACKED_TEMPLATE = {
    fb_enable_write, fb_disable_write, fb_erase_range, fb_program_range, fb_begin_rewrite,
    fb_finish_rewrite, any_reserved, fb_verify, fb_load,
};

// --- memory-backed operations --------------------------------------------------

BOOLEAN EFIAPI mem_write_window(FlashAccess *, uint8_t *, UINT64) { return TRUE; }

BOOLEAN EFIAPI mem_erase_range(FlashAccess *, uint8_t *p, UINT64 n) {
  image_changes(p);
  nv_fill(p, 0xFF, n);
  return TRUE;
}

BOOLEAN EFIAPI mem_program_range(FlashAccess *, uint8_t *p, UINT64 n, const uint8_t *src) {
  if (n != 0) image_changes(p);
  if (n != 0 && src != p) nv_copy(p, src, n);
  return TRUE;
}

EFI_STATUS EFIAPI mem_begin_rewrite(FlashAccess *iface, uint8_t *base, UINT64 size) {
  status_code_report(SC_TYPE_PROGRESS, SC_VALUE_REWRITE_START);
  // A store too small to hold a region header has none.
  uint32_t h = size >= REGION_HEADER_READ_LIMIT ? region_header_size(base) : 0;
  UINT64 start = h != 0 ? UINT64(h) + FFS_HEADER_SIZE : 0;
  if (start > size) start = size;
  if (!iface->enable_write(iface, base + start, size - start)) return EFI_DEVICE_ERROR;
  bool ok = iface->erase_range(iface, base + start, size - start);
  iface->disable_write(iface, base + start, size - start);
  return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI mem_finish_rewrite(FlashAccess *, BOOLEAN, uint8_t *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI mem_verify(FlashAccess *, uint8_t *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI mem_load(FlashAccess *, uint8_t *, UINT64, BOOLEAN, UINT32 *) { return EFI_SUCCESS; }

}  // namespace

bool range_erased(const uint8_t *p, UINT64 n) {
  UINT64 i = 0;
  if ((addr_of(p) & 7) == 0)
    for (; i + 8 <= n; i += 8)
      if (le64(p + i) != ~0ULL) return false;
  for (; i < n; ++i)
    if (p[i] != 0xFF) return false;
  return true;
}

const FlashAccess memory_flash_access = {
    mem_write_window, mem_write_window, mem_erase_range, mem_program_range, mem_begin_rewrite,
    mem_finish_rewrite, any_reserved, mem_verify, mem_load,
};

// --- region header and copy choice ---------------------------------------------

uint32_t region_header_size(const uint8_t *image) {
  if (le32(image + FV_OFF_SIGNATURE) != FV_SIGNATURE || le16(image + FV_OFF_HEADER_LENGTH) != FV_HEADER_LENGTH)
    return 0;
  uint32_t ext = le16(image + FV_OFF_EXT_HEADER_OFFSET);
  if (ext == 0) return FV_HEADER_LENGTH;
  if (ext < FV_EXT_OFFSET_MIN || ext > FV_EXT_OFFSET_MAX) return 0;
  uint32_t ext_size = le32(image + ext + FV_EXT_OFF_SIZE);
  if (ext_size < FV_EXT_SIZE_MIN || ext_size > FV_EXT_SIZE_MAX) return 0;
  return (ext + ext_size + 7) & ~7u;
}

uint8_t region_state(const uint8_t *image) {
  uint32_t h = region_header_size(image);
  if (h == 0) return COPY_STATE_UNUSABLE;
  return state_from_byte(image[h + FFS_OFF_STATE]);
}

bool copy_usable(uint8_t state) { return (state & EFI_FILE_DATA_VALID) != 0 && state < EFI_FILE_HEADER_INVALID; }

bool choose_copy(uint8_t active, uint8_t spare, bool *spare_usable) {
  bool a_ok = copy_usable(active);
  bool s_ok = copy_usable(spare);
  if (spare_usable != nullptr) *spare_usable = s_ok;
  if (!a_ok || !s_ok) return a_ok;
  if (spare & EFI_FILE_DELETED) return true;
  if (active & EFI_FILE_DELETED) return false;
  if (active & EFI_FILE_MARKED_FOR_UPDATE) return (spare & EFI_FILE_MARKED_FOR_UPDATE) != 0;
  return true;
}

int load_choice(const uint8_t *probe_a, uint8_t a, uint32_t ha, const uint8_t *probe_s, uint8_t s, uint32_t hs,
                UINT64 size, bool *salvage) {
  *salvage = false;
  if (probe_s == nullptr) {
    // The only copy, still marked by a rewrite in place: its erase never
    // reached the header's block, so it holds every record when its header
    // holds; a damaged header is a copy the erase reached.
    if (ha != 0 && (a == uint8_t(~STATE_BYTE_SINGLE_MARKED) || a == uint8_t(~STATE_BYTE_SINGLE_MARKED_OLD)))
      return le64(probe_a + FV_OFF_LENGTH) == size ? 0 : -1;
    s = COPY_STATE_UNUSABLE;
  }
  const bool a_live = copy_usable(a) && !(a & EFI_FILE_DELETED);
  const bool s_live = probe_s != nullptr && copy_usable(s) && !(s & EFI_FILE_DELETED);
  int pick = -1;
  if (!a_live && !s_live && probe_s != nullptr && copy_usable(a) && copy_usable(s) && ha == hs &&
      ha + FFS_OFF_SUPERSEDED < REGION_PROBE_SIZE && probe_a[ha + FFS_OFF_SUPERSEDED] == 0 &&
      probe_s[hs + FFS_OFF_SUPERSEDED] != 0) {
    // Both copies deleted: no rewrite leaves that, but one bit of the state
    // byte of the copy in use does while the superseded copy is still there.
    // The superseded one carries its mark; the other is the copy in use.
    pick = 1;
  } else if (!a_live && !s_live && header_one_bit_off(probe_a, size)) {
    // No copy that could be chosen and in use, but one whose header lost
    // one bit over sound records: that copy is loaded, its header repaired
    // in the image (and in flash at the next rewrite). A deleted copy is the
    // generation before, never preferred to it.
    *salvage = true;
    return 0;
  } else if (!a_live && !s_live && probe_s != nullptr && header_one_bit_off(probe_s, size)) {
    *salvage = true;
    return 1;
  } else {
    bool spare_usable = false;
    pick = choose_copy(a, s, &spare_usable) ? 0 : spare_usable ? 1 : -1;
  }
  // A chosen copy whose FvLength lost one bit is that copy all the same.
  const uint8_t *chosen = pick == 1 ? probe_s : probe_a;
  if (pick >= 0 && le64(chosen + FV_OFF_LENGTH) != size && header_one_bit_off(chosen, size)) *salvage = true;
  return pick;
}

bool single_copy_marked(const uint8_t *image) {
  uint32_t h = region_header_size(image);
  if (h == 0) return false;
  uint8_t b = image[h + FFS_OFF_STATE];
  return b == STATE_BYTE_SINGLE_MARKED || b == STATE_BYTE_SINGLE_MARKED_OLD;
}

bool region_header_prepare(uint8_t *image, UINT64 region_size) {
  if (region_header_size(image) != 0 && le64(image + FV_OFF_LENGTH) == region_size) return true;
  st32(image + FV_OFF_SIGNATURE, FV_SIGNATURE);
  st16(image + FV_OFF_HEADER_LENGTH, FV_HEADER_LENGTH);
  st16(image + FV_OFF_EXT_HEADER_OFFSET, 0);
  st64(image + FV_OFF_LENGTH, region_size);
  uint32_t h = region_header_size(image);
  if (h != 0) image[h + FFS_OFF_STATE] = STATE_BYTE_IN_USE;
  return false;
}

// --- device helpers --------------------------------------------------------------

bool flash_write(const FlashDeviceOps *dev, UINT64 addr, UINT64 count, const void *src) {
  if (count == 0) return true;
  if (EFI_ERROR(dev->Write(addr, count, src))) {
    report_flash_failure();
    return false;
  }
  return true;
}

bool block_erase(const FlashDeviceOps *dev, UINT64 addr, UINT64 count) {
  if (count == 0) return true;
  UINT64 head = addr & BLOCK_MASK;
  UINT64 tail = BLOCK_MASK - ((addr + count - 1) & BLOCK_MASK);
  uint8_t *slot = nullptr;
  if (head + tail > 0) {
    // The parts of the first and last block outside the range survive the
    // erase through a scratch slot.
    slot = scratch_get(UINT32(head + tail));
    if (slot == nullptr) return false;
    if ((head != 0 && EFI_ERROR(dev->Read(addr - head, head, slot))) ||
        (tail != 0 && EFI_ERROR(dev->Read(addr + count, tail, slot + head)))) {
      scratch_put(slot);
      return false;
    }
  }
  bool ok = !EFI_ERROR(dev->Erase(addr, count));
  if (slot != nullptr) {
    if (ok) ok = flash_write(dev, addr - head, head, slot);
    if (ok) ok = flash_write(dev, addr + count, tail, slot + head);
    scratch_put(slot);
  }
  if (!ok) status_code_report_always(SC_TYPE_ERROR_MAJOR, SC_VALUE_FLASH_FAILURE);
  return ok;
}

namespace {

constexpr UINT64 ERASE_PROBE = 512;  // bytes read at a time to test a sector

// Whether the sector at `addr` reads erased; false also for a failed read,
// so that such a sector is erased.
bool sector_erased(const FlashDeviceOps *dev, UINT64 addr) {
  uint8_t buf[ERASE_PROBE];
  for (UINT64 off = 0; off < FLASH_BLOCK_SIZE; off += ERASE_PROBE)
    if (EFI_ERROR(dev->Read(addr + off, ERASE_PROBE, buf)) || !range_erased(buf, ERASE_PROBE)) return false;
  return true;
}

bool erase_run(const FlashDeviceOps *dev, UINT64 addr, UINT64 count) {
  if (count == 0 || !EFI_ERROR(dev->Erase(addr, count))) return true;
  status_code_report_always(SC_TYPE_ERROR_MAJOR, SC_VALUE_FLASH_FAILURE);
  return false;
}

}  // namespace

bool erase_unerased(const FlashDeviceOps *dev, UINT64 addr, UINT64 count) {
  // Runs of sectors that need it go as one erase each, so that the part can
  // use its block erase where a run covers one.
  UINT64 run = 0;
  for (UINT64 off = 0; off < count; off += FLASH_BLOCK_SIZE) {
    if (!sector_erased(dev, addr + off)) {
      run += FLASH_BLOCK_SIZE;
      continue;
    }
    if (!erase_run(dev, addr + off - run, run)) return false;
    run = 0;
  }
  return erase_run(dev, addr + count - run, run);
}

namespace {

UINT64 nv_store_size() { return g_nv.list.nv != nullptr ? g_nv.list.nv->size : 0; }

// The flash-backed instance behind `iface` when it has a spare copy it may
// work on, else null.
FlashBacked *spare_owner(FlashAccess *iface) {
  if (iface == nullptr || iface->erase_range != fb_erase_range) return nullptr;
  FlashBacked *fb = backed(iface);
  const UINT64 size = nv_store_size();
  if (fb->spare_copy == 0 || fb->out_of_step || size == 0 || (fb->spare_copy & BLOCK_MASK) != 0 ||
      (size & BLOCK_MASK) != 0)
    return nullptr;
  return fb;
}

// One step of the erase ahead of need: 1 a sector erased, 0 nothing left to
// erase or nothing that may be erased, -1 a failure (tried again later).
int spare_erase_next(FlashBacked *fb) {
  if (fb->spare_cursor == FLASH_SPARE_CLEAN) return 0;
  const FlashDeviceOps *dev = fb->device;
  const UINT64 size = nv_store_size();
  // Only a copy that can never be chosen again is erased: one marked
  // deleted, or one without a usable header or state. A copy that could still
  // win (one another agent wrote, say) is kept.
  uint8_t probe[REGION_PROBE_SIZE];
  uint8_t state = COPY_STATE_UNUSABLE;
  uint32_t header = 0;
  if (EFI_ERROR(dev->Read(fb->spare_copy, REGION_PROBE_SIZE, probe)) ||
      EFI_ERROR(probe_state(dev, fb->spare_copy, probe, &state, &header)))
    return -1;  // tried again at the next write
  if (copy_usable(state) && (state & EFI_FILE_DELETED) == 0) {
    fb->spare_cursor = FLASH_SPARE_CLEAN;
    return 0;
  }
  // The header's sector goes first: from then on the copy reads unusable
  // whatever is left of it.
  for (UINT64 off = UINT64(fb->spare_cursor) * FLASH_BLOCK_SIZE; off < size; off += FLASH_BLOCK_SIZE) {
    if (sector_erased(dev, fb->spare_copy + off)) continue;
    fb->spare_cursor = UINT32(off / FLASH_BLOCK_SIZE) + 1;
    if (EFI_ERROR(dev->EnableWrite())) {
      report_flash_failure();
      fb->spare_cursor -= 1;
      return -1;
    }
    bool ok = erase_run(dev, fb->spare_copy + off, FLASH_BLOCK_SIZE);
    if (!ok) fb->spare_cursor -= 1;
    close_write(dev);
    return ok ? 1 : -1;
  }
  fb->spare_cursor = FLASH_SPARE_CLEAN;
  fb->spare_ready = TRUE;
  return 0;
}

}  // namespace

void flash_spare_step(FlashAccess *iface) {
  if (!flash_spare_take_credit(iface)) return;
  FlashBacked *fb = spare_owner(iface);
  if (fb == nullptr) {
    backed(iface)->spare_cursor = FLASH_SPARE_CLEAN;
    return;
  }
  (void)spare_erase_next(fb);
}

bool flash_spare_take_credit(FlashAccess *iface) {
  if (iface == nullptr || iface->erase_range != fb_erase_range) return false;
  FlashBacked *fb = backed(iface);
  if (!fb->spare_credit) return false;
  fb->spare_credit = FALSE;
  return true;
}

int flash_spare_erase_one(FlashAccess *iface) {
  FlashBacked *fb = spare_owner(iface);
  if (fb == nullptr) return -1;
  if (fb->spare_ready) return 0;
  const int r = spare_erase_next(fb);
  return r == 0 && !fb->spare_ready ? -1 : r;
}

UINT32 flash_spare_sectors_left(FlashAccess *iface) {
  FlashBacked *fb = spare_owner(iface);
  if (fb == nullptr || fb->spare_ready) return 0;
  const UINT32 sectors = UINT32(nv_store_size() / FLASH_BLOCK_SIZE);
  if (fb->spare_cursor == FLASH_SPARE_CLEAN) return sectors;  // kept: nothing may be erased
  // Past the last sector one more step finds the copy erased.
  return fb->spare_cursor < sectors ? sectors - fb->spare_cursor : 1;
}

bool flash_spare_program(FlashAccess *iface, UINT64 offset, UINT64 n, const uint8_t *src) {
  FlashBacked *fb = spare_owner(iface);
  if (fb == nullptr || !fb->spare_ready || offset > nv_store_size() || n > nv_store_size() - offset) return false;
  if (n == 0) return true;
  const FlashDeviceOps *dev = fb->device;
  if (EFI_ERROR(dev->EnableWrite())) {
    report_flash_failure();
    return false;
  }
  bool ok = flash_write(dev, fb->spare_copy + offset, n, src);
  close_write(dev);
  return ok;
}

bool flash_spare_read(FlashAccess *iface, UINT64 offset, UINT64 n, uint8_t *dst) {
  FlashBacked *fb = spare_owner(iface);
  if (fb == nullptr || offset > nv_store_size() || n > nv_store_size() - offset) return false;
  return !EFI_ERROR(fb->device->Read(fb->spare_copy + offset, n, dst));
}

EFI_STATUS flash_spare_adopt(FlashAccess *iface, uint8_t *base, UINT64 size) {
  FlashBacked *fb = spare_owner(iface);
  if (fb == nullptr || !fb->spare_ready || fb->rewrite_open || size != nv_store_size()) return EFI_UNSUPPORTED;
  // Only over a sound header: begin_rewrite handles the rebuilt one.
  if (region_header_size(base) == 0 || le64(base + FV_OFF_LENGTH) != size) return EFI_UNSUPPORTED;
  const uint32_t h = region_header_size(base);
  const uint32_t d = h + FFS_HEADER_SIZE;
  uint8_t header[512];  // the longest region header is 376 + 24 bytes
  if (d > sizeof header || d > size) return EFI_UNSUPPORTED;
  status_code_report(SC_TYPE_PROGRESS, SC_VALUE_REWRITE_START);
  nv_copy(header, base, d);
  header[h + FFS_OFF_STATE] = STATE_BYTE_REWRITING;
  const FlashDeviceOps *dev = fb->device;
  // From here the spare holds more than erased bytes, whatever happens.
  fb->spare_ready = FALSE;
  fb->generation += 1;
  if (EFI_ERROR(dev->EnableWrite())) {
    report_flash_failure();
    return EFI_DEVICE_ERROR;
  }
  bool ok = flash_write(dev, fb->spare_copy, d, header);
  close_write(dev);
  if (!ok) return EFI_DEVICE_ERROR;
  image_changes(base);
  swap_copies(fb, base);
  nv_copy(base, header, d);
  fb->spare_credit = FALSE;
  fb->rewrite_open = TRUE;
  return EFI_SUCCESS;
}

void flash_spare_dirty(FlashAccess *iface) {
  if (iface == nullptr || iface->erase_range != fb_erase_range) return;
  backed(iface)->spare_ready = FALSE;
  backed(iface)->spare_cursor = 0;
}

UINT32 flash_generation(FlashAccess *iface) {
  if (iface == nullptr || iface->erase_range != fb_erase_range) return 0;
  return backed(iface)->generation;
}

void flash_backed_init(FlashBacked *inst, UINT64 active_copy, UINT64 spare_copy, uint8_t *image_base,
                       const FlashDeviceOps *device) {
  inst->ops = FLASH_BACKED_TEMPLATE;
  inst->spare_copy = spare_copy;
  inst->active_copy = active_copy;
  inst->device = device;
  inst->out_of_step = FALSE;
  inst->spare_cursor = 0;
  inst->spare_credit = FALSE;
  inst->salvaged = FALSE;
  inst->header_sum = 0;
  inst->rewrite_open = FALSE;
  inst->spare_ready = FALSE;
  inst->generation = 0;
  set_image_offset(inst, image_base);
}
