#include "session/layout.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "convert/conventions.h"
#include "flash/flash.h"
#include "nv_guid_bytes.h"
#include "nv_le.h"
#include "nvar.h"
#include "record/record.h"
#include "store.h"

namespace nvtool {

namespace {

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string state_name(const CopyInfo &c) {
  if (!c.header) return c.erased ? "erased" : "no header";
  switch (c.state_byte) {
    case STATE_BYTE_ERASED: return "erased";
    case STATE_BYTE_REWRITING: return "rewriting";
    case STATE_BYTE_FRESH: return "fresh";
    case STATE_BYTE_IN_USE: return "in use";
    case STATE_BYTE_DELETED: return "deleted";
    default: return "other";
  }
}

constexpr uint64_t kSectorSize = FLASH_BLOCK_SIZE;  // the unit of the erase ahead of need

bool all_erased(const uint8_t *p, uint64_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0xFF; });
}

// A signature that can still become "NVAR" by clearing bits: the write that
// would have finished the record was cut off before or while programming it.
bool signature_unfinished(uint32_t sig) { return sig != NVAR_SIGNATURE && (sig & NVAR_SIGNATURE) == NVAR_SIGNATURE; }

// Why a record that is not valid fails, in the order validation tests it.
std::string invalid_reason(const uint8_t *rec, const StoreDescriptor &s) {
  uint32_t sig = le32(rec);
  uint32_t size = le16(rec + NVAR_OFF_SIZE);
  uint8_t flags = rec[NVAR_OFF_FLAGS];
  if (sig != NVAR_SIGNATURE) return signature_unfinished(sig) ? "signature not programmed" : "bad signature";
  if (flags == 0xFF) return "flags erased";
  if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE) return "size out of range";
  if (uint64_t(s.free_ptr - rec) < size) return "runs past the free pointer";
  if (le24(rec + NVAR_OFF_NEXT) != NVAR_NEXT_NONE && !nvar_next_in_range(rec, &s)) return "next field out of range";
  if ((flags & NVAR_FLAG_EXT_HEADER) && (flags & NVAR_FLAG_VALID) && nvar_checksum(rec) != 0)
    return "checksum failed";
  return "malformed extended header";
}

// The region header fields the driver does not read. It writes only
// FvLength, Signature, HeaderLength and ExtHeaderOffset and keeps the other
// bytes as it found them: erased on an erased copy; a whole firmware volume
// header (zero vector zero, 16-bit checksum) where a build wrote one. A bit
// lost in one of those forms is told from it. Bytes of any other kind (a
// header made over what a file held before) are the driver's own and cannot
// be compared.
struct HeaderField {
  const char *name;
  uint32_t offset, width;
};
constexpr HeaderField kFvUnread[] = {{"ZeroVector", 0, 16}, {"FileSystemGuid", 16, 16}, {"Attributes", 44, 4},
                                     {"Checksum", 50, 2},   {"Reserved", 54, 1},        {"Revision", 55, 1},
                                     {"BlockMap", 56, 16}};
// One bit changes one byte; a form is recognised with one byte off.
constexpr uint32_t kBytesOff = 1;

void fv_header_damage(const uint8_t *src, std::vector<std::string> &out) {
  std::vector<const HeaderField *> differ;
  uint32_t unerased = 0;
  for (const HeaderField &f : kFvUnread) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < f.width; ++i) n += src[f.offset + i] != 0xFF;
    if (n) differ.push_back(&f);
    unerased += n;
  }
  if (differ.empty()) return;
  if (unerased <= kBytesOff) {
    for (const HeaderField *f : differ)
      out.push_back("region header field " + std::string(f->name) + " (at " + hex(f->offset) +
                    ") differs from the header the driver writes (erased there)");
    return;
  }
  const uint32_t zeros = uint32_t(std::count(src, src + 16, uint8_t(0)));
  if (zeros + kBytesOff < 16) return;  // no firmware volume header: kept as found
  uint16_t sum = 0;
  for (uint32_t i = 0; i < FV_HEADER_LENGTH; i += 2) sum = uint16_t(sum + le16(src + i));
  if (sum != 0)
    out.push_back("region header checksum fails: a field the driver does not read (zero vector, file system GUID, "
                  "attributes, revision or block map) differs from what was written");
}

// The FFS file header at src + h, but for its state byte and its
// IntegrityCheck.File, the superseded mark: a rewrite programs it to 0 on the
// copy it replaces, and a cut while it is programmed leaves it partly so on
// the copy that stays in use (only 0 means superseded). On an erased copy the
// driver leaves the rest erased; a build writes the store file's name, type
// raw and the file size, and its integrity-check and attribute bytes as it
// likes. Bytes of neither form are kept as found.
void ffs_header_damage(const uint8_t *src, uint32_t h, uint64_t store_size, std::vector<std::string> &out) {
  const uint8_t *f = src + h;
  uint8_t name[16];
  guid_to_bytes(name, &STORE_FILE_GUID);
  auto field = [&](const char *what, uint32_t off, const std::string &why) {
    out.push_back("FFS file header field " + std::string(what) + " (at " + hex(h + off) + ") " + why);
  };
  const uint32_t unerased = uint32_t(FFS_OFF_STATE - 1 - std::count(f, f + FFS_OFF_STATE, uint8_t(0xFF)) +
                                     (f[FFS_OFF_SUPERSEDED] == 0xFF));
  if (unerased <= kBytesOff) {
    const HeaderField fields[] = {{"Name", 0, 16}, {"IntegrityCheck.Header", 16, 1}, {"Type", FFS_OFF_TYPE, 1},
                                  {"Attributes", 19, 1}, {"Size", FFS_OFF_SIZE, 3}};
    for (const HeaderField &x : fields)
      if (!all_erased(f + x.offset, x.width))
        field(x.name, x.offset, "differs from the header the driver writes (erased there)");
    return;
  }
  uint32_t name_off = 0;
  for (int i = 0; i < 16; ++i) name_off += f[i] != name[i];
  if (name_off > kBytesOff) return;  // no store file header: kept as found
  if (name_off) field("Name", 0, "differs from the store file's GUID");
  if (f[FFS_OFF_TYPE] != EFI_FV_FILETYPE_RAW)
    field("Type", FFS_OFF_TYPE, "is " + hex(f[FFS_OFF_TYPE]) + ", not raw (0x1)");
  const uint32_t size = le24(f + FFS_OFF_SIZE);
  if (size != store_size - h)
    field("Size", FFS_OFF_SIZE, "is " + hex(size) + ", not the file's size " + hex(store_size - h));
}

// Does the record at p hold its checksum once one bit of what asks for the
// check (the flags byte, the extended-header size, the extended flags byte)
// is restored? A checksummed record that lost such a bit reads as one
// written without a checksum, whose sum is never looked at.
bool sealed_one_bit_off(const uint8_t *p, uint32_t size) {
  std::vector<uint8_t> r(p, p + size);
  auto flipped_seals = [&](uint32_t off, int bit) {
    r[off] ^= uint8_t(1u << bit);
    bool ok = nvar_sealed_at(r.data(), size, r.data() + size);
    r[off] ^= uint8_t(1u << bit);
    return ok;
  };
  for (int bit = 0; bit < 8; ++bit)
    if (flipped_seals(NVAR_OFF_FLAGS, bit)) return true;
  for (uint32_t off : {size - 2, size - 1})
    for (int bit = 0; bit < 8; ++bit)
      if (flipped_seals(off, bit)) return true;
  for (uint32_t e : {NVAR_EXT_HEAD_SIZE, NVAR_EXT_UPDATE_SIZE, NVAR_EXT_HEAD_AUTH_SIZE, NVAR_EXT_UPDATE_AUTH_SIZE})
    if (e + NVAR_HEADER_SIZE <= size && flipped_seals(size - e, 0)) return true;
  return false;
}

// Why a valid record the driver would not have left so is damaged, "" when
// it is not: a deleted record (the delete clears only its valid flag, so its
// checksum still holds with that flag restored) or an update record whose
// valid flag is clear (the driver never clears it; the checksum is then not
// checked).
std::string valid_record_damage(const uint8_t *p, uint32_t size, const uint8_t *limit) {
  const uint8_t flags = p[NVAR_OFF_FLAGS];
  if (flags & NVAR_FLAG_VALID) return "";
  std::string what;
  if (flags & NVAR_FLAG_DATA_ONLY) what = "valid flag cleared, which the driver never does to an update record";
  if (nvar_sealed_at(p, size, limit)) return what;
  const uint32_t e = (flags & NVAR_FLAG_EXT_HEADER) ? le16(p + size - 2) : 0;
  const bool summed = e >= 3 && e + NVAR_HEADER_SIZE <= size && (p[size - e] & NVAR_EXT_FLAG_CHECKSUM);
  std::string sum;
  if (summed)
    sum = "checksum failed (taken with the valid flag restored)";
  else if (sealed_one_bit_off(p, size))
    sum = "a bit that asks for its checksum is lost (the sum holds with that bit restored)";
  if (sum.empty()) return what;
  return what.empty() ? sum : what + "; " + sum;
}

void decode_head(RecordInfo &r, const uint8_t *rec, const StoreDescriptor &s) {
  uint32_t size = r.size;
  uint32_t ext = nvar_ext_size(rec);
  uint32_t start;
  if (r.flags & NVAR_FLAG_GUID) {
    start = NVAR_NAME_OFF_GUID;
    r.guid = guid_str_bytes(rec + NVAR_OFF_GUID);
  } else {
    start = NVAR_NAME_OFF_INDEX;
    r.guid_index = rec[NVAR_OFF_GUID];
    if (const uint8_t *g = nvar_guid(rec, &s)) r.guid = guid_str_bytes(g);
  }
  uint32_t end = size > ext ? size - ext : 0;
  std::u16string name;
  bool ascii = r.flags & NVAR_FLAG_ASCII_NAME;
  uint32_t p = start;
  bool terminated = false;
  while (p + (ascii ? 1 : 2) <= end) {
    char16_t c = ascii ? rec[p] : char16_t(le16(rec + p));
    p += ascii ? 1 : 2;
    if (c == 0) {
      terminated = true;
      break;
    }
    name.push_back(c);
  }
  r.name = ucs2_to_utf8(name);
  if (terminated) r.data_size = end - p;
}

}  // namespace

Layout layout_read(const std::string &path, const std::vector<uint8_t> &file, const Geometry &g) {
  Layout l;
  l.path = path;
  l.geometry = g;
  for (uint32_t i = 0; i < g.copies; ++i) {
    CopyInfo c;
    c.index = i;
    c.file_offset = uint64_t(i) * g.store_size;
    const uint8_t *src = file.data() + c.file_offset;
    c.erased = all_erased(src, g.store_size);
    uint32_t h = region_header_size(src);
    c.header = h != 0;
    c.copy_state = region_state(src);
    c.usable = copy_usable(c.copy_state);
    if (c.header) {
      c.state_byte = src[h + FFS_OFF_STATE];
      c.header_size = h + FFS_HEADER_SIZE;
      c.fv_length = le64(src + FV_OFF_LENGTH);
    }
    if (c.header && c.header_size + 4 <= g.store_size) {
      uint32_t first = le32(src + c.header_size);
      c.foreign = first != 0xFFFFFFFF && first != NVAR_SIGNATURE && !signature_unfinished(first);
    }
    c.state = state_name(c);
    l.copies.push_back(c);
  }
  // The copy a boot loads, by the driver's own choice.
  if (g.copies == 1) {
    // A copy still marked by a rewrite in place loads when its header holds.
    CopyInfo &c = l.copies[0];
    if (c.header && single_copy_marked(file.data())) c.usable = c.fv_length == g.store_size;
  }
  const uint8_t *p0 = file.data();
  const uint8_t *p1 = g.copies == 2 ? file.data() + g.store_size : nullptr;
  bool salvage = false;
  l.active = load_choice(p0, l.copies[0].copy_state, region_header_size(p0), p1,
                         p1 ? l.copies[1].copy_state : COPY_STATE_UNUSABLE, p1 ? region_header_size(p1) : 0,
                         g.store_size, &salvage);
  // The guard refuses what the firmware would take over and re-create.
  for (CopyInfo &c : l.copies)
    if (c.foreign) c.usable = false;
  if (l.active >= 0 && l.copies[size_t(l.active)].foreign) l.active = -1;
  if (l.active >= 0) {
    CopyInfo &c = l.copies[size_t(l.active)];
    c.active = true;
    if (salvage) {
      // Its header lost one bit: the boot loads it as the header the driver
      // writes, and its records are read from there.
      c.salvaged = true;
      c.usable = true;
      c.header = true;
      c.header_size = FV_HEADER_LENGTH + FFS_HEADER_SIZE;
      c.state_byte = p0[size_t(l.active) * g.store_size + FV_HEADER_LENGTH + FFS_OFF_STATE];
      c.fv_length = g.store_size;
    }
  }
  if (l.active >= 0 && l.copies[size_t(l.active)].header) {
    CopyInfo &c = l.copies[size_t(l.active)];
    const uint8_t *src = file.data() + c.file_offset;
    const uint32_t h = c.header_size - FFS_HEADER_SIZE;
    fv_header_damage(src, c.header_damage);
    ffs_header_damage(src, h, g.store_size, c.header_damage);
    // The driver leaves the copy in use in state 0xf0. With one copy, a
    // rewrite in place marks it 0xe0 (0x00 by earlier firmware) until it
    // ends, and a cut while it programs the new header's 0xf0 leaves a
    // usable 0xfN. With two, a cut between the last two steps of a rewrite
    // leaves the old copy deleted and in use, with its superseded mark, next
    // to the unfinished new one (which is reported). A salvaged copy's state
    // byte is named with its header.
    const uint8_t b = c.state_byte;
    const bool left = g.copies == 1 ? b == STATE_BYTE_DELETED || b == 0x00 || (b & 0xF0) == 0xF0
                                    : b == STATE_BYTE_DELETED && src[h + FFS_OFF_SUPERSEDED] == 0;
    if (!c.salvaged && !left && b != STATE_BYTE_IN_USE) {
      std::string what = "state byte " + hex(b);
      if (b == STATE_BYTE_FRESH)
        what += " (fresh) of the copy in use: not yet taken over (a tool wrote it, a cut in the last step of a "
                "rewrite left it, or its in-use state 0xf0 lost a bit); the next boot takes it over";
      else if (b == STATE_BYTE_DELETED)
        what += " (deleted) of the copy in use: its in-use state 0xf0 lost a bit; the boot loads it all the same "
                "(the superseded copy, if any, carries the superseded mark)";
      else
        what += " of the copy in use is none the driver writes (in use is 0xf0); the boot loads it all the same";
      c.header_damage.push_back(what);
    }
  }
  for (CopyInfo &c : l.copies) {
    if (l.active < 0 || c.active || c.erased) continue;
    const uint8_t *src = file.data() + c.file_offset;
    c.sectors = uint32_t(g.store_size / kSectorSize);
    for (uint32_t k = 0; k < c.sectors; ++k) c.sectors_erased += all_erased(src + uint64_t(k) * kSectorSize, kSectorSize);
    c.being_erased = !c.header;
    c.superseded = c.being_erased || (c.header && c.state_byte == STATE_BYTE_DELETED);
  }

  for (CopyInfo &c : l.copies) {
    if (!c.header) continue;
    // The record functions read the image only; a private copy keeps the
    // caller's bytes out of reach all the same.
    std::vector<uint8_t> img(file.begin() + long(c.file_offset), file.begin() + long(c.file_offset + g.store_size));
    StoreDescriptor s{};
    s.base = img.data();
    s.size = g.store_size;
    s.header_size = c.header_size;
    s.flags = STORE_FLAG_NV;
    s.flash = nullptr;
    store_init(&s);
    store_finish_scan(&s);
    c.free_pointer = uint64_t(s.free_ptr - s.base);
    c.guid_count = s.guid_count;
    uint8_t *area = s.base + s.header_size;
    // Walk on to the GUID table: records past the driver's free pointer (after
    // an invalid first record or a second torn one) are shown too.
    StoreDescriptor w = s;
    uint8_t *table_low = s.base + s.size - GUID_SIZE * uint64_t(s.guid_count);
    if (table_low > w.free_ptr) w.free_ptr = table_low;
    uint8_t *end = w.free_ptr;
    uint8_t *walk_end = area;

    std::map<uint64_t, size_t> at;  // record offset -> index in c.records
    for (uint8_t *p = area; p + NVAR_HEADER_SIZE <= end;) {
      if (p >= s.free_ptr && le32(p) == 0xFFFFFFFF && le16(p + NVAR_OFF_SIZE) == 0xFFFF) break;  // erased
      RecordInfo r;
      r.offset = uint64_t(p - s.base);
      r.size = le16(p + NVAR_OFF_SIZE);
      r.flags = p[NVAR_OFF_FLAGS];
      const StoreDescriptor &v = p < s.free_ptr ? s : w;
      if (nvar_is_valid(p, &v)) {
        if (!(r.flags & NVAR_FLAG_VALID)) {
          // Not confirmed by its checksum: stepped over as the driver's walks
          // step over it.
          const uint32_t step = store_step_over(p, end, &v);
          if (step == 0) {
            r.note = "size field damaged; walks stop here";
            r.damaged = true;
            r.size = uint32_t(end - p);
            r.kind = (r.flags & NVAR_FLAG_DATA_ONLY) ? "update" : "deleted";
            at[r.offset] = c.records.size();
            c.records.push_back(r);
            walk_end = end;
            break;
          }
          if (step != r.size) {
            r.note = "size field damaged (" + std::to_string(r.size) + "; its checksum holds at " +
                     std::to_string(step) + ")";
            r.damaged = true;
            r.size = step;
          } else {
            r.note = valid_record_damage(p, r.size, v.free_ptr);
            r.damaged = !r.note.empty();
          }
        }
        uint32_t next = le24(p + NVAR_OFF_NEXT);
        if (next != NVAR_NEXT_NONE) r.next = next;
        if (r.flags & NVAR_FLAG_DATA_ONLY) {
          r.kind = "update";
          r.data_size = r.size - NVAR_HEADER_SIZE - nvar_ext_size(p);
        } else {
          r.kind = (r.flags & NVAR_FLAG_VALID) ? "live" : "deleted";
          decode_head(r, p, s);
        }
      } else {
        r.kind = signature_unfinished(le32(p)) ? "torn" : "invalid";
        r.note = invalid_reason(p, v);
        // Stepped over as the driver's walks step over it.
        const uint32_t step = store_step_over(p, end, &v);
        if (step != 0 && step != r.size) {
          r.note = "size field damaged (" + std::to_string(r.size) + "; its checksum holds at " +
                   std::to_string(step) + ")";
          r.size = step;
        }
        if (step == 0) {
          // No size to step by: the rest up to the free pointer is unreadable.
          r.size = uint32_t(end - p);
          r.note += "; walks stop here";
          at[r.offset] = c.records.size();
          c.records.push_back(r);
          walk_end = end;
          break;
        }
      }
      if (p >= s.free_ptr) r.past_free = true;
      at[r.offset] = c.records.size();
      c.records.push_back(r);
      p += r.size;
      walk_end = p;
    }

    // Chains: follow every head's next fields; a live head's chain must lead
    // through valid update records only.
    // A next field of 0 is a link the driver ended on purpose (one cut short
    // by a power loss): the chain ends there. A link at or past the free
    // pointer was cut short and not ended yet; a record appended later could
    // start where it points, so it is reported whatever lies there now, and
    // so is a record that two chains reach.
    std::vector<const RecordInfo *> reached(c.records.size(), nullptr);
    for (RecordInfo &head : c.records) {
      if (head.kind != "live" && head.kind != "deleted") continue;
      RecordInfo *cur = &head;
      while (cur->next && *cur->next != 0) {
        uint64_t target = cur->offset + *cur->next;
        auto it = at.find(target);
        std::string what;
        if (target >= c.free_pointer)
          what = "at or past the free pointer: a link cut short by a power loss";
        else if (it == at.end())
          what = "no record start";
        else if (c.records[it->second].kind != "update")
          what = "a " + c.records[it->second].kind + " record";
        else if (uint32_t back = 0; nvar_back_link(s.base + target, &back) && back != *cur->next)
          what = "an update record whose back link " + hex(back) + " gives another record: the chain ends before it";
        else if (reached[it->second] != nullptr && reached[it->second] != &head)
          what = "an update record that the chain of " +
                 (reached[it->second]->name ? *reached[it->second]->name : std::string("another variable")) +
                 " reaches too";
        if (!what.empty()) {
          // A deleted variable's chain is damage too: the driver ends links
          // of deleted records as of live ones, and never points one elsewhere.
          const std::string broken = "chain broken: next leads to " + hex(target) + ", " + what;
          cur->note = cur->note.empty() ? broken : cur->note + "; " + broken;
          break;
        }
        reached[it->second] = &head;
        cur = &c.records[it->second];
      }
    }
    for (size_t i = 0; i < c.records.size(); ++i)
      if (c.records[i].kind == "update" && !reached[i] && c.records[i].note.empty()) c.records[i].note = "on no chain";
    for (RecordInfo &r : c.records)
      if (r.past_free) r.note += std::string(r.note.empty() ? "" : "; ") + "past the free pointer";

    // GUID table: the entries the count covers, and programmed ones past it.
    const uint8_t *top = s.base + s.size - GUID_SIZE;
    for (uint32_t i = 0; i < GUID_TABLE_MAX; ++i) {
      const uint8_t *e = top - GUID_SIZE * i;
      if (e < s.free_ptr) break;
      GuidEntryInfo gi;
      gi.index = i;
      gi.programmed = !all_erased(e, GUID_SIZE);
      if (i >= c.guid_count && !gi.programmed) break;
      gi.guid = guid_str_bytes(e);
      c.guids.push_back(gi);
    }
    for (const RecordInfo &r : c.records)
      if (r.guid_index && *r.guid_index < c.guids.size() && (r.kind == "live" || r.kind == "deleted"))
        c.guids[*r.guid_index].used = true;
    uint64_t table_bottom = s.size - GUID_SIZE * std::max<uint64_t>(c.guid_count, c.guids.size());
    c.free_space = table_bottom > c.free_pointer ? table_bottom - c.free_pointer : 0;
    for (uint64_t o = std::max<uint64_t>(c.free_pointer, uint64_t(walk_end - s.base)); o < table_bottom; ++o)
      if (img[o] != 0xFF) {
        c.dirty_free.push_back(o);
        break;
      }
  }
  return l;
}

nlohmann::ordered_json layout_json(const Layout &l) {
  using json = nlohmann::ordered_json;
  json j;
  j["image"] = l.path;
  j["file_size"] = l.geometry.file_size();
  j["store_size"] = l.geometry.store_size;
  j["active_copy"] = l.active >= 0 ? json(l.active) : json(nullptr);
  j["copies"] = json::array();
  for (const CopyInfo &c : l.copies) {
    json cj;
    cj["index"] = c.index;
    cj["file_offset"] = c.file_offset;
    cj["state_byte"] = c.header ? json(c.state_byte) : json(nullptr);
    cj["state"] = c.state;
    cj["usable"] = c.usable;
    cj["superseded"] = c.superseded;
    cj["being_erased"] =
        c.being_erased ? json{{"sectors_done", c.sectors_erased}, {"sectors", c.sectors}} : json(nullptr);
    cj["active"] = c.active;
    cj["header_size"] = c.header ? json(c.header_size) : json(nullptr);
    if (c.header) {
      cj["fv_length"] = c.fv_length;
      cj["free_pointer"] = c.free_pointer;
      cj["free_space"] = c.free_space;
      cj["guid_count"] = c.guid_count;
      json recs = json::array();
      for (const RecordInfo &r : c.records) {
        json rj;
        rj["offset"] = r.offset;
        rj["size"] = r.size;
        rj["flags"] = r.flags;
        rj["kind"] = r.kind;
        rj["name"] = r.name ? json(*r.name) : json(nullptr);
        rj["guid"] = r.guid ? json(*r.guid) : json(nullptr);
        rj["guid_index"] = r.guid_index ? json(*r.guid_index) : json(nullptr);
        rj["next"] = r.next ? json(*r.next) : json(nullptr);
        rj["data_size"] = r.data_size ? json(*r.data_size) : json(nullptr);
        rj["note"] = r.note.empty() ? json(nullptr) : json(r.note);
        recs.push_back(rj);
      }
      cj["records"] = recs;
      json guids = json::array();
      for (const GuidEntryInfo &g : c.guids)
        guids.push_back({{"index", g.index}, {"guid", g.programmed ? json(g.guid) : json(nullptr)}, {"used", g.used}});
      cj["guid_table"] = guids;
    }
    j["copies"].push_back(cj);
  }
  return j;
}

std::string layout_text(const Layout &l) {
  std::string o;
  char buf[512];
  std::snprintf(buf, sizeof buf, "image %s: %llu bytes, %u %s of %llu bytes\n", l.path.c_str(),
                static_cast<unsigned long long>(l.geometry.file_size()), l.geometry.copies,
                l.geometry.copies == 1 ? "copy" : "copies", static_cast<unsigned long long>(l.geometry.store_size));
  o += buf;
  for (const CopyInfo &c : l.copies) {
    o += "\ncopy " + std::to_string(c.index) + " at " + hex(c.file_offset) + ": " + copy_summary(c) + "\n";
    if (!c.header) continue;
    std::snprintf(buf, sizeof buf, "  header %u bytes, free pointer %s, %llu bytes free, %u GUID%s\n", c.header_size,
                  hex(c.free_pointer).c_str(), static_cast<unsigned long long>(c.free_space), c.guid_count,
                  c.guid_count == 1 ? "" : "s");
    o += buf;
    if (c.fv_length != l.geometry.store_size) {
      std::snprintf(buf, sizeof buf, "  FvLength %s differs from the store size\n", hex(c.fv_length).c_str());
      o += buf;
    }
    if (!c.records.empty()) o += "  offset    size  flags  kind     next      data  guid                                       name\n";
    for (const RecordInfo &r : c.records) {
      std::string guid = r.guid ? *r.guid : "";
      if (r.guid_index) guid = "[" + std::to_string(*r.guid_index) + "] " + guid;
      std::snprintf(buf, sizeof buf, "  %-8s %5u  0x%02x   %-8s %-8s %5s  %-42s %s%s%s\n", hex(r.offset).c_str(), r.size,
                    r.flags, r.kind.c_str(), r.next ? hex(*r.next).c_str() : "-",
                    r.data_size ? std::to_string(*r.data_size).c_str() : "-", guid.c_str(),
                    r.name ? printable(*r.name).c_str() : "", r.note.empty() ? "" : "  # ", r.note.c_str());
      std::string line = buf;
      line.erase(line.find_last_not_of(" \n") + 1);
      o += line + "\n";
    }
    if (!c.guids.empty()) o += "  GUID table:\n";
    for (const GuidEntryInfo &g : c.guids) {
      std::snprintf(buf, sizeof buf, "    [%u] %s%s\n", g.index, g.programmed ? g.guid.c_str() : "(erased)",
                    g.used ? "" : "  # used by no record");
      o += buf;
    }
  }
  return o;
}

std::string copy_summary(const CopyInfo &c) {
  if (c.being_erased)
    return "superseded, being erased ahead of need: " + std::to_string(c.sectors_erased) + " of " +
           std::to_string(c.sectors) + " sectors done";
  std::string t = c.header ? "state " + hex(c.state_byte) + " (" + c.state + ")" : c.state;
  if (c.superseded) return t + ", superseded: erased ahead of need from the next write on";
  t += c.usable ? ", usable" : ", not usable";
  if (c.active) t += ", active";
  return t;
}

std::vector<std::string> layout_check(const Layout &l) {
  std::vector<std::string> issues;
  auto add = [&](const CopyInfo &c, const std::string &what) {
    issues.push_back("copy " + std::to_string(c.index) + ": " + what);
  };
  bool all_erased_image = std::all_of(l.copies.begin(), l.copies.end(), [](const CopyInfo &c) { return c.erased; });
  if (all_erased_image) return issues;  // nothing written yet: the first boot creates the store
  if (l.active < 0) issues.push_back("no usable copy: booting commands refuse the image and leave it as it is");
  for (const CopyInfo &c : l.copies) {
    if (!c.usable && !c.erased && !c.superseded) {
      if (c.header && c.state_byte == STATE_BYTE_REWRITING)
        add(c, "not usable: a rewrite into it was interrupted (state 0xfc)");
      else if (c.foreign)
        add(c, "not usable: no variable records follow its region header (at " + hex(c.header_size) + ")");
      else if (c.header)
        add(c, "not usable: state byte " + hex(c.state_byte));
      else if (l.active < 0)
        add(c, "not usable: no readable region header");
      // Beside a usable copy, a copy without a header is the superseded one
      // being erased ahead of need (its header's sector goes first).
    }
    if (!c.active) continue;
    if (c.salvaged)
      add(c, "region header damaged (one bit off the header the driver writes): a boot loads its records and "
             "repairs the header at the next rewrite");
    if (c.fv_length != l.geometry.store_size)
      add(c, "FvLength " + hex(c.fv_length) + " differs from the store size " + hex(l.geometry.store_size));
    for (const std::string &d : c.header_damage) add(c, d);
    for (const RecordInfo &r : c.records) {
      std::string at = "record at " + hex(r.offset);
      if (r.kind == "torn") add(c, at + " is torn (" + r.note + "): an interrupted write");
      else if (r.kind == "invalid") add(c, at + " is invalid: " + r.note);
      else if (r.damaged || r.note.find("chain broken") != std::string::npos)
        add(c, (r.kind == "deleted" ? "deleted " : "") + at + " (" +
                   (r.name ? *r.name : r.kind == "deleted" ? "name unread" : r.kind) + "): " + r.note);
      if (r.past_free && r.kind != "torn" && r.kind != "invalid")
        add(c, at + " lies past the free pointer " + hex(c.free_pointer) + ": the store does not reach it");
      if ((r.kind == "live" || r.kind == "deleted") && r.guid_index) {
        bool entry = *r.guid_index < c.guids.size() && c.guids[*r.guid_index].programmed;
        if (!entry) add(c, at + " uses GUID index " + std::to_string(*r.guid_index) + ", which has no table entry");
      }
    }
    for (const GuidEntryInfo &g : c.guids) {
      if (!g.programmed) continue;
      if (g.index >= c.guid_count)
        add(c, "GUID table entry " + std::to_string(g.index) + " is programmed past the GUID count " +
                   std::to_string(c.guid_count) + ": no record uses it");
      else if (!g.used)
        add(c, "GUID table entry " + std::to_string(g.index) + " (" + g.guid + ") is used by no record");
    }
    for (uint64_t o : c.dirty_free) add(c, "free space is not erased at " + hex(o));
  }
  return issues;
}

std::optional<std::string> geometry_hint(const Layout &l) {
  for (const CopyInfo &c : l.copies) {
    if (!c.header || c.fv_length == l.geometry.store_size || c.fv_length == 0) continue;
    std::string what = "the region header of copy " + std::to_string(c.index) + " gives a store of " +
                       std::to_string(c.fv_length) + " bytes, not " + std::to_string(l.geometry.store_size);
    uint64_t file = l.geometry.file_size();
    for (uint32_t n : {1u, 2u})
      if (n != l.geometry.copies && c.fv_length * n == file)
        return what + ": the image looks like " + std::to_string(n) + (n == 1 ? " copy" : " copies") +
               " (give --copies " + std::to_string(n) + ")";
    return what;
  }
  return std::nullopt;
}

}  // namespace nvtool
