#include "support/core/code_page_reference.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrova::text {
namespace {

constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

bool IsAscii(const AnsiText& text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool IsHighSurrogate(std::uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(std::uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The one place here that knows the byte order of a UTF-16 unit in a buffer.
std::uint32_t UnitAt(const ByteBuffer& wide, std::size_t index) {
  return static_cast<std::uint32_t>(wide[2 * index] | (wide[2 * index + 1] << 8));
}

std::uint8_t* PutUnit(std::uint8_t* out, std::uint32_t unit) {
  out[0] = static_cast<std::uint8_t>(unit & 0xFF);
  out[1] = static_cast<std::uint8_t>(unit >> 8);
  return out + 2;
}

// Whether the unit at `index` begins a surrogate pair within the first `units` units. A pair
// is one character; a surrogate outside a pair is a character of its own that no code page
// holds.
bool PairAt(const ByteBuffer& wide, std::size_t index, std::size_t units) {
  return IsHighSurrogate(UnitAt(wide, index)) && index + 1 < units &&
         IsLowSurrogate(UnitAt(wide, index + 1));
}

std::uint8_t* PutCodePoint(std::uint8_t* out, std::uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out = PutUnit(out, 0xD800 + (cp >> 10));
    return PutUnit(out, 0xDC00 + (cp & 0x3FF));
  }
  return PutUnit(out, cp);
}

// What the lead byte of a multi-byte UTF-8 sequence says about it: the sequence's length, the
// code point bits it carries, and the range its second byte must lie in (narrower than 80..BF
// where that rules out overlong forms, surrogates and code points above U+10FFFF).
struct LeadByte {
  int length = 0;
  std::uint32_t bits = 0;
  unsigned char secondLo = 0x80;
  unsigned char secondHi = 0xBF;
};

// Nullopt for a byte that cannot begin a multi-byte sequence (a continuation byte, C0, C1 or
// F5..FF).
std::optional<LeadByte> ReadLeadByte(unsigned char b0) {
  LeadByte lead;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    lead.length = 2;
    lead.bits = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    lead.length = 3;
    lead.bits = b0 & 0x0F;
    if (b0 == 0xE0) lead.secondLo = 0xA0;
    if (b0 == 0xED) lead.secondHi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    lead.length = 4;
    lead.bits = b0 & 0x07;
    if (b0 == 0xF0) lead.secondLo = 0x90;
    if (b0 == 0xF4) lead.secondHi = 0x8F;
  } else {
    return std::nullopt;
  }
  return lead;
}

// UTF-8 to UTF-16LE, each maximal ill-formed subsequence becoming one U+FFFD, as the system
// converter does.
ByteBuffer DecodeUtf8(const AnsiText& text) {
  // Each input byte gives at most one UTF-16 unit (a four-byte sequence gives two).
  ByteBuffer buffer(text.size() * 2 + 2);
  std::uint8_t* out = buffer.data();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b0 = s[i];
    if (b0 < 0x80) {
      out = PutUnit(out, b0);
      ++i;
      continue;
    }
    const std::optional<LeadByte> lead = ReadLeadByte(b0);
    if (!lead) {
      out = PutUnit(out, kReplacementCharacter);
      ++i;
      continue;
    }
    std::uint32_t cp = lead->bits;
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < lead->length; ++k, ++j) {
      const unsigned char limitLo = (k == 1) ? lead->secondLo : 0x80;
      const unsigned char limitHi = (k == 1) ? lead->secondHi : 0xBF;
      if (j >= n || s[j] < limitLo || s[j] > limitHi) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (s[j] & 0x3F);
    }
    out = PutCodePoint(out, ok ? cp : kReplacementCharacter);
    i = j;
  }
  out = PutUnit(out, 0);
  buffer.resize(static_cast<std::size_t>(out - buffer.data()));
  return buffer;
}

// UTF-16LE units (up to the first zero unit) to UTF-8; a lone surrogate becomes U+FFFD.
AnsiText EncodeUtf8(const ByteBuffer& wide) {
  const std::size_t units = wide.size() / 2;
  // At most three bytes per unit (a pair of units gives four).
  AnsiText buffer(units * 3, '\0');
  char* out = buffer.data();
  auto put = [&out](std::uint32_t byte) { *out++ = static_cast<char>(byte); };
  for (std::size_t k = 0; k < units; ++k) {
    std::uint32_t cp = UnitAt(wide, k);
    if (cp == 0) break;
    if (PairAt(wide, k, units)) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (UnitAt(wide, k + 1) - 0xDC00);
      ++k;
    } else if (IsHighSurrogate(cp) || IsLowSurrogate(cp)) {
      cp = kReplacementCharacter;
    }
    if (cp < 0x80) {
      put(cp);
    } else if (cp < 0x800) {
      put(0xC0 | (cp >> 6));
      put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      put(0xE0 | (cp >> 12));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    } else {
      put(0xF0 | (cp >> 18));
      put(0x80 | ((cp >> 12) & 0x3F));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    }
  }
  buffer.resize(static_cast<std::size_t>(out - buffer.data()));
  return buffer;
}

class Converter {
 public:
  Converter(const char* to, const char* from) : m_handle(iconv_open(to, from)) {}
  ~Converter() {
    if (Valid()) iconv_close(m_handle);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  Converter(Converter&&) = delete;
  Converter& operator=(Converter&&) = delete;

  bool Valid() const { return m_handle != reinterpret_cast<iconv_t>(-1); }

  // Converts one whole input; returns false on an invalid or unmappable sequence, leaving
  // `out` holding what was converted before it and `used` the input bytes consumed. Bytes is
  // AnsiText or ByteBuffer, so that each direction appends straight to the text it returns.
  template <typename Bytes>
  bool Convert(const char* in, std::size_t size, Bytes& out, std::size_t& used) {
    iconv(m_handle, nullptr, nullptr, nullptr, nullptr);
    std::array<char, 256> buffer{};
    // iconv's input is `char**` for historical reasons only; it never writes through it.
    char* src = const_cast<char*>(in);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    std::size_t left = size;
    while (left > 0) {
      char* dst = buffer.data();
      std::size_t room = buffer.size();
      const std::size_t result = iconv(m_handle, &src, &left, &dst, &room);
      using Byte = typename Bytes::value_type;
      out.insert(out.end(), reinterpret_cast<const Byte*>(buffer.data()),
                 reinterpret_cast<const Byte*>(dst));
      if (result == static_cast<std::size_t>(-1) && errno != E2BIG) {
        used = size - left;
        return false;
      }
    }
    used = size;
    return true;
  }

 private:
  iconv_t m_handle;
};

enum class Direction : std::size_t { ToWide, FromWide };

// The code pages glibc converts for us; UTF-8 has loops of its own above. GB18030 has no code
// page number of its own here: it is only asked for the four-byte forms of code page 936 texts.
constexpr std::array<const char*, 5> kIconvNames = {"CP936", "CP1252", "ASCII", "ISO-8859-1",
                                                    "GB18030"};
constexpr std::size_t kGb936Index = 0;
constexpr std::size_t kGb18030Index = 4;

std::optional<std::size_t> IconvIndex(int codePage) {
  switch (codePage) {
    case kCodePageSystem:
    case kCodePageGbk:
      return 0;
    case kCodePageWindowsLatin1:
      return 1;
    case kCodePageUsAscii:
      return 2;
    case kCodePageIsoLatin1:
      return 3;
    default:
      return std::nullopt;
  }
}

// Each thread keeps one iconv descriptor per code page and direction, opened on first use:
// opening one costs far more than converting a short message. Null when this system's iconv
// lacks the code page.
Converter* ConverterAt(std::size_t index, Direction direction) {
  thread_local std::array<std::optional<Converter>, kIconvNames.size() * 2> converters;
  std::optional<Converter>& slot = converters[index * 2 + static_cast<std::size_t>(direction)];
  if (!slot) {
    const char* name = kIconvNames[index];
    if (direction == Direction::ToWide) {
      slot.emplace("UTF-16LE", name);
    } else {
      slot.emplace(name, "UTF-16LE");
    }
  }
  return slot->Valid() ? &*slot : nullptr;
}

// Null also for a code page we do not convert.
Converter* ConverterFor(int codePage, Direction direction) {
  const std::optional<std::size_t> index = IconvIndex(codePage);
  return index ? ConverterAt(*index, direction) : nullptr;
}

// GB18030 writes every character that code page 936 lacks in four bytes, except a few thousand
// it gives two-byte codes that 936 reads as other characters or not at all. Only the four-byte
// forms are used: their second and fourth bytes are digits, which 936 never has after a lead
// byte, so no 936 text changes its meaning and the double-byte stepping of the text routines
// stays on whole characters (a form is two steps of two bytes).
using FourBytes = std::array<unsigned char, 4>;

bool IsFourByteForm(const unsigned char* s) {
  const auto lead = [](unsigned char b) { return b >= 0x81 && b <= 0xFE; };
  const auto digit = [](unsigned char b) { return b >= 0x30 && b <= 0x39; };
  return lead(s[0]) && digit(s[1]) && lead(s[2]) && digit(s[3]);
}

// Past the Basic Multilingual Plane the forms are counted, not tabled: U+10000 is 90 30 81 30
// and each further character the next form, the last byte running fastest.
constexpr std::uint32_t kFirstSupplementaryIndex = 189000;  // the index of 90 30 81 30
constexpr std::uint32_t kLastCodePoint = 0x10FFFF;

std::uint32_t FormIndex(const FourBytes& form) {
  return (((form[0] - 0x81U) * 10 + (form[1] - 0x30U)) * 126 + (form[2] - 0x81U)) * 10 +
         (form[3] - 0x30U);
}

FourBytes SupplementaryForm(std::uint32_t cp) {
  std::uint32_t index = cp - 0x10000 + kFirstSupplementaryIndex;
  FourBytes form{};
  form[3] = static_cast<unsigned char>(0x30 + index % 10);
  index /= 10;
  form[2] = static_cast<unsigned char>(0x81 + index % 126);
  index /= 126;
  form[1] = static_cast<unsigned char>(0x30 + index % 10);
  form[0] = static_cast<unsigned char>(0x81 + index / 10);
  return form;
}

// The four-byte form of a character of the Basic Multilingual Plane that code page 936 cannot
// write. U+FFFD has none on purpose: it marks a character already lost on the way in, and
// writing it as "?" keeps a 936 text the same length after a round trip through UTF-8, which
// the regular expressions' byte offsets rely on.
std::optional<FourBytes> BmpForm(std::uint32_t unit) {
  if (unit == kReplacementCharacter || IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
    return std::nullopt;
  }
  Converter* gb18030 = ConverterAt(kGb18030Index, Direction::FromWide);
  if (gb18030 == nullptr) return std::nullopt;
  const std::array<char, 2> in = {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
  AnsiText out;
  std::size_t used = 0;
  if (!gb18030->Convert(in.data(), in.size(), out, used) || out.size() != 4) return std::nullopt;
  FourBytes form{};
  std::copy(out.begin(), out.end(), form.begin());
  if (!IsFourByteForm(form.data())) return std::nullopt;
  return form;
}

bool Gb936Holds(std::uint32_t unit) {
  Converter* gb936 = ConverterAt(kGb936Index, Direction::FromWide);
  if (gb936 == nullptr) return false;
  const std::array<char, 2> in = {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
  AnsiText out;
  std::size_t used = 0;
  return gb936->Convert(in.data(), in.size(), out, used) && !out.empty();
}

// The character that the four-byte form at `s` stands for, if it is one that Utf8ToGbk writes:
// every form read is written back the same, so a 936 text keeps its length and bytes through
// UTF-8 and back.
std::optional<std::uint32_t> ReadFourByteForm(const unsigned char* s) {
  if (!IsFourByteForm(s)) return std::nullopt;
  const FourBytes form = {s[0], s[1], s[2], s[3]};
  const std::uint32_t index = FormIndex(form);
  if (index >= kFirstSupplementaryIndex) {
    const std::uint32_t cp = index - kFirstSupplementaryIndex + 0x10000;
    if (cp > kLastCodePoint) return std::nullopt;
    return cp;
  }
  Converter* gb18030 = ConverterAt(kGb18030Index, Direction::ToWide);
  if (gb18030 == nullptr) return std::nullopt;
  ByteBuffer wide;
  std::size_t used = 0;
  if (!gb18030->Convert(reinterpret_cast<const char*>(s), form.size(), wide, used) ||
      wide.size() != 2) {
    return std::nullopt;
  }
  const std::uint32_t unit = UnitAt(wide, 0);
  if (unit == kReplacementCharacter || IsHighSurrogate(unit) || IsLowSurrogate(unit) ||
      Gb936Holds(unit)) {
    return std::nullopt;
  }
  return unit;
}

// What becomes of a character that the target code page cannot write.
enum class Unmappable { DefaultCharacter, FourByteForm };

// Writes the units [begin, end), which hold no surrogate pair, through the converter.
void WriteUnits(const ByteBuffer& wide, std::size_t begin, std::size_t end, Converter& converter,
                Unmappable unmappable, AnsiText& out) {
  const char* in = reinterpret_cast<const char*>(wide.data());
  // Counted in bytes, as iconv counts; it stops only between whole UTF-16 units.
  std::size_t offset = begin * 2;
  const std::size_t size = end * 2;
  while (offset < size) {
    std::size_t used = 0;
    if (converter.Convert(in + offset, size - offset, out, used)) break;
    offset += used;
    // The unit at `offset` cannot be written in this code page (or is a lone surrogate): it
    // becomes the default character, whatever the process locale says, unless it has a form.
    const std::optional<FourBytes> form =
        unmappable == Unmappable::FourByteForm ? BmpForm(UnitAt(wide, offset / 2)) : std::nullopt;
    if (form) {
      out.append(form->begin(), form->end());
    } else {
      out.push_back('?');
    }
    offset += 2;
  }
}

AnsiText WideToCodePage(const ByteBuffer& wide, Converter& converter, Unmappable unmappable) {
  // Up to the first zero unit; the same pass learns whether there is a pair to look for.
  std::size_t units = wide.size() / 2;
  bool highSurrogates = false;
  for (std::size_t k = 0; k < units; ++k) {
    const std::uint32_t unit = UnitAt(wide, k);
    if (unit == 0) {
      units = k;
      break;
    }
    highSurrogates |= IsHighSurrogate(unit);
  }
  AnsiText out;
  if (!highSurrogates) {
    WriteUnits(wide, 0, units, converter, unmappable, out);
    return out;
  }
  // No code page converted here holds a character beyond U+FFFF, so a surrogate pair never goes
  // to iconv: it is one character and one "?" (or its form), and glibc would drop some of them
  // (the tag characters) without a word. The runs between pairs go to iconv whole.
  std::size_t run = 0;
  for (std::size_t k = 0; k + 1 < units; ++k) {
    if (!PairAt(wide, k, units)) continue;
    WriteUnits(wide, run, k, converter, unmappable, out);
    if (unmappable == Unmappable::FourByteForm) {
      const std::uint32_t cp =
          0x10000 + ((UnitAt(wide, k) - 0xD800) << 10) + (UnitAt(wide, k + 1) - 0xDC00);
      const FourBytes form = SupplementaryForm(cp);
      out.append(form.begin(), form.end());
    } else {
      out.push_back('?');
    }
    ++k;
    run = k + 1;
  }
  WriteUnits(wide, run, units, converter, unmappable, out);
  return out;
}

// Whether code page 936 text is read with its four-byte forms.
enum class FourByteForms { Ignore, Read };

ByteBuffer CodePageToWide(const AnsiText& text, Converter& converter, FourByteForms forms) {
  ByteBuffer out;
  // The code pages here give at most one UTF-16 unit per input byte (a four-byte form gives at
  // most two), so one allocation holds the result and its terminating zero unit.
  out.reserve(text.size() * 2 + 2);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t offset = 0;
  while (offset < text.size()) {
    std::size_t used = 0;
    if (converter.Convert(text.data() + offset, text.size() - offset, out, used)) break;
    offset += used;
    // 936 stops at the first byte of a four-byte form, since a digit never follows its lead
    // bytes; so the forms cost nothing until one is met.
    const std::optional<std::uint32_t> cp =
        forms == FourByteForms::Read && text.size() - offset >= 4 ? ReadFourByteForm(bytes + offset)
                                                                  : std::nullopt;
    if (cp) {
      const std::size_t at = out.size();
      out.resize(at + (*cp >= 0x10000 ? 4 : 2));
      PutCodePoint(out.data() + at, *cp);
      offset += 4;
      continue;
    }
    // A byte the code page does not define reads as U+FFFD.
    out.resize(out.size() + 2);
    PutUnit(out.data() + out.size() - 2, kReplacementCharacter);
    ++offset;
  }
  out.resize(out.size() + 2);  // the terminating zero unit
  return out;
}

// ASCII reads the same in every code page we convert between, so the round trip through UTF-16
// is skipped for it; it would stop at a zero byte, and so does this.
AnsiText UpToZero(const AnsiText& text) {
  return text.substr(0, text.find('\0'));
}

}  // namespace

ByteBuffer IconvToWideText(const AnsiText& text, int codePage) {
  if (text.empty()) return {};
  if (codePage == kCodePageUtf8) return DecodeUtf8(text);
  Converter* converter = ConverterFor(codePage, Direction::ToWide);
  if (converter == nullptr) return {};
  const bool gb936 = IconvIndex(codePage) == kGb936Index;
  return CodePageToWide(text, *converter, gb936 ? FourByteForms::Read : FourByteForms::Ignore);
}

AnsiText IconvFromWideText(const ByteBuffer& wide, int codePage) {
  if (wide.size() < 2) return {};
  if (codePage == kCodePageUtf8) return EncodeUtf8(wide);
  Converter* converter = ConverterFor(codePage, Direction::FromWide);
  return converter == nullptr ? AnsiText{}
                              : WideToCodePage(wide, *converter, Unmappable::DefaultCharacter);
}

AnsiText IconvUtf8ToGbk(const AnsiText& text) {
  if (IsAscii(text)) return UpToZero(text);
  Converter* converter = ConverterAt(kGb936Index, Direction::FromWide);
  if (converter == nullptr) return {};
  return WideToCodePage(DecodeUtf8(text), *converter, Unmappable::FourByteForm);
}

AnsiText IconvGbkToUtf8(const AnsiText& text) {
  if (IsAscii(text)) return UpToZero(text);
  return IconvFromWideText(IconvToWideText(text, kCodePageGbk), kCodePageUtf8);
}

}  // namespace kestrova::text
