/*
 * Tests RegexObject, which runs a pattern over code page 936 text and keeps the outcome for later
 * queries. Match stores the pattern and its matches, and MatchCount, SubMatchCount, MatchText,
 * SubMatchText and ReplaceText then read those stored results, with match and group indexes
 * counted from 1. Parameterized suites check match counts and replacement strings for option sets
 * built from MatchOptions. The last test checks that LastMatchFinder, run over the same subject in
 * UTF-8, gives the same groups as the object's last match.
 */
#include "text/regex_object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/program_texts.h"
#include "text/text.h"

namespace kestrova::text {
namespace {

// A fresh object holds no matches. Asking for a match that does not exist gives empty text and
// sets the position out-parameter to -2, overwriting whatever it held before (7 here).
TEST(RegexObject, BeforeAnyMatchEverythingIsEmpty) {
  RegexObject regex;
  std::int32_t position = 7;
  EXPECT_EQ(regex.GetPattern(), "");
  EXPECT_EQ(regex.MatchCount(), 0);
  EXPECT_EQ(regex.SubMatchCount(), 0);
  EXPECT_EQ(regex.MatchText(1, position), "");
  EXPECT_EQ(position, -2);
  EXPECT_EQ(regex.ReplaceText("x"), "");
}

// Match returns true whenever the pattern compiles, even with zero matches, and ReplaceText then
// gives back the subject unchanged.
TEST(RegexObject, NothingMatchedIsStillASuccessfulMatch) {
  RegexObject regex;
  EXPECT_TRUE(regex.Match("z+", "abc"));
  EXPECT_EQ(regex.MatchCount(), 0);
  EXPECT_EQ(regex.SubMatchCount(), 0);
  EXPECT_EQ(regex.GetPattern(), "z+");
  EXPECT_EQ(regex.ReplaceText("x"), "abc");
}

// A pattern that fails to compile makes Match return false, and ReplaceText then gives empty text
// rather than the subject, unlike the zero-match case above.
TEST(RegexObject, RejectedPatternGivesFalseAndEmptyResults) {
  RegexObject regex;
  EXPECT_FALSE(regex.Match("(", "abc"));
  EXPECT_EQ(regex.MatchCount(), 0);
  EXPECT_EQ(regex.MatchText(1), "");
  EXPECT_EQ(regex.ReplaceText("x"), "");
}

struct CountCase {
  const char* pattern;
  std::string subject;
  MatchOptions options;
  int count;
};

class MatchCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(MatchCounts, AsVbscriptWould) {
  RegexObject regex;
  ASSERT_TRUE(regex.Match(GetParam().pattern, GetParam().subject, GetParam().options));
  EXPECT_EQ(regex.MatchCount(), GetParam().count);
}

// The defaults ignore letter case, let ^ and $ act at line breaks, find every match and keep the
// quote token literal; each constant changes one or more of these.
const MatchOptions kDefault{};
const MatchOptions kCaseRespected{LetterCase::Respect};
const MatchOptions kTextEnds{LetterCase::Ignore, LineAnchors::AtTextEnds};
const MatchOptions kFirstOnly{LetterCase::Ignore, LineAnchors::AtLineBreaks, MatchScope::FirstOnly};
const MatchOptions kQuote{LetterCase::Ignore, LineAnchors::AtLineBreaks, MatchScope::All,
                          QuoteToken::Expand};

// Worked points: "." skips \n but matches \r. Matches never overlap, so "aa" in five a's counts 2.
// "x*" over "ab" matches empty at offsets 0, 1 and 2, giving 3. A trail byte inside a double-byte
// character is never matched on its own.
INSTANTIATE_TEST_SUITE_P(
    Semantics, MatchCounts,
    ::testing::Values(CountCase{"a.b", "a\nb", kDefault, 0}, CountCase{"a.b", "a\rb", kDefault, 1},
                      CountCase{"a[\\s\\S]b", "a\nb", kDefault, 1},
                      CountCase{"\\d{10}", "12345678901", kDefault, 1},
                      CountCase{"\\d", "a1b2c3", kDefault, 3},
                      CountCase{"\\d", "a1b2c3", kFirstOnly, 1},
                      CountCase{"^b", "a\nb", kDefault, 1}, CountCase{"^b", "a\nb", kTextEnds, 0},
                      CountCase{"a$", "a\n", kTextEnds, 0}, CountCase{"ABC", "abc", kDefault, 1},
                      CountCase{"ABC", "abc", kCaseRespected, 0},
                      CountCase{"aa", "aaaaa", kDefault, 2},
                      // 81 61 is one double-byte character whose trail byte is "a".
                      CountCase{"A", "\x81\x61", kDefault, 0},
                      CountCase{"a",
                                "\x81\x61"
                                "a",
                                kDefault, 1},
                      CountCase{"x*", "ab", kDefault, 3},
                      // Code page 936 letters in the pattern match themselves.
                      CountCase{"\xBB\xF0+", "\xBB\xF0\xBB\xF0\xBC\xFD", kDefault, 1}));

// With Expand, the token becomes a double quote before compiling, and GetPattern reports the
// expanded pattern. Without it, the token stays literal and finds nothing in this subject.
TEST(RegexObject, QuoteTokenStandsForAQuoteOnlyWhenExpanded) {
  const AnsiText pattern = "name=" + Texts().quoteToken + "(\\w+)";
  RegexObject regex;
  ASSERT_TRUE(regex.Match(pattern, "name=\"x\"", kQuote));
  EXPECT_EQ(regex.SubMatchText(1, 1), "x");
  EXPECT_EQ(regex.GetPattern(), "name=\"(\\w+)");
  ASSERT_TRUE(regex.Match(pattern, "name=\"x\""));
  EXPECT_EQ(regex.MatchCount(), 0);
  EXPECT_EQ(regex.GetPattern(), pattern);
}

// A group that took no part in the match reads as empty text, yet SubMatchCount still counts both
// groups.
TEST(RegexObject, GroupOutsideTheMatchIsEmpty) {
  RegexObject regex;
  ASSERT_TRUE(regex.Match("(x)|(y)", "y"));
  EXPECT_EQ(regex.SubMatchCount(), 2);
  EXPECT_EQ(regex.SubMatchText(1, 1), "");
  EXPECT_EQ(regex.SubMatchText(1, 2), "y");
}

// Positions are 0-based byte offsets. "中" is two bytes, so the first "a" sits at 2 and the second
// at 2+1+2=5.
TEST(RegexObject, PositionsAreByteOffsetsOfTheMatchItself) {
  const AnsiText middle = Utf8ToGbk("中");  // two bytes
  const AnsiText subject = middle + "a" + middle + "a";
  RegexObject regex;
  ASSERT_TRUE(regex.Match("(a)", subject));
  std::int32_t position = 0;
  EXPECT_EQ(regex.MatchText(1, position), "a");
  EXPECT_EQ(position, 2);
  EXPECT_EQ(regex.MatchText(2, position), "a");
  EXPECT_EQ(position, 5);
  EXPECT_EQ(regex.SubMatchText(2, 1, position), "a");
  EXPECT_EQ(position, 5);
  EXPECT_EQ(regex.MatchText(3, position), "");
  EXPECT_EQ(position, -2);
  // Positions belong to the newest Match: the second "a" of "aa" is at 1.
  ASSERT_TRUE(regex.Match("a", "aa"));
  EXPECT_EQ(regex.MatchText(2, position), "a");
  EXPECT_EQ(position, 1);
}

struct ReplaceCase {
  const char* pattern;
  std::string subject;
  const char* replacement;
  MatchOptions options;
  std::string expected;
};

class Replaces : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(Replaces, WithVbscriptReplacementSyntax) {
  RegexObject regex;
  ASSERT_TRUE(regex.Match(GetParam().pattern, GetParam().subject, GetParam().options));
  EXPECT_EQ(regex.ReplaceText(GetParam().replacement), GetParam().expected);
}

// "$n" and "$&" insert a group and the whole match, "$$" inserts a dollar, and "$`" and "$'"
// insert the text before and after the match. "$9" for a missing group and "$x" stay literal. Each
// empty "x*" match inserts one "-". The last case keeps the 936 characters around the replaced "a"
// whole.
INSTANTIATE_TEST_SUITE_P(
    Semantics, Replaces,
    ::testing::Values(ReplaceCase{"(\\w+)@(\\w+)", "a@b c@d", "$2-$1", kDefault, "b-a d-c"},
                      ReplaceCase{"b", "abc", "[$&$&]", kDefault, "a[bb]c"},
                      ReplaceCase{"b", "abc", "$$", kDefault, "a$c"},
                      ReplaceCase{"(b)", "abc", "$9$x$", kDefault, "a$9$x$c"},
                      ReplaceCase{"b", "abc", "$`|$'", kDefault, "aa|cc"},
                      ReplaceCase{"\\d", "1a2", "#", kFirstOnly, "#a2"},
                      ReplaceCase{"x*", "ab", "-", kDefault, "-a-b-"},
                      ReplaceCase{"(x)|y", "y", "<$1>", kDefault, "<>"},
                      ReplaceCase{"a",
                                  "\xD6\xD0"
                                  "a\xB9\xFA",
                                  "\xBB\xF0", kDefault, "\xD6\xD0\xBB\xF0\xB9\xFA"}));

// A copy keeps the matches from the moment it was made. A later Match on the original leaves them
// alone, and Destroy empties only the copy.
TEST(RegexObject, CopySharesMatchesAndKeepsThemAfterTheOriginalMovesOn) {
  RegexObject regex;
  ASSERT_TRUE(regex.Match("(\\d+)", "a12b"));
  RegexObject copy = regex.Copy();
  ASSERT_TRUE(regex.Match("z", "q"));
  EXPECT_EQ(copy.SubMatchText(1, 1), "12");
  EXPECT_EQ(copy.ReplaceText("#"), "a#b");
  copy.NoOperation();
  copy.Destroy();
  EXPECT_EQ(copy.MatchCount(), 0);
  EXPECT_EQ(copy.GetPattern(), "");
  EXPECT_EQ(regex.GetPattern(), "z");
}

// Exponential backtracking over 40 a's is cut off: Match returns false and records no matches.
TEST(RegexObject, RunawayBacktrackingEndsWithoutMatches) {
  RegexObject regex;
  const std::string subject = std::string(40, 'a') + "yx";
  EXPECT_FALSE(regex.Match("(a|aa)+(a|aa)+[bc]x", subject));
  EXPECT_EQ(regex.MatchCount(), 0);
}

// LastMatchFinder over the UTF-8 text gives the groups SubMatchText(MatchCount(), g) gives over
// the 936 text, and no match wherever Match leaves none, runaway backtracking included.
TEST(LastMatchFinder, GivesTheGroupsOfRegexObjectsLastMatch) {
  struct Case {
    AnsiText pattern;
    MatchOptions options;
    std::string subject;
    bool matches;
  };
  const AnsiText& quote = Texts().quoteToken;
  const MatchOptions firstOnly{LetterCase::Ignore, LineAnchors::AtLineBreaks, MatchScope::FirstOnly,
                               QuoteToken::Literal};
  const MatchOptions quotes{LetterCase::Respect, LineAnchors::AtTextEnds, MatchScope::All,
                            QuoteToken::Expand};
  // The cases cover an optional group, first-only scope, 936 text with a four-byte form, empty
  // matches, expanded quote tokens, runaway backtracking, a pattern that does not compile and a
  // plain miss.
  const std::vector<Case> cases = {
      {"(a)(b)?", {}, "ab a A", true},
      {"(a)(b)?", firstOnly, "xa ab", true},
      {"k=(.*?)/(\\d+)?", {}, Utf8ToGbk("k=火箭/12 K=😀/"), true},
      {"(x*)", {}, "abc", true},
      {quote + "(\\w+)" + quote, quotes, "say \"hi\" and \"yo\"", true},
      {"(a|aa)+(a|aa)+[bc]x", {}, std::string(40, 'a') + "yx", false},
      {"(unclosed", {}, "unclosed", false},
      {"(z)", {}, "abc", false},
  };
  for (const auto& c : cases) {
    const AnsiText& pattern = c.pattern;
    RegexObject regex;
    // The return value is not used; only MatchCount decides whether a last match exists.
    regex.Match(pattern, c.subject, c.options);
    LastMatchFinder finder(pattern, c.options);
    const bool found = finder.Find(GbkToUtf8(c.subject));
    // Find must agree both with whether Match recorded any match and with the case's expectation.
    ASSERT_EQ(found, regex.MatchCount() > 0) << c.pattern;
    ASSERT_EQ(found, c.matches) << c.pattern;
    if (!found) continue;
    EXPECT_EQ(finder.GroupCount(), regex.SubMatchCount()) << c.pattern;
    const std::string utf8 = GbkToUtf8(c.subject);
    for (std::int32_t g = 1; g <= finder.GroupCount(); ++g) {
      const auto span = finder.Group(g);
      // A span is a byte range in the UTF-8 text. It is cut out and converted back to 936 to
      // compare with SubMatchText; a group without a span compares as empty.
      const AnsiText text =
          span ? Utf8ToGbk(utf8.substr(span->begin, span->end - span->begin)) : AnsiText{};
      EXPECT_EQ(text, regex.SubMatchText(regex.MatchCount(), g)) << c.pattern << " group " << g;
    }
    // Group indexes run from 1 to GroupCount, so 0 and one past the end give no value.
    EXPECT_FALSE(finder.Group(0).has_value());
    EXPECT_FALSE(finder.Group(finder.GroupCount() + 1).has_value());
  }
}

}  // namespace
}  // namespace kestrova::text
