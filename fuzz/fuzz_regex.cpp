// RegexObject over patterns and subjects from the input, with every combination of the options,
// and every reading operation on what Match left. Each match and group read back must stand at
// its reported place in the subject, and the matches must not overlap.
//
// Input: a settings byte (bit 0 respects letter case, bit 1 anchors at the text's ends only,
// bit 2 keeps the first match only, bit 3 expands the quote token; bits 4 to 7 pick one more
// match to read), then the pattern, the replacement and the subject, separated by zero bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "text/regex_object.h"
#include "text/text.h"

namespace {

using kestrova::AnsiText;
using namespace kestrova::text;

// A text read back from the object stands at `position` of the subject as the engine saw it.
void CheckPlace(const AnsiText& subject, const AnsiText& text, std::int32_t position) {
  if (position < 0) std::abort();
  const auto at = static_cast<std::size_t>(position);
  if (at > subject.size() || subject.compare(at, text.size(), text) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestrova::fuzz::FuzzInput input(data, size);
  const std::uint8_t settings = input.Byte();
  const AnsiText pattern = input.Text();
  const AnsiText replacement = input.Text();
  const AnsiText subject = input.Rest();

  MatchOptions options;
  options.letterCase = (settings & 1) != 0 ? LetterCase::Respect : LetterCase::Ignore;
  options.lineAnchors = (settings & 2) != 0 ? LineAnchors::AtTextEnds : LineAnchors::AtLineBreaks;
  options.scope = (settings & 4) != 0 ? MatchScope::FirstOnly : MatchScope::All;
  options.quoteToken = (settings & 8) != 0 ? QuoteToken::Expand : QuoteToken::Literal;

  RegexObject regex;
  const bool ran = regex.Match(pattern, subject, options);
  if (options.quoteToken == QuoteToken::Literal && regex.GetPattern() != pattern) std::abort();
  const std::int32_t count = regex.MatchCount();
  if (!ran) {
    if (count != 0 || regex.SubMatchCount() != 0 || !regex.ReplaceText("x").empty()) std::abort();
    return 0;
  }
  if (count < 0 || (options.scope == MatchScope::FirstOnly && count > 1)) std::abort();

  // The subject as the engine saw it: up to its first zero byte, through UTF-8 and back.
  const AnsiText seen = Utf8ToGbk(GbkToUtf8(subject));
  if (regex.ReplaceText("$&") != seen) std::abort();
  (void)regex.ReplaceText(replacement);

  std::int32_t position = 0;
  if (!regex.MatchText(0, position).empty() || position != -2) std::abort();
  if (!regex.MatchText(count + 1, position).empty() || position != -2) std::abort();

  const std::int32_t groups = regex.SubMatchCount();
  if (groups < 0 || (count == 0 && groups != 0)) std::abort();
  std::size_t matched = 0;
  std::size_t previousEnd = 0;
  const std::int32_t extra = settings >> 4;
  for (std::int32_t n = 1; n <= count; ++n) {
    // All of a short list; the first few, the last one and one the input picks of a long one.
    if (n > 8 && n != count && n != extra) continue;
    const AnsiText text = regex.MatchText(n, position);
    if (regex.MatchText(n) != text) std::abort();
    CheckPlace(seen, text, position);
    if (static_cast<std::size_t>(position) < previousEnd) std::abort();
    previousEnd = static_cast<std::size_t>(position) + text.size();
    matched += text.size();
    for (std::int32_t g = 0; g <= groups + 1; ++g) {
      std::int32_t groupPosition = 0;
      const AnsiText group = regex.SubMatchText(n, g, groupPosition);
      if (regex.SubMatchText(n, g) != group) std::abort();
      if (groupPosition == -2) {
        if (!group.empty()) std::abort();
      } else {
        if (g < 1 || g > groups) std::abort();
        CheckPlace(seen, group, groupPosition);
      }
    }
  }
  // Taking every match out leaves the rest of the subject, byte for byte.
  if (count <= 8 && regex.ReplaceText("").size() + matched != seen.size()) std::abort();

  const RegexObject copy = regex.Copy();
  if (copy.MatchCount() != count || copy.MatchText(1) != regex.MatchText(1)) std::abort();
  regex.Destroy();
  if (regex.MatchCount() != 0 || !regex.GetPattern().empty()) std::abort();
  return 0;
}
