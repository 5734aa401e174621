// The history as the program keeps it, as processes: a headless Kestrova killed with SIGKILL in a
// flood leaves a sound database holding every row it printed a second before, an export reads
// it while the writer runs, hostile names come out of the CSV as the same cells, and
// --history-days reaches the history.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/local_servers.h"
#include "history/history_store.h"
#include "history_fixture.h"
#include "rows/row_log.h"
#include "support/tool_process.h"

namespace kestrova::history {
namespace {

constexpr int kWaitMs = 60000;

// The program's standard output line by line, each stamped with when the test read it.
class StampedLines {
 public:
  explicit StampedLines(QProcess& process) : m_process(process) {
    m_clock.start();
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { Read(); });
  }
  void Read() {
    m_pending += m_process.readAllStandardOutput();
    qsizetype newline = 0;
    while ((newline = m_pending.indexOf('\n')) >= 0) {
      m_lines.push_back({m_pending.left(newline + 1).toStdString(), m_clock.elapsed()});
      m_pending.remove(0, newline + 1);
    }
  }
  struct Line {
    std::string text;  // with its line break, as the row log wrote it
    qint64 readAtMs;
  };
  const std::vector<Line>& Lines() const { return m_lines; }
  qint64 NowMs() const { return m_clock.elapsed(); }

 private:
  QProcess& m_process;
  QElapsedTimer m_clock;
  QByteArray m_pending;
  std::vector<Line> m_lines;
};

// The stored rows as the row log's JSON lines: a row read back is the row that was printed.
std::vector<std::string> StoredJsonLines(const std::string& file) {
  std::vector<std::string> lines;
  HistoryStore::Opened opened = HistoryStore::Open(file, Access::Read);
  EXPECT_FALSE(opened.error) << opened.error.detail;
  if (!opened.store) return lines;
  const StoreError error = opened.store->ReadRows({}, [&lines](const StoredRow& row) {
    lines.push_back(rows::RowJsonLine(ToRocketRow(row)));
    return true;
  });
  EXPECT_FALSE(error) << error.detail;
  return lines;
}

TEST(HistoryProgramTest, AKillInAFloodKeepsEveryRowPrintedASecondBefore) {
  BarrageServer barrage({QStringLiteral("--rocket-rate"), QStringLiteral("2000"),
                         QStringLiteral("--giftbox-share"), QStringLiteral("1"),
                         QStringLiteral("--noise-rate"), QStringLiteral("500"),
                         QStringLiteral("--delivery"), QStringLiteral("batch")});
  ASSERT_FALSE(barrage.address.isEmpty());
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString file = dir.filePath(QStringLiteral("history.sqlite"));

  QProcess program;
  program.setProcessChannelMode(QProcess::SeparateChannels);
  StampedLines rows(program);
  program.start(QStringLiteral(KESTROVA_PROGRAM),
                {QStringLiteral("--headless"), QStringLiteral("--barrage-server"), barrage.address,
                 QStringLiteral("--room"), QStringLiteral("9999"),
                 QStringLiteral("--log-rows=json"), QStringLiteral("--history"), file});
  ASSERT_TRUE(program.waitForStarted(kWaitMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return rows.Lines().size() >= 2000; }, kWaitMs))
      << program.readAllStandardError().toStdString();

  // An export beside the writer: WAL readers neither wait nor stop it.
  ToolProcess reader(QStringLiteral(KESTROVA_PROGRAM),
                     {QStringLiteral("history"), QStringLiteral("--history"), file,
                      QStringLiteral("--format"), QStringLiteral("tsv")});
  EXPECT_EQ(reader.ExitCode(kWaitMs), 0) << reader.Errors().toStdString();
  EXPECT_FALSE(reader.Lines().isEmpty());

  const std::size_t before = rows.Lines().size();
  ASSERT_TRUE(QTest::qWaitFor([&] { return rows.Lines().size() >= before + 3000; }, kWaitMs));
  rows.Read();
  const qint64 killedAtMs = rows.NowMs();
  program.kill();
  ASSERT_TRUE(program.waitForFinished(kWaitMs));
  EXPECT_EQ(program.exitStatus(), QProcess::CrashExit);

  const std::string path = QFile::encodeName(file).toStdString();
  EXPECT_EQ(testing::RawDatabase(path).Text("PRAGMA integrity_check"), "ok");
  std::vector<std::string> stored = StoredJsonLines(path);
  std::vector<std::string> due;
  for (const auto& line : rows.Lines()) {
    if (line.readAtMs <= killedAtMs - 1000) due.push_back(line.text);
  }
  ASSERT_GT(due.size(), 1000u);
  std::sort(stored.begin(), stored.end());
  std::sort(due.begin(), due.end());
  std::vector<std::string> missing;
  std::set_difference(due.begin(), due.end(), stored.begin(), stored.end(),
                      std::back_inserter(missing));
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << due.size() << " missing, first "
                               << missing.front();
  // No row is stored that was never listed.
  EXPECT_LE(stored.size(), rows.Lines().size() + 0u);
}

// Frames of the barrage protocol back to back, one per body, for the server's --replay.
bool WriteReplay(const QString& path, const QList<QByteArray>& bodies) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  for (const QByteArray& body : bodies) {
    QByteArray frame;
    const auto length = static_cast<quint32>(body.size() + 9);
    for (int copy = 0; copy < 2; ++copy) {
      for (int shift = 0; shift < 32; shift += 8) frame.append(static_cast<char>(length >> shift));
    }
    frame.append('\xB2').append('\x02').append('\0').append('\0').append(body).append('\0');
    if (file.write(frame) != frame.size()) return false;
  }
  return true;
}

// The protocol's escapes: "@" as "@A", "/" as "@S".
QByteArray Escaped(const QString& text) {
  return text.toUtf8().replace("@", "@A").replace("/", "@S");
}

// --history-days is the retention the program applies at start, not the default of 90 days.
TEST(HistoryProgramTest, TheKeptDaysOnTheCommandLineAreTheHistorysRetention) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string file = dir.filePath(QStringLiteral("history.sqlite")).toStdString();
  const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  constexpr std::int64_t kDayMs = 86'400'000;
  {
    HistoryStore::Opened opened = HistoryStore::Open(file, Access::Write);
    ASSERT_FALSE(opened.error) << opened.error.detail;
    std::vector<WriteOp> ops;
    for (const int daysAgo : {40, 4, 2}) {
      ops.emplace_back(ToStoredRow(testing::MakeRow(daysAgo, nowMs - daysAgo * kDayMs)));
    }
    ASSERT_FALSE(opened.store->Write(ops));
  }
  const auto stored = [&file] {
    HistoryStore::Opened opened = HistoryStore::Open(file, Access::Read);
    std::vector<std::int64_t> received;
    if (opened.store) {
      opened.store->ReadRows({}, [&received](const StoredRow& row) {
        received.push_back(row.receivedMs);
        return true;
      });
    }
    return received;
  };
  ASSERT_EQ(stored().size(), 3u);
  // Nothing to connect to: only the history's own start matters here.
  ToolProcess program(
      QStringLiteral(KESTROVA_PROGRAM),
      {QStringLiteral("--headless"), QStringLiteral("--room"), QStringLiteral("9999"),
       QStringLiteral("--barrage-server"), QStringLiteral("127.0.0.1:9"),
       QStringLiteral("--history"), QString::fromStdString(file), QStringLiteral("--history-days"),
       QStringLiteral("3"), QStringLiteral("--verbose")});
  // The history says its retention as it opens, then what the retention at start removed.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return program.Errors().contains(QStringLiteral(", schema version ")); }, kWaitMs))
      << program.Errors().toStdString();
  ASSERT_TRUE(program.Errors().contains(QStringLiteral("rows kept 3 days")))
      << program.Errors().toStdString();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return program.Errors().contains(QStringLiteral("past their retention removed")); },
      kWaitMs))
      << program.Errors().toStdString();
  EXPECT_EQ(stored(), std::vector<std::int64_t>{nowMs - 2 * kDayMs});
  program.Process().terminate();
  EXPECT_TRUE(program.WaitForExit(kWaitMs));
}

// The names come out of the CSV as the same cells, but for what a terminal would act on: a tab
// or a line break is a space there, as in the row log; and no cell is a formula.
TEST(HistoryProgramTest, HostileNamesComeOutOfTheCsvAsTheSameCellsAndNoFormula) {
  const QStringList givers{QStringLiteral("=cmd|' /C calc'!A0"),
                           QStringLiteral("\"引号\" and \"\"two\"\""),
                           QStringLiteral("第一行\n第二行\r\n第三行"),
                           QStringLiteral("+SUM(A1:A9)"),
                           QStringLiteral("-2+3"),
                           QStringLiteral("@HYPERLINK(\"http://x\")"),
                           QStringLiteral("a,b;c\td"),
                           QStringLiteral("普通的名字"),
                           QStringLiteral("\u202E\x1B]0;owned\x07")};
  QList<QByteArray> bodies;
  for (int i = 0; i < givers.size(); ++i) {
    bodies << "type@=spbc/sn@=" + Escaped(givers[i]) + "/dn@=" + Escaped(QStringLiteral("=1+1")) +
                  "/gn@=火箭/gc@=1/drid@=5189167/bid@=1_1700000000_" + QByteArray::number(i) +
                  "/gb@=1/";
  }
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString replay = dir.filePath(QStringLiteral("hostile.bin"));
  ASSERT_TRUE(WriteReplay(replay, bodies));
  BarrageServer barrage({QStringLiteral("--replay"), replay});
  ASSERT_FALSE(barrage.address.isEmpty());
  const QString file = dir.filePath(QStringLiteral("history.sqlite"));
  {
    ToolProcess program(QStringLiteral(KESTROVA_PROGRAM),
                        {QStringLiteral("--headless"), QStringLiteral("--barrage-server"),
                         barrage.address, QStringLiteral("--room"), QStringLiteral("9999"),
                         QStringLiteral("--log-rows=json"), QStringLiteral("--history"), file});
    ASSERT_TRUE(QTest::qWaitFor([&] { return program.Lines().size() >= givers.size(); }, kWaitMs))
        << program.Errors().toStdString();
    program.Process().terminate();
    ASSERT_EQ(program.ExitCode(kWaitMs), 0);
  }

  const QString csv = dir.filePath(QStringLiteral("rows.csv"));
  QProcess exporter;
  exporter.setStandardOutputFile(csv);
  exporter.start(QStringLiteral(KESTROVA_PROGRAM),
                 {QStringLiteral("history"), QStringLiteral("--history"), file});
  ASSERT_TRUE(exporter.waitForFinished(kWaitMs));
  ASSERT_EQ(exporter.exitCode(), 0) << exporter.readAllStandardError().toStdString();

  // Python's csv module as a spreadsheet's stand-in: the cells, as JSON.
  QProcess python;
  python.start(QStringLiteral("python3"),
               {QStringLiteral("-c"),
                QStringLiteral("import csv, json, sys\n"
                               "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                               "    print(json.dumps(list(csv.reader(f, strict=True))))\n"),
                csv});
  ASSERT_TRUE(python.waitForFinished(kWaitMs));
  ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
  const QJsonArray table = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
  ASSERT_EQ(table.size(), givers.size() + 1);
  const QJsonArray header = table[0].toArray();
  const auto column = [&header](const char* name) {
    for (int c = 0; c < header.size(); ++c) {
      if (header[c].toString() == QLatin1String(name)) return c;
    }
    return -1;
  };
  const int giver = column("giver");
  const int anchor = column("anchor");
  ASSERT_GE(giver, 0);
  ASSERT_GE(anchor, 0);
  for (int i = 0; i < givers.size(); ++i) {
    const QJsonArray row = table[i + 1].toArray();
    ASSERT_EQ(row.size(), header.size()) << i;
    QString sent = givers[i];
    const bool formula = QStringLiteral("=+-@").contains(sent.front());
    sent.replace(QStringLiteral("\r\n"), QStringLiteral("  "))
        .replace(QLatin1Char('\n'), QLatin1Char(' '))
        .replace(QLatin1Char('\t'), QLatin1Char(' '))
        .replace(QChar(0x202E), QChar::ReplacementCharacter)
        .replace(QChar(0x1B), QChar::ReplacementCharacter)
        .replace(QChar(0x07), QChar::ReplacementCharacter);
    EXPECT_EQ(row[giver].toString(), formula ? QStringLiteral("'") + sent : sent) << i;
    EXPECT_EQ(row[anchor].toString(), QStringLiteral("'=1+1"));
    for (const QJsonValue& cell : row) {
      EXPECT_FALSE(cell.toString().startsWith(QLatin1Char('='))) << cell.toString().toStdString();
    }
  }
}

}  // namespace
}  // namespace kestrova::history
