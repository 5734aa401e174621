#pragma once

#include <QString>

#include "ports/types.h"

// Where Qt meets the core: the core speaks code page 936, Qt speaks UTF-16. Every text that
// crosses between them (window texts, host names) goes through these two, so the conversion
// rules live in one place.
namespace kestrova::adapters {

QString FromAnsi(const AnsiText& text);
AnsiText ToAnsi(const QString& text);

// The bidirectional controls: U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069.
bool IsBidiControl(char16_t unit);
// A name from a stranger as a piece of a longer text (a cell beside others, "giver → anchor" in a
// notification): when it holds a bidirectional control it is wrapped in U+2068 ... U+2069, an
// isolate, so that nothing in it can reorder what stands around it; any other name as it is.
QString IsolatedName(const QString& name);
QString IsolatedName(const AnsiText& name);

}  // namespace kestrova::adapters
