#include "app/option_table.h"

#include <QCommandLineParser>
#include <algorithm>

namespace kestrova::app {

namespace {

QString Latin(const char* text) {
  return QString::fromLatin1(text);
}

QString NegationName(const OptionEntry& entry) {
  return QStringLiteral("no-") + Latin(entry.name);
}

// "--log-rows=json" becomes "--log-rows" and "--log-rows-format json". Every argument that
// starts so is split wherever it stands, also after "--" or as another option's value; the
// parser then judges the pieces.
QStringList SplitAttachedValues(const std::vector<OptionEntry>& options,
                                const QStringList& arguments) {
  QStringList out;
  for (const QString& argument : arguments) {
    bool split = false;
    for (const OptionEntry& entry : options) {
      if (entry.value != OptionValue::Optional) continue;
      const QString prefix = QStringLiteral("--") + Latin(entry.name) + QLatin1Char('=');
      if (!argument.startsWith(prefix)) continue;
      out << QStringLiteral("--") + Latin(entry.name)
          << QStringLiteral("--") + AttachedValueName(entry) << argument.mid(prefix.size());
      split = true;
      break;
    }
    if (!split) out << argument;
  }
  return out;
}

// Whether a negatable flag ends up on: the later of --NAME and --no-NAME counts.
bool LastSaysOn(const OptionEntry& entry, const QStringList& namesGiven) {
  return namesGiven.lastIndexOf(Latin(entry.name)) > namesGiven.lastIndexOf(NegationName(entry));
}

CommandLineResult Fail(const QString& message) {
  return CommandLineResult{.status = CommandLineStatus::Error, .message = message, .refused = {}};
}

}  // namespace

QString AttachedValueName(const OptionEntry& entry) {
  return Latin(entry.name) + QLatin1Char('-') + Latin(entry.valueName).toLower();
}

namespace {

bool HasOption(const std::vector<OptionEntry>& options, const char* name) {
  return std::any_of(options.begin(), options.end(),
                     [name](const OptionEntry& entry) { return qstrcmp(entry.name, name) == 0; });
}

// A rule placed after an option the table lacks would never be judged, and a stored value that
// yields to an option the table lacks would never give way.
std::optional<QString> MisplacedRule(const CommandLine& commandLine) {
  for (const OptionRule& rule : commandLine.rules) {
    if (rule.after != nullptr && !HasOption(commandLine.options, rule.after)) {
      return QStringLiteral("the option table has no --%1 for a rule").arg(Latin(rule.after));
    }
  }
  for (const OptionEntry& entry : commandLine.options) {
    for (const char* other : entry.yieldsTo) {
      if (!HasOption(commandLine.options, other)) {
        return QStringLiteral("the option table has no --%1 for --%2 to yield to")
            .arg(Latin(other), Latin(entry.name));
      }
    }
  }
  return std::nullopt;
}

// Each entry as QCommandLineParser reads it, with the hidden forms beside it. A name given twice
// is a mistake in the table; it is reported rather than one option quietly lost.
std::optional<QString> AddOptions(QCommandLineParser& parser,
                                  const std::vector<OptionEntry>& options) {
  for (const OptionEntry& entry : options) {
    QStringList names;
    if (entry.shortName != nullptr) names << Latin(entry.shortName);
    names << Latin(entry.name);
    const QString valueName =
        entry.value == OptionValue::Required ? Latin(entry.valueName) : QString();
    bool added =
        parser.addOption(QCommandLineOption(names, QString::fromUtf8(entry.help), valueName));
    if (entry.value == OptionValue::Optional) {
      QCommandLineOption attached(AttachedValueName(entry), QString(), Latin(entry.valueName));
      attached.setFlags(QCommandLineOption::HiddenFromHelp);
      added = parser.addOption(attached) && added;
    }
    if (entry.negatable) {
      // Listed as the manual lists it: the way to set a kept setting aside for one run.
      const QCommandLineOption negation(
          NegationName(entry),
          QStringLiteral("Not --%1 for this run, whatever the settings file keeps.")
              .arg(Latin(entry.name)));
      added = parser.addOption(negation) && added;
    }
    if (!added) return QStringLiteral("the option table names --%1 twice").arg(Latin(entry.name));
  }
  return std::nullopt;
}

bool IsGiven(const OptionEntry& entry, const QCommandLineParser& parser) {
  return parser.isSet(Latin(entry.name)) ||
         (entry.negatable && parser.isSet(NegationName(entry))) ||
         (entry.value == OptionValue::Optional && parser.isSet(AttachedValueName(entry)));
}

// What the command line gives one option, handed to its setters. The complaint names the option.
Complaint ApplyOption(const OptionEntry& entry, const QCommandLineParser& parser) {
  const QString name = Latin(entry.name);
  auto apply = [&entry, &name](const QString& text) -> Complaint {
    if (Complaint complaint = entry.setValue(text)) {
      return QStringLiteral("--") + name + QStringLiteral(": ") + *complaint;
    }
    return std::nullopt;
  };
  switch (entry.value) {
    case OptionValue::None:
      if (entry.negatable && IsGiven(entry, parser)) {
        entry.setFlag(LastSaysOn(entry, parser.optionNames()));
      } else if (parser.isSet(name)) {
        entry.setFlag(true);
      }
      return std::nullopt;
    case OptionValue::Required:
      if (!parser.isSet(name)) return std::nullopt;
      for (const QString& text :
           entry.repeatable ? parser.values(name) : QStringList{parser.value(name)}) {
        if (Complaint complaint = apply(text)) return complaint;
      }
      return std::nullopt;
    case OptionValue::Optional:
      if (parser.isSet(name)) entry.setFlag(true);
      if (parser.isSet(AttachedValueName(entry)))
        return apply(parser.value(AttachedValueName(entry)));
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
  for (const OptionEntry& entry : commandLine.options) {
    if (entry.settingsKey == nullptr || entry.answers != CommandLineStatus::Run) continue;
    const QString key = Latin(entry.settingsKey);
    const auto found = stored.constFind(key);
    if (found == stored.constEnd()) continue;
    const bool setAside = onCommandLine.contains(Latin(entry.name)) ||
                          std::any_of(entry.yieldsTo.begin(), entry.yieldsTo.end(),
                                      [&onCommandLine](const char* other) {
                                        return onCommandLine.contains(Latin(other));
                                      });
    if (setAside) continue;
    const StoredOutcome outcome = ApplyStored(entry, *found);
    if (outcome.complaint) refused.push_back({key, *outcome.complaint});
    if (outcome.given) given << Latin(entry.name);
  }
  return given;
}

}  // namespace

StoredOutcome ApplyStored(const OptionEntry& entry, const QStringList& texts) {
  switch (entry.value) {
    case OptionValue::None: {
      const std::optional<bool> on = StoredFlag(texts);
      if (!on) return {QStringLiteral("not true or false: ") + texts.join(QLatin1Char(',')), false};
      // Without a --no- form, off is where the option starts: nothing to apply.
      if (!*on && !entry.negatable) return {};
      entry.setFlag(*on);
      return {std::nullopt, true};
    }
    case OptionValue::Required: {
      if (!entry.repeatable) {
        // A hand may write a comma-separated value without quotes, which QSettings reads as a
        // list: it is still the one value, commas and all.
        const Complaint complaint = entry.setValue(texts.join(QLatin1Char(',')));
        return {complaint, !complaint};
      }
      StoredOutcome outcome;
      for (const QString& text : texts) {
        if (Complaint complaint = entry.setValue(text)) {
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
        if (*on) entry.setFlag(true);
        return {std::nullopt, *on};
      }
      if (Complaint complaint = entry.setValue(texts.join(QLatin1Char(','))))
        return {complaint, false};
      entry.setFlag(true);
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
  for (const OptionEntry& entry : commandLine.options) {
    if (entry.answers == CommandLineStatus::Run || !parser.isSet(Latin(entry.name))) continue;
    CommandLineResult answer{
        .status = entry.answers, .message = commandLine.version, .refused = {}};
    // Read before the application object exists, the parser cannot know the program's name.
    if (entry.answers == CommandLineStatus::Help) {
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
  for (const OptionEntry& entry : commandLine.options) {
    if (IsGiven(entry, parser)) onCommandLine << Latin(entry.name);
  }
  CommandLineResult result;
  // The kept values first, so that the command line's words land on top of them.
  QStringList storedGiven = ApplyStoredValues(commandLine, onCommandLine, stored, result.refused);
  const GivenOptions givenOptions(onCommandLine, std::move(storedGiven));
  for (const OptionEntry& entry : commandLine.options) {
    if (entry.answers != CommandLineStatus::Run) continue;
    if (Complaint complaint = ApplyOption(entry, parser)) return Fail(*complaint);
    if (Complaint complaint = JudgeRules(commandLine, entry.name, givenOptions)) {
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
