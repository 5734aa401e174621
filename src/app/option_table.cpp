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
  return CommandLineResult{.status = CommandLineStatus::Error, .message = message, .refused = {}};
}

}  // namespace

QString AttachedValueName(const OptionSpec& spec) {
  return Latin(spec.name) + QLatin1Char('-') + Latin(spec.valueName).toLower();
}

namespace {

bool HasOption(const std::vector<OptionSpec>& options, const char* name) {
  return std::any_of(options.begin(), options.end(),
                     [name](const OptionSpec& spec) { return qstrcmp(spec.name, name) == 0; });
}

// A rule placed after an option the table lacks would never be judged, and a stored value that
// yields to an option the table lacks would never give way.
std::optional<QString> MisplacedRule(const CommandLine& commandLine) {
  for (const OptionRule& rule : commandLine.rules) {
    if (rule.after != nullptr && !HasOption(commandLine.options, rule.after)) {
      return QStringLiteral("the option table has no --%1 for a rule").arg(Latin(rule.after));
    }
  }
  for (const OptionSpec& spec : commandLine.options) {
    for (const char* other : spec.yieldsTo) {
      if (!HasOption(commandLine.options, other)) {
        return QStringLiteral("the option table has no --%1 for --%2 to yield to")
            .arg(Latin(other), Latin(spec.name));
      }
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

// Whether a stored flag says on: QSettings writes "true" and "false"; a hand may write either
// case. Anything else is a mistake rather than a guess.
std::optional<bool> StoredFlag(const QStringList& texts) {
  if (texts.size() != 1) return std::nullopt;
  const QString text = texts.first().trimmed();
  if (text.compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0) return true;
  if (text.compare(QStringLiteral("false"), Qt::CaseInsensitive) == 0) return false;
  return std::nullopt;
}

// The stored values of the options the command line leaves alone, in table order; the names of
// those that now count as given.
QStringList ApplyStoredValues(const CommandLine& commandLine, const QStringList& onCommandLine,
                              const StoredValues& stored, std::vector<StoredRefusal>& refused) {
  QStringList given;
  for (const OptionSpec& spec : commandLine.options) {
    if (spec.settingsKey == nullptr || spec.answers != CommandLineStatus::Run) continue;
    const QString key = Latin(spec.settingsKey);
    const auto found = stored.constFind(key);
    if (found == stored.constEnd()) continue;
    const bool setAside = onCommandLine.contains(Latin(spec.name)) ||
                          std::any_of(spec.yieldsTo.begin(), spec.yieldsTo.end(),
                                      [&onCommandLine](const char* other) {
                                        return onCommandLine.contains(Latin(other));
                                      });
    if (setAside) continue;
    const StoredOutcome outcome = ApplyStored(spec, *found);
    if (outcome.complaint) refused.push_back({key, *outcome.complaint});
    if (outcome.given) given << Latin(spec.name);
  }
  return given;
}

}  // namespace

StoredOutcome ApplyStored(const OptionSpec& spec, const QStringList& texts) {
  switch (spec.value) {
    case OptionValue::None: {
      const std::optional<bool> on = StoredFlag(texts);
      if (!on) return {QStringLiteral("not true or false: ") + texts.join(QLatin1Char(',')), false};
      // Without a --no- form, off is where the option starts: nothing to apply.
      if (!*on && !spec.negatable) return {};
      spec.setFlag(*on);
      return {std::nullopt, true};
    }
    case OptionValue::Required: {
      if (!spec.repeatable) {
        // A hand may write a comma-separated value without quotes, which QSettings reads as a
        // list: it is still the one value, commas and all.
        const Complaint complaint = spec.setValue(texts.join(QLatin1Char(',')));
        return {complaint, !complaint};
      }
      StoredOutcome outcome;
      for (const QString& text : texts) {
        if (Complaint complaint = spec.setValue(text)) {
          if (!outcome.complaint) outcome.complaint = complaint;
        } else {
          outcome.given = true;
        }
      }
      return outcome;
    }
    case OptionValue::Optional: {
      // "true" is the bare flag, any other text its attached value.
      if (const std::optional<bool> on = StoredFlag(texts)) {
        if (*on) spec.setFlag(true);
        return {std::nullopt, *on};
      }
      if (Complaint complaint = spec.setValue(texts.join(QLatin1Char(','))))
        return {complaint, false};
      spec.setFlag(true);
      return {std::nullopt, true};
    }
  }
  return {};
}

CommandLineResult ParseCommandLine(const CommandLine& commandLine, const QStringList& arguments,
                                   const StoredValues& stored) {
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
    CommandLineResult answer{.status = spec.answers, .message = commandLine.version, .refused = {}};
    // Read before the application object exists, the parser cannot know the program's name.
    if (spec.answers == CommandLineStatus::Help) {
      answer.message = parser.helpText().replace(QStringLiteral("<executable_name>"),
                                                 Latin(commandLine.program)) +
                       QString::fromUtf8(commandLine.postscript);
    }
    return answer;
  }
  if (!parser.positionalArguments().isEmpty()) {
    return Fail(QStringLiteral("unexpected argument: ") + parser.positionalArguments().first());
  }

  QStringList onCommandLine;
  for (const OptionSpec& spec : commandLine.options) {
    if (IsGiven(spec, parser)) onCommandLine << Latin(spec.name);
  }
  CommandLineResult result;
  // The kept values first, so that the command line's words land on top of them.
  QStringList storedGiven = ApplyStoredValues(commandLine, onCommandLine, stored, result.refused);
  const GivenOptions givenOptions(onCommandLine, std::move(storedGiven));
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
  return result;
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
