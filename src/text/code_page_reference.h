#pragma once

#include "ports/types.h"
#include "text/code_page.h"

// The conversions as glibc's iconv makes them, through UTF-16, one converter call per run of
// text. They were the program's conversions before the tables took over code page 936, and they
// stay for two jobs: the single-byte code pages (1252, 20127, 28591), which no message uses and
// which so need no tables, and as the reference that the differential tests and the fuzz oracle
// hold the tables to, byte for byte. Nothing on the path of a message calls them for 936.
// Safe to call from any thread (each thread opens converters of its own).
namespace kestrova::text {

ByteBuffer IconvToWideText(const AnsiText& text, int codePage = kCodePageUtf8);
AnsiText IconvFromWideText(const ByteBuffer& wide, int codePage = kCodePageSystem);
AnsiText IconvUtf8ToGbk(const AnsiText& text);
AnsiText IconvGbkToUtf8(const AnsiText& text);

}  // namespace kestrova::text
