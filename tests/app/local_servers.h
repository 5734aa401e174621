#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QStringList>
#include <QTimeZone>

#include "support/tool_process.h"

// The local configuration server: "127.0.0.1:PORT/config", or empty when it did not start.
struct ConfigServer {
  explicit ConfigServer(QStringList arguments)
      : process(QStringLiteral(KESTROVA_CONFIG_SERVER),
                QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                            QStringLiteral("--stop-after"), QStringLiteral("120")} +
                    arguments) {
    const QString port = process.FirstLine();
    if (!port.isEmpty())
      url = QStringLiteral("127.0.0.1:") + port.trimmed() + QStringLiteral("/config");
  }
  ToolProcess process;
  QString url;
};

// The local barrage server: "127.0.0.1:PORT", or empty when it did not start.
struct BarrageServer {
  explicit BarrageServer(QStringList arguments)
      : process(QStringLiteral(KESTROVA_BARRAGE_SERVER),
                QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                            QStringLiteral("--duration"), QStringLiteral("120")} +
                    arguments) {
    const QString first = process.FirstLine();
    if (first.startsWith(QStringLiteral("listening "))) address = first.mid(10).trimmed();
  }
  // The gift-box rockets it sent, each as its tab-separated fields sn, dn, gn, gc, drid and the
  // ten-digit gift time.
  QList<QStringList> RocketsSent() {
    QList<QStringList> rockets;
    for (const QString& line : process.Lines()) {
      const QStringList fields = line.split(QLatin1Char('\t'));
      if (fields.size() >= 8 && fields[0] == QStringLiteral("rocket"))
        rockets.append(fields.mid(2, 6));
    }
    return rockets;
  }
  ToolProcess process;
  QString address;
};

// A file for the barrage server's --replay: one server frame (message type 690) around `body`.
inline bool WriteReplayFile(const QString& path, const QByteArray& body) {
  QByteArray frame;
  const auto length = static_cast<quint32>(body.size() + 9);
  for (int copy = 0; copy < 2; ++copy) {
    for (int shift = 0; shift < 32; shift += 8) frame.append(static_cast<char>(length >> shift));
  }
  frame.append('\xB2').append('\x02').append('\0').append('\0').append(body).append('\0');
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(frame) == frame.size();
}

// A gift-box rocket whose giver and anchor hold characters code page 936 lacks.
inline const QString kEmojiGiver = QStringLiteral("小猫😀");
inline const QString kEmojiAnchor = QStringLiteral("主播𠮷");
inline QByteArray EmojiRocketBody() {
  return (QStringLiteral("type@=spbc/sn@=") + kEmojiGiver + QStringLiteral("/dn@=") + kEmojiAnchor +
          QStringLiteral("/gn@=火箭/gc@=1/drid@=5189167/bid@=1_1700000000_2/gb@=1/"))
      .toUtf8();
}

// The two time cells a row shows for a gift at `unixSeconds`, worked out with Qt's calendar
// rather than the program's: the moment in UTC+8 as "yyyy-M-dd HH:mm:ss" (the hour 12, 1 ... 11
// with a 12-hour clock, which shows no AM or PM), and the same 120 s later.
inline QStringList ExpectedTimeCells(const QString& unixSeconds, bool twelveHourClock) {
  const auto show = [twelveHourClock](const QDateTime& moment) {
    int hour = moment.time().hour();
    if (twelveHourClock) hour = hour % 12 == 0 ? 12 : hour % 12;
    return moment.toString(QStringLiteral("yyyy-M-dd ")) +
           QStringLiteral("%1").arg(hour, 2, 10, QLatin1Char('0')) +
           moment.toString(QStringLiteral(":mm:ss"));
  };
  const QDateTime gift =
      QDateTime::fromSecsSinceEpoch(unixSeconds.toLongLong(), QTimeZone(8 * 3600));
  return {show(gift), show(gift.addSecs(120))};
}
