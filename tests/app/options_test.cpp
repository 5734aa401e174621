// The command line as the program reads it: which barrage endpoint and trust it ends up with,
// and which combinations are refused before any window opens.
#include "app/options.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "support/test_pki.h"

namespace kestrova::app {
namespace {

ParsedOptions Parse(QStringList arguments) {
  arguments.prepend(QStringLiteral("kestrova"));
  return ParseOptions(arguments);
}

TEST(OptionsTest, BarrageEndpointChoices) {
  struct Case {
    QStringList arguments;
    transport::BarrageServers expected;
    barrage::Dialect dialect = barrage::Dialect::Maintained;
  };
  using transport::BarrageEndpoint;
  using transport::Transport;
  for (const Case& c : {
           Case{{}, DefaultOptions().barrageServers, barrage::Dialect::Described},
           Case{{QStringLiteral("--live")}, transport::LiveBarrageServers()},
           Case{{QStringLiteral("--barrage-server"), QStringLiteral("127.0.0.1:7000")},
                {BarrageEndpoint{Transport::Tcp, "127.0.0.1", {7000}}}},
           Case{{QStringLiteral("--barrage-server"), QStringLiteral("ws://127.0.0.1:7001")},
                {BarrageEndpoint{Transport::WebSocket, "127.0.0.1", {7001}}}},
           Case{{QStringLiteral("--barrage-server"), QStringLiteral("wss://localhost:7002/")},
                {BarrageEndpoint{Transport::SecureWebSocket, "localhost", {7002}}}},
           Case{{QStringLiteral("--barrage-server"), QStringLiteral("wss://a:1,b:2,wss://c:3")},
                {BarrageEndpoint{Transport::SecureWebSocket, "a", {1}, {{"c", 3}}},
                 BarrageEndpoint{Transport::Tcp, "b", {2}}}},
       }) {
    SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
    const ParsedOptions parsed = Parse(c.arguments);
    ASSERT_EQ(parsed.status, ParsedOptions::Status::Run) << parsed.message.toStdString();
    EXPECT_EQ(parsed.options.barrageServers, c.expected);
    EXPECT_EQ(parsed.options.dialect, c.dialect);
    EXPECT_TRUE(parsed.options.barrageCaFile.isEmpty());
  }
  // The built-in endpoint stays the described TCP server, and the only one.
  EXPECT_EQ(DefaultOptions().barrageServers,
            (transport::BarrageServers{
                BarrageEndpoint{Transport::Tcp, "openbarrage.douyutv.com", {8601}}}));
}

TEST(OptionsTest, ExtraCaIsReadAtStartAndOnlyForTls) {
  QString error;
  const TestPki* pki = SharedTestPki(&error);
  ASSERT_NE(pki, nullptr) << error.toStdString();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString notPem = dir.filePath(QStringLiteral("not.pem"));
  QFile file(notPem);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("not a certificate\n");
  file.close();

  const ParsedOptions good =
      Parse({QStringLiteral("--barrage-server"), QStringLiteral("wss://127.0.0.1:7002"),
             QStringLiteral("--barrage-ca"), pki->caCertificate});
  ASSERT_EQ(good.status, ParsedOptions::Status::Run) << good.message.toStdString();
  EXPECT_EQ(good.options.barrageCaFile, pki->caCertificate);
  EXPECT_EQ(
      Parse({QStringLiteral("--live"), QStringLiteral("--barrage-ca"), pki->caCertificate}).status,
      ParsedOptions::Status::Run);

  struct Refusal {
    QStringList arguments;
    const char* complaint;
  };
  for (const Refusal& r : {
           Refusal{{QStringLiteral("--barrage-server"), QStringLiteral("wss://127.0.0.1:7002"),
                    QStringLiteral("--barrage-ca"), notPem},
                   "--barrage-ca: no PEM certificate in "},
           Refusal{{QStringLiteral("--barrage-server"), QStringLiteral("wss://127.0.0.1:7002"),
                    QStringLiteral("--barrage-ca"), dir.filePath(QStringLiteral("missing.pem"))},
                   "--barrage-ca: no PEM certificate in "},
           Refusal{{QStringLiteral("--barrage-server"), QStringLiteral("ws://127.0.0.1:7001"),
                    QStringLiteral("--barrage-ca"), pki->caCertificate},
                   "--barrage-ca: only a wss://"},
           Refusal{{QStringLiteral("--barrage-ca"), pki->caCertificate},
                   "--barrage-ca: only a wss://"},
           Refusal{{QStringLiteral("--live"), QStringLiteral("--barrage-server"),
                    QStringLiteral("wss://127.0.0.1:7002")},
                   "--barrage-server and --live"},
           Refusal{
               {QStringLiteral("--barrage-server"), QStringLiteral("wss://127.0.0.1:7002/path")},
               "--barrage-server: not HOST[:PORT]"},
       }) {
    SCOPED_TRACE(r.arguments.join(QLatin1Char(' ')).toStdString());
    const ParsedOptions parsed = Parse(r.arguments);
    EXPECT_EQ(parsed.status, ParsedOptions::Status::Error);
    EXPECT_TRUE(parsed.message.startsWith(QString::fromLatin1(r.complaint)))
        << parsed.message.toStdString();
  }
}

TEST(OptionsTest, RoomIsOneToTwelveDigitsAndReplacesTheDownload) {
  EXPECT_EQ(Parse({}).options.room, std::nullopt);
  for (const char* good : {"9999", "0", "288016", "123456789012"}) {
    const ParsedOptions parsed =
        Parse({QStringLiteral("--live"), QStringLiteral("--room"), QString::fromLatin1(good)});
    ASSERT_EQ(parsed.status, ParsedOptions::Status::Run) << good;
    EXPECT_EQ(parsed.options.room, good);
  }
  for (const char* bad : {"", "1234567890123", "12a", " 1", "1 ", "-1", "+1", "１２", "1/2"}) {
    const ParsedOptions parsed = Parse({QStringLiteral("--room"), QString::fromUtf8(bad)});
    EXPECT_EQ(parsed.status, ParsedOptions::Status::Error) << bad;
    EXPECT_TRUE(parsed.message.contains(QStringLiteral("--room"))) << bad;
  }
  const ParsedOptions both =
      Parse({QStringLiteral("--room"), QStringLiteral("1"), QStringLiteral("--config-url"),
             QStringLiteral("127.0.0.1:1/config")});
  EXPECT_EQ(both.status, ParsedOptions::Status::Error);
  EXPECT_TRUE(both.message.contains(QStringLiteral("--config-url")));
}

// Kept settings under the program's own table: the command line's choice of server or
// configuration sets the kept one aside for the run instead of clashing with it, and kept values
// that clash with each other (a file edited by hand) are all set aside, never a refusal to start.
TEST(OptionsTest, KeptSettingsYieldToTheCommandLine) {
  const StoredValues kept{
      {QStringLiteral("connection/live"), {QStringLiteral("true")}},
      {QStringLiteral("connection/room"), {QStringLiteral("288016")}},
      {QStringLiteral("connection/links"), {QStringLiteral("3")}},
  };
  const ParsedOptions alone = ParseOptions({QStringLiteral("kestrova")}, FileChecks::Now, kept);
  ASSERT_EQ(alone.status, ParsedOptions::Status::Run) << alone.message.toStdString();
  EXPECT_EQ(alone.options.barrageServers, transport::LiveBarrageServers());
  EXPECT_EQ(alone.options.room, "288016");
  EXPECT_EQ(alone.options.links, 3);

  const ParsedOptions over =
      ParseOptions({QStringLiteral("kestrova"), QStringLiteral("--barrage-server"),
                    QStringLiteral("127.0.0.1:1"), QStringLiteral("--config-url"),
                    QStringLiteral("127.0.0.1:2/config")},
                   FileChecks::Now, kept);
  ASSERT_EQ(over.status, ParsedOptions::Status::Run) << over.message.toStdString();
  EXPECT_EQ(over.options.barrageServers,
            transport::BarrageServers{*transport::ParseBarrageEndpoint("127.0.0.1:1")});
  EXPECT_EQ(over.options.room, std::nullopt);
  EXPECT_EQ(over.options.configUrl, "127.0.0.1:2/config");
  EXPECT_EQ(over.options.links, 3);

  // A kept hub to follow gives way to a barrage server or --live on the command line: the run
  // watches the platform, and is not refused for asking both.
  const StoredValues keptHub{
      {QStringLiteral("hub/hub"), {QStringLiteral("http://127.0.0.1:8686")}},
      {QStringLiteral("hub/hub-token"), {QStringLiteral("secret")}},
  };
  const ParsedOptions following =
      ParseOptions({QStringLiteral("kestrova")}, FileChecks::Now, keptHub);
  ASSERT_EQ(following.status, ParsedOptions::Status::Run) << following.message.toStdString();
  EXPECT_TRUE(following.options.hubUrl.has_value());
  for (const QStringList& watching :
       {QStringList{QStringLiteral("--barrage-server"), QStringLiteral("127.0.0.1:1")},
        QStringList{QStringLiteral("--live")}}) {
    SCOPED_TRACE(watching.join(QLatin1Char(' ')).toStdString());
    const ParsedOptions watch =
        ParseOptions(QStringList{QStringLiteral("kestrova")} + watching, FileChecks::Now, keptHub);
    ASSERT_EQ(watch.status, ParsedOptions::Status::Run) << watch.message.toStdString();
    EXPECT_FALSE(watch.options.hubUrl.has_value());
    EXPECT_TRUE(watch.options.hubToken.isEmpty());
  }

  // A kept value that breaks a rule goes alone, with the rule it broke; the rest are kept.
  const ParsedOptions clash =
      ParseOptions({QStringLiteral("kestrova")}, FileChecks::Now,
                   {{QStringLiteral("history/file"), {QStringLiteral("/tmp/kept.sqlite")}},
                    {QStringLiteral("history/off"), {QStringLiteral("true")}},
                    {QStringLiteral("connection/links"), {QStringLiteral("4")}}});
  ASSERT_EQ(clash.status, ParsedOptions::Status::Run);
  EXPECT_TRUE(clash.storedSetAside.isEmpty());
  ASSERT_EQ(clash.refused.size(), 1u);
  EXPECT_EQ(clash.refused[0].key, QStringLiteral("history/file"));
  EXPECT_TRUE(clash.options.historyFile.isEmpty());
  EXPECT_EQ(clash.options.links, 4);

  const ParsedOptions open =
      ParseOptions({QStringLiteral("kestrova")}, FileChecks::Now,
                   {{QStringLiteral("hub/serve"), {QStringLiteral("0.0.0.0:8686")}},
                    {QStringLiteral("connection/room"), {QStringLiteral("288016")}},
                    {QStringLiteral("filters/min-value"), {QStringLiteral("2000")}}});
  ASSERT_EQ(open.status, ParsedOptions::Status::Run) << open.message.toStdString();
  ASSERT_EQ(open.refused.size(), 1u);
  EXPECT_EQ(open.refused[0].key, QStringLiteral("hub/serve"));
  EXPECT_TRUE(open.refused[0].complaint.contains(QStringLiteral("--serve-token")))
      << open.refused[0].complaint.toStdString();
  EXPECT_FALSE(open.options.serve.has_value());
  EXPECT_EQ(open.options.room, "288016");
  EXPECT_EQ(open.options.alertFilter.minValue, 2000);
}

// The words of every refusal, exactly: scripts and the manual quote them. With several mistakes
// in one command line, the one reported is the one that always was.
TEST(OptionsTest, EveryRefusalKeepsItsWords) {
  struct Refusal {
    QStringList arguments;
    const char* message;
  };
  const QString s = QStringLiteral("--barrage-server");
  for (const Refusal& r : {
           Refusal{{QStringLiteral("--bogus")}, "Unknown option 'bogus'."},
           Refusal{{QStringLiteral("-x")}, "Unknown option 'x'."},
           Refusal{{QStringLiteral("--no-live")}, "Unknown option 'no-live'."},
           Refusal{{QStringLiteral("--links")}, "Missing value after '--links'."},
           Refusal{{QStringLiteral("--live=1")}, "Unexpected value after '--live'."},
           Refusal{{QStringLiteral("--live"), QStringLiteral("extra")},
                   "unexpected argument: extra"},
           Refusal{{QStringLiteral("--"), QStringLiteral("--log-rows=json")},
                   "unexpected argument: --log-rows"},
           Refusal{{s, QStringLiteral("x:99999")},
                   "--barrage-server: not HOST[:PORT], tcp://, ws:// or wss://HOST[:PORT]: "
                   "x:99999"},
           Refusal{{QStringLiteral("--links"), QStringLiteral("0")},
                   "--links: not a number from 1 to 4: 0"},
           Refusal{{QStringLiteral("--links=5")}, "--links: not a number from 1 to 4: 5"},
           Refusal{{QStringLiteral("--links"), QStringLiteral("two")},
                   "--links: not a number from 1 to 4: two"},
           // Only the last of a repeated option counts.
           Refusal{{QStringLiteral("--links=2"), QStringLiteral("--links=9")},
                   "--links: not a number from 1 to 4: 9"},
           Refusal{{QStringLiteral("--config-url"), QString()}, "--config-url: empty"},
           Refusal{{QStringLiteral("--room"), QStringLiteral("12a")},
                   "--room: not 1 to 12 decimal digits: 12a"},
           Refusal{{QStringLiteral("--log-rows=xml")},
                   "--log-rows: the format is tsv or json, not xml"},
           Refusal{{QStringLiteral("--log-rows=")}, "--log-rows: the format is tsv or json, not "},
           Refusal{{QStringLiteral("--screenshot"), QString()}, "--screenshot: empty"},
           Refusal{{QStringLiteral("--quit-after"), QStringLiteral("soon")},
                   "--quit-after: not a number of seconds: soon"},
           Refusal{{QStringLiteral("--quit-after=604801")},
                   "--quit-after: not a number of seconds: 604801"},
           Refusal{{QStringLiteral("--quit-after=-1")},
                   "--quit-after: not a number of seconds: -1"},
           Refusal{{QStringLiteral("--headless"), QStringLiteral("--screenshot"), QString()},
                   "--screenshot: there is no window with --headless"},
           Refusal{{QStringLiteral("--config-url"), QStringLiteral("x"), QStringLiteral("--room"),
                    QStringLiteral("bad")},
                   "--room and --config-url: choose one"},
           Refusal{{s, QStringLiteral("bad/path"), QStringLiteral("--live")},
                   "--barrage-server: not HOST[:PORT], tcp://, ws:// or wss://HOST[:PORT]: "
                   "bad/path"},
           Refusal{{QStringLiteral("--live"), s, QStringLiteral("h:1"), QStringLiteral("--links"),
                    QStringLiteral("9")},
                   "--barrage-server and --live: choose one"},
           Refusal{{QStringLiteral("--barrage-ca"), QStringLiteral("x"), QStringLiteral("--links"),
                    QStringLiteral("9")},
                   "--links: not a number from 1 to 4: 9"},
           Refusal{{QStringLiteral("--barrage-ca"), QStringLiteral("x"), QStringLiteral("--room"),
                    QStringLiteral("bad")},
                   "--barrage-ca: only a wss:// barrage server uses certificates"},
       }) {
    SCOPED_TRACE(r.arguments.join(QLatin1Char(' ')).toStdString());
    const ParsedOptions parsed = Parse(r.arguments);
    EXPECT_EQ(parsed.status, ParsedOptions::Status::Error);
    EXPECT_EQ(parsed.message, QString::fromUtf8(r.message));
  }
}

TEST(OptionsTest, WhatEachOptionSets) {
  const auto parse = [](QStringList arguments) {
    const ParsedOptions parsed = Parse(std::move(arguments));
    EXPECT_EQ(parsed.status, ParsedOptions::Status::Run) << parsed.message.toStdString();
    return parsed.options;
  };
  const Options plain = parse({});
  EXPECT_EQ(plain.links, 1);
  EXPECT_FALSE(plain.logRows || plain.notify || plain.headless || plain.verbose || plain.start);
  EXPECT_EQ(plain.quitAfterSeconds, std::nullopt);
  EXPECT_EQ(plain.configUrl, DefaultOptions().configUrl);

  // --live brings a second link unless --links says otherwise, wherever it stands.
  EXPECT_EQ(parse({QStringLiteral("--live")}).links, 2);
  EXPECT_EQ(parse({QStringLiteral("--links=3"), QStringLiteral("--live")}).links, 3);
  EXPECT_EQ(parse({QStringLiteral("--live"), QStringLiteral("--links"), QStringLiteral("1")}).links,
            1);

  // The box's own moments: asked for, or on with --live unless turned off; the last word counts.
  struct BoxCase {
    QStringList arguments;
    bool boxTimes;
  };
  for (const BoxCase& c : {
           BoxCase{{}, false},
           BoxCase{{QStringLiteral("--box-times")}, true},
           BoxCase{{QStringLiteral("--live")}, true},
           BoxCase{{QStringLiteral("--no-box-times"), QStringLiteral("--live")}, false},
           BoxCase{{QStringLiteral("--box-times"), QStringLiteral("--no-box-times")}, false},
           BoxCase{{QStringLiteral("--no-box-times"), QStringLiteral("--box-times")}, true},
       }) {
    SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
    EXPECT_EQ(parse(c.arguments).boxTimes, c.boxTimes);
  }

  struct LogCase {
    QStringList arguments;
    bool logRows;
    rows::RowLogFormat format;
  };
  for (const LogCase& c : {
           LogCase{{QStringLiteral("--log-rows")}, true, rows::RowLogFormat::Tsv},
           LogCase{{QStringLiteral("--log-rows=json")}, true, rows::RowLogFormat::Json},
           LogCase{{QStringLiteral("--log-rows=json"), QStringLiteral("--log-rows=tsv")},
                   true,
                   rows::RowLogFormat::Tsv},
           // The value is never a word of its own: this is the flag and a room.
           LogCase{{QStringLiteral("--log-rows"), QStringLiteral("--room"), QStringLiteral("1")},
                   true,
                   rows::RowLogFormat::Tsv},
           // --headless writes the rows in whatever format is asked for.
           LogCase{{QStringLiteral("--headless")}, true, rows::RowLogFormat::Tsv},
           LogCase{{QStringLiteral("--headless"), QStringLiteral("--log-rows=json")},
                   true,
                   rows::RowLogFormat::Json},
       }) {
    SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
    const Options options = parse(c.arguments);
    EXPECT_EQ(options.logRows, c.logRows);
    EXPECT_EQ(options.logRowsFormat, c.format);
  }

  const Options headless = parse({QStringLiteral("--headless")});
  EXPECT_TRUE(headless.start);
  const Options all =
      parse({QStringLiteral("--notify"), QStringLiteral("--verbose"), QStringLiteral("--start"),
             QStringLiteral("--config-url"), QStringLiteral("127.0.0.1:8680/config"),
             QStringLiteral("--screenshot=shot.png"), QStringLiteral("--quit-after"),
             QStringLiteral("2.5")});
  EXPECT_TRUE(all.notify && all.verbose && all.start);
  EXPECT_FALSE(all.headless || all.logRows);
  EXPECT_EQ(all.configUrl, "127.0.0.1:8680/config");
  EXPECT_EQ(all.screenshotFile, QStringLiteral("shot.png"));
  EXPECT_EQ(all.quitAfterSeconds, 2.5);
}

// Which rows alert, when the desk keeps still, and what gifts are worth: each list read at
// either comma, each refusal naming what it could not read.
TEST(OptionsTest, AlertFiltersQuietHoursAndGiftValues) {
  const ParsedOptions plain = Parse({});
  EXPECT_EQ(plain.options.alertFilter, alerts::AlertFilterSettings{});
  EXPECT_TRUE(plain.options.quiet.Empty());
  EXPECT_FALSE(plain.options.openLimit);
  EXPECT_EQ(plain.options.giftValues.Kinds(), alerts::GiftValues::Carried().Kinds());

  const ParsedOptions given =
      Parse({QStringLiteral("--min-value"), QStringLiteral("2000"), QStringLiteral("--gifts"),
             QStringLiteral("超级火箭， 宇宙飞船"), QStringLiteral("--categories=1,3"),
             QStringLiteral("--rooms"), QStringLiteral("288016,5189167"),
             QStringLiteral("--ignore-rooms"), QStringLiteral("5189167"), QStringLiteral("--quiet"),
             QStringLiteral("23:00-08:00"), QStringLiteral("--open-limit"),
             QStringLiteral("--gift-values"), QStringLiteral("火箭 520 火箭 196; 星舰 9000 - 7")});
  ASSERT_EQ(given.status, ParsedOptions::Status::Run) << given.message.toStdString();
  const alerts::AlertFilterSettings& filter = given.options.alertFilter;
  EXPECT_EQ(filter.minValue, 2000);
  EXPECT_EQ(filter.gifts, (std::vector<std::string>{"超级火箭", "宇宙飞船"}));
  EXPECT_EQ(filter.categories, (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(filter.rooms, (std::vector<std::string>{"288016", "5189167"}));
  EXPECT_EQ(filter.ignoredRooms, (std::vector<std::string>{"5189167"}));
  EXPECT_TRUE(given.options.quiet.ContainsMinute(0));
  EXPECT_FALSE(given.options.quiet.ContainsMinute(12 * 60));
  EXPECT_TRUE(given.options.openLimit);
  ASSERT_NE(given.options.giftValues.Named("火箭"), nullptr);
  EXPECT_EQ(given.options.giftValues.Named("火箭")->value, 520);
  EXPECT_EQ(given.options.giftValues.KindOf("7", "")->name, "星舰");
  EXPECT_FALSE(
      Parse({QStringLiteral("--open-limit"), QStringLiteral("--no-open-limit")}).options.openLimit);

  struct Refusal {
    QStringList arguments;
    const char* message;
  };
  for (const Refusal& r : {
           Refusal{{QStringLiteral("--min-value=-1")},
                   "--min-value: not a whole number of 鱼翅 from 0 to 1000000000: -1"},
           Refusal{{QStringLiteral("--min-value=lots")},
                   "--min-value: not a whole number of 鱼翅 from 0 to 1000000000: lots"},
           Refusal{{QStringLiteral("--gifts=火箭,,飞机")}, "--gifts: an empty item in 火箭,,飞机"},
           Refusal{{QStringLiteral("--categories=1,x")}, "--categories: not a category number: x"},
           Refusal{{QStringLiteral("--rooms=1,2a")}, "--rooms: not 1 to 12 decimal digits: 2a"},
           Refusal{{QStringLiteral("--ignore-rooms=")}, "--ignore-rooms: an empty item in "},
           Refusal{{QStringLiteral("--quiet=23-8")}, "--quiet: not HH:MM-HH:MM: 23-8"},
           Refusal{{QStringLiteral("--quiet=08:00-08:00")},
                   "--quiet: starts where it ends: 08:00-08:00"},
           Refusal{{QStringLiteral("--gift-values=火箭 five 火箭")},
                   "--gift-values: entry 1: not a whole number of 鱼翅 up to 1000000000: five"},
       }) {
    SCOPED_TRACE(r.arguments.join(QLatin1Char(' ')).toStdString());
    const ParsedOptions parsed = Parse(r.arguments);
    EXPECT_EQ(parsed.status, ParsedOptions::Status::Error);
    EXPECT_EQ(parsed.message, QString::fromUtf8(r.message));
  }
}

TEST(OptionsTest, HelpAndVersionWinOverEverythingButAParseError) {
  for (const QStringList& arguments :
       {QStringList{QStringLiteral("--help")}, QStringList{QStringLiteral("-h")},
        QStringList{QStringLiteral("--links=9"), QStringLiteral("stray"), QStringLiteral("-h")},
        QStringList{QStringLiteral("--version"), QStringLiteral("--help")}}) {
    const ParsedOptions parsed = Parse(arguments);
    EXPECT_EQ(parsed.status, ParsedOptions::Status::Help);
    // The usage line names the program as the application object has it, in a test this one.
    EXPECT_TRUE(parsed.message.startsWith(QStringLiteral("Usage: ")))
        << parsed.message.toStdString();
    EXPECT_TRUE(parsed.message.endsWith(QStringLiteral(
        "\nQt's own options (-platform NAME, -style NAME, ...) are accepted too.\n")));
  }
  const ParsedOptions version = Parse({QStringLiteral("--room=x"), QStringLiteral("-v")});
  EXPECT_EQ(version.status, ParsedOptions::Status::Version);
  EXPECT_TRUE(version.message.startsWith(QStringLiteral("kestrova ")));
  EXPECT_EQ(Parse({QStringLiteral("--bogus"), QStringLiteral("--help")}).status,
            ParsedOptions::Status::Error);
}

// What the program runs with when no test shortens anything: liveness that actually works. Every
// liveness test sets its own short timings, so only this one sees the shipped ones.
TEST(OptionsTest, ShippedLivenessIsOn) {
  const Timings timings;
  EXPECT_EQ(timings.keepAlivePeriodMs, 45000);
  EXPECT_GT(timings.pingIntervalMs, 0);
  EXPECT_GT(timings.pongTimeoutMs, 0);
  EXPECT_GT(timings.firstRetryWaitMs, 0);
  const barrage::LinkOptions link =
      transport::LinkOptionsFor(Parse({QStringLiteral("--live")}).options.barrageServers.front());
  EXPECT_GT(link.silenceLimitMs, 0);
  // A server that answers the login at all does so within 6 s; the link waits exactly that.
  EXPECT_EQ(link.loginAnswerMs, 6000);
  EXPECT_EQ(timings.loginAnswerMs, 6000);
}

// --hub takes a broker as well as a hub; what a broker cannot use is refused, and the names on
// the broker stay the same run after run but differ by role, address and --mqtt-id.
TEST(OptionsTest, HubOnABroker) {
  const ParsedOptions broker = Parse(
      {QStringLiteral("--hub"), QStringLiteral("mqtts://viewer:pw@broker.lan/kestrova/rockets")});
  ASSERT_EQ(broker.status, ParsedOptions::Status::Run) << broker.message.toStdString();
  ASSERT_TRUE(broker.options.hubBroker.has_value());
  EXPECT_FALSE(broker.options.hubUrl.has_value());
  EXPECT_EQ(broker.options.hubBroker->port, 8883);
  EXPECT_EQ(broker.options.hubBroker->topic, "kestrova/rockets");

  const std::string follower = BrokerName(broker.options, *broker.options.hubBroker, "follower");
  EXPECT_EQ(follower, BrokerName(broker.options, *broker.options.hubBroker, "follower"));
  EXPECT_NE(follower, BrokerName(broker.options, *broker.options.hubBroker, "watcher"));
  push::BrokerAddress other = *broker.options.hubBroker;
  other.topic = "club/rockets";
  EXPECT_NE(follower, BrokerName(broker.options, other, "follower"));
  const ParsedOptions named =
      Parse({QStringLiteral("--hub"), QStringLiteral("mqtt://broker.lan/kestrova/rockets"),
             QStringLiteral("--mqtt-id"), QStringLiteral("den-1")});
  ASSERT_EQ(named.status, ParsedOptions::Status::Run) << named.message.toStdString();
  EXPECT_EQ(BrokerName(named.options, *named.options.hubBroker, "follower"), "den-1");

  const std::vector<QStringList> refused = {
      {QStringLiteral("--hub"), QStringLiteral("mqtt://broker.lan/kestrova/#")},
      {QStringLiteral("--hub"), QStringLiteral("mqtt://broker.lan/t"),
       QStringLiteral("--hub-token"), QStringLiteral("0123456789abcdef0123")},
      {QStringLiteral("--mqtt-id"), QStringLiteral("a/b")},
      {QStringLiteral("--mqtt-id"), QStringLiteral("")},
  };
  for (const QStringList& arguments : refused) {
    EXPECT_EQ(Parse(arguments).status, ParsedOptions::Status::Error)
        << arguments.join(QLatin1Char(' ')).toStdString();
  }
}

}  // namespace
}  // namespace kestrova::app
