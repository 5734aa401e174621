#include "text/visible_text.h"

namespace kestrova::text {

std::size_t ControlAt(std::string_view utf8, std::size_t i) {
  const auto byte = [utf8](std::size_t k) {
    return k < utf8.size() ? static_cast<unsigned char>(utf8[k]) : 0U;
  };
  const unsigned first = byte(i);
  if (first < 0x20 || first == 0x7F) return 1;
  if (first == 0xC2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) return 2;
  if (first != 0xE2) return 0;
  const unsigned second = byte(i + 1);
  const unsigned third = byte(i + 2);
  // U+200E, U+200F; U+2028, U+2029; U+202A to U+202E.
  if (second == 0x80 && (third == 0x8E || third == 0x8F || (third >= 0xA8 && third <= 0xAE))) {
    return 3;
  }
  // U+2066 to U+2069.
  if (second == 0x81 && third >= 0xA6 && third <= 0xA9) return 3;
  return 0;
}

std::uint32_t ControlCodePoint(std::string_view utf8, std::size_t i, std::size_t bytes) {
  const auto byte = [utf8](std::size_t k) {
    return k < utf8.size() ? static_cast<std::uint32_t>(static_cast<unsigned char>(utf8[k])) : 0U;
  };
  switch (bytes) {
    case 1:
      return byte(i);
    case 2:
      return ((byte(i) & 0x1FU) << 6) | (byte(i + 1) & 0x3FU);
    default:
      return ((byte(i) & 0x0FU) << 12) | ((byte(i + 1) & 0x3FU) << 6) | (byte(i + 2) & 0x3FU);
  }
}

void AppendVisibleText(std::string_view utf8, std::string& out) {
  for (std::size_t i = 0; i < utf8.size();) {
    const char c = utf8[i];
    if (c == '\t' || c == '\n' || c == '\r') {
      out += ' ';
      ++i;
    } else if (const std::size_t control = ControlAt(utf8, i); control != 0) {
      out += kReplacementUtf8;
      i += control;
    } else {
      out += c;
      ++i;
    }
  }
}

std::string VisibleText(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 8);
  AppendVisibleText(utf8, out);
  return out;
}

}  // namespace kestrova::text
