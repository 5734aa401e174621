// The machinery under the program's command line, on a small table of its own with the kinds of
// option the program's table does not use yet: a negatable flag, a repeated value, a value kept
// in the settings.
#include "app/option_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace kestrova::app {
namespace {

struct Chosen {
  bool boxTimes = false;
  QStringList webhooks;
  int days = 7;
  QString server;
};

CommandLine TableFor(Chosen& chosen) {
  CommandLine line;
  line.program = "fixture";
  line.options = {
      {.name = "box-times",
       .help = "Read the box's own moments; --no-box-times does not.",
       .negatable = true,
       .settingsKey = "alerts/box-times",
       .setFlag = [&chosen](bool on) { chosen.boxTimes = on; }},
      {.name = "webhook",
       .valueName = "URL",
       .help = "Post every row to URL; may be given more than once.",
       .value = OptionValue::Required,
       .repeatable = true,
       .settingsKey = "push/webhook",
       .setValue = [&chosen](const QString& text) -> Complaint {
         if (text.isEmpty()) return QStringLiteral("empty");
         chosen.webhooks << text;
         return std::nullopt;
       }},
      {.name = "days",
       .valueName = "N",
       .help = "Keep N days.",
       .value = OptionValue::Required,
       .settingsKey = "history/days",
       .setValue = IntIn(1, 365, chosen.days)},
      {.name = "server",
       .valueName = "HOST",
       .help = "Watch HOST.",
       .value = OptionValue::Required,
       .setValue = [&chosen](const QString& text) -> Complaint {
         chosen.server = text;
         return std::nullopt;
       }},
      {.name = "live",
       .help = "Watch the live servers.",
       .settingsKey = "connection/live",
       .yieldsTo = {"server"},
       .setFlag = [&chosen](bool) { chosen.server = QStringLiteral("live"); }},
  };
  return line;
}

CommandLineResult Parse(Chosen& chosen, QStringList arguments, const StoredValues& stored = {}) {
  arguments.prepend(QStringLiteral("fixture"));
  return ParseCommandLine(TableFor(chosen), arguments, stored);
}

TEST(OptionTableTest, NegatableFlagTakesTheLastWordOverAnEarlierValue) {
  struct Case {
    QStringList arguments;
    bool before;  // as a settings file might have left it
    bool after;
  };
  for (const Case& c : {
           Case{{}, true, true},
           Case{{}, false, false},
           Case{{QStringLiteral("--box-times")}, false, true},
           Case{{QStringLiteral("--no-box-times")}, true, false},
           Case{{QStringLiteral("--box-times"), QStringLiteral("--no-box-times")}, true, false},
           Case{{QStringLiteral("--no-box-times"), QStringLiteral("--box-times")}, false, true},
       }) {
    SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
    Chosen chosen;
    chosen.boxTimes = c.before;
    ASSERT_EQ(Parse(chosen, c.arguments).status, CommandLineStatus::Run);
    EXPECT_EQ(chosen.boxTimes, c.after);
  }
}

TEST(OptionTableTest, RepeatedValuesAreEachAppliedInOrder) {
  Chosen chosen;
  ASSERT_EQ(Parse(chosen, {QStringLiteral("--webhook"), QStringLiteral("http://a"),
                           QStringLiteral("--webhook=http://b"), QStringLiteral("--days=30")})
                .status,
            CommandLineStatus::Run);
  EXPECT_EQ(chosen.webhooks, (QStringList{QStringLiteral("http://a"), QStringLiteral("http://b")}));
  EXPECT_EQ(chosen.days, 30);

  Chosen refused;
  const CommandLineResult result =
      Parse(refused, {QStringLiteral("--webhook=http://a"), QStringLiteral("--webhook="),
                      QStringLiteral("--webhook=http://c")});
  EXPECT_EQ(result.status, CommandLineStatus::Error);
  EXPECT_EQ(result.message, QStringLiteral("--webhook: empty"));
}

TEST(OptionTableTest, HelpShowsEachEntryOnceAndTheSetterServesASettingsValue) {
  Chosen chosen;
  CommandLine line = TableFor(chosen);
  line.options.insert(
      line.options.begin(),
      OptionEntry{.name = "help", .help = "Show this help.", .answers = CommandLineStatus::Help});
  const CommandLineResult help =
      ParseCommandLine(line, {QStringLiteral("fixture"), QStringLiteral("--help")});
  ASSERT_EQ(help.status, CommandLineStatus::Help);
  EXPECT_TRUE(help.message.contains(QStringLiteral("--webhook <URL>")));
  EXPECT_TRUE(help.message.contains(QStringLiteral("--box-times")));
  // The negation is listed, as the manual lists it, on a line of its own.
  EXPECT_EQ(help.message.count(QStringLiteral("  --no-box-times")), 1);

  // A settings file reads the same value through the same setter; the complaint leaves the
  // naming of the source to whoever read it.
  const auto days =
      std::find_if(line.options.begin(), line.options.end(), [](const OptionEntry& s) {
        return s.settingsKey != nullptr && qstrcmp(s.settingsKey, "history/days") == 0;
      });
  ASSERT_NE(days, line.options.end());
  EXPECT_EQ(days->setValue(QStringLiteral("400")),
            QStringLiteral("not a number from 1 to 365: 400"));
  EXPECT_EQ(days->setValue(QStringLiteral("90")), std::nullopt);
  EXPECT_EQ(chosen.days, 90);
}

// What a settings file keeps applies unless the command line says otherwise for this run; a
// kept value that is refused is left out and named, and never stops the run.
TEST(OptionTableTest, KeptValuesGiveWayToTheCommandLine) {
  const StoredValues kept{
      {QStringLiteral("history/days"), {QStringLiteral("30")}},
      {QStringLiteral("alerts/box-times"), {QStringLiteral("True")}},
      {QStringLiteral("push/webhook"), {QStringLiteral("http://a"), QStringLiteral("http://b")}},
      {QStringLiteral("connection/live"), {QStringLiteral("true")}},
      {QStringLiteral("elsewhere/unknown"), {QStringLiteral("1")}},
  };
  const StoredValues refusedKept{
      {QStringLiteral("history/days"), {QStringLiteral("400")}},
      {QStringLiteral("alerts/box-times"), {QStringLiteral("maybe")}},
      {QStringLiteral("push/webhook"), {QStringLiteral(""), QStringLiteral("http://c")}},
  };
  struct Case {
    const char* name;
    StoredValues stored;
    std::vector<const char*> arguments;
    bool boxTimesBefore;
    bool boxTimes;
    std::vector<const char*> webhooks;
    int days;
    const char* server;
    std::vector<const char*> refusedKeys;
  };
  const Case cases[] = {
      {"kept alone", kept, {}, false, true, {"http://a", "http://b"}, 30, "live", {}},
      {"the command line replaces each kept value",
       kept,
       {"--no-box-times", "--webhook=http://c", "--days", "10"},
       false,
       false,
       {"http://c"},
       10,
       "live",
       {}},
      {"a kept flag yields to the option it cannot meet",
       kept,
       {"--server", "h"},
       false,
       true,
       {"http://a", "http://b"},
       30,
       "h",
       {}},
      {"refused values are left out, the rest is taken",
       refusedKept,
       {},
       false,
       false,
       {"http://c"},
       7,
       "",
       {"alerts/box-times", "history/days", "push/webhook"}},
      {"a kept false turns a negatable flag off",
       {{QStringLiteral("alerts/box-times"), {QStringLiteral("false")}}},
       {"--days=9"},
       true,
       false,
       {},
       9,
       "",
       {}},
  };
  const auto strings = [](const std::vector<const char*>& texts) {
    QStringList list;
    for (const char* text : texts) list << QString::fromUtf8(text);
    return list;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chosen chosen;
    chosen.boxTimes = c.boxTimesBefore;
    const CommandLineResult result = Parse(chosen, strings(c.arguments), c.stored);
    ASSERT_EQ(result.status, CommandLineStatus::Run) << result.message.toStdString();
    EXPECT_EQ(chosen.boxTimes, c.boxTimes);
    EXPECT_EQ(chosen.webhooks, strings(c.webhooks));
    EXPECT_EQ(chosen.days, c.days);
    EXPECT_EQ(chosen.server, QString::fromUtf8(c.server));
    QStringList refusedKeys;
    for (const StoredRefusal& refusal : result.refused) {
      EXPECT_FALSE(refusal.complaint.isEmpty());
      refusedKeys << refusal.key;
    }
    refusedKeys.sort();
    EXPECT_EQ(refusedKeys, strings(c.refusedKeys));
  }
}

// A mistake in a table must show at once, in every run, rather than lose an option quietly.
TEST(OptionTableTest, AMistakenTableIsRefused) {
  Chosen chosen;
  CommandLine twice = TableFor(chosen);
  twice.options.push_back(twice.options.front());
  EXPECT_EQ(ParseCommandLine(twice, {QStringLiteral("fixture")}).message,
            QStringLiteral("the option table names --box-times twice"));

  CommandLine stray = TableFor(chosen);
  stray.rules.push_back({.after = "box-time",
                         .judge = [](const GivenOptions&) -> Complaint { return std::nullopt; }});
  EXPECT_EQ(ParseCommandLine(stray, {QStringLiteral("fixture")}).message,
            QStringLiteral("the option table has no --box-time for a rule"));
}

}  // namespace
}  // namespace kestrova::app
