#pragma once

#include <QString>

#include "ports/types.h"

// Where Qt meets the core: the core speaks code page 936, Qt speaks UTF-16. Every text that
// crosses between them (window texts, host names) goes through these two, so the conversion
// rules live in one place.
namespace kestrova::adapters {

QString FromAnsi(const AnsiText& text);
AnsiText ToAnsi(const QString& text);

}  // namespace kestrova::adapters
