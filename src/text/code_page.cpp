#include "text/code_page.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "text/code_page_tables.h"

namespace kestrova::text {
namespace {

using tables::kNone;

constexpr std::uint32_t kReplacementCharacter = 0xFFFD;
constexpr std::uint32_t kLastCodePoint = 0x10FFFF;

bool IsHighSurrogate(std::uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(std::uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

bool IsSurrogate(std::uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDFFF;
}

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The end of the run of ASCII bytes other than zero that starts at `i`: texts are mostly ASCII,
// which reads and writes the same in UTF-8 and in 936, so runs are copied whole, eight bytes
// looked at a time.
std::size_t AsciiRunEnd(const unsigned char* s, std::size_t i, std::size_t n) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  while (i + 8 <= n) {
    std::uint64_t word = 0;
    std::memcpy(&word, s + i, 8);
    // A byte with its high bit set, or a zero byte, ends the run. Borrows start only at zero
    // bytes, so the lowest byte marked is the first that ends it (those above may be marked
    // wrongly, which does not matter).
    const std::uint64_t ends = (word | ((word - kOnes) & ~word)) & kHighBits;
    if (ends != 0) {
      static_assert(std::endian::native == std::endian::little);
      return i + static_cast<std::size_t>(std::countr_zero(ends)) / 8;
    }
    i += 8;
  }
  while (i < n && s[i] != 0 && s[i] < 0x80) ++i;
  return i;
}

// --- UTF-8 ---------------------------------------------------------------------------------

// One character of UTF-8 that begins with a byte of 80 or above: its code point, or U+FFFD for
// a maximal ill-formed subsequence, and the bytes it takes. The ranges of the second byte rule
// out overlong forms, surrogates and code points above U+10FFFF, as the system converter does.
struct Utf8Character {
  std::uint32_t cp;
  std::size_t length;
};

Utf8Character ReadUtf8Checked(const unsigned char* s, std::size_t i, std::size_t n) {
  const unsigned char b0 = s[i];
  int length = 0;
  std::uint32_t cp = 0;
  unsigned char secondLo = 0x80;
  unsigned char secondHi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) secondLo = 0xA0;
    if (b0 == 0xED) secondHi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) secondLo = 0x90;
    if (b0 == 0xF4) secondHi = 0x8F;
  } else {
    return {kReplacementCharacter, 1};
  }
  std::size_t j = i + 1;
  for (int k = 1; k < length; ++k, ++j) {
    const unsigned char lo = k == 1 ? secondLo : 0x80;
    const unsigned char hi = k == 1 ? secondHi : 0xBF;
    // The byte that breaks the sequence is not part of it: it is read again on its own.
    if (j >= n || s[j] < lo || s[j] > hi) return {kReplacementCharacter, j - i};
    cp = (cp << 6) | (s[j] & 0x3F);
  }
  return {cp, j - i};
}

bool IsContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// ReadUtf8Checked, with the sequences names are made of taken first: two or three bytes whose
// lead byte allows every continuation byte.
inline Utf8Character ReadUtf8(const unsigned char* s, std::size_t i, std::size_t n) {
  const unsigned char b0 = s[i];
  if (b0 >= 0xE1 && b0 <= 0xEF && b0 != 0xED && i + 2 < n && IsContinuation(s[i + 1]) &&
      IsContinuation(s[i + 2])) {
    return {(b0 & 0x0FU) << 12 | (s[i + 1] & 0x3FU) << 6 | (s[i + 2] & 0x3FU), 3};
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < n && IsContinuation(s[i + 1])) {
    return {(b0 & 0x1FU) << 6 | (s[i + 1] & 0x3FU), 2};
  }
  return ReadUtf8Checked(s, i, n);
}

char* PutUtf8(char* out, std::uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// --- UTF-16 --------------------------------------------------------------------------------

// The one place that knows the byte order of a UTF-16 unit in a buffer.
std::uint32_t UnitAt(const ByteBuffer& wide, std::size_t index) {
  return static_cast<std::uint32_t>(wide[2 * index] | (wide[2 * index + 1] << 8));
}

std::uint8_t* PutUnit(std::uint8_t* out, std::uint32_t unit) {
  out[0] = static_cast<std::uint8_t>(unit & 0xFF);
  out[1] = static_cast<std::uint8_t>(unit >> 8);
  return out + 2;
}

std::uint8_t* PutCodePoint(std::uint8_t* out, std::uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out = PutUnit(out, 0xD800 + (cp >> 10));
    return PutUnit(out, 0xDC00 + (cp & 0x3FF));
  }
  return PutUnit(out, cp);
}

// Whether the unit at `index` begins a surrogate pair within the first `units` units. A pair
// is one character; a surrogate outside a pair is a character of its own that no code page
// holds.
bool PairAt(const ByteBuffer& wide, std::size_t index, std::size_t units) {
  return IsHighSurrogate(UnitAt(wide, index)) && index + 1 < units &&
         IsLowSurrogate(UnitAt(wide, index + 1));
}

// A text to UTF-16LE with a terminating zero unit, zero bytes included: ASCII as it stands, every
// other character as `read` takes it (a character and how many bytes it used).
template <typename Read>
ByteBuffer ToUtf16(const AnsiText& text, Read read) {
  // Each input byte gives at most one UTF-16 unit (a four-byte sequence gives two).
  ByteBuffer buffer(text.size() * 2 + 2);
  std::uint8_t* out = buffer.data();
  const unsigned char* s = Bytes(text);
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      out = PutUnit(out, s[i++]);
      continue;
    }
    const auto c = read(s, i, n);
    out = PutCodePoint(out, c.cp);
    i += c.length;
  }
  out = PutUnit(out, 0);
  buffer.resize(static_cast<std::size_t>(out - buffer.data()));
  return buffer;
}

// UTF-8 to UTF-16LE, each maximal ill-formed subsequence becoming one U+FFFD, as the system
// converter does.
ByteBuffer DecodeUtf8(const AnsiText& text) {
  return ToUtf16(text, ReadUtf8);
}

// UTF-16LE units (up to the first zero unit) to UTF-8; a lone surrogate becomes U+FFFD.
AnsiText EncodeUtf8(const ByteBuffer& wide) {
  const std::size_t units = wide.size() / 2;
  // At most three bytes per unit (a pair of units gives four).
  AnsiText buffer(units * 3, '\0');
  char* out = buffer.data();
  for (std::size_t k = 0; k < units; ++k) {
    std::uint32_t cp = UnitAt(wide, k);
    if (cp == 0) break;
    if (PairAt(wide, k, units)) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (UnitAt(wide, k + 1) - 0xDC00);
      ++k;
    } else if (IsSurrogate(cp)) {
      cp = kReplacementCharacter;
    }
    out = PutUtf8(out, cp);
  }
  buffer.resize(static_cast<std::size_t>(out - buffer.data()));
  return buffer;
}

// --- Code page 936 and its four-byte forms -------------------------------------------------

// GB18030 writes every character that code page 936 lacks in four bytes, except a few thousand
// it gives two-byte codes that 936 reads as other characters or not at all. Only the four-byte
// forms are used: their second and fourth bytes are digits, which 936 never has after a lead
// byte, so no 936 text changes its meaning and the double-byte stepping of the text routines
// stays on whole characters (a form is two steps of two bytes).
using FourBytes = std::array<char, 4>;

bool IsLead(unsigned char b) {
  return b >= 0x81 && b <= 0xFE;
}

bool IsDigit(unsigned char b) {
  return b >= 0x30 && b <= 0x39;
}

// Past the Basic Multilingual Plane the forms are counted, not tabled: U+10000 is 90 30 81 30
// and each further character the next form, the last byte running fastest.
constexpr std::uint32_t kFirstSupplementaryIndex = 189000;  // the index of 90 30 81 30

FourBytes FormAt(std::uint32_t index) {
  FourBytes form{};
  form[3] = static_cast<char>(0x30 + index % 10);
  index /= 10;
  form[2] = static_cast<char>(0x81 + index % 126);
  index /= 126;
  form[1] = static_cast<char>(0x30 + index % 10);
  form[0] = static_cast<char>(0x81 + index / 10);
  return form;
}

// The 936 code of a UTF-16 unit, kNone when 936 cannot write it.
std::uint16_t GbkCode(std::uint32_t unit) {
  return tables::kUnitToGbk[unit];
}

// The index of the four-byte form Utf8ToGbk writes for a unit 936 lacks. U+FFFD has none on
// purpose: it marks a character already lost on the way in, and writing it as "?" keeps a 936
// text the same length after a round trip through UTF-8, which the regular expressions' byte
// offsets rely on.
std::uint16_t BmpFormIndex(std::uint32_t unit) {
  if (unit == kReplacementCharacter || IsSurrogate(unit)) return kNone;
  return tables::kUnitToForm[unit];
}

// The character that the four bytes at `s` stand for, if they are a form that Utf8ToGbk writes:
// every form read is written back the same, so a 936 text keeps its length and bytes through
// UTF-8 and back.
std::optional<std::uint32_t> ReadFourByteForm(const unsigned char* s) {
  if (!IsLead(s[0]) || !IsDigit(s[1]) || !IsLead(s[2]) || !IsDigit(s[3])) return std::nullopt;
  const std::uint32_t index =
      (((s[0] - 0x81U) * 10 + (s[1] - 0x30U)) * 126 + (s[2] - 0x81U)) * 10 + (s[3] - 0x30U);
  if (index >= kFirstSupplementaryIndex) {
    const std::uint32_t cp = index - kFirstSupplementaryIndex + 0x10000;
    if (cp > kLastCodePoint) return std::nullopt;
    return cp;
  }
  if (index >= tables::kBmpForms) return std::nullopt;
  const std::uint32_t unit = tables::kFormToUnit[index];
  if (unit == tables::kNoFormUnit || unit == kReplacementCharacter || IsSurrogate(unit) ||
      GbkCode(unit) != kNone) {
    return std::nullopt;
  }
  return unit;
}

// One character of a 936 text at `i` (not ASCII): what it reads as and the bytes it takes. A
// byte that begins no character reads as U+FFFD and takes itself alone.
struct GbkCharacter {
  std::uint32_t cp;
  std::size_t length;
};

GbkCharacter ReadGbk(const unsigned char* s, std::size_t i, std::size_t n) {
  const unsigned char b = s[i];
  if (const std::uint16_t unit = tables::kGbkByteToUnit[b]; unit != kNone) return {unit, 1};
  if (IsLead(b) && i + 1 < n) {
    const std::uint16_t unit =
        tables::kGbkPairToUnit[(b - tables::kFirstLeadByte) * 256 + s[i + 1]];
    if (unit != kNone) return {unit, 2};
  }
  // 936 stops at the first byte of a four-byte form, since a digit never follows its lead
  // bytes; so the forms cost nothing until one is met.
  if (n - i >= 4) {
    if (const std::optional<std::uint32_t> cp = ReadFourByteForm(s + i)) return {*cp, 4};
  }
  return {kReplacementCharacter, 1};
}

// Writes the 936 bytes of one character that Utf8ToGbk meets: its code, else its four-byte
// form, else "?". Beyond U+FFFF every character has a form, which no code page converted here
// holds otherwise (glibc would even drop some, the tag characters, without a word).
char* PutGbk(char* out, std::uint32_t cp) {
  if (cp >= 0x10000) {
    const FourBytes form = FormAt(cp - 0x10000 + kFirstSupplementaryIndex);
    std::memcpy(out, form.data(), form.size());
    return out + form.size();
  }
  const std::uint16_t code = GbkCode(cp);
  if (code != kNone) {
    if (code < 0x100) {
      *out++ = static_cast<char>(code);
    } else {
      *out++ = static_cast<char>(code >> 8);
      *out++ = static_cast<char>(code & 0xFF);
    }
    return out;
  }
  const std::uint16_t form = BmpFormIndex(cp);
  if (form == kNone) {
    *out++ = '?';
    return out;
  }
  const FourBytes bytes = FormAt(form);
  std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

// Whether a character of the Basic Multilingual Plane passes KeepsCharactersThroughGbk: written
// as ASCII, as a pair that reads back as itself, or as a form that does.
bool UnitKeepsThroughGbk(std::uint32_t unit) {
  const std::uint16_t code = GbkCode(unit);
  if (code != kNone) {
    if (code < 0x80) return tables::kGbkByteToUnit[code] == unit;
    if (code < 0x100) return false;  // the euro sign's single byte
    const unsigned lead = code >> 8;
    return IsLead(static_cast<unsigned char>(lead)) &&
           tables::kGbkPairToUnit[(lead - tables::kFirstLeadByte) * 256 + (code & 0xFF)] == unit;
  }
  const std::uint16_t form = BmpFormIndex(unit);
  if (form == kNone) return false;
  const FourBytes bytes = FormAt(form);
  const std::optional<std::uint32_t> back =
      ReadFourByteForm(reinterpret_cast<const unsigned char*>(bytes.data()));
  return back == unit;
}

// One bit per unit of the Basic Multilingual Plane, worked out from the tables once.
class KeptUnits {
 public:
  KeptUnits() {
    for (std::uint32_t unit = 1; unit < 0x10000; ++unit) {
      if (UnitKeepsThroughGbk(unit)) m_bits[unit / 64] |= std::uint64_t{1} << (unit % 64);
    }
  }
  bool Keeps(std::uint32_t unit) const { return ((m_bits[unit / 64] >> (unit % 64)) & 1U) != 0; }

 private:
  std::array<std::uint64_t, 0x10000 / 64> m_bits{};
};

const KeptUnits& Kept() {
  static const KeptUnits kept;
  return kept;
}

// 936 to UTF-16LE over the whole text, the four-byte forms read back.
ByteBuffer GbkToWide(const AnsiText& text) {
  return ToUtf16(text, ReadGbk);
}

// UTF-16LE (up to the first zero unit) to 936; whatever 936 cannot write, surrogate pairs and
// lone surrogates included, is the default character "?". The four-byte forms are Utf8ToGbk's
// alone.
AnsiText WideToGbk(const ByteBuffer& wide) {
  const std::size_t units = wide.size() / 2;
  AnsiText out(units * 2, '\0');
  char* put = out.data();
  for (std::size_t k = 0; k < units; ++k) {
    const std::uint32_t unit = UnitAt(wide, k);
    if (unit == 0) break;
    if (PairAt(wide, k, units)) {
      *put++ = '?';
      ++k;
      continue;
    }
    const std::uint16_t code = GbkCode(unit);
    if (code == kNone) {
      *put++ = '?';
    } else if (code < 0x100) {
      *put++ = static_cast<char>(code);
    } else {
      *put++ = static_cast<char>(code >> 8);
      *put++ = static_cast<char>(code & 0xFF);
    }
  }
  out.resize(static_cast<std::size_t>(put - out.data()));
  return out;
}

// A text straight from one code page to another, up to its first zero byte: runs of ASCII copied
// as they stand, every other character as `Read` takes it and `Put` writes it. Both are template
// arguments so that each direction is compiled with its own routines inlined: this is the rocket
// path's hottest loop.
template <auto Read, auto Put>
char* Transcode(std::string_view text, char* out) {
  const unsigned char* s = Bytes(text);
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] >= 0x80) {
      const auto c = Read(s, i, n);
      out = Put(out, c.cp);
      i += c.length;
      continue;
    }
    if (s[i] == 0) break;  // the conversion ends at a zero byte, as it always has
    const std::size_t run = AsciiRunEnd(s, i, n);
    std::memcpy(out, s + i, run - i);
    out += run - i;
    i = run;
  }
  return out;
}

bool IsGbk(int codePage) {
  return codePage == kCodePageSystem || codePage == kCodePageGbk;
}

// --- The single-byte code pages ------------------------------------------------------------

// No message uses them, so they are converted by rule rather than by tables the build makes:
// the rules glibc's iconv converts them by, to which the differential tests hold them for every
// byte and every unit. US-ASCII has the bytes below 80, ISO 8859-1 every byte as the unit of the
// same number, and Windows-1252 is ISO 8859-1 with 80..9F given to the characters below, five of
// those bytes left undefined.
constexpr std::array<std::uint16_t, 32> kWindows1252Eighties = {
    0x20AC, kNone,  0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, kNone,  0x017D, kNone,   // 88..8F
    kNone,  0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, kNone,  0x017E, 0x0178,  // 98..9F
};

// The unit a byte reads as, kNone where the code page leaves the byte undefined.
std::uint16_t SingleByteUnit(int codePage, unsigned char byte) {
  if (byte < 0x80) return byte;
  switch (codePage) {
    case kCodePageWindowsLatin1:
      return byte < 0xA0 ? kWindows1252Eighties[byte - 0x80] : byte;
    case kCodePageIsoLatin1:
      return byte;
    default:
      return kNone;
  }
}

// The byte that writes a unit, kNone where the code page cannot.
std::uint16_t SingleByteOf(int codePage, std::uint32_t unit) {
  if (unit < 0x80) return static_cast<std::uint16_t>(unit);
  switch (codePage) {
    case kCodePageWindowsLatin1:
      if (unit >= 0xA0 && unit < 0x100) return static_cast<std::uint16_t>(unit);
      if (unit == kNone) return kNone;  // U+FFFF, which the table uses for "undefined"
      for (std::size_t k = 0; k < kWindows1252Eighties.size(); ++k) {
        if (kWindows1252Eighties[k] == unit) return static_cast<std::uint16_t>(0x80 + k);
      }
      return kNone;
    case kCodePageIsoLatin1:
      return unit < 0x100 ? static_cast<std::uint16_t>(unit) : kNone;
    default:
      return kNone;
  }
}

bool IsSingleByte(int codePage) {
  return codePage == kCodePageWindowsLatin1 || codePage == kCodePageUsAscii ||
         codePage == kCodePageIsoLatin1;
}

// The whole text, zero bytes included; an undefined byte reads as U+FFFD.
ByteBuffer SingleByteToWide(const AnsiText& text, int codePage) {
  ByteBuffer buffer(text.size() * 2 + 2);
  std::uint8_t* out = buffer.data();
  for (const char c : text) {
    const std::uint16_t unit = SingleByteUnit(codePage, static_cast<unsigned char>(c));
    out = PutUnit(out, unit == kNone ? kReplacementCharacter : unit);
  }
  PutUnit(out, 0);
  return buffer;
}

// Up to the first zero unit; whatever the code page cannot write, a surrogate pair (one
// character) and a lone surrogate included, is the default character "?".
AnsiText WideToSingleByte(const ByteBuffer& wide, int codePage) {
  const std::size_t units = wide.size() / 2;
  AnsiText out;
  out.reserve(units);
  for (std::size_t k = 0; k < units; ++k) {
    const std::uint32_t unit = UnitAt(wide, k);
    if (unit == 0) break;
    if (PairAt(wide, k, units)) {
      out.push_back('?');
      ++k;
      continue;
    }
    const std::uint16_t byte = IsSurrogate(unit) ? kNone : SingleByteOf(codePage, unit);
    out.push_back(byte == kNone ? '?' : static_cast<char>(byte));
  }
  return out;
}

}  // namespace

ByteBuffer ToWideText(const AnsiText& text, int codePage) {
  if (text.empty()) return {};
  if (codePage == kCodePageUtf8) return DecodeUtf8(text);
  if (IsGbk(codePage)) return GbkToWide(text);
  if (IsSingleByte(codePage)) return SingleByteToWide(text, codePage);
  return {};
}

AnsiText FromWideText(const ByteBuffer& wide, int codePage) {
  if (wide.size() < 2) return {};
  if (codePage == kCodePageUtf8) return EncodeUtf8(wide);
  if (IsGbk(codePage)) return WideToGbk(wide);
  if (IsSingleByte(codePage)) return WideToSingleByte(wide, codePage);
  return {};
}

char* WriteUtf8AsGbk(std::string_view utf8, char* out) {
  return Transcode<ReadUtf8, PutGbk>(utf8, out);
}

void AppendUtf8ToGbk(std::string_view utf8, AnsiText& out) {
  const std::size_t start = out.size();
  // At most two bytes per input byte: a two-byte sequence may need a four-byte form.
  out.resize(start + utf8.size() * 2);
  char* end = WriteUtf8AsGbk(utf8, out.data() + start);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

char* WriteGbkAsUtf8(std::string_view gbk, char* out) {
  return Transcode<ReadGbk, PutUtf8>(gbk, out);
}

void AppendGbkToUtf8(std::string_view gbk, std::string& out) {
  const std::size_t start = out.size();
  // At most three bytes per input byte (U+FFFD for one byte, a BMP character for two, a
  // supplementary one for four).
  out.resize(start + gbk.size() * 3);
  char* end = WriteGbkAsUtf8(gbk, out.data() + start);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

AnsiText Utf8ToGbk(const AnsiText& text) {
  AnsiText out;
  AppendUtf8ToGbk(text, out);
  return out;
}

AnsiText GbkToUtf8(const AnsiText& text) {
  std::string out;
  AppendGbkToUtf8(text, out);
  return out;
}

bool KeepsCharactersThroughGbk(std::string_view utf8) {
  const unsigned char* s = Bytes(utf8);
  const std::size_t n = utf8.size();
  const KeptUnits& kept = Kept();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      if (s[i] == 0) return false;
      i = AsciiRunEnd(s, i, n);
      continue;
    }
    const Utf8Character c = ReadUtf8(s, i, n);
    if (c.cp == kReplacementCharacter) return false;  // ill-formed, or U+FFFD itself
    if (c.cp < 0x10000 && !kept.Keeps(c.cp)) return false;
    i += c.length;
  }
  return true;
}

}  // namespace kestrova::text
