/*
 * Reads and writes the binary skin format: a fixed header, twelve RGB colours, a font size, a
 * length-prefixed font family and a trailing FNV-1a checksum of every earlier byte. ParseSkin
 * accepts bytes only when the magic, version, declared size, colour count, the size implied by the
 * family length and the checksum all agree. It then refuses point sizes outside 4..96 and families
 * failing the character filter. EncodeSkin runs the same font checks first, returning an empty
 * buffer when they fail. Both walk the theme parts through PartsOf in one shared order.
 */
#include <algorithm>
#include <array>

#include "skin/pe_layout.h"
#include "skin/skin_theme.h"

namespace kestrova::skin {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'.', 'S', 'H', 'E'};
constexpr std::size_t kColourCount = 12;
constexpr std::size_t kColoursAt = 11;
// Twelve colours of three bytes put the point size at 11 + 36 = 47, the family length at 49 and
// the family at 50.
constexpr std::size_t kFontSizeAt = kColoursAt + 3 * kColourCount;
constexpr std::size_t kFamilyLengthAt = kFontSizeAt + 2;
constexpr std::size_t kFamilyAt = kFamilyLengthAt + 1;
constexpr std::size_t kMaxFamily = 64;
constexpr std::uint16_t kMinPoints = 4;
constexpr std::uint16_t kMaxPoints = 96;

std::uint32_t Fnv1a(std::span<const std::uint8_t> bytes) {
  std::uint32_t hash = 2166136261U;
  for (std::uint8_t byte : bytes) {
    hash = (hash ^ byte) * 16777619U;
  }
  return hash;
}

bool FamilyCharacterAllowed(unsigned char c) {
  if (c < 0x20 || c > 0x7E) {
    return false;
  }
  switch (c) {
    case '"':
    case '\'':
    case '\\':
    case ';':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

bool FamilyAllowed(const std::string& family) {
  if (family.empty() || family.size() > kMaxFamily) {
    return false;
  }
  return std::ranges::all_of(
      family, [](char c) { return FamilyCharacterAllowed(static_cast<unsigned char>(c)); });
}

// This order fixes where each part's colours sit in the bytes: background then text per part, six
// parts giving the twelve colours.
std::array<SkinColours*, 6> PartsOf(SkinTheme& theme) {
  return {&theme.window,    &theme.list,   &theme.header,
          &theme.selection, &theme.button, &theme.statusBar};
}

}  // namespace

std::optional<SkinTheme> ParseSkin(std::span<const std::uint8_t> bytes) {
  // 55 bytes is the smallest skin: header, one family byte and the checksum.
  if (bytes.size() < kFamilyAt + 1 + 4 ||
      !std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) {
    return std::nullopt;
  }
  const std::uint8_t* at = bytes.data();
  SkinTheme theme;
  theme.version = pe::ReadU16(at + 4);
  if (theme.version != kSkinVersion || pe::ReadU32(at + 6) != bytes.size() ||
      at[10] != kColourCount) {
    return std::nullopt;
  }
  const std::size_t familyLength = at[kFamilyLengthAt];
  // For example, a five-character family needs exactly 50 + 5 + 4 = 59 bytes, which the size field
  // at offset 6 must also have stated.
  if (bytes.size() != kFamilyAt + familyLength + 4) {
    return std::nullopt;
  }
  if (pe::ReadU32(at + bytes.size() - 4) != Fnv1a(bytes.first(bytes.size() - 4))) {
    return std::nullopt;
  }
  std::size_t cursor = kColoursAt;
  for (SkinColours* part : PartsOf(theme)) {
    for (SkinColour* colour : {&part->background, &part->text}) {
      *colour = {at[cursor], at[cursor + 1], at[cursor + 2]};
      cursor += 3;
    }
  }
  theme.fontPointSize = pe::ReadU16(at + kFontSizeAt);
  theme.fontFamily.assign(reinterpret_cast<const char*>(at + kFamilyAt), familyLength);
  // Font checks come after the checksum, so an intact skin can still be refused for its font.
  if (theme.fontPointSize < kMinPoints || theme.fontPointSize > kMaxPoints ||
      !FamilyAllowed(theme.fontFamily)) {
    return std::nullopt;
  }
  return theme;
}

ByteBuffer EncodeSkin(const SkinTheme& theme) {
  if (!FamilyAllowed(theme.fontFamily) || theme.fontPointSize < kMinPoints ||
      theme.fontPointSize > kMaxPoints) {
    return {};
  }
  ByteBuffer out(kFamilyAt + theme.fontFamily.size() + 4, 0);
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  pe::WriteU16(out.data() + 4, kSkinVersion);
  pe::WriteU32(out.data() + 6, static_cast<std::uint32_t>(out.size()));
  out[10] = kColourCount;
  std::size_t cursor = kColoursAt;
  // PartsOf needs a mutable theme, so the colours are read through a copy.
  SkinTheme copy = theme;
  for (SkinColours* part : PartsOf(copy)) {
    for (const SkinColour* colour : {&part->background, &part->text}) {
      out[cursor] = colour->red;
      out[cursor + 1] = colour->green;
      out[cursor + 2] = colour->blue;
      cursor += 3;
    }
  }
  pe::WriteU16(out.data() + kFontSizeAt, theme.fontPointSize);
  // FamilyAllowed capped the family at 64 characters, so its length fits this byte.
  out[kFamilyLengthAt] = static_cast<std::uint8_t>(theme.fontFamily.size());
  std::copy(theme.fontFamily.begin(), theme.fontFamily.end(), out.begin() + kFamilyAt);
  pe::WriteU32(out.data() + out.size() - 4, Fnv1a(std::span(out).first(out.size() - 4)));
  return out;
}

}  // namespace kestrova::skin
