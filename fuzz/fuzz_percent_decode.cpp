// PercentDecode over arbitrary bytes, with and without the UTF-8 conversion, and the four-byte
// forms that keep received names whole: what Utf8ToGbk writes reads back as the same
// characters, and the double-byte text routines still step over whole characters.
#include <iconv.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "text/text.h"

namespace {

using kestrova::text::FindText;

// glibc's answer for one conversion, asked directly: the oracle does not share the converters'
// chunking, error recovery or counted forms.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : m_handle(iconv_open(to, from)) {
    if (m_handle == reinterpret_cast<iconv_t>(-1)) std::abort();
  }
  ~Iconv() { iconv_close(m_handle); }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;

  // Nullopt unless the whole input converts.
  std::optional<std::string> operator()(const std::string& in) {
    iconv(m_handle, nullptr, nullptr, nullptr, nullptr);
    std::string out(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t left = in.size();
    char* dst = out.data();
    std::size_t room = out.size();
    if (iconv(m_handle, &src, &left, &dst, &room) == static_cast<std::size_t>(-1)) {
      return std::nullopt;
    }
    out.resize(out.size() - room);
    return out;
  }

 private:
  iconv_t m_handle;
};

std::string Utf32(std::uint32_t cp) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(cp >> (8 * i));
  return s;
}

bool IsDigit(unsigned char b) {
  return b >= '0' && b <= '9';
}

bool IsForm(const std::string& s) {
  const auto lead = [&s](std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    return b >= 0x81 && b <= 0xFE;
  };
  return s.size() == 4 && lead(0) && IsDigit(static_cast<unsigned char>(s[1])) && lead(2) &&
         IsDigit(static_cast<unsigned char>(s[3]));
}

// Character starts of a text Utf8ToGbk wrote: ASCII, "?", 936 characters (0x80 alone, or a lead
// byte and a trail byte that is never a digit) and four-byte forms (lead, digit, lead, digit).
std::vector<bool> CharacterStarts(const std::string& gbk) {
  std::vector<bool> starts(gbk.size(), false);
  std::size_t i = 0;
  while (i < gbk.size()) {
    starts[i] = true;
    const auto b = static_cast<unsigned char>(gbk[i]);
    if (b <= 0x80 || b == 0xFF || i + 1 >= gbk.size()) {
      i += 1;
    } else if (IsDigit(static_cast<unsigned char>(gbk[i + 1]))) {
      i += 4;
    } else {
      i += 2;
    }
  }
  return starts;
}

// Every position FindText gives for a one-byte needle is where that byte stands as a character,
// and it misses none. 0x80 (the euro sign) is one byte in 936 but the search steps over it as a
// lead byte, as it always has, so after one only "/" is sure: no multi-byte character holds it.
void CheckSearches(const std::string& gbk) {
  const std::vector<bool> starts = CharacterStarts(gbk);
  const std::size_t aligned = std::min(gbk.find('\x80'), gbk.size());
  for (const char* needle : {"/", "@", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}) {
    const std::size_t sure = needle[0] == '/' ? gbk.size() : aligned;
    std::size_t found = 0;
    for (int p = FindText(gbk, needle); p != -1; p = FindText(gbk, needle, p + 1)) {
      const auto at = static_cast<std::size_t>(p - 1);
      if (at < sure && !starts[at]) std::abort();
      if (at < aligned) ++found;
    }
    std::size_t real = 0;
    for (std::size_t i = 0; i < aligned; ++i) real += (starts[i] && gbk[i] == needle[0]) ? 1 : 0;
    if (found != real) std::abort();
  }
}

// What a round trip through 936 must give for valid UTF-8 without a zero byte: every character
// itself, except U+FFFD and the characters that neither 936 nor a four-byte form holds, which
// are "?". Also checks each character's bytes in `gbk` against glibc; nullopt when `utf8` is not
// valid UTF-8.
std::optional<std::string> ExpectedRoundTrip(const std::string& utf8, const std::string& gbk) {
  thread_local Iconv toUtf32("UTF-32LE", "UTF-8");
  thread_local Iconv to936("CP936", "UTF-32LE");
  thread_local Iconv toGb18030("GB18030", "UTF-32LE");
  thread_local Iconv fromGb18030("UTF-32LE", "GB18030");
  const std::optional<std::string> codePoints = toUtf32(utf8);
  if (!codePoints) return std::nullopt;
  std::string expected;
  std::size_t in = 0;   // in utf8
  std::size_t out = 0;  // in gbk
  for (std::size_t k = 0; k + 4 <= codePoints->size(); k += 4) {
    std::uint32_t cp = 0;
    std::memcpy(&cp, codePoints->data() + k, 4);
    const auto lead = static_cast<unsigned char>(utf8[in]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string character = utf8.substr(in, length);
    in += length;
    std::string piece;
    if (cp >= 0x10000) {
      // Beyond U+FFFF every character has a form, and glibc must read it as that character.
      piece = gbk.substr(out, 4);
      if (piece.size() != 4 || !IsForm(piece) || fromGb18030(piece) != Utf32(cp)) std::abort();
    } else if (cp == 0xFFFD) {
      piece = "?";
    } else if (const std::optional<std::string> in936 = to936(Utf32(cp));
               in936 && !in936->empty()) {
      piece = *in936;
    } else if (const std::optional<std::string> form = toGb18030(Utf32(cp));
               form && form->size() == 4 && IsForm(*form)) {
      piece = *form;
    } else {
      piece = "?";
    }
    if (gbk.compare(out, piece.size(), piece) != 0) std::abort();
    out += piece.size();
    expected += piece == "?" ? "?" : character;
  }
  if (out != gbk.size()) std::abort();
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string decoded = kestrova::text::PercentDecode(text);
  // Every escape takes three bytes and gives at most one.
  if (decoded.size() > text.size()) std::abort();
  const std::string converted =
      kestrova::text::PercentDecode(text, kestrova::text::Utf8::ConvertToGbk);
  // The conversion never leaves a zero byte behind.
  if (converted.find('\0') != std::string::npos) std::abort();
  if (converted != kestrova::text::Utf8ToGbk(decoded)) std::abort();

  // Valid UTF-8 comes back character for character.
  if (decoded.find('\0') == std::string::npos) {
    if (const std::optional<std::string> expected = ExpectedRoundTrip(decoded, converted)) {
      if (kestrova::text::GbkToUtf8(converted) != *expected) std::abort();
    }
  }
  CheckSearches(converted);

  // Read as a 936 text, the bytes keep their length through UTF-8 and back: the regular
  // expressions' byte offsets depend on it.
  const std::string upToZero = decoded.substr(0, decoded.find('\0'));
  const std::string again = kestrova::text::Utf8ToGbk(kestrova::text::GbkToUtf8(decoded));
  if (again.size() != upToZero.size()) std::abort();
  return 0;
}
