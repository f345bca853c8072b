/*
 * Turns GUID text into the binary structure, checking the full shape first so that the conversions
 * never meet a bad digit.
 */
#include "guid_text.h"

#include <cctype>

namespace nvhost {

std::optional<EFI_GUID> guid_from_text(const std::string &text) {
  std::string t = text;
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36) return std::nullopt;
  for (size_t i = 0; i < t.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
  }
  auto field = [&](size_t pos, size_t len) { return std::stoull(t.substr(pos, len), nullptr, 16); };
  EFI_GUID g{};
  g.Data1 = uint32_t(field(0, 8));
  g.Data2 = uint16_t(field(9, 4));
  g.Data3 = uint16_t(field(14, 4));
  g.Data4[0] = uint8_t(field(19, 2));
  g.Data4[1] = uint8_t(field(21, 2));
  // Starts past the dash at position 23; the last byte, i = 5, comes from digits 34 and 35.
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = uint8_t(field(24 + 2 * i, 2));
  return g;
}

}  // namespace nvhost
