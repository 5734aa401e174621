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

}  // namespace

void PrintTimedLine(std::FILE* stream, const QString& text) {
  const QByteArray line =
      (QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz ")) + text +
       QLatin1Char('\n'))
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
