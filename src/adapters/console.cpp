#include "adapters/console.h"

#include <QByteArray>
#include <QDateTime>
#include <atomic>

namespace kestrova::adapters {
namespace {

std::atomic<bool> g_verbose{false};

void FilterQtMessage(QtMsgType type, const QMessageLogContext& /*context*/,
                     const QString& message) {
  const bool always = type == QtCriticalMsg || type == QtFatalMsg;
  if (!always && !g_verbose.load()) return;
  PrintTimedLine(stderr, QStringLiteral("kestrova (Qt): ") + message);
}

// The text as one visible line: what it says may come from the network (a server's texts in a
// trace, a peer's in a Qt message), and a terminal acts on control characters (ESC ] 0 ; ... BEL
// retitles it, ESC [ 2 J clears it). A tab or a line break becomes a space, as in the row log,
// and every other C0 character, DEL, C1, U+2028 and U+2029 becomes U+FFFD.
QString VisibleLine(QString text) {
  for (QChar& c : text) {
    const char16_t unit = c.unicode();
    if (unit == u'\t' || unit == u'\n' || unit == u'\r') {
      c = QLatin1Char(' ');
    } else if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || unit == 0x2028 || unit == 0x2029) {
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
constexpr int kStallTickMs = 10;
// A stall this long is one a user could notice; each is said when it ends, so that it can be
// laid beside the connection events around it.
constexpr int kNoticeableStallMs = 50;
}  // namespace

StallWatch::StallWatch() {
  m_clock.start();
  startTimer(kStallTickMs, Qt::PreciseTimer);
}

void StallWatch::timerEvent(QTimerEvent* /*event*/) {
  const qint64 now = m_clock.elapsed();
  const auto late = static_cast<int>(now - m_lastMs - kStallTickMs);
  if (m_lastMs > 0) {
    if (late > m_longestMs) m_longestMs = late;
    if (late >= kNoticeableStallMs) {
      PrintTimedLine(stderr, QStringLiteral("kestrova: the event loop stalled %1 ms").arg(late));
    }
  }
  m_lastMs = now;
}

void InstallQtMessageFilter(bool verbose) {
  g_verbose.store(verbose);
  qInstallMessageHandler(&FilterQtMessage);
}

}  // namespace kestrova::adapters
