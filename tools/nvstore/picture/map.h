// `map`: a picture of the flash image, read offline like `dump`. Each copy is
// drawn as rows of bytes in address order, records coloured by kind, chains
// as links, a tooltip on every part and a summary of live and reclaimable
// bytes. The page and the SVG are self-contained (no network resource).
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "session/image.h"
#include "session/layout.h"

namespace CLI {
class App;
}  // namespace CLI

namespace nvtool {

// What the picture colours a part of the image by.
struct MapKind {
  const char *id;     // "live", "update", ...
  const char *label;  // legend text
  const char *colour; // #rrggbb
};
const std::vector<MapKind> &map_kinds();

// The picture of `l`; `bytes` are the image's bytes (for attributes).
std::string map_svg(const Layout &l, const std::vector<uint8_t> &bytes);
std::string map_html(const Layout &l, const std::vector<uint8_t> &bytes);

struct MapCommand {
  std::string html_file, svg_file;
  bool force = false;
  CLI::App *cmd = nullptr;

  void add(CLI::App &app);
  bool chosen() const;
  // Writes the page (standard output without --html/--svg); the image is
  // never written. Returns the exit status.
  int execute(const std::string &image, const Geometry &g, std::ostream &out);
};

}  // namespace nvtool
