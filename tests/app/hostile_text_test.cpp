// Names are the sender's to choose, and the program's lines go to terminals. The whole program,
// headless against the local barrage server replaying crafted frames: every gift-box rocket is
// listed once with its own room, no name hides a rocket or forges one, and nothing the server
// sent reaches the terminal as a control character, in the tab-separated rows and in JSON. And
// the status and trace lines, which carry texts from the network too, are shown, not obeyed.
#include <gtest/gtest.h>
#include <stdio.h>

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <cstdlib>
#include <string>
#include <vector>

#include "adapters/console.h"
#include "adapters/qt_text.h"
#include "local_servers.h"

namespace {

// One rocket: its names as sent, and as a row shows them decoded, in UTF-8 (JSON keeps every
// character; the tab-separated row writes a tab or line break as a space and any other control
// character as U+FFFD, written R below).
struct Rocket {
  const char* why;
  QByteArray giver, anchor, gift;  // as sent
  std::string giverDecoded, anchorDecoded, giftDecoded;
  std::string giverShown, anchorShown, giftShown;
};

#define R "\xEF\xBF\xBD"

const std::vector<Rocket>& Rockets() {
  static const std::vector<Rocket> rockets = {
      {"a name ending in %", "100%", "B", "C", "100", "B", "C", "100", "B", "C"},
      {"a short one", "a%", "B", "C", "a", "B", "C", "a", "B", "C"},
      {"an anchor ending in %", "A", "anchor100%", "C", "A", "anchor100", "C", "A", "anchor100",
       "C"},
      {"a gift ending in %", "A", "B", "gift%", "A", "B", "gift", "A", "B", "gift"},
      {"% and one letter", "a%x", "B", "C", "a?", "B", "C", "a?", "B", "C"},
      {"a giver spelling every field", "evil%2Fdn@=FAKE%2Fgn@=FAKE%2Fgc@=99%2Fdrid@=666%2F", "B",
       "C", "evil/dn@=FAKE/gn@=FAKE/gc@=99/drid@=666/", "B", "C",
       "evil/dn@=FAKE/gn@=FAKE/gc@=99/drid@=666/", "B", "C"},
      {"an anchor spelling a broadcast", "A",
       "type@=spbc%2Fsn@=X%2Fdn@=Y%2Fgn@=Z%2Fgc@=9%2Fdrid@=666%2Fgb@=1%2F", "C", "A",
       "type@=spbc/sn@=X/dn@=Y/gn@=Z/gc@=9/drid@=666/gb@=1/", "C", "A",
       "type@=spbc/sn@=X/dn@=Y/gn@=Z/gc@=9/drid@=666/gb@=1/", "C"},
      {"a title for the terminal", "\x1B]0;owned\x07", "B", "C", "\x1B]0;owned\x07", "B", "C",
       R "]0;owned" R, "B", "C"},
      {"the screen cleared by escapes", "A", "%1B%5B2J%1B%5BH", "C", "A", "\x1B[2J\x1B[H", "C", "A",
       R "[2J" R "[H", "C"},
      {"C1, DEL and the line separators", "c1%C2%9B31m", "ls%E2%80%A8ps%E2%80%A9", "del%7F",
       "c1\u009B31m", "ls\u2028ps\u2029", "del\x7F", "c1" R "31m", "ls" R "ps" R, "del" R},
      {"tabs and line breaks", "tab%09cr%0Dlf%0A", "B", "C", "tab\tcr\rlf\n", "B", "C",
       "tab cr lf ", "B", "C"},
      {"a giver turning the anchor around", "%E2%80%AEevil\x1B[0m", "B", "C%E2%81%A6",
       "\u202Eevil\x1B[0m", "B", "C\u2066", R "evil" R "[0m", "B", "C" R},
  };
  return rockets;
}

QString Utf8(const std::string& text) {
  return QString::fromStdString(text);
}

QByteArray Frame(const QByteArray& body) {
  QByteArray frame;
  const auto length = static_cast<quint32>(body.size() + 9);
  for (int copy = 0; copy < 2; ++copy) {
    for (int shift = 0; shift < 32; shift += 8) frame.append(static_cast<char>(length >> shift));
  }
  return frame.append("\xB2\x02\0\0", 4).append(body).append('\0');
}

QString RoomOf(std::size_t i) {
  return QString::number(7001 + i);
}

// The rockets with rooms 7001, 7002, ..., chat around them, and a rocket without a gift box whose
// giver spells one.
QByteArray ReplayStream(const std::vector<Rocket>& rockets) {
  QByteArray stream;
  for (std::size_t i = 0; i < rockets.size(); ++i) {
    const Rocket& rocket = rockets[i];
    stream += Frame("type@=chatmsg/rid@=9999/nn@=" + rocket.giver + "/txt@=hi/");
    stream += Frame("type@=spbc/sn@=" + rocket.giver + "/dn@=" + rocket.anchor +
                    "/gn@=" + rocket.gift + "/gc@=2/drid@=" + RoomOf(i).toLatin1() +
                    "/gs@=6/gb@=1/es@=1/gfid@=196/bid@=30002_1700000000_33/cl2@=0/");
  }
  stream += Frame(
      "type@=spbc/sn@=x%2Fgb@=1%2F/dn@=B/gn@=C/gc@=2/drid@=666/gs@=6/gb@=0/"
      "bid@=30002_1700000000_33/");
  return stream;
}

// Whether text for a terminal holds a character it would act on, that splits lines for some
// readers or that reorders what a reader sees (C0 but for the tabs between cells and the line
// breaks between lines, DEL, C1, U+2028, U+2029, the bidirectional controls).
bool HoldsRawControls(const QByteArray& utf8) {
  for (const QChar c : QString::fromUtf8(utf8)) {
    const char16_t unit = c.unicode();
    if (unit == u'\t' || unit == u'\n') continue;
    if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || unit == 0x2028 || unit == 0x2029 ||
        kestrova::adapters::IsBidiControl(unit)) {
      return true;
    }
  }
  return false;
}

// The program's standard output and error once every rocket is listed, some time for a row that
// should not be there, and a clean end.
struct ProgramRun {
  QByteArray output;
  QByteArray errors;
};

ProgramRun RunAgainstReplay(const QString& replay, const QString& rowLog, qsizetype rows) {
  BarrageServer barrage({QStringLiteral("--replay"), replay});
  EXPECT_FALSE(barrage.address.isEmpty());
  ToolProcess program(
      QStringLiteral(KESTROVA_PROGRAM),
      {QStringLiteral("--headless"), QStringLiteral("--barrage-server"), barrage.address,
       QStringLiteral("--room"), QStringLiteral("9999"), rowLog, QStringLiteral("--verbose")});
  EXPECT_TRUE(barrage.process.WaitForLine(QStringLiteral("done replay"), 30000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return program.Lines().size() >= rows; }, 30000))
      << program.Errors().toStdString();
  // Time for a row that should not be there.
  QTest::qWait(300);
  program.Process().terminate();
  EXPECT_TRUE(program.WaitForExit(30000));
  return {program.Lines().join(QLatin1Char('\n')).toUtf8(), program.Errors().toUtf8()};
}

TEST(HostileNames, EveryRocketOnceWithItsOwnRoomAndNothingRawOnTheTerminal) {
  const std::vector<Rocket>& rockets = Rockets();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString replay = dir.filePath(QStringLiteral("hostile.bin"));
  QFile file(replay);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  const QByteArray stream = ReplayStream(rockets);
  ASSERT_EQ(file.write(stream), stream.size());
  file.close();

  for (const QString& rowLog : {QStringLiteral("--log-rows"), QStringLiteral("--log-rows=json")}) {
    SCOPED_TRACE(rowLog.toStdString());
    const bool json = rowLog.endsWith(QStringLiteral("json"));
    const ProgramRun run = RunAgainstReplay(replay, rowLog, static_cast<qsizetype>(rockets.size()));
    EXPECT_FALSE(HoldsRawControls(run.output)) << run.output.toStdString();
    EXPECT_FALSE(HoldsRawControls(run.errors)) << run.errors.toStdString();
    const QStringList lines =
        QString::fromUtf8(run.output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), static_cast<qsizetype>(rockets.size())) << run.output.toStdString();
    for (std::size_t i = 0; i < rockets.size(); ++i) {
      const Rocket& rocket = rockets[i];
      SCOPED_TRACE(rocket.why);
      const QString& line = lines[static_cast<qsizetype>(i)];
      if (json) {
        const QJsonObject row = QJsonDocument::fromJson(line.toUtf8()).object();
        EXPECT_EQ(row[QStringLiteral("giver")].toString(), Utf8(rocket.giverDecoded));
        EXPECT_EQ(row[QStringLiteral("anchor")].toString(), Utf8(rocket.anchorDecoded));
        EXPECT_EQ(row[QStringLiteral("gift")].toString(), Utf8(rocket.giftDecoded));
        EXPECT_EQ(row[QStringLiteral("count")].toString(), QStringLiteral("2"));
        EXPECT_EQ(row[QStringLiteral("room")].toString(), RoomOf(i));
        EXPECT_EQ(row[QStringLiteral("url")].toString(),
                  QStringLiteral("https://www.douyu.com/") + RoomOf(i));
        EXPECT_EQ(row[QStringLiteral("giftTime")].toInteger(), 1700000000);
      } else {
        const QStringList cells = line.split(QLatin1Char('\t'));
        ASSERT_EQ(cells.size(), 8) << line.toStdString();
        EXPECT_EQ(cells[1], Utf8(rocket.giverShown));
        EXPECT_EQ(cells[2], Utf8(rocket.anchorShown));
        EXPECT_EQ(cells[3], Utf8(rocket.giftShown));
        EXPECT_EQ(cells[4], QStringLiteral("2"));
        EXPECT_EQ(cells[7], RoomOf(i));
      }
    }
  }
}

// Status lines, notes, message boxes, --verbose traces and Qt's messages all go out through one
// routine; what they say may come from a server or a peer.
TEST(ConsoleLines, ControlCharactersAreShownNotObeyed) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  ASSERT_NE(stream, nullptr);
  kestrova::adapters::PrintTimedLine(
      stream, QStringLiteral("a\x1B]0;owned\x07|\x1B[2J|\x7F\u0085\u009B|\u2028\u2029|t\tc\rl\n"
                             "|\u00A0“引号”…|\u202E\u2066\u200F"));
  std::fclose(stream);
  const QByteArray line(buffer, static_cast<qsizetype>(size));
  std::free(buffer);
  // After the local time and its space.
  EXPECT_TRUE(line.endsWith(" a" R "]0;owned" R "|" R "[2J|" R R R "|" R R
                            "|t c l |\u00A0“引号”…|" R R R "\n"))
      << line.toStdString();
  EXPECT_FALSE(HoldsRawControls(line));
  EXPECT_EQ(line.count('\n'), 1);
}

#undef R

}  // namespace
