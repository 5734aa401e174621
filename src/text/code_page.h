#pragma once

#include "ports/types.h"

// Conversions between code pages through UTF-16, with the results the program has always had:
// invalid input bytes become U+FFFD, characters a code page cannot hold become '?', and neither
// depends on the process locale. Safe to call from any thread.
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

}  // namespace kestrova::text
