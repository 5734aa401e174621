#include "adapters/qt_text.h"

#include <algorithm>

#include "text/text.h"

namespace kestrova::adapters {

QString FromAnsi(const AnsiText& text) {
  if (text.empty()) return {};
  const AnsiText utf8 = text::GbkToUtf8(text);
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

AnsiText ToAnsi(const QString& text) {
  if (text.isEmpty()) return {};
  const QByteArray utf8 = text.toUtf8();
  return text::Utf8ToGbk(AnsiText(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

bool IsBidiControl(char16_t unit) {
  return unit == 0x200E || unit == 0x200F || (unit >= 0x202A && unit <= 0x202E) ||
         (unit >= 0x2066 && unit <= 0x2069);
}

QString IsolatedName(const QString& name) {
  if (std::none_of(name.cbegin(), name.cend(),
                   [](QChar c) { return IsBidiControl(c.unicode()); })) {
    return name;
  }
  // The closing U+2069 also ends every embedding or override the name opened inside it.
  return QChar(0x2068) + name + QChar(0x2069);
}

QString IsolatedName(const AnsiText& name) {
  return IsolatedName(FromAnsi(name));
}

}  // namespace kestrova::adapters
