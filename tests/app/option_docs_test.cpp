// The manual page and the README describe the options by hand, in more words than --help has
// room for. These tests hold both to the program's option table: every option the program takes
// is described, under its value's name, and nothing is described that the program does not take.
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include "app/history_command.h"
#include "app/options.h"

namespace kestrova::app {
namespace {

QString SourceFile(const char* path) {
  QFile file(QStringLiteral(KESTROVA_SOURCE_DIR "/") + QString::fromLatin1(path));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

struct Documented {
  QSet<QString> names;  // "--live", "-h"
  QString headings;     // where each option is introduced, one per line, plain text
};

// The program's own table, or the history command's.
enum class Table { Program, HistoryCommand };

std::vector<OptionEntry> TableOptions(Table table) {
  if (table == Table::HistoryCommand) {
    HistoryCommandOptions scratch;
    return HistoryCommandLine(scratch, 0).options;
  }
  Options scratch;
  return ProgramCommandLine(scratch, FileChecks::Later).options;
}

QSet<QString> TableNames(Table table = Table::Program) {
  QSet<QString> names;
  for (const OptionEntry& entry : TableOptions(table)) {
    names << QStringLiteral("--") + QString::fromLatin1(entry.name);
    if (entry.negatable) names << QStringLiteral("--no-") + QString::fromLatin1(entry.name);
    if (entry.shortName != nullptr)
      names << QStringLiteral("-") + QString::fromLatin1(entry.shortName);
  }
  return names;
}

QSet<QString> NamesIn(const QString& text) {
  static const QRegularExpression kName(QStringLiteral("(?<![\\w-])(--[a-z][a-z-]*|-[a-zA-Z])\\b"));
  QSet<QString> names;
  for (const QRegularExpressionMatch& match : kName.globalMatch(text)) names << match.captured(1);
  return names;
}

// The heading line after each ".TP" of a section (OPTIONS, or HISTORY for the history command),
// without the roff around the words.
Documented ManualPage(const QString& page, const QString& section = QStringLiteral("OPTIONS")) {
  Documented documented;
  const QStringList lines = page.split(QLatin1Char('\n'));
  bool inOptions = false;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    if (lines[i].startsWith(QStringLiteral(".SH"))) {
      inOptions = lines[i] == QStringLiteral(".SH ") + section;
      continue;
    }
    if (!inOptions || lines[i] != QStringLiteral(".TP") || i + 1 >= lines.size()) continue;
    QString heading = lines[i + 1];
    heading.remove(QRegularExpression(QStringLiteral("^\\.[A-Z]+ ")))
        .remove(QRegularExpression(QStringLiteral("\\\\f[BIRP]")))
        .remove(QLatin1Char('"'))
        .replace(QStringLiteral("\\-"), QStringLiteral("-"));
    heading = heading.simplified();
    documented.names += NamesIn(heading);
    documented.headings += heading + QLatin1Char('\n');
  }
  return documented;
}

// The first cell of each row of the table under "| option | meaning |" (or another header).
Documented ReadmeTable(const QString& readme,
                       const QString& heading = QStringLiteral("| option | meaning |")) {
  Documented documented;
  const QStringList lines = readme.split(QLatin1Char('\n'));
  const qsizetype header = lines.indexOf(heading);
  if (header < 0) return documented;
  for (qsizetype i = header + 2; i < lines.size() && lines[i].startsWith(QLatin1Char('|')); ++i) {
    const QString cell = lines[i].section(QLatin1Char('|'), 1, 1);
    documented.names += NamesIn(cell);
    documented.headings += cell.simplified() + QLatin1Char('\n');
  }
  return documented;
}

void ExpectDescribes(const Documented& documented, const QSet<QString>& expected, const char* where,
                     Table table = Table::Program) {
  SCOPED_TRACE(where);
  EXPECT_FALSE(documented.names.isEmpty()) << "no options found";
  for (const QString& name : expected - documented.names) {
    ADD_FAILURE() << where << " lacks " << name.toStdString();
  }
  for (const QString& name : documented.names - expected) {
    ADD_FAILURE() << where << " describes " << name.toStdString()
                  << ", which the program does not take";
  }
  // An option with a value is introduced with its value's name, as --help shows it.
  for (const OptionEntry& entry : TableOptions(table)) {
    if (entry.value != OptionValue::Required) continue;
    const QString usage = QStringLiteral("--%1 %2").arg(QString::fromLatin1(entry.name),
                                                        QString::fromLatin1(entry.valueName));
    EXPECT_TRUE(documented.headings.contains(usage)) << where << " lacks " << usage.toStdString();
  }
}

TEST(OptionDocsTest, ManualPageDescribesExactlyTheProgramsOptions) {
  const QString page = SourceFile("packaging/kestrova.1");
  ASSERT_FALSE(page.isEmpty());
  ExpectDescribes(ManualPage(page), TableNames(), "packaging/kestrova.1");
}

TEST(OptionDocsTest, ReadmeTableDescribesExactlyTheProgramsLongOptions) {
  const QString readme = SourceFile("README.md");
  ASSERT_FALSE(readme.isEmpty());
  // The README's table is for people who know what -h means; it gives the long names only.
  QSet<QString> longNames;
  for (const QString& name : TableNames()) {
    if (name.startsWith(QStringLiteral("--"))) longNames << name;
  }
  ExpectDescribes(ReadmeTable(readme), longNames, "README.md");
}

TEST(OptionDocsTest, TheHistoryCommandIsDescribedInBoth) {
  const QSet<QString> names = TableNames(Table::HistoryCommand);
  ExpectDescribes(ManualPage(SourceFile("packaging/kestrova.1"), QStringLiteral("HISTORY")), names,
                  "packaging/kestrova.1 HISTORY", Table::HistoryCommand);
  QSet<QString> longNames;
  for (const QString& name : names) {
    if (name.startsWith(QStringLiteral("--"))) longNames << name;
  }
  ExpectDescribes(
      ReadmeTable(SourceFile("README.md"), QStringLiteral("| history option | meaning |")),
      longNames, "README.md history", Table::HistoryCommand);
}

}  // namespace
}  // namespace kestrova::app
