#pragma once

#include "ports/types.h"
#include "text/code_page.h"

// The conversions as glibc's iconv makes them, through UTF-16, one converter call per run of
// text. They were the program's conversions before its own tables and rules took over, and they
// stay here as the reference that the differential tests and the fuzz oracle hold those to, byte
// for byte. Never linked into the program. Safe to call from any thread (each thread opens
// converters of its own).
namespace kestrova::text {

ByteBuffer IconvToWideText(const AnsiText& text, int codePage = kCodePageUtf8);
AnsiText IconvFromWideText(const ByteBuffer& wide, int codePage = kCodePageSystem);
AnsiText IconvUtf8ToGbk(const AnsiText& text);
AnsiText IconvGbkToUtf8(const AnsiText& text);

}  // namespace kestrova::text
