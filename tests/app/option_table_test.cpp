// The machinery under the program's command line, on a small table of its own with the kinds of
// option the program's table does not use yet: a negatable flag, a repeated value, a value kept
// in the settings.
#include "app/option_table.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrova::app {
namespace {

struct Chosen {
  bool boxTimes = false;
  QStringList webhooks;
  int days = 7;
};

CommandLine TableFor(Chosen& chosen) {
  CommandLine line;
  line.program = "fixture";
  line.options = {
      {.name = "box-times",
       .help = "Read the box's own moments; --no-box-times does not.",
       .negatable = true,
       .setFlag = [&chosen](bool on) { chosen.boxTimes = on; }},
      {.name = "webhook",
       .valueName = "URL",
       .help = "Post every row to URL; may be given more than once.",
       .value = OptionValue::Required,
       .repeatable = true,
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
  };
  return line;
}

CommandLineResult Parse(Chosen& chosen, QStringList arguments) {
  arguments.prepend(QStringLiteral("fixture"));
  return ParseCommandLine(TableFor(chosen), arguments);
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
      OptionSpec{.name = "help", .help = "Show this help.", .answers = CommandLineStatus::Help});
  const CommandLineResult help =
      ParseCommandLine(line, {QStringLiteral("fixture"), QStringLiteral("--help")});
  ASSERT_EQ(help.status, CommandLineStatus::Help);
  EXPECT_TRUE(help.message.contains(QStringLiteral("--webhook <URL>")));
  EXPECT_TRUE(help.message.contains(QStringLiteral("--box-times")));
  EXPECT_FALSE(help.message.contains(QStringLiteral("  --no-box-times")));

  // A settings file reads the same value through the same setter; the complaint leaves the
  // naming of the source to whoever read it.
  const auto days = std::find_if(line.options.begin(), line.options.end(), [](const OptionSpec& s) {
    return s.settingsKey != nullptr && qstrcmp(s.settingsKey, "history/days") == 0;
  });
  ASSERT_NE(days, line.options.end());
  EXPECT_EQ(days->setValue(QStringLiteral("400")),
            QStringLiteral("not a number from 1 to 365: 400"));
  EXPECT_EQ(days->setValue(QStringLiteral("90")), std::nullopt);
  EXPECT_EQ(chosen.days, 90);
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
