#include "text/code_page.h"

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

// The one place that knows the byte order of a UTF-16 unit in a buffer. PutUnit writes into a
// buffer already sized for the worst case instead of growing it unit by unit: received messages
// are converted one by one, so these run on the path of every broadcast.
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

// The code pages glibc converts for us; UTF-8 has loops of its own above.
constexpr std::array<const char*, 4> kIconvNames = {"CP936", "CP1252", "ASCII", "ISO-8859-1"};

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
// opening one costs far more than converting a short message. Null for a code page we do not
// convert, or one that this system's iconv lacks.
Converter* ConverterFor(int codePage, Direction direction) {
  const std::optional<std::size_t> index = IconvIndex(codePage);
  if (!index) return nullptr;
  thread_local std::array<std::optional<Converter>, kIconvNames.size() * 2> converters;
  std::optional<Converter>& slot = converters[*index * 2 + static_cast<std::size_t>(direction)];
  if (!slot) {
    const char* name = kIconvNames[*index];
    if (direction == Direction::ToWide) {
      slot.emplace("UTF-16LE", name);
    } else {
      slot.emplace(name, "UTF-16LE");
    }
  }
  return slot->Valid() ? &*slot : nullptr;
}

AnsiText WideToCodePage(const ByteBuffer& wide, Converter& converter) {
  // Up to the first zero unit.
  std::size_t units = wide.size() / 2;
  for (std::size_t k = 0; k < units; ++k) {
    if (UnitAt(wide, k) == 0) {
      units = k;
      break;
    }
  }
  AnsiText out;
  const char* in = reinterpret_cast<const char*>(wide.data());
  // Counted in bytes, as iconv counts; it stops only between whole UTF-16 units.
  std::size_t offset = 0;
  const std::size_t size = units * 2;
  while (offset < size) {
    std::size_t used = 0;
    if (converter.Convert(in + offset, size - offset, out, used)) break;
    offset += used;
    // The character at `offset` cannot be written in this code page (or is a lone surrogate):
    // it becomes the default character, whatever the process locale says. A surrogate pair is
    // one character and one '?'; a lone high surrogate is only itself.
    out.push_back('?');
    offset += PairAt(wide, offset / 2, units) ? 4 : 2;
  }
  return out;
}

ByteBuffer CodePageToWide(const AnsiText& text, Converter& converter) {
  ByteBuffer out;
  // The code pages here give at most one UTF-16 unit per input byte, so one allocation holds
  // the result and its terminating zero unit.
  out.reserve(text.size() * 2 + 2);
  std::size_t offset = 0;
  while (offset < text.size()) {
    std::size_t used = 0;
    if (converter.Convert(text.data() + offset, text.size() - offset, out, used)) break;
    offset += used;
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
AnsiText Recode(const AnsiText& text, int from, int to) {
  if (IsAscii(text)) return text.substr(0, text.find('\0'));
  return FromWideText(ToWideText(text, from), to);
}

}  // namespace

ByteBuffer ToWideText(const AnsiText& text, int codePage) {
  if (text.empty()) return {};
  if (codePage == kCodePageUtf8) return DecodeUtf8(text);
  Converter* converter = ConverterFor(codePage, Direction::ToWide);
  return converter == nullptr ? ByteBuffer{} : CodePageToWide(text, *converter);
}

AnsiText FromWideText(const ByteBuffer& wide, int codePage) {
  if (wide.size() < 2) return {};
  if (codePage == kCodePageUtf8) return EncodeUtf8(wide);
  Converter* converter = ConverterFor(codePage, Direction::FromWide);
  return converter == nullptr ? AnsiText{} : WideToCodePage(wide, *converter);
}

AnsiText Utf8ToGbk(const AnsiText& text) {
  return Recode(text, kCodePageUtf8, kCodePageGbk);
}

AnsiText GbkToUtf8(const AnsiText& text) {
  return Recode(text, kCodePageGbk, kCodePageUtf8);
}

}  // namespace kestrova::text
