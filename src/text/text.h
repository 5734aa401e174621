#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ports/types.h"
// Callers have always reached the code-page conversions through this header.
#include "text/code_page.h"

// Byte-position text routines over code page 936 texts. Positions are 1-based; -1 means not
// found. None of these fails: a missing marker or an empty input gives an empty result.
namespace kestrova::text {

enum class Case { Sensitive, Insensitive };

// What PercentDecode does with the decoded bytes.
enum class Utf8 { Keep, ConvertToGbk };

// Searches from `start` (values below 2 mean the beginning), stepping over whole double-byte
// characters so that a match never begins on a trail byte. Insensitive folds ASCII letters only.
int FindText(const AnsiText& text, const AnsiText& needle, int start = 0,
             Case mode = Case::Sensitive);

// Decodes %XY escapes (invalid digits still give a byte, a decoded zero gives nothing) and, on
// request, converts the result from UTF-8 to code page 936.
AnsiText PercentDecode(const AnsiText& text, Utf8 conversion = Utf8::Keep);
// PercentDecode without the conversion, appending to a buffer the caller keeps.
void AppendPercentDecoded(std::string_view text, std::string& out);

// The text after the first `left` (from `start`) up to the next `right` after it. "#引号" in a
// marker stands for a double quote.
AnsiText TextBetween(const AnsiText& text, const AnsiText& left, const AnsiText& right,
                     int start = 0, Case mode = Case::Sensitive);

// Pieces between separators: empty leading and inner pieces count, no empty piece follows the
// last separator, an empty text gives no pieces.
std::vector<AnsiText> SplitText(const AnsiText& text, const AnsiText& separator);

// Removes leading and trailing ASCII spaces and full-width (A1 A1) spaces, nothing else.
AnsiText TrimSpaces(const AnsiText& text);

// Non-overlapping occurrences of needle in text.
std::int32_t CountOccurrences(const AnsiText& text, const AnsiText& needle,
                              Case mode = Case::Insensitive);

// Replaces every occurrence of `from` (whole-character scan, exact bytes).
AnsiText ReplaceAll(const AnsiText& text, const AnsiText& from, const AnsiText& to);

}  // namespace kestrova::text
