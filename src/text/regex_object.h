#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ports/types.h"

// A regular-expression object with the behaviour of the VBScript engine the program was written
// against: Match sets the options and the pattern and runs it once over a subject; the reading
// operations then look at what that Match left. Texts in and out are code page 936; the engine
// itself works on characters, so a case-insensitive match never lands on the trail byte of a
// double-byte character.
//
// Not thread-safe: an object is used by the thread that made it. Copies share the compiled
// pattern and the matches (both immutable) and copy the subject.
namespace kestrova::text {

enum class LetterCase { Ignore, Respect };
// Whether ^ and $ also match at line feeds.
enum class LineAnchors { AtLineBreaks, AtTextEnds };
enum class MatchScope { All, FirstOnly };
// Whether "#引号" in the pattern stands for a double quote.
enum class QuoteToken { Literal, Expand };

struct MatchOptions {
  LetterCase letterCase = LetterCase::Ignore;
  LineAnchors lineAnchors = LineAnchors::AtLineBreaks;
  MatchScope scope = MatchScope::All;
  QuoteToken quoteToken = QuoteToken::Literal;
};

class RegexObject {
 public:
  RegexObject();
  ~RegexObject();
  RegexObject(const RegexObject& other);
  RegexObject& operator=(const RegexObject& other);
  RegexObject(RegexObject&& other) noexcept;
  RegexObject& operator=(RegexObject&& other) noexcept;

  // The operations, in the order of the object's table.

  // Releases the engine and the matches and clears the subject; the object is then as new.
  void Destroy();
  RegexObject Copy() const;
  // True when the pattern compiled and ran, whether or not anything matched. False (a rejected
  // pattern, or a subject that needs more work than the engine allows) leaves no matches; the
  // pattern and the subject are kept, as the engine keeps a pattern it has not yet compiled.
  bool Match(const AnsiText& pattern, const AnsiText& subject, const MatchOptions& options = {});
  void NoOperation() const;
  // Empty before the first Match.
  AnsiText GetPattern() const;
  // The stored subject with the matches of the last Match replaced; the replacement may use
  // $1..$9 (a group's text), $& (the whole match) and $$ (a dollar sign). Empty without a
  // successful Match.
  AnsiText ReplaceText(const AnsiText& replacement) const;
  std::int32_t MatchCount() const;
  // Match n (1-based); an index out of range gives an empty text. The overloads with a position
  // also write the match's 0-based byte offset in the subject (-2 when there is no such match).
  AnsiText MatchText(std::int32_t n) const;
  AnsiText MatchText(std::int32_t n, std::int32_t& position) const;
  // Group g (1-based) of match n; a group that took part in no match is empty.
  AnsiText SubMatchText(std::int32_t n, std::int32_t g) const;
  AnsiText SubMatchText(std::int32_t n, std::int32_t g, std::int32_t& position) const;
  // The number of groups of the first match; 0 when nothing matched.
  std::int32_t SubMatchCount() const;

  struct Engine;
  struct Matches;

 private:
  std::shared_ptr<const Engine> m_engine;
  std::shared_ptr<const Matches> m_matches;
  AnsiText m_subject;
};

// RegexObject's Match and SubMatchText(MatchCount(), g) for callers on the path of every
// message that hold the subject in UTF-8 already: the groups of the last match, as byte spans of
// the UTF-8 text. Over a UTF-8 text that is exactly what GbkToUtf8 makes of a 936 subject, the
// engine sees the same text in both, so the spans are those of the groups that SubMatchText
// converts to 936; the caller converts only what it keeps. Compiles once and keeps its match
// buffer, so reuse one (per thread: not thread-safe).
class LastMatchFinder {
 public:
  LastMatchFinder(const AnsiText& pattern, const MatchOptions& options);
  ~LastMatchFinder();
  LastMatchFinder(const LastMatchFinder&) = delete;
  LastMatchFinder& operator=(const LastMatchFinder&) = delete;
  LastMatchFinder(LastMatchFinder&&) = delete;
  LastMatchFinder& operator=(LastMatchFinder&&) = delete;

  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  // True when Match over the same text would leave at least one match (with MatchScope::All,
  // the last of them; with FirstOnly, the first). False when nothing matched, and also where
  // Match returns false (a rejected pattern, a subject over the engine's limits).
  bool Find(std::string_view utf8);
  // The number of groups of the pattern: SubMatchCount() after a Find that returned true.
  std::int32_t GroupCount() const;
  // Group g (1-based) of the match Find found; nullopt for a group that took part in no match.
  std::optional<Span> Group(std::int32_t g) const;

  struct State;

 private:
  std::unique_ptr<State> m_state;
};

}  // namespace kestrova::text
