#pragma once

#include <string>
#include <string_view>

#include "ports/types.h"

// Conversions between code pages, with the results the program has always had: invalid input
// bytes become U+FFFD, characters a code page cannot hold become '?', and neither depends on the
// process locale. Code page 936 is converted by tables that the build asks glibc's iconv for
// (code_page_tables.h), straight between UTF-8 and 936 where UTF-16 is not wanted: every message
// is converted on its way in and every shown text on its way out. The single-byte code pages
// (1252, 20127, 28591) are converted by the rules iconv has for them. Safe to call from any
// thread.
//
// Received names are the exception to '?': Utf8ToGbk writes a character that code page 936
// lacks in its GB18030 four-byte form (lead, digit, lead, digit), and every conversion from 936
// reads those forms back, so an emoji in a nickname survives the 936 texts between the socket
// and the screen. The double-byte text routines see a form as two whole characters.
namespace kestrova::text {

// Code page numbers as the converters know them.
inline constexpr int kCodePageSystem = 0;  // the program's system code page: 936
inline constexpr int kCodePageGbk = 936;
inline constexpr int kCodePageWindowsLatin1 = 1252;
inline constexpr int kCodePageUsAscii = 20127;
inline constexpr int kCodePageIsoLatin1 = 28591;
inline constexpr int kCodePageUtf8 = 65001;

// UTF-16LE units including a terminating zero unit; empty for an empty text or a code page we
// cannot convert from. Invalid input bytes become U+FFFD. From 936, a four-byte form that
// Utf8ToGbk writes reads as its character.
ByteBuffer ToWideText(const AnsiText& text, int codePage = kCodePageUtf8);
// Up to the first zero unit; characters the code page cannot hold, and lone surrogates, become
// '?' (UTF-8 writes U+FFFD for a lone surrogate instead), in 936 as well: the four-byte forms
// are Utf8ToGbk's alone. Empty for a code page we cannot convert to.
AnsiText FromWideText(const ByteBuffer& wide, int codePage = kCodePageSystem);

// Both stop at the first zero byte, as the round trip through UTF-16 does. Utf8ToGbk keeps
// every character that 936 or a four-byte form can hold; only invalid input, U+FFFD and the
// characters without a four-byte form (some two thousand, most of them for private use) become
// '?'.
AnsiText Utf8ToGbk(const AnsiText& text);
// The reverse, for the window's edge, the tools and the tests.
AnsiText GbkToUtf8(const AnsiText& text);

// Utf8ToGbk and GbkToUtf8 appending to a buffer the caller keeps, for callers that convert many
// texts and would otherwise allocate a text for each.
void AppendUtf8ToGbk(std::string_view utf8, AnsiText& out);
void AppendGbkToUtf8(std::string_view gbk, std::string& out);
// The same into memory the caller provides, for callers that build a text of several pieces
// at once: at least two bytes for each byte of `utf8`, at least three for each byte of `gbk`.
// They return the end of what they wrote.
char* WriteUtf8AsGbk(std::string_view utf8, char* out);
char* WriteGbkAsUtf8(std::string_view gbk, char* out);

// Whether `utf8` is valid UTF-8 without a zero byte whose every character Utf8ToGbk keeps in a
// way that GbkToUtf8 reads back as the same character, and that the double-byte text routines
// step over as one character: so that searching the UTF-8 text for ASCII finds what searching
// its 936 text finds, at the same characters. False for U+FFFD and the characters written as
// "?", for the characters whose 936 code reads back as another one, and for the euro sign, the
// one character 936 writes as a single byte above 7F (the routines take 80 for a lead byte).
bool KeepsCharactersThroughGbk(std::string_view utf8);

}  // namespace kestrova::text
