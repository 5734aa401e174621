/*
 * Byte-level helpers for code page 936 text, where every byte of 0x80 or above is taken as the
 * lead of a two-byte character. FindText is the core search: it takes and returns 1-based
 * positions, returns -1 on a miss and steps by whole characters, so a match never starts on a
 * trail byte. ReplaceAll, TextBetween, SplitText and CountOccurrences all search through it and
 * resume just past each hit, so their matches never overlap. Percent decoding and space trimming
 * stand apart from the search.
 */
#include "text/text.h"

#include <string_view>

#include "text/code_page.h"
#include "text/program_texts.h"

namespace kestrova::text {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

bool IsLeadByte(unsigned char byte) {
  return byte >= 0x80;
}

// Only ASCII letters fold, so double-byte characters compare byte for byte even with
// Case::Insensitive.
unsigned char FoldAscii(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') ? static_cast<unsigned char>(byte - 'a' + 'A') : byte;
}

// The caller keeps offset + needle.size() within the text; FindText does so by never passing last.
bool EqualAt(const AnsiText& text, std::size_t offset, const AnsiText& needle, Case mode) {
  for (std::size_t i = 0; i < needle.size(); ++i) {
    auto a = static_cast<unsigned char>(text[offset + i]);
    auto b = static_cast<unsigned char>(needle[i]);
    if (mode == Case::Insensitive) {
      a = FoldAscii(a);
      b = FoldAscii(b);
    }
    if (a != b) return false;
  }
  return true;
}

}  // namespace

int FindText(const AnsiText& text, const AnsiText& needle, int start, Case mode) {
  // Positions are 1-based, and any start below 2 means the first byte: start 3 begins at offset 2.
  // The empty-text check comes before the empty-needle one, so an empty needle gives -1 on an
  // empty text and 1 otherwise, whatever the start.
  const std::size_t s = start < 2 ? 0 : static_cast<std::size_t>(start - 1);
  const std::size_t n = text.size();
  if (s >= n) return -1;
  if (needle.empty()) return 1;
  if (needle.size() > n) return -1;
  const std::size_t last = n - needle.size();
  const auto first = static_cast<unsigned char>(needle[0]);
  const unsigned char firstFolded = FoldAscii(first);
  std::size_t offset = s;
  while (offset <= last) {
    const auto byte = static_cast<unsigned char>(text[offset]);
    const bool candidate =
        mode == Case::Insensitive ? FoldAscii(byte) == firstFolded : byte == first;
    if (candidate && EqualAt(text, offset, needle, mode)) return static_cast<int>(offset + 1);
    if (IsLeadByte(static_cast<unsigned char>(text[offset]))) {
      // Skipping the trail byte keeps candidates off it; a lead byte with nothing after it ends
      // the search.
      if (offset + 1 >= n) return -1;
      offset += 2;
    } else {
      offset += 1;
    }
  }
  return -1;
}

void AppendPercentDecoded(std::string_view text, std::string& out) {
  const std::size_t length = text.size();
  auto digit = [&](std::size_t index) -> int {
    // A digit past the end counts as 0, so "%4" at the end of the text decodes to byte 64; the sum
    // is kept to its low 8 bits.
    if (index >= length) return 0;
    const unsigned char c = FoldAscii(static_cast<unsigned char>(text[index]));
    const auto position = kHexDigits.find(static_cast<char>(c));
    return position == std::string_view::npos ? -2 : static_cast<int>(position);
  };
  std::size_t i = 0;
  while (i < length) {
    if (text[i] != '%') {
      // Copy the run up to the next escape at once.
      std::size_t next = text.find('%', i);
      if (next == std::string_view::npos) next = length;
      out.append(text.substr(i, next - i));
      i = next;
      continue;
    }
    const int value = digit(i + 1) * 16 + digit(i + 2);
    const auto byte = static_cast<unsigned char>(value & 0xFF);
    // A decoded zero byte is dropped; i may step past the end, which only ends the loop.
    if (byte != 0) out.push_back(static_cast<char>(byte));
    i += 3;
  }
}

AnsiText PercentDecode(const AnsiText& text, Utf8 conversion) {
  AnsiText out;
  // Decoding never lengthens the text, so its size is enough.
  out.reserve(text.size());
  AppendPercentDecoded(text, out);
  return conversion == Utf8::ConvertToGbk ? Utf8ToGbk(out) : out;
}

AnsiText ReplaceAll(const AnsiText& text, const AnsiText& from, const AnsiText& to) {
  // Needed because FindText finds an empty needle at 1 every time, so position would never advance
  // and the loop would not end.
  if (from.empty()) return text;
  AnsiText out;
  int position = 1;
  while (true) {
    const int found = FindText(text, from, position);
    if (found == -1) break;
    out.append(text, static_cast<std::size_t>(position - 1),
               static_cast<std::size_t>(found - position));
    out.append(to);
    // Resuming after the hit keeps replacements apart: replacing "aa" with "b" in "aaa" gives
    // "ba".
    position = found + static_cast<int>(from.size());
  }
  if (static_cast<std::size_t>(position - 1) < text.size()) {
    out.append(text, static_cast<std::size_t>(position - 1));
  }
  return out;
}

AnsiText TextBetween(const AnsiText& text, const AnsiText& left, const AnsiText& right, int start,
                     Case mode) {
  const AnsiText& token = Texts().quoteToken;
  const auto expand = [&token](const AnsiText& marker) {
    return marker.find('#') == AnsiText::npos ? marker : ReplaceAll(marker, token, "\"");
  };
  const AnsiText leftMarker = expand(left);
  const AnsiText rightMarker = expand(right);
  // Example: "x[ab]y" with "[" and "]": p is 2, then 3 past the marker, q is 5, and the result is
  // "ab".
  int p = FindText(text, leftMarker, start, mode);
  if (p == -1) return {};
  p += static_cast<int>(leftMarker.size());
  const int q = FindText(text, rightMarker, p, mode);
  if (q == -1) return {};
  return text.substr(static_cast<std::size_t>(p - 1), static_cast<std::size_t>(q - p));
}

std::vector<AnsiText> SplitText(const AnsiText& text, const AnsiText& separator) {
  std::vector<AnsiText> pieces;
  if (text.empty()) return pieces;
  if (separator.empty()) {
    pieces.push_back(text);
    return pieces;
  }
  int position = 1;
  // A trailing separator adds no empty piece: "a," split on "," gives only "a", while ",a" gives
  // an empty piece and then "a".
  while (static_cast<std::size_t>(position - 1) < text.size()) {
    const int found = FindText(text, separator, position);
    if (found == -1) {
      pieces.push_back(text.substr(static_cast<std::size_t>(position - 1)));
      return pieces;
    }
    pieces.push_back(text.substr(static_cast<std::size_t>(position - 1),
                                 static_cast<std::size_t>(found - position)));
    position = found + static_cast<int>(separator.size());
  }
  return pieces;
}

AnsiText TrimSpaces(const AnsiText& text) {
  // Walks forward by whole characters, so that the trail byte of a double-byte character is
  // never taken for half of a full-width space.
  std::size_t begin = std::string::npos;
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // A high byte that is the last byte of the text counts as one byte wide.
    const std::size_t width = (IsLeadByte(byte) && i + 1 < text.size()) ? 2 : 1;
    const bool space = byte == ' ' || (width == 2 && byte == 0xA1 &&
                                       static_cast<unsigned char>(text[i + 1]) == 0xA1);
    if (!space) {
      if (begin == std::string::npos) begin = i;
      end = i + width;
    }
    i += width;
  }
  if (begin == std::string::npos) return {};
  return text.substr(begin, end - begin);
}

std::int32_t CountOccurrences(const AnsiText& text, const AnsiText& needle, Case mode) {
  if (text.empty() || needle.empty()) return 0;
  std::int32_t count = 0;
  int p = FindText(text, needle, 1, mode);
  while (p != -1) {
    ++count;
    // Counting resumes past each hit, so "aaa" holds "aa" once.
    p = FindText(text, needle, p + static_cast<int>(needle.size()), mode);
  }
  return count;
}

}  // namespace kestrova::text
