/*
 * Draws the copies of a variable store as an SVG picture, bare or inside an HTML page.
 * MapCommand::execute reads the image, has it parsed into a Layout and gives both to map_svg.
 * There each copy becomes a list of coloured byte ranges, which Drawing folds onto rows and which
 * are painted in order of offset, so a later range covers an earlier one. Offsets inside a copy
 * count from its own first byte; a file offset is used only to find the copy in the image.
 */
#include "picture/map.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "convert/conventions.h"
#include "record/record.h"
#include "store.h"

namespace nvtool {

namespace {

constexpr double kWidth = 1000;     // drawing width of a row, in pixels
constexpr double kLeft = 64;        // left margin, with the row offsets
constexpr double kRowHeight = 24;
constexpr double kRowGap = 8;       // room for the chain links
constexpr double kMinPart = 2;      // narrowest part drawn, so that small records stay visible
constexpr double kSwatch = 12;

// The ids are what record_kinds and map_svg put into a part, and the order is that of the legend.
// The last entry also serves as the fallback of kind().
const std::vector<MapKind> kKinds = {
    {"header", "region header", "#4c6ef5"},
    {"live", "live head", "#2f9e44"},
    {"update", "update in a chain (current data)", "#66d9e8"},
    {"superseded", "superseded update", "#fab005"},
    {"deleted", "deleted", "#be4bdb"},
    {"torn", "torn (interrupted write)", "#f03e3e"},
    {"invalid", "invalid", "#a0522d"},
    {"free", "free space", "#dee2e6"},
    {"guid", "GUID table", "#1971c2"},
};

const MapKind &kind(const std::string &id) {
  for (const MapKind &k : kKinds)
    if (id == k.id) return k;
  return kKinds.back();
}

// Text for XML: names from a damaged store may hold bytes that are not
// UTF-8 (they become U+FFFD) or control characters (shown as \xNN), which
// would make a standalone SVG unreadable.
std::string esc(const std::string &raw) {
  using json = nlohmann::json;
  // The dump replaces bad bytes but also adds quotes and JSON escapes; parsing its output takes
  // those away again and leaves plain, valid UTF-8.
  std::string s = json::parse(json(raw).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
  std::string o;
  for (char c : s) {
    // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character would be
    // negative there and pass for control characters.
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
      o += buf;
      continue;
    }
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&#39;"; break;
      default: o.push_back(c);
    }
  }
  return o;
}

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Two decimals are enough for pixel positions and keep the SVG short.
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// One drawn part of a copy: a byte range of one kind.
struct Part {
  // The offset counts from the start of the copy. The kind gives both the fill colour and the
  // class of the SVG group; the tip is raw text, escaped when it is drawn.
  uint64_t offset, size;
  std::string kind, tip;
};

// Byte counts of one copy, for the summary line below its drawing.
struct Totals {
  uint64_t live = 0, reclaimable = 0, free = 0, guid = 0, header = 0;
};

// The kinds of the records of a copy: a live chain's tail holds the current
// data; the records before it in the chain are superseded, as are updates of
// deleted variables and updates on no chain.
std::vector<std::string> record_kinds(const CopyInfo &c) {
  std::vector<std::string> kinds(c.records.size());
  std::map<uint64_t, size_t> at;
  for (size_t i = 0; i < c.records.size(); ++i) {
    at[c.records[i].offset] = i;
    const std::string &k = c.records[i].kind;
    // Every update starts as superseded, and only the walk below can raise one to current. This
    // way updates that no live chain reaches need no search of their own.
    kinds[i] = k == "update" ? "superseded" : k;
  }
  for (size_t i = 0; i < c.records.size(); ++i) {
    if (c.records[i].kind != "live") continue;
    // The link is relative to the record that holds it. With a live head at 0x100 (next 0x40) and
    // updates at 0x140 (next 0x30) and 0x170, the walk ends at 0x170: that one becomes "update",
    // 0x140 stays "superseded" and the head stays "live". A link to an unknown offset or to
    // something other than an update ends the walk at the last good record.
    std::optional<size_t> tail;
    for (const RecordInfo *cur = &c.records[i]; cur->next;) {
      auto it = at.find(cur->offset + *cur->next);
      if (it == at.end() || c.records[it->second].kind != "update") break;
      tail = it->second;
      cur = &c.records[it->second];
    }
    if (tail) kinds[*tail] = "update";
  }
  return kinds;
}

class Drawing {
 public:
  // One row stands for 4096 bytes as long as that gives 8 to 64 rows; outside that range the row
  // length changes instead. A store of 65536 bytes gets 16 rows of 4096, one of 16384 gets 8 rows
  // of 2048, and one of 1 MiB gets 64 rows of 16384. The division rounds up so that the rows reach
  // the end of the store.
  explicit Drawing(uint64_t store_size) : size_(store_size) {
    rows_ = std::clamp<uint64_t>(store_size / 4096, 8, 64);
    per_row_ = (store_size + rows_ - 1) / rows_;
    scale_ = kWidth / double(per_row_);
  }
  double height() const { return double(rows_) * (kRowHeight + kRowGap); }

  // The offset of each row's first byte, left of the row.
  std::string row_labels(double top) const {
    std::string o;
    for (uint64_t r = 0; r < rows_; ++r)
      o += "<text x=\"4\" y=\"" + num(top + double(r) * (kRowHeight + kRowGap) + 16) +
           "\" class=\"offset\">" + hex(r * per_row_) + "</text>\n";
    return o;
  }

  // Rectangles for a byte range, split at row ends; `top` is the copy's top.
  std::string part(const Part &p, double top) const {
    std::string o = "<g class=\"" + p.kind + "\"><title>" + esc(p.tip) + "</title>";
    // An empty range is drawn as one byte, so it still gets a rectangle. With rows of 4096 bytes,
    // a part of 0x300 bytes at 0xF00 gives 0x100 bytes at the end of row 0 and 0x200 at the start
    // of row 1.
    uint64_t off = p.offset, left = std::max<uint64_t>(p.size, 1);
    while (left) {
      uint64_t row = off / per_row_, in_row = off % per_row_;
      uint64_t n = std::min(left, per_row_ - in_row);
      double x = kLeft + double(in_row) * scale_, w = std::max(double(n) * scale_, kMinPart);
      double y = top + double(row) * (kRowHeight + kRowGap);
      // Records are outlined so that neighbours of one kind stay apart.
      bool record = p.kind != "free" && p.kind != "header" && p.kind != "guid";
      // The stroke text first closes the quote of the fill and leaves its own last quote open,
      // because the closing text after it ends whichever attribute came last.
      o += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" + num(kRowHeight) +
           "\" fill=\"" + kind(p.kind).colour + (record ? "\" stroke=\"#ffffff\" stroke-width=\"0.5" : "") + "\"/>";
      off += n;
      left -= n;
    }
    return o + "</g>\n";
  }

  // A link from the start of one record to the start of the next in a chain.
  std::string link(uint64_t from, uint64_t to, double top) const {
    // The extra pixel puts the end of a link just inside the left edge of its record, at the top
    // of the row.
    auto point = [&](uint64_t off, double &x, double &y) {
      x = kLeft + double(off % per_row_) * scale_ + 1;
      y = top + double(off / per_row_) * (kRowHeight + kRowGap);
    };
    double x1, y1, x2, y2;
    point(from, x1, y1);
    point(to, x2, y2);
    // The lift grows with the horizontal distance, from 4 up to 10 pixels, reached at 48 pixels
    // apart. Within a row a cubic curve rises to three quarters of its control points, so at most
    // 7.5 pixels, which fits the gap of 8 above the row.
    double lift = std::min(kRowGap + 2, 4 + std::abs(x2 - x1) / 8);
    return "<path class=\"chain\" d=\"M" + num(x1) + " " + num(y1) + " C" + num(x1) + " " + num(y1 - lift) + " " +
           num(x2) + " " + num(y2 - lift) + " " + num(x2) + " " + num(y2) +
           "\" fill=\"none\" stroke=\"#212529\" stroke-width=\"1.2\"/>\n";
  }

 private:
  uint64_t size_, rows_, per_row_;
  double scale_;
};

// Attributes are left out of the text when the pointer is null, as it is for a record
// head_attributes has no entry for.
std::string record_tip(const RecordInfo &r, const std::string &k, const uint32_t *attrs) {
  std::string t = r.name ? *r.name : "(update record)";
  if (r.guid) t += "\nGUID " + *r.guid;
  if (r.guid_index) t += " (table entry " + std::to_string(*r.guid_index) + ")";
  t += "\n" + std::string(kind(k).label) + " at " + hex(r.offset) + ", " + std::to_string(r.size) + " bytes";
  if (r.data_size) t += ", data " + std::to_string(*r.data_size) + " bytes";
  t += "\nflags " + hex(r.flags);
  if (attrs) t += ", attributes " + attrs_str(*attrs);
  if (r.next) t += "\nnext record at " + hex(r.offset + *r.next);
  if (!r.note.empty()) t += "\n" + r.note;
  return t;
}

// Attributes of the head records, read with the record layer over a private
// copy of the copy's bytes.
std::map<uint64_t, uint32_t> head_attributes(const CopyInfo &c, const std::vector<uint8_t> &bytes, uint64_t size) {
  std::map<uint64_t, uint32_t> out;
  // Without a header, or with an image that ends before the copy does, no attributes are read and
  // the tips go without them.
  if (!c.header || bytes.size() < c.file_offset + size) return out;
  std::vector<uint8_t> img(bytes.begin() + long(c.file_offset), bytes.begin() + long(c.file_offset + size));
  StoreDescriptor s{};
  s.base = img.data();
  s.size = size;
  s.header_size = c.header_size;
  s.flags = STORE_FLAG_NV;
  store_init(&s);
  store_finish_scan(&s);
  for (const RecordInfo &r : c.records) {
    // Updates are passed over, and so are records beyond the free pointer. A head whose attributes
    // cannot be read simply gets no entry.
    if ((r.kind != "live" && r.kind != "deleted") || r.past_free) continue;
    UINT32 a = 0;
    if (nvar_attributes(img.data() + r.offset, &s, &a) == EFI_SUCCESS) out[r.offset] = a;
  }
  return out;
}

std::string copy_title(const CopyInfo &c) {
  return "copy " + std::to_string(c.index) + " at " + hex(c.file_offset) + ": " + copy_summary(c);
}

}  // namespace

const std::vector<MapKind> &map_kinds() { return kKinds; }

// A single vertical position, y, runs down the page through title, legend and copies. Its final
// value is the height of the picture, so the opening svg tag is built last, after the body.
std::string map_svg(const Layout &l, const std::vector<uint8_t> &bytes) {
  Drawing d(l.geometry.store_size);
  std::string body;
  double y = 20;
  body += "<text x=\"" + num(kLeft) + "\" y=\"" + num(y) + "\" class=\"title\">" +
          esc("nvstore map of " + l.path + ": " + std::to_string(l.geometry.copies) +
              (l.geometry.copies == 1 ? " copy" : " copies") + " of " + std::to_string(l.geometry.store_size) +
              " bytes") +
          "</text>\n";
  // Legend.
  y += 16;
  double x = kLeft;
  body += "<g class=\"legend\">\n";
  for (const MapKind &k : kKinds) {
    // The width of a label is only estimated, at 7 pixels per byte, since no font can be measured
    // here. An entry that would cross the right edge starts a new legend line.
    double text_w = 7.0 * double(std::string(k.label).size());
    if (x + kSwatch + 6 + text_w > kLeft + kWidth) {
      x = kLeft;
      y += 20;
    }
    body += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(kSwatch) + "\" height=\"" +
            num(kSwatch) + "\" fill=\"" + k.colour + "\"/><text x=\"" + num(x + kSwatch + 5) + "\" y=\"" +
            num(y + 10) + "\">" + esc(k.label) + "</text>\n";
    x += kSwatch + 5 + text_w + 18;
  }
  // The link is no kind of part, so its sample is drawn apart from the table.
  body += "<path d=\"M" + num(x) + " " + num(y + 10) + " C" + num(x) + " " + num(y) + " " + num(x + 24) + " " +
          num(y) + " " + num(x + 24) + " " + num(y + 10) +
          "\" fill=\"none\" stroke=\"#212529\" stroke-width=\"1.2\"/><text x=\"" + num(x + 30) + "\" y=\"" +
          num(y + 10) + "\">chain link</text>\n</g>\n";
  y += 30;

  Totals all;
  // The copy in use first.
  std::vector<const CopyInfo *> order;
  for (const CopyInfo &c : l.copies) order.push_back(&c);
  // The partition is stable: the other copies keep the order of the layout.
  std::stable_partition(order.begin(), order.end(), [](const CopyInfo *c) { return c->active; });
  for (const CopyInfo *cp : order) {
    const CopyInfo &c = *cp;
    body += "<text x=\"" + num(kLeft) + "\" y=\"" + num(y + 12) + "\" class=\"copy\">" + esc(copy_title(c)) +
            "</text>\n";
    y += 24;
    // The first row starts one gap lower, so that its chain links do not run into the title of the
    // copy.
    double top = y + kRowGap;
    Totals t;
    std::vector<Part> parts;
    if (c.being_erased) {
      // Sector by sector: erased ones free, the rest superseded records.
      const uint64_t sector = l.geometry.store_size / c.sectors;
      const uint8_t *src = bytes.data() + c.file_offset;
      for (uint64_t at = 0; at < l.geometry.store_size;) {
        bool free = std::all_of(src + at, src + at + sector, [](uint8_t b) { return b == 0xFF; });
        uint64_t end = at + sector;
        // Neighbouring sectors in the same state are joined into one part. With four sectors of
        // 0x1000 bytes of which the first three are erased, the result is free space from 0 to
        // 0x3000 and a superseded part from 0x3000 to 0x4000. The bound is tested first, which
        // keeps the scan inside the copy.
        while (end < l.geometry.store_size &&
               std::all_of(src + end, src + end + sector, [](uint8_t b) { return b == 0xFF; }) == free)
          end += sector;
        parts.push_back({at, end - at, free ? "free" : "superseded",
                         (free ? "erased ahead of need: " : "superseded copy, not yet erased: ") + hex(at) + " to " +
                             hex(end) + ", " + std::to_string(end - at) + " bytes"});
        (free ? t.free : t.reclaimable) += end - at;
        at = end;
      }
    } else if (!c.header) {
      // With no header there are no records to place, so one part covers the whole copy.
      parts.push_back({0, l.geometry.store_size, c.erased ? "free" : "invalid",
                       c.erased ? "erased copy: every byte reads 0xff" : "no readable region header"});
      (c.erased ? t.free : t.reclaimable) += l.geometry.store_size;
    } else {
      parts.push_back({0, c.header_size, "header",
                       "region header: firmware volume header and FFS file header, " + std::to_string(c.header_size) +
                           " bytes\nstate byte " + hex(c.state_byte) + " (" + c.state + ")"});
      t.header = c.header_size;
      // The GUID table grows down from the end of the copy, 16 bytes an entry. In a store of
      // 0x10000 bytes, three entries put its bottom at 0xFFD0. The larger of the two counts is
      // used, so the table area covers the longer one.
      uint64_t table_bottom = l.geometry.store_size - 16 * std::max<uint64_t>(c.guid_count, c.guids.size());
      // Added before the records: the stable sort below then keeps it ahead of a record at the
      // same offset, which is painted over it.
      if (c.free_space)
        parts.push_back({c.free_pointer, c.free_space, "free",
                         "free space at " + hex(c.free_pointer) + ": " + std::to_string(c.free_space) + " bytes"});
      t.free = c.free_space;
      std::vector<std::string> kinds = record_kinds(c);
      std::map<uint64_t, uint32_t> attrs = head_attributes(c, bytes, l.geometry.store_size);
      for (size_t i = 0; i < c.records.size(); ++i) {
        const RecordInfo &r = c.records[i];
        auto a = attrs.find(r.offset);
        parts.push_back({r.offset, r.size, kinds[i], record_tip(r, kinds[i], a == attrs.end() ? nullptr : &a->second)});
        // A record past the free pointer is out of the store's reach, whatever it holds.
        bool current = (kinds[i] == "live" || kinds[i] == "update") && !r.past_free;
        (current ? t.live : t.reclaimable) += r.size;
      }
      for (const GuidEntryInfo &g : c.guids) {
        // Entry 0 takes the last 16 bytes of the copy, and each higher index lies 16 bytes lower.
        uint64_t off = l.geometry.store_size - 16 * uint64_t(g.index + 1);
        if (off < table_bottom) continue;
        parts.push_back({off, 16, "guid",
                         "GUID table entry " + std::to_string(g.index) + ": " +
                             (g.programmed ? g.guid : std::string("(erased)")) + (g.used ? "" : "\nused by no record")});
      }
      t.guid = l.geometry.store_size - table_bottom;
    }
    // Free space goes under the records that lie in it (a torn record at the free pointer).
    std::stable_sort(parts.begin(), parts.end(), [](const Part &a, const Part &b) { return a.offset < b.offset; });
    body += "<g class=\"copy-" + std::to_string(c.index) + "\">\n" + d.row_labels(top);
    for (const Part &p : parts) body += d.part(p, top);
    // Chains of deleted variables are linked too, although record_kinds follows only live ones.
    for (const RecordInfo &r : c.records)
      if (r.next && (r.kind == "live" || r.kind == "deleted" || r.kind == "update")) {
        uint64_t to = r.offset + *r.next;
        // A link is drawn only if an update record starts exactly at its target; a damaged offset
        // gives no line.
        bool target = std::any_of(c.records.begin(), c.records.end(),
                                  [&](const RecordInfo &o) { return o.offset == to && o.kind == "update"; });
        if (target) body += d.link(r.offset, to, top);
      }
    body += "</g>\n";
    y = top + d.height();
    std::string sum = "live " + std::to_string(t.live) + " bytes, reclaimable " + std::to_string(t.reclaimable) +
                      " bytes, free " + std::to_string(t.free) + " bytes, GUID table " + std::to_string(t.guid) +
                      " bytes, header " + std::to_string(t.header) + " bytes";
    body += "<text x=\"" + num(kLeft) + "\" y=\"" + num(y + 4) + "\" class=\"summary\">" + esc(sum) + "</text>\n";
    y += 28;
    all.live += t.live;
    all.reclaimable += t.reclaimable;
  }
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kLeft * 2 + kWidth) + "\" height=\"" +
                    num(y + 10) + "\" viewBox=\"0 0 " + num(kLeft * 2 + kWidth) + " " + num(y + 10) +
                    "\" font-family=\"sans-serif\" font-size=\"12\">\n"
                    "<style>.title{font-size:15px;font-weight:bold}.copy{font-weight:bold}.offset{font-size:10px;fill:#495057}"
                    "g>rect:hover{stroke:#000;stroke-width:1}</style>\n"
                    "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  return svg + body + "</svg>\n";
}

// The SVG is placed inline, so the page needs no second file.
std::string map_html(const Layout &l, const std::vector<uint8_t> &bytes) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
         esc("nvstore map: " + l.path) +
         "</title>\n<style>body{margin:0;background:#ffffff;font-family:sans-serif}</style>\n</head>\n<body>\n" +
         map_svg(l, bytes) + "</body>\n</html>\n";
}

void MapCommand::add(CLI::App &app) {
  cmd = app.add_subcommand("map", "Draw the image as a page or SVG picture without booting; the image is not modified");
  auto *h = cmd->add_option("--html", html_file, "Write a self-contained HTML page to this file");
  auto *s = cmd->add_option("--svg", svg_file, "Write an SVG picture to this file");
  // CLI11 refuses a command line with both options, so at most one of the two file names is set.
  h->excludes(s);
  cmd->add_flag("--force", force, "Overwrite an existing output file");
}

bool MapCommand::chosen() const { return cmd->parsed(); }

int MapCommand::execute(const std::string &image, const Geometry &g, std::ostream &out) {
  std::vector<uint8_t> bytes = image_read(image);
  Layout l = layout_read(image, bytes, g);
  // HTML is the default: without either option the page goes to standard output, as it does for
  // the name "-".
  bool svg = !svg_file.empty();
  std::string page = svg ? map_svg(l, bytes) : map_html(l, bytes);
  std::string dest = svg ? svg_file : html_file;
  if (dest.empty() || dest == "-") {
    out << page;
    return 0;
  }
  if (file_exists(dest) && !force) throw UsageError(dest + " exists; use --force to overwrite it");
  // Opening truncates the file, so it comes after the page is complete: an image that cannot be
  // read or parsed leaves an existing file as it was.
  std::ofstream o(dest, std::ios::binary | std::ios::trunc);
  if (!o) throw UsageError("cannot create " + dest);
  o << page;
  // Closing writes out what is still buffered, so an error such as a full disk may show only here;
  // the stream is tested after it for that reason.
  o.close();
  if (!o) throw UsageError("cannot write " + dest);
  return 0;
}

}  // namespace nvtool
