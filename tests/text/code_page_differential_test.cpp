// The table conversions of code page 936 and the rules of the single-byte code pages against the
// iconv ones they replaced, which stay as the reference: every single byte and byte pair, every
// form the tables hold, every unit of the Basic Multilingual Plane, and generated texts that mix
// them with ill-formed input, must come out byte for byte the same.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/core/code_page_reference.h"
#include "text/code_page.h"

namespace kestrova::text {
namespace {

std::string Utf8Of(std::uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

void PutUnit(ByteBuffer& wide, std::uint32_t unit) {
  wide.push_back(static_cast<std::uint8_t>(unit & 0xFF));
  wide.push_back(static_cast<std::uint8_t>(unit >> 8));
}

std::string Hex(const std::string& bytes) {
  std::string out;
  std::array<char, 4> piece{};
  for (char c : bytes) {
    std::snprintf(piece.data(), piece.size(), "%02X ", static_cast<unsigned char>(c));
    out += piece.data();
  }
  return out;
}

// Every conversion from 936 text, each against its reference; the first difference is reported
// with the input's bytes.
void ExpectSameFromGbk(const AnsiText& gbk) {
  ASSERT_EQ(GbkToUtf8(gbk), IconvGbkToUtf8(gbk)) << Hex(gbk);
  ASSERT_EQ(ToWideText(gbk, kCodePageGbk), IconvToWideText(gbk, kCodePageGbk)) << Hex(gbk);
  std::string appended = "x";
  AppendGbkToUtf8(gbk, appended);
  ASSERT_EQ(appended, "x" + IconvGbkToUtf8(gbk)) << Hex(gbk);
}

void ExpectSameFromUtf8(const AnsiText& utf8) {
  ASSERT_EQ(Utf8ToGbk(utf8), IconvUtf8ToGbk(utf8)) << Hex(utf8);
  ASSERT_EQ(ToWideText(utf8), IconvToWideText(utf8)) << Hex(utf8);
  AnsiText appended = "x";
  AppendUtf8ToGbk(utf8, appended);
  ASSERT_EQ(appended, "x" + IconvUtf8ToGbk(utf8)) << Hex(utf8);
}

void ExpectSameFromWide(const ByteBuffer& wide) {
  for (int codePage : {kCodePageGbk, kCodePageSystem, kCodePageUtf8}) {
    ASSERT_EQ(FromWideText(wide, codePage), IconvFromWideText(wide, codePage))
        << codePage << " " << Hex(std::string(wide.begin(), wide.end()));
  }
}

// The four bytes of the form with this index (the last byte running fastest).
std::string FormAt(std::uint32_t index) {
  std::string form(4, '\0');
  form[3] = static_cast<char>(0x30 + index % 10);
  index /= 10;
  form[2] = static_cast<char>(0x81 + index % 126);
  index /= 126;
  form[1] = static_cast<char>(0x30 + index % 10);
  form[0] = static_cast<char>(0x81 + index / 10);
  return form;
}

TEST(CodePageTables, EveryByteAndPairReadsAsIconvReadsIt) {
  for (int first = 0; first < 256; ++first) {
    const std::string one(1, static_cast<char>(first));
    ExpectSameFromGbk(one);
    ExpectSameFromGbk("a" + one + "b");
    // Each lead byte with every second byte, in one text that the reference reads in a single
    // converter call: a pair that is no character must give back its second byte.
    std::string pairs;
    for (int second = 0; second < 256; ++second) {
      const std::string pair = {static_cast<char>(first), static_cast<char>(second)};
      if (second != 0) pairs += pair + "/";
      if (first >= 0x80 && second % 16 == 0) ExpectSameFromGbk(pair);
    }
    ExpectSameFromGbk(pairs);
  }
}

TEST(CodePageTables, EveryFormReadsAsIconvReadsIt) {
  // All the forms of the Basic Multilingual Plane and the gap after them, then a sample of the
  // supplementary planes up to past U+10FFFF, their end and the bytes after them.
  std::vector<std::uint32_t> indexes;
  for (std::uint32_t index = 0; index < 40000; ++index) indexes.push_back(index);
  for (std::uint32_t index = 40000; index < 1587600; index += 997) indexes.push_back(index);
  for (std::uint32_t index = 1237570; index < 1237580; ++index) indexes.push_back(index);
  std::string batch;
  for (std::size_t k = 0; k < indexes.size(); ++k) {
    batch += FormAt(indexes[k]);
    if (k % 64 == 63) {
      ExpectSameFromGbk(batch);
      batch.clear();
    }
  }
  ExpectSameFromGbk(batch);
  // Forms cut short, or followed by a lone lead byte.
  for (std::uint32_t index : {0U, 39419U, 189000U, 1237575U}) {
    const std::string form = FormAt(index);
    ExpectSameFromGbk(form.substr(0, 3));
    ExpectSameFromGbk(form + "\x81");
    ExpectSameFromGbk("\x81" + form);
  }
}

TEST(CodePageTables, EveryUnitIsWrittenAsIconvWritesIt) {
  for (std::uint32_t first = 1; first < 0x10000; first += 64) {
    ByteBuffer wide;
    std::string utf8;
    for (std::uint32_t unit = first; unit < first + 64; ++unit) {
      // Each unit alone, with neighbours, and in a run the reference converts in one call.
      ByteBuffer alone;
      PutUnit(alone, 'a');
      PutUnit(alone, unit);
      PutUnit(alone, 'b');
      PutUnit(alone, 0);
      ExpectSameFromWide(alone);
      PutUnit(wide, unit);
      if (unit < 0xD800 || unit > 0xDFFF) {
        ExpectSameFromUtf8(Utf8Of(unit));
        utf8 += Utf8Of(unit);
      }
    }
    PutUnit(wide, 0);
    ExpectSameFromWide(wide);
    ExpectSameFromUtf8(utf8);
  }
  for (std::uint32_t cp : {0x10000U, 0x1F600U, 0x20087U, 0x20BB7U, 0xE0001U, 0xE007FU, 0x10FFFFU}) {
    ExpectSameFromUtf8("a" + Utf8Of(cp) + "b");
  }
}

TEST(SingleByteCodePages, EveryByteAndUnitConvertAsIconvConvertsThem) {
  for (int codePage : {kCodePageWindowsLatin1, kCodePageUsAscii, kCodePageIsoLatin1}) {
    SCOPED_TRACE(codePage);
    // Every byte alone, and all of them in one text, zero byte and all.
    std::string all;
    for (int byte = 0; byte < 256; ++byte) {
      const std::string one(1, static_cast<char>(byte));
      ASSERT_EQ(ToWideText(one, codePage), IconvToWideText(one, codePage)) << byte;
      all += one;
    }
    ASSERT_EQ(ToWideText(all, codePage), IconvToWideText(all, codePage));
    ASSERT_EQ(ToWideText("", codePage), IconvToWideText("", codePage));
    // Every unit between neighbours, then pairs, lone surrogates, a zero unit and an odd byte.
    for (std::uint32_t unit = 1; unit < 0x10000; ++unit) {
      ByteBuffer wide;
      PutUnit(wide, 'a');
      PutUnit(wide, unit);
      PutUnit(wide, 'b');
      PutUnit(wide, 0);
      ASSERT_EQ(FromWideText(wide, codePage), IconvFromWideText(wide, codePage)) << unit;
    }
    ByteBuffer odd;
    for (std::uint32_t unit :
         {0xD83DU, 0xDE00U, 0x41U, 0xDE00U, 0xD800U, 0xE9U, 0x20ACU, 0xD800U, 0U, 0x42U}) {
      PutUnit(odd, unit);
    }
    ASSERT_EQ(FromWideText(odd, codePage), IconvFromWideText(odd, codePage));
    odd.push_back(0x41);
    odd.erase(odd.begin() + 16, odd.end() - 1);
    ASSERT_EQ(FromWideText(odd, codePage), IconvFromWideText(odd, codePage));
    ASSERT_EQ(FromWideText({}, codePage), IconvFromWideText({}, codePage));
  }
}

// Texts that mix what the tables hold with what they do not: ASCII, 936 characters, the euro
// sign, forms, private use, U+FFFD, surrogates, ill-formed UTF-8 and zero bytes.
class RandomTexts : public ::testing::Test {
 protected:
  std::mt19937 m_random{20240611};

  std::uint32_t Below(std::uint32_t bound) {
    return static_cast<std::uint32_t>(m_random() % bound);
  }

  std::uint32_t CodePoint() {
    static constexpr std::array<std::uint32_t, 16> kPicks = {
        0x41,   0x2F,   0x40,    0x4F60,  0x20AC,  0xE000, 0xFFFD,   0x00F1,
        0xD55C, 0xFEFF, 0x1F680, 0x20087, 0xE0001, 0xFFFF, 0x10FFFF, 0x00B7};
    switch (Below(4)) {
      case 0:
        return kPicks[Below(kPicks.size())];
      case 1:
        return 0x20 + Below(0x60);
      case 2:
        return 1 + Below(0xFFFF);
      default:
        return 1 + Below(0x10FFFF);
    }
  }

  std::string Utf8Text() {
    std::string text;
    const std::uint32_t length = Below(40);
    for (std::uint32_t k = 0; k < length; ++k) {
      switch (Below(8)) {
        case 0:
          // Ill-formed: a stray byte, or a sequence cut short.
          text += static_cast<char>(0x80 + Below(0x80));
          break;
        case 1: {
          const std::string whole = Utf8Of(CodePoint());
          text += whole.substr(0, 1 + Below(static_cast<std::uint32_t>(whole.size())));
          break;
        }
        case 2:
          if (Below(8) == 0) text += '\0';
          break;
        default: {
          const std::uint32_t cp = CodePoint();
          if (cp < 0xD800 || cp > 0xDFFF) text += Utf8Of(cp);
        }
      }
    }
    return text;
  }

  std::string GbkText() {
    std::string text;
    const std::uint32_t length = Below(40);
    for (std::uint32_t k = 0; k < length; ++k) {
      switch (Below(6)) {
        case 0:
          text += static_cast<char>(Below(256));
          break;
        case 1:
          text += FormAt(Below(1300000));
          break;
        case 2:
          text += static_cast<char>(0x81 + Below(126));
          text += static_cast<char>(0x30 + Below(10));
          break;
        default:
          text += static_cast<char>(0x81 + Below(126));
          text += static_cast<char>(0x40 + Below(0xBF));
      }
    }
    return text;
  }

  ByteBuffer WideText() {
    ByteBuffer wide;
    const std::uint32_t length = Below(40);
    for (std::uint32_t k = 0; k < length; ++k) {
      const std::uint32_t pick = Below(6);
      if (pick == 0) {
        PutUnit(wide, 0xD800 + Below(0x800));  // lone or paired surrogates
      } else if (pick == 1 && Below(4) == 0) {
        PutUnit(wide, 0);
      } else {
        const std::uint32_t cp = CodePoint();
        if (cp >= 0x10000) {
          PutUnit(wide, 0xD800 + ((cp - 0x10000) >> 10));
          PutUnit(wide, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
          PutUnit(wide, cp);
        }
      }
    }
    if (Below(3) != 0) PutUnit(wide, 0);
    if (Below(10) == 0) wide.push_back(0x41);  // an odd byte at the end
    return wide;
  }
};

TEST_F(RandomTexts, ConvertAsIconvDoes) {
  for (int round = 0; round < 20000; ++round) {
    const std::string utf8 = Utf8Text();
    ExpectSameFromUtf8(utf8);
    ExpectSameFromGbk(utf8);
    ExpectSameFromGbk(GbkText());
    ExpectSameFromGbk(IconvUtf8ToGbk(utf8));
    ExpectSameFromWide(WideText());
  }
}

// KeepsCharactersThroughGbk says exactly which characters come back from 936 unchanged and do
// not leave the euro sign's single byte for the double-byte routines to misread.
TEST(KeepsCharactersThroughGbk, ExactlyTheCharactersThatComeBack) {
  for (std::uint32_t cp = 1; cp < 0x10000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string utf8 = Utf8Of(cp);
    const std::string gbk = IconvUtf8ToGbk(utf8);
    const bool comesBack = IconvGbkToUtf8(gbk) == utf8 && gbk != "\x80";
    ASSERT_EQ(KeepsCharactersThroughGbk(utf8), comesBack) << std::hex << cp;
    ASSERT_EQ(KeepsCharactersThroughGbk("ab" + utf8 + "c"), comesBack) << std::hex << cp;
  }
  for (std::uint32_t cp : {0x10000U, 0x1F600U, 0xE0001U, 0x10FFFFU}) {
    EXPECT_TRUE(KeepsCharactersThroughGbk(Utf8Of(cp))) << std::hex << cp;
  }
  EXPECT_TRUE(KeepsCharactersThroughGbk(""));
  EXPECT_TRUE(KeepsCharactersThroughGbk("type@=spbc/sn@=飞翔的小鱼😀/"));
  const std::vector<std::string> refused = {
      "a\xFF", "\xE4\xBD", "\xEF\xBF\xBD", "\xC0\x80", std::string("a\0b", 3), "€"};
  for (const auto& text : refused) EXPECT_FALSE(KeepsCharactersThroughGbk(text)) << Hex(text);
}

}  // namespace
}  // namespace kestrova::text
