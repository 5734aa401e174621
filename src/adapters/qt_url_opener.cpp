#include "adapters/qt_url_opener.h"

#include <QDesktopServices>
#include <QUrl>

#include "adapters/qt_text.h"

namespace kestrova::adapters {

void QtUrlOpener::Open(const AnsiText& url) {
  const QUrl address(adapters::FromAnsi(url), QUrl::StrictMode);
  if (!address.isValid()) return;
  QDesktopServices::openUrl(address);
}

}  // namespace kestrova::adapters
