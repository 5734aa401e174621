// ParseSkin over arbitrary ".SHE" data. The format leaves no choice in any byte of a skin, so a
// skin that parses must encode back to exactly its own bytes, and a theme that encodes must parse
// back to itself.
//
// Input: a settings byte, then the skin. With bit 0 of the settings the skin's length field and
// hash are put right before parsing, so that the checks behind them (colour count, font size and
// family) are reached at all; otherwise the bytes are parsed as they came.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "fuzz_input.h"
#include "ports/types.h"
#include "skin/skin_theme.h"

namespace {

using kestrova::ByteBuffer;
using namespace kestrova::skin;

void WriteU32(ByteBuffer& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// FNV-1a, as the format's hash is defined.
std::uint32_t Fnv1a(std::span<const std::uint8_t> bytes) {
  std::uint32_t hash = 2166136261U;
  for (std::uint8_t byte : bytes) hash = (hash ^ byte) * 16777619U;
  return hash;
}

constexpr std::size_t kLengthAt = 6;
constexpr std::size_t kSmallestSkin = 54;  // the header, one letter of family and the hash

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestrova::fuzz::FuzzInput input(data, size);
  const std::uint8_t settings = input.Byte();
  const std::string rest = input.Rest();
  ByteBuffer skin(rest.begin(), rest.end());
  if ((settings & 1) != 0 && skin.size() >= kSmallestSkin) {
    WriteU32(skin, kLengthAt, static_cast<std::uint32_t>(skin.size()));
    WriteU32(skin, skin.size() - 4, Fnv1a(std::span(skin).first(skin.size() - 4)));
  }

  const std::optional<SkinTheme> theme = ParseSkin(skin);
  if (theme) {
    if (EncodeSkin(*theme) != skin) std::abort();
    if (theme->fontFamily.empty() || theme->fontPointSize < 4 || theme->fontPointSize > 96) {
      std::abort();
    }
  }

  // The other way: a theme made of the same bytes, whatever they hold.
  SkinTheme made;
  std::size_t at = 0;
  const auto next = [&skin, &at]() -> std::uint8_t { return at < skin.size() ? skin[at++] : 0; };
  for (SkinColours* part :
       {&made.window, &made.list, &made.header, &made.selection, &made.button, &made.statusBar}) {
    for (SkinColour* colour : {&part->background, &part->text}) *colour = {next(), next(), next()};
  }
  const std::uint8_t pointsLow = next();
  made.fontPointSize = static_cast<std::uint16_t>(pointsLow | (next() << 8));
  made.fontFamily.assign(skin.begin() + static_cast<std::ptrdiff_t>(at), skin.end());
  const ByteBuffer encoded = EncodeSkin(made);
  if (!encoded.empty() && ParseSkin(encoded) != made) std::abort();
  return 0;
}
