// Two programs on loopback, one following the other: `kestrova --headless --serve` watches the
// local barrage server, `kestrova --headless --hub` takes its rows from the first's stream. The
// first is stopped and started again on the same port while rockets go on; the follower must
// list exactly the rows the first listed, each once.
#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "app/options.h"

namespace kestrova::hub {
namespace {

constexpr int kWaitMs = 30000;
constexpr int kRockets = 40;

// A program whose output lines the test reads as they come.
class Program {
 public:
  Program(const char* path, const std::vector<std::string>& arguments) {
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
      m_out += m_process.readAllStandardOutput();
      Split(m_out, out);
    });
    QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process, [this] {
      m_err += m_process.readAllStandardError();
      Split(m_err, err);
    });
    QStringList list;
    for (const std::string& argument : arguments) list << QString::fromStdString(argument);
    m_process.start(QString::fromUtf8(path), list);
  }
  ~Program() { Stop(); }

  void Stop() {
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.terminate();
    if (!m_process.waitForFinished(kWaitMs)) {
      m_process.kill();
      m_process.waitForFinished(kWaitMs);
    }
  }

  // The first match of `pattern`'s first group in the standard error lines so far.
  QString FindInErr(const QRegularExpression& pattern) const {
    for (const std::string& line : err) {
      const QRegularExpressionMatch match = pattern.match(QString::fromStdString(line));
      if (match.hasMatch()) return match.captured(1);
    }
    return {};
  }

  // The ids of the rows written so far (--log-rows=json), in order.
  std::vector<std::string> RowIds() const {
    std::vector<std::string> ids;
    for (const std::string& line : out) {
      const nlohmann::json row = nlohmann::json::parse(line, nullptr, false);
      if (row.is_object() && row.contains("id")) ids.push_back(row["id"].get<std::string>());
    }
    return ids;
  }

  std::vector<std::string> out;
  std::vector<std::string> err;

 private:
  static void Split(QByteArray& pending, std::vector<std::string>& lines) {
    for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
      lines.push_back(pending.left(end).toStdString());
      pending.remove(0, end + 1);
    }
  }

  QProcess m_process;
  QByteArray m_out;
  QByteArray m_err;
};

TEST(HubFollowProgram, TheFollowerListsExactlyTheHubsRowsThroughARestartOfTheHub) {
  // One stream for every client, which stands still while no client is joined: the rockets that
  // come while the hub restarts wait for it, and the hub lists each once in all.
  Program barrage(
      KESTROVA_BARRAGE_SERVER,
      {"--listen", "127.0.0.1:0", "--broadcast", "--rocket-rate", "10", "--giftbox-share", "1",
       "--noise-rate", "50", "--rockets", std::to_string(kRockets), "--linger", "120"});
  std::string barragePort;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (const std::string& line : barrage.out) {
          if (line.starts_with("listening 127.0.0.1:")) barragePort = line.substr(20);
        }
        return !barragePort.empty();
      },
      kWaitMs));
  const auto hubArguments = [&](const std::string& port) {
    return std::vector<std::string>{"--headless",
                                    "--room",
                                    "100",
                                    "--barrage-server",
                                    "127.0.0.1:" + barragePort,
                                    "--serve",
                                    port,
                                    "--log-rows=json",
                                    "--no-history"};
  };
  auto hub = std::make_unique<Program>(KESTROVA_PROGRAM, hubArguments("0"));
  const QRegularExpression origin(QStringLiteral("(http://127\\.0\\.0\\.1:\\d+)/"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !hub->FindInErr(origin).isEmpty(); }, kWaitMs));
  const std::string hubOrigin = hub->FindInErr(origin).toStdString();
  const std::string hubPort = hubOrigin.substr(hubOrigin.rfind(':') + 1);

  Program follower(KESTROVA_PROGRAM,
                   {"--headless", "--hub", hubOrigin, "--log-rows=json", "--no-history"});
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return hub->RowIds().size() >= 15 && follower.RowIds().size() >= 5; }, kWaitMs))
      << hub->RowIds().size() << " listed, " << follower.RowIds().size() << " followed";
  // The follower says whom it follows where the window's status bar would.
  EXPECT_FALSE(
      follower
          .FindInErr(QRegularExpression(QStringLiteral("(跟随 ") +
                                        QString::fromStdString(hubOrigin) + QLatin1Char(')')))
          .isEmpty());

  hub->Stop();
  std::vector<std::string> listed = hub->RowIds();
  hub = std::make_unique<Program>(KESTROVA_PROGRAM, hubArguments(hubPort));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return listed.size() + hub->RowIds().size() >= static_cast<std::size_t>(kRockets); },
      kWaitMs))
      << listed.size() << " + " << hub->RowIds().size() << " listed";
  // Rows on both sides of the restart, or the test has not shown what it is for.
  ASSERT_FALSE(hub->RowIds().empty());
  for (const std::string& id : hub->RowIds()) listed.push_back(id);
  ASSERT_TRUE(QTest::qWaitFor([&] { return follower.RowIds().size() >= listed.size(); }, kWaitMs))
      << follower.RowIds().size() << " of " << listed.size() << " followed";

  const std::vector<std::string> followed = follower.RowIds();
  EXPECT_EQ(followed.size(), listed.size());
  EXPECT_EQ(std::set<std::string>(followed.begin(), followed.end()),
            std::set<std::string>(listed.begin(), listed.end()));
  EXPECT_EQ(followed, listed) << "in another order";
}

// What the command line takes of the hub's options, and the refusal of an open address without a
// token, which the program says at start, before it listens or connects anywhere.
TEST(HubOptions, AnAddressOtherThanLoopbackNeedsAToken) {
  struct Case {
    std::vector<std::string> arguments;
    bool runs;
  };
  const std::string token = "0123456789abcdefgh";
  const Case cases[] = {
      {{"--serve", "8686"}, true},
      {{"--serve", "127.0.0.1:8686"}, true},
      {{"--serve", "0.0.0.0:8686"}, false},
      {{"--serve", "[::]:8686"}, false},
      {{"--serve", "0.0.0.0:8686", "--serve-token", token}, true},
      {{"--serve", "8686", "--serve-token", "short"}, false},
      {{"--serve-token", token}, false},
      {{"--hub", "http://192.168.1.2:8686", "--hub-token", token}, true},
      {{"--hub", "http://192.168.1.2:8686/?token=" + token}, false},
      {{"--hub-token", token}, false},
  };
  for (const Case& c : cases) {
    QStringList arguments{QStringLiteral("kestrova")};
    std::string shown;
    for (const std::string& argument : c.arguments) {
      arguments << QString::fromStdString(argument);
      shown += argument + " ";
    }
    SCOPED_TRACE(shown);
    const app::ParsedOptions parsed = app::ParseOptions(arguments);
    EXPECT_EQ(parsed.status == app::ParsedOptions::Status::Run, c.runs)
        << parsed.message.toStdString();
  }

  QProcess program;
  program.start(QStringLiteral(KESTROVA_PROGRAM),
                {QStringLiteral("--headless"), QStringLiteral("--room"), QStringLiteral("100"),
                 QStringLiteral("--serve"), QStringLiteral("0.0.0.0:0")});
  ASSERT_TRUE(program.waitForFinished(kWaitMs));
  EXPECT_EQ(program.exitCode(), 2);
  EXPECT_TRUE(program.readAllStandardError().contains("needs --serve-token"));
}

}  // namespace
}  // namespace kestrova::hub
