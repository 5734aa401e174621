#pragma once

#include <cstddef>
#include <cstdint>

// What glibc's iconv answers for every code of code page 936 and for every GB18030 four-byte
// form of the Basic Multilingual Plane, asked one character at a time by
// tools/code_page_table_gen when the program is built and written out as these tables. The
// conversions in code_page.cpp read them instead of calling iconv, with the same results, since
// both converters are stateless and convert character by character. Nothing here is typed in by
// hand. Read-only data; safe from any thread.
namespace kestrova::text::tables {

// "No character", "no code" and "no form" in the tables of 936 and of the forms written: 936
// reads no code as the noncharacter U+FFFF, FF FF is no 936 code (FF never begins a double-byte
// character), and no form index comes near it. The generator refuses to write tables where it
// would be a real answer.
inline constexpr std::uint16_t kNone = 0xFFFF;
// "No character" in the table of the forms read, where U+FFFF is a real answer (84 31 A4 39):
// no form stands for U+0000.
inline constexpr std::uint16_t kNoFormUnit = 0;

// The bytes that may begin a double-byte character, 81..FE.
inline constexpr unsigned kFirstLeadByte = 0x81;
inline constexpr std::size_t kLeadBytes = 126;

// The four-byte forms of the Basic Multilingual Plane run from 81 30 81 30 (index 0) to
// 84 31 A4 39; the index counts the forms with the last byte running fastest.
inline constexpr std::size_t kBmpForms = 39420;

// 936 read: the character of a byte that is one by itself (ASCII and 80), else kNone (a lead
// byte, or a byte 936 leaves undefined).
extern const std::uint16_t kGbkByteToUnit[256];
// 936 read: the character of lead byte kFirstLeadByte + i followed by byte t, at [i * 256 + t];
// kNone where the pair is no character and iconv stops at the lead byte.
extern const std::uint16_t kGbkPairToUnit[kLeadBytes * 256];
// 936 written: the code of a UTF-16 unit, a byte (below 0x100) or lead << 8 | trail; kNone when
// 936 cannot write it (lone surrogates among them).
extern const std::uint16_t kUnitToGbk[65536];
// GB18030 written: the index of a unit's four-byte form where GB18030 writes the unit as one,
// kNone where it writes one or two bytes or nothing.
extern const std::uint16_t kUnitToForm[65536];
// GB18030 read: the UTF-16 unit that a four-byte form of the Basic Multilingual Plane stands for,
// kNoFormUnit for a form that stands for no such unit.
extern const std::uint16_t kFormToUnit[kBmpForms];

}  // namespace kestrova::text::tables
