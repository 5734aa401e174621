#include "app/option_table.h"

#include <QCommandLineParser>
#include <algorithm>

namespace kestrova::app {

namespace {

QString Latin(const char* text) {
  return QString::fromLatin1(text);
}

QString NegationName(const OptionSpec& spec) {
  return QStringLiteral("no-") + Latin(spec.name);
}

// "--log-rows=json" becomes "--log-rows" and "--log-rows-format json". Every argument that
// starts so is split wherever it stands, also after "--" or as another option's value; the
// parser then judges the pieces.
QStringList SplitAttachedValues(const std::vector<OptionSpec>& options,
                                const QStringList& arguments) {
  QStringList out;
  for (const QString& argument : arguments) {
    bool split = false;
    for (const OptionSpec& spec : options) {
      if (spec.value != OptionValue::Optional) continue;
      const QString prefix = QStringLiteral("--") + Latin(spec.name) + QLatin1Char('=');
      if (!argument.startsWith(prefix)) continue;
      out << QStringLiteral("--") + Latin(spec.name)
          << QStringLiteral("--") + AttachedValueName(spec) << argument.mid(prefix.size());
      split = true;
      break;
    }
    if (!split) out << argument;
  }
  return out;
}

// Whether a negatable flag ends up on: the later of --NAME and --no-NAME counts.
bool LastSaysOn(const OptionSpec& spec, const QStringList& namesGiven) {
  return namesGiven.lastIndexOf(Latin(spec.name)) > namesGiven.lastIndexOf(NegationName(spec));
}

CommandLineResult Fail(const QString& message) {
  return CommandLineResult{CommandLineStatus::Error, message};
}

}  // namespace

QString AttachedValueName(const OptionSpec& spec) {
  return Latin(spec.name) + QLatin1Char('-') + Latin(spec.valueName).toLower();
}

namespace {

// A rule placed after an option the table lacks would never be judged.
std::optional<QString> MisplacedRule(const CommandLine& commandLine) {
  for (const OptionRule& rule : commandLine.rules) {
    if (rule.after == nullptr) continue;
    const auto& options = commandLine.options;
    if (std::none_of(options.begin(), options.end(), [&rule](const OptionSpec& spec) {
          return qstrcmp(spec.name, rule.after) == 0;
        })) {
      return QStringLiteral("the option table has no --%1 for a rule").arg(Latin(rule.after));
    }
  }
  return std::nullopt;
}

// Each entry as QCommandLineParser reads it, with the hidden forms beside it. A name given twice
// is a mistake in the table; it is reported rather than one option quietly lost.
std::optional<QString> AddOptions(QCommandLineParser& parser,
                                  const std::vector<OptionSpec>& options) {
  for (const OptionSpec& spec : options) {
    QStringList names;
    if (spec.shortName != nullptr) names << Latin(spec.shortName);
    names << Latin(spec.name);
    const QString valueName =
        spec.value == OptionValue::Required ? Latin(spec.valueName) : QString();
    bool added =
        parser.addOption(QCommandLineOption(names, QString::fromUtf8(spec.help), valueName));
    if (spec.value == OptionValue::Optional) {
      QCommandLineOption attached(AttachedValueName(spec), QString(), Latin(spec.valueName));
      attached.setFlags(QCommandLineOption::HiddenFromHelp);
      added = parser.addOption(attached) && added;
    }
    if (spec.negatable) {
      QCommandLineOption negation(NegationName(spec));
      negation.setFlags(QCommandLineOption::HiddenFromHelp);
      added = parser.addOption(negation) && added;
    }
    if (!added) return QStringLiteral("the option table names --%1 twice").arg(Latin(spec.name));
  }
  return std::nullopt;
}

bool IsGiven(const OptionSpec& spec, const QCommandLineParser& parser) {
  return parser.isSet(Latin(spec.name)) || (spec.negatable && parser.isSet(NegationName(spec))) ||
         (spec.value == OptionValue::Optional && parser.isSet(AttachedValueName(spec)));
}

// What the command line gives one option, handed to its setters. The complaint names the option.
Complaint ApplyOption(const OptionSpec& spec, const QCommandLineParser& parser) {
  const QString name = Latin(spec.name);
  auto apply = [&spec, &name](const QString& text) -> Complaint {
    if (Complaint complaint = spec.setValue(text)) {
      return QStringLiteral("--") + name + QStringLiteral(": ") + *complaint;
    }
    return std::nullopt;
  };
  switch (spec.value) {
    case OptionValue::None:
      if (spec.negatable && IsGiven(spec, parser)) {
        spec.setFlag(LastSaysOn(spec, parser.optionNames()));
      } else if (parser.isSet(name)) {
        spec.setFlag(true);
      }
      return std::nullopt;
    case OptionValue::Required:
      if (!parser.isSet(name)) return std::nullopt;
      for (const QString& text :
           spec.repeatable ? parser.values(name) : QStringList{parser.value(name)}) {
        if (Complaint complaint = apply(text)) return complaint;
      }
      return std::nullopt;
    case OptionValue::Optional:
      if (parser.isSet(name)) spec.setFlag(true);
      if (parser.isSet(AttachedValueName(spec)))
        return apply(parser.value(AttachedValueName(spec)));
      return std::nullopt;
  }
  return std::nullopt;
}

// The rules placed after the option `after` (after the whole table when null), in their order.
Complaint JudgeRules(const CommandLine& commandLine, const char* after, const GivenOptions& given) {
  for (const OptionRule& rule : commandLine.rules) {
    const bool here = after == nullptr ? rule.after == nullptr
                                       : rule.after != nullptr && qstrcmp(rule.after, after) == 0;
    if (!here) continue;
    if (Complaint complaint = rule.judge(given)) return complaint;
  }
  return std::nullopt;
}

}  // namespace

CommandLineResult ParseCommandLine(const CommandLine& commandLine, const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QString::fromUtf8(commandLine.description));
  if (std::optional<QString> mistake = MisplacedRule(commandLine)) return Fail(*mistake);
  if (std::optional<QString> mistake = AddOptions(parser, commandLine.options)) {
    return Fail(*mistake);
  }
  if (!parser.parse(SplitAttachedValues(commandLine.options, arguments))) {
    return Fail(parser.errorText());
  }

  // Help and the version answer whatever else is wrong, except a command line that cannot be
  // read at all.
  for (const OptionSpec& spec : commandLine.options) {
    if (spec.answers == CommandLineStatus::Run || !parser.isSet(Latin(spec.name))) continue;
    if (spec.answers == CommandLineStatus::Version) return {spec.answers, commandLine.version};
    // Read before the application object exists, the parser cannot know the program's name.
    return {spec.answers, parser.helpText().replace(QStringLiteral("<executable_name>"),
                                                    Latin(commandLine.program)) +
                              QString::fromUtf8(commandLine.postscript)};
  }
  if (!parser.positionalArguments().isEmpty()) {
    return Fail(QStringLiteral("unexpected argument: ") + parser.positionalArguments().first());
  }

  QStringList given;
  for (const OptionSpec& spec : commandLine.options) {
    if (IsGiven(spec, parser)) given << Latin(spec.name);
  }
  const GivenOptions givenOptions(given);
  for (const OptionSpec& spec : commandLine.options) {
    if (spec.answers != CommandLineStatus::Run) continue;
    if (Complaint complaint = ApplyOption(spec, parser)) return Fail(*complaint);
    if (Complaint complaint = JudgeRules(commandLine, spec.name, givenOptions)) {
      return Fail(*complaint);
    }
  }
  if (Complaint complaint = JudgeRules(commandLine, nullptr, givenOptions)) {
    return Fail(*complaint);
  }
  return {};
}

ValueSetter IntIn(int lowest, int highest, int& field) {
  return [lowest, highest, &field](const QString& text) -> Complaint {
    bool ok = false;
    const int number = text.toInt(&ok);
    if (!ok || number < lowest || number > highest) {
      return QStringLiteral("not a number from %1 to %2: ").arg(lowest).arg(highest) + text;
    }
    field = number;
    return std::nullopt;
  };
}

ValueSetter NonEmpty(QString& field) {
  return [&field](const QString& text) -> Complaint {
    if (text.isEmpty()) return QStringLiteral("empty");
    field = text;
    return std::nullopt;
  };
}

}  // namespace kestrova::app
