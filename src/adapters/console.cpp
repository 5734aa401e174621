#include "adapters/console.h"

#include <QAbstractEventDispatcher>
#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <algorithm>
#include <atomic>

#include "adapters/qt_text.h"

namespace kestrova::adapters {
namespace {

// Qt's message handler is a plain function: the switch it reads can only be a global.
std::atomic<bool> g_verbose{false};  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

void FilterQtMessage(QtMsgType type, const QMessageLogContext& /*context*/,
                     const QString& message) {
  const bool always = type == QtCriticalMsg || type == QtFatalMsg;
  if (!always && !g_verbose.load()) return;
  PrintTimedLine(stderr, QStringLiteral("kestrova (Qt): ") + message);
}

// The text as one visible line: what it says may come from the network (a server's texts in a
// trace, a peer's in a Qt message), and a terminal acts on control characters (ESC ] 0 ; ... BEL
// retitles it, ESC [ 2 J clears it) and a reader's eye on the bidirectional controls. A tab or a
// line break becomes a space, as in the row log, and every other C0 character, DEL, C1, U+2028,
// U+2029 and bidirectional control becomes U+FFFD.
QString VisibleLine(QString text) {
  for (QChar& c : text) {
    const char16_t unit = c.unicode();
    if (unit == u'\t' || unit == u'\n' || unit == u'\r') {
      c = QLatin1Char(' ');
    } else if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || unit == 0x2028 || unit == 0x2029 ||
               IsBidiControl(unit)) {
      c = QChar::ReplacementCharacter;
    }
  }
  return text;
}

}  // namespace

void PrintTimedLine(std::FILE* stream, const QString& text) {
  const QByteArray line =
      (QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz ")) +
       VisibleLine(text) + QLatin1Char('\n'))
          .toUtf8();
  std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stream);
  std::fflush(stream);
}

ports::Trace VerboseTrace(bool verbose) {
  if (!verbose) return {};
  return [](const std::string& line) {
    PrintTimedLine(stderr, QStringLiteral("kestrova: ") + QString::fromUtf8(line));
  };
}

namespace {
// A stall this long is one a user could notice.
constexpr qint64 kNoticeableStallNs = 50'000'000;
}  // namespace

StallWatch::StallWatch() {
  m_clock.start();
  QCoreApplication::instance()->installEventFilter(this);
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) {
    m_aboutToBlock = connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
                             &StallWatch::EndTurn, Qt::DirectConnection);
  }
}

StallWatch::~StallWatch() {
  disconnect(m_aboutToBlock);
  if (QCoreApplication* application = QCoreApplication::instance()) {
    application->removeEventFilter(this);
  }
}

bool StallWatch::eventFilter(QObject* /*watched*/, QEvent* /*event*/) {
  if (m_turnStartNs < 0) m_turnStartNs = m_clock.nsecsElapsed();
  return false;
}

void StallWatch::EndTurn() {
  if (m_turnStartNs < 0) return;
  const qint64 took = m_clock.nsecsElapsed() - m_turnStartNs;
  m_turnStartNs = -1;
  m_longestNs = std::max(m_longestNs, took);
  if (took >= kNoticeableStallNs) {
    ++m_noticeable;
    PrintTimedLine(stderr,
                   QStringLiteral("kestrova: the event loop stalled %1 ms").arg(took / 1'000'000));
  }
}

void InstallQtMessageFilter(bool verbose) {
  g_verbose.store(verbose);
  qInstallMessageHandler(&FilterQtMessage);
}

}  // namespace kestrova::adapters
