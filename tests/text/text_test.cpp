#include "text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/program_texts.h"

namespace kestrova::text {
namespace {

struct FindCase {
  std::string text;
  std::string needle;
  int start;
  Case mode;
  int expected;
};

class FindTextCases : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindTextCases, GivesOneBasedPositions) {
  const auto& c = GetParam();
  EXPECT_EQ(FindText(c.text, c.needle, c.start, c.mode), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Text, FindTextCases,
    ::testing::Values(
        FindCase{"abc", "", 0, Case::Sensitive, 1}, FindCase{"", "", 0, Case::Sensitive, -1},
        FindCase{"abc", "b", 5, Case::Sensitive, -1}, FindCase{"abc", "b", 0, Case::Sensitive, 2},
        FindCase{"abc", "", 4, Case::Sensitive, -1}, FindCase{"abcabc", "b", 3, Case::Sensitive, 5},
        FindCase{"abcabc", "b", 1, Case::Sensitive, 2},
        FindCase{"abc", "B", 0, Case::Sensitive, -1}, FindCase{"abc", "B", 0, Case::Insensitive, 2},
        FindCase{"ab", "abc", 0, Case::Sensitive, -1},
        // 81 61 is one character whose trail byte is "a": never a match start.
        FindCase{"\x81\x61", "a", 0, Case::Sensitive, -1},
        FindCase{"\x81\x61"
                 "a",
                 "A", 0, Case::Insensitive, 3},
        FindCase{"\xD6\xD0\xB9\xFA", "\xD0\xB9", 0, Case::Sensitive, -1},
        FindCase{"\xD6\xD0\xB9\xFA", "\xB9\xFA", 0, Case::Sensitive, 3},
        // A lead byte as the last byte ends the search.
        FindCase{"x\xB0", "y", 0, Case::Sensitive, -1}));

TEST(PercentDecode, DecodesEscapesByteForByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"a%41%62c", "aAbc"},
                                                                  {"%00x", "x"},
                                                                  {"100%", "100"},
                                                                  {"%G1", "\xE1"},
                                                                  {"%%41",
                                                                   "\xE4"
                                                                   "1"},
                                                                  {"%4", "@"},
                                                                  {"a+b", "a+b"},
                                                                  {"%2f%2F", "//"},
                                                                  {"%\xC4"
                                                                   "1",
                                                                   "\xE1"},
                                                                  {"", ""},
                                                                  {"%e4%bd%a0", "\xE4\xBD\xA0"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(PercentDecode(in), out) << in;
}

TEST(PercentDecode, ConvertsFromUtf8OnRequest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%e4%bd%a0", "\xC4\xE3"},
      {"type@=spbc/gn@=%E7%81%AB%E7%AE%AD/", "type@=spbc/gn@=\xBB\xF0\xBC\xFD/"},
      // Invalid UTF-8 becomes "?"; a character code page 936 lacks keeps its four-byte form.
      {"a%FFb", "a?b"},
      {"%E4%BD", "?"},
      {"%F0%9F%98%80", "\x94\x39\xFC\x36"},
      {"a%00b", "ab"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(PercentDecode(in, Utf8::ConvertToGbk), out) << in;
}

TEST(CodePages, ConvertThroughUtf16) {
  EXPECT_EQ(ToWideText("A"), (ByteBuffer{0x41, 0, 0, 0}));
  EXPECT_EQ(ToWideText("\xC4\xE3", kCodePageGbk), (ByteBuffer{0x60, 0x4F, 0, 0}));
  EXPECT_EQ(ToWideText("\xE4\xBD\xA0"), (ByteBuffer{0x60, 0x4F, 0, 0}));
  EXPECT_EQ(ToWideText("\xC0\x80"), (ByteBuffer{0xFD, 0xFF, 0xFD, 0xFF, 0, 0}));
  EXPECT_TRUE(ToWideText("").empty());
  EXPECT_EQ(FromWideText({}), "");
  EXPECT_EQ(FromWideText(ByteBuffer{0x41, 0, 0, 0, 0x42, 0}), "A");
  EXPECT_EQ(FromWideText(ByteBuffer{0x60, 0x4F, 0, 0}), "\xC4\xE3");
  // A lone high surrogate is one "?" and does not swallow the character after it.
  EXPECT_EQ(FromWideText(ByteBuffer{0x00, 0xD8, 0x41, 0, 0, 0}), "?A");
  EXPECT_EQ(FromWideText(ByteBuffer{0x3D, 0xD8, 0x00, 0xDE, 0x41, 0}), "?A");
  EXPECT_EQ(Utf8ToGbk("飞翔的小鱼"), "\xB7\xC9\xCF\xE8\xB5\xC4\xD0\xA1\xD3\xE3");
  EXPECT_EQ(GbkToUtf8(Utf8ToGbk("主播小美 abc")), "主播小美 abc");
}

// The characters where GB2312-style tables and Windows' 936 disagree: names and messages are
// shown as the platform's users typed them, so ours must be Windows' in both directions.
TEST(CodePages, Gbk936AsWindowsMapsIt) {
  struct Mapping {
    AnsiText gbk;
    ByteBuffer wide;
  };
  const std::vector<Mapping> mappings = {{"\x80", {0xAC, 0x20, 0, 0}},
                                         {"\xA1\xA4", {0xB7, 0x00, 0, 0}},
                                         {"\xA1\xAA", {0x14, 0x20, 0, 0}},
                                         {"\xA8\x44", {0x15, 0x20, 0, 0}}};
  for (const auto& m : mappings) {
    EXPECT_EQ(ToWideText(m.gbk, kCodePageGbk), m.wide) << m.gbk;
    EXPECT_EQ(FromWideText(m.wide, kCodePageGbk), m.gbk) << m.gbk;
  }
  // A byte 936 does not define reads as U+FFFD; a character it lacks writes as "?".
  EXPECT_EQ(ToWideText("\xFF"
                       "A",
                       kCodePageGbk),
            (ByteBuffer{0xFD, 0xFF, 0x41, 0, 0, 0}));
  EXPECT_EQ(FromWideText(ByteBuffer{0xFB, 0x30, 0x41, 0, 0, 0}, kCodePageGbk), "?A");
}

TEST(CodePages, SingleByteCodePagesAndUnknownOnes) {
  EXPECT_EQ(ToWideText("\x80\x81", kCodePageWindowsLatin1),
            (ByteBuffer{0xAC, 0x20, 0xFD, 0xFF, 0, 0}));
  EXPECT_EQ(ToWideText("A\x80", kCodePageUsAscii), (ByteBuffer{0x41, 0, 0xFD, 0xFF, 0, 0}));
  EXPECT_EQ(ToWideText("\xFF", kCodePageIsoLatin1), (ByteBuffer{0xFF, 0, 0, 0}));
  const ByteBuffer eAcuteThenAmacron{0xE9, 0, 0x00, 0x01, 0, 0};
  EXPECT_EQ(FromWideText(eAcuteThenAmacron, kCodePageWindowsLatin1), "\xE9?");
  EXPECT_EQ(FromWideText(eAcuteThenAmacron, kCodePageUsAscii), "??");
  EXPECT_EQ(FromWideText(eAcuteThenAmacron, kCodePageIsoLatin1), "\xE9?");
  // A code page we do not convert gives nothing rather than a guess.
  EXPECT_TRUE(ToWideText("A", 437).empty());
  EXPECT_EQ(FromWideText(ByteBuffer{0x41, 0, 0, 0}, 437), "");
}

// Long texts cross the converter's internal chunks; a character that no chunk boundary may
// split or drop sits on each side of one.
TEST(CodePages, LongTextsSurviveChunking) {
  AnsiText utf8;
  for (int i = 0; i < 200; ++i) utf8 += "火箭a";
  const AnsiText gbk = Utf8ToGbk(utf8);
  ASSERT_EQ(gbk.size(), 200U * 5U);
  EXPECT_EQ(GbkToUtf8(gbk), utf8);
  // A character 936 lacks after the first chunk becomes exactly its form, or one "?" when it has
  // none (U+E000 is private use, two bytes in GB18030), and the chunks after it are intact.
  const AnsiText mixed = Utf8ToGbk(utf8 + "😀" + "\uE000" + utf8);
  EXPECT_EQ(mixed, gbk + "\x94\x39\xFC\x36" + "?" + gbk);
  EXPECT_EQ(GbkToUtf8(mixed), utf8 + "😀" + "?" + utf8);
}

struct FormCase {
  const char* what;
  AnsiText utf8;
  AnsiText gbk;
};

// Names keep every character: what 936 holds keeps its bytes, what it lacks is written in its
// GB18030 four-byte form, and reading 936 gives the character back, in both the window's
// conversion (GbkToUtf8) and in ToWideText.
TEST(CodePages, FourByteFormsForWhat936Lacks) {
  const std::vector<FormCase> cases = {
      {"rocket U+1F680", "🚀", "\x95\x30\x8B\x34"},
      {"grinning face U+1F600", "😀", "\x94\x39\xFC\x36"},
      {"extension B U+20BB7", "𠮷", "\x95\x34\xB2\x35"},
      {"first beyond U+FFFF", "\U00010000", "\x90\x30\x81\x30"},
      {"last code point", "\U0010FFFF", "\xE3\x32\x9A\x35"},
      // glibc writes U+20087 as FE 51, which Windows' 936 reads as a private-use character:
      // beyond U+FFFF only the counted four-byte forms are used.
      {"extension B U+20087", "\U00020087", "\x95\x32\x90\x31"},
      // A tag character, which glibc's 936 drops without an error.
      {"tag U+E0001", "\U000E0001", "\xD3\x36\x95\x39"},
      {"n with tilde U+00F1", "ñ", "\x81\x30\x8A\x39"},
      {"hangul U+D55C", "한", "\x83\x36\x84\x33"},
      {"e acute, in 936", "é", "\xA8\xA6"},
      {"euro, Windows' 0x80", "€", "\x80"},
      {"a 936 character", "火", "\xBB\xF0"},
      {"mixed", "a😀1/火",
       "a\x94\x39\xFC\x36"
       "1/\xBB\xF0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToGbk(c.utf8), c.gbk) << c.what;
    EXPECT_EQ(GbkToUtf8(c.gbk), c.utf8) << c.what;
    EXPECT_EQ(ToWideText(c.gbk, kCodePageGbk), ToWideText(c.utf8)) << c.what;
    EXPECT_EQ(ToWideText(c.gbk, kCodePageSystem), ToWideText(c.utf8)) << c.what;
  }
}

// Only Utf8ToGbk writes forms: FromWideText keeps the code page's default character (also for
// the tag characters glibc would drop), and characters without a four-byte form stay "?" on
// the received path too.
TEST(CodePages, QuestionMarkWhereThereIsNoForm) {
  for (const char* utf8 : {"😀", "ñ", "\U000E0001"}) {
    EXPECT_EQ(FromWideText(ToWideText(utf8), kCodePageGbk), "?") << utf8;
  }
  // Private use (AA A1 in GB18030), two characters GB18030 writes in two bytes (FE 59, A6 D9),
  // and U+FFFD, which stands for a character lost already and so keeps texts their length
  // through UTF-8.
  for (const char* utf8 : {"\uE000", "\u9FB4", "\uFE10", "\uFFFD"}) {
    EXPECT_EQ(Utf8ToGbk(AnsiText("a") + utf8 + "b"), "a?b") << utf8;
  }
}

// Bytes that only look like a four-byte form read as they always did: a U+FFFD for each lead
// byte and the digits as digits.
TEST(CodePages, GarbledFormsReadAsBefore) {
  const AnsiText r = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
  const std::vector<std::pair<AnsiText, AnsiText>> cases = {
      {"\x81\x30\x81", r + "0" + r},
      {"\x81\x30\x81\x29", r + "0" + r + ")"},
      {"\x81\x30", r + "0"},
      // Beyond U+10FFFF, in the gap between the two planes' forms, and U+FFFD's own form.
      {"\xE3\x32\x9A\x36", r + "2" + r + "6"},
      {"\x85\x30\x81\x30", r + "0" + r + "0"},
      {"\x84\x31\xA4\x37", r + "1" + r + "7"},
      // A form followed by a lone lead byte, and by the first half of another form.
      {"\x95\x30\x8B\x34\x81", "🚀" + r},
      {"\x95\x30\x8B\x34\x95\x30", "🚀" + r + "0"},
  };
  for (const auto& [gbk, utf8] : cases) EXPECT_EQ(GbkToUtf8(gbk), utf8) << gbk;
}

// Names mix the protocol's own bytes ("/", "@", digits) with 936 characters and characters that
// only have four-byte forms, whose second and fourth bytes are digits. Every search must find
// exactly the characters the text has, where they stand; each entry is one character.
TEST(CodePages, FourByteFormsKeepSearchesOnWholeCharacters) {
  const std::vector<std::vector<AnsiText>> texts = {
      {"😀", "9", "6", "/", "🚀", "0", "4", "@", "火", "/"},
      {"1", "𠮷", "4", "5", "/", "ñ", "0", "9", "/", "😀", "@", "6"},
      {"/", "한", "3", "/", "中", "4", "🚀", "🚀", "4", "/", "0", "😀"},
      {"😀", "😀", "9", "6", "\U0010FFFF", "2", "5", "/", "/", "@", "5"},
  };
  const std::vector<AnsiText> needles = {"/", "@", "0", "1", "2", "3", "4", "5", "6", "9"};
  for (const auto& characters : texts) {
    AnsiText utf8;
    AnsiText gbk;
    std::vector<int> starts;  // 1-based positions in the 936 text
    for (const auto& character : characters) {
      starts.push_back(static_cast<int>(gbk.size()) + 1);
      utf8 += character;
      gbk += Utf8ToGbk(character);
    }
    ASSERT_EQ(Utf8ToGbk(utf8), gbk) << utf8;
    for (const auto& needle : needles) {
      std::vector<int> expected;
      for (std::size_t i = 0; i < characters.size(); ++i) {
        if (characters[i] == needle) expected.push_back(starts[i]);
      }
      std::vector<int> found;
      for (int p = FindText(gbk, needle); p != -1; p = FindText(gbk, needle, p + 1)) {
        found.push_back(p);
      }
      EXPECT_EQ(found, expected) << utf8 << " needle " << needle;
      EXPECT_EQ(CountOccurrences(gbk, needle), static_cast<std::int32_t>(expected.size()))
          << utf8 << " needle " << needle;
    }
    // SplitText cuts at the real slashes only, so each piece reads back as the characters
    // between them.
    std::vector<AnsiText> pieces(1);
    for (const auto& character : characters) {
      if (character == "/") {
        pieces.emplace_back();
      } else {
        pieces.back() += character;
      }
    }
    if (pieces.back().empty()) pieces.pop_back();
    std::vector<AnsiText> split;
    for (const auto& piece : SplitText(gbk, "/")) split.push_back(GbkToUtf8(piece));
    EXPECT_EQ(split, pieces) << utf8;
  }
}

// The broadcast's own fields around names full of digits and forms.
TEST(CodePages, FieldsAroundFourByteForms) {
  const AnsiText body = Utf8ToGbk("type@=spbc/sn@=😀9🚀0/dn@=主播𠮷5/gn@=火箭/gc@=1/gb@=1/rid@=😀/");
  EXPECT_EQ(TextBetween(body, "sn@=", "/"), Utf8ToGbk("😀9🚀0"));
  EXPECT_EQ(TextBetween(body, "dn@=", "/"), Utf8ToGbk("主播𠮷5"));
  EXPECT_EQ(TextBetween(body, "/gb@=", "/"), "1");
  EXPECT_EQ(GbkToUtf8(TextBetween(body, "rid@=", "/")), "😀");
  EXPECT_EQ(CountOccurrences(body, "@="), 7);
}

struct BetweenCase {
  std::string text;
  std::string left;
  std::string right;
  Case mode;
  std::string expected;
};

class TextBetweenCases : public ::testing::TestWithParam<BetweenCase> {};

TEST_P(TextBetweenCases, TakesTheTextAfterLeftUpToRight) {
  const auto& c = GetParam();
  EXPECT_EQ(TextBetween(c.text, c.left, c.right, 0, c.mode), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Text, TextBetweenCases,
    ::testing::Values(BetweenCase{"/gb@=1/", "/gb@=", "/", Case::Sensitive, "1"},
                      BetweenCase{"/gb@=1", "/gb@=", "/", Case::Sensitive, ""},
                      BetweenCase{"x/gb@=/", "/gb@=", "/", Case::Sensitive, ""},
                      BetweenCase{"a/b/gb@=7/", "/gb@=", "/", Case::Sensitive, "7"},
                      BetweenCase{"/GB@=1/", "/gb@=", "/", Case::Sensitive, ""},
                      BetweenCase{"/GB@=1/", "/gb@=", "/", Case::Insensitive, "1"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(TextBetween, QuoteTokenInProgramBytes) {
  const AnsiText& token = Texts().quoteToken;
  EXPECT_EQ(TextBetween("name=\"x\"", "name=" + token, token), "x");
  EXPECT_EQ(TextBetween("k=v;", "k=", ";", 3), "");
}

TEST(SplitText, PiecesBetweenSeparators) {
  using Pieces = std::vector<AnsiText>;
  EXPECT_EQ(SplitText("", ","), Pieces{});
  EXPECT_EQ(SplitText("abc", ","), Pieces{"abc"});
  EXPECT_EQ(SplitText(",a,,b,", ","), (Pieces{"", "a", "", "b"}));
  EXPECT_EQ(SplitText("Fri Jul 14 10:40:00 UTC+0800 2017", " ").size(), 6U);
  // 81 40 holds "@" as its trail byte: not a separator.
  EXPECT_EQ(SplitText("\x81\x40@x", "@"), (Pieces{"\x81\x40", "x"}));
}

TEST(TrimSpaces, OnlyAsciiAndFullWidthSpaces) {
  EXPECT_EQ(TrimSpaces("  a b  "), "a b");
  EXPECT_EQ(TrimSpaces("\xA1\xA1 a\xA1\xA1"), "a");
  EXPECT_EQ(TrimSpaces("\ta\n"), "\ta\n");
  EXPECT_EQ(TrimSpaces("\xB0\xA1\xA1\xA1"), "\xB0\xA1");
  EXPECT_EQ(TrimSpaces("   "), "");
}

TEST(CountOccurrences, NeverOverlaps) {
  EXPECT_EQ(CountOccurrences("aaaa", "aa"), 2);
  EXPECT_EQ(CountOccurrences("Type@=SPBC/ type@=spbc/", "type@=spbc/"), 2);
  EXPECT_EQ(CountOccurrences("Type@=SPBC/ type@=spbc/", "type@=spbc/", Case::Sensitive), 1);
  EXPECT_EQ(CountOccurrences("", "a"), 0);
  EXPECT_EQ(CountOccurrences("a", ""), 0);
}

TEST(ReplaceAll, ScansWholeCharacters) {
  EXPECT_EQ(ReplaceAll("a@Sb@S", "@S", "/"), "a/b/");
  EXPECT_EQ(ReplaceAll("\x81\x40S", "@S", "/"), "\x81\x40S");
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
}

TEST(Texts, ConvertedOnceToCodePage936) {
  EXPECT_EQ(Texts().startCaption, "\xBF\xAA\xC6\xF4\xBC\xE0\xBF\xD8");
  EXPECT_EQ(Texts().quoteToken, "#\xD2\xFD\xBA\xC5");
}

}  // namespace
}  // namespace kestrova::text
