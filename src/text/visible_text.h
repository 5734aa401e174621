#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What a text from a stranger may not do where it is shown: act on the terminal it is printed
// to (C0 such as ESC and BEL, DEL, C1), break a reader's lines (U+2028, U+2029), or reorder what
// stands around it (the bidirectional controls U+200E, U+200F, U+202A to U+202E and U+2066 to
// U+2069: a giver's name beginning with U+202E would show the anchor's name backwards). Pure
// functions over UTF-8; safe on any thread.
namespace kestrova::text {

// The bytes of the character at `i` of UTF-8 text when it is one of those controls, else 0.
std::size_t ControlAt(std::string_view utf8, std::size_t i);
// The code point of the control of `bytes` bytes (ControlAt's answer) at `i`.
std::uint32_t ControlCodePoint(std::string_view utf8, std::size_t i, std::size_t bytes);

// The text as one visible piece of a terminal line, appended: a tab or a line break becomes a
// space, and every other control U+FFFD, one character in place of one. The rest as it stands.
void AppendVisibleText(std::string_view utf8, std::string& out);
std::string VisibleText(std::string_view utf8);

// U+FFFD in UTF-8: what the program writes for a character it will not show as it is, and
// nothing a sender could type to pass for one it did.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

}  // namespace kestrova::text
