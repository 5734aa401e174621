#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

// A command line declared as data. Each option is one entry: its names, the syntax of its value,
// its help text, and what it does with a value, checks included. Reading the arguments, --help
// and the complaints all come from that one entry, so that an option cannot be read in one place
// and described in another. QCommandLineParser still does the reading. GUI thread or any single
// thread; nothing here is shared.
namespace kestrova::app {

// Why a value is refused, without the option's name ("not a number from 1 to 4: 9"): whoever
// applies the value names where it came from, "--links: " on the command line, a settings key
// in a file. Empty when the value is taken.
using Complaint = std::optional<QString>;

// What an option does. Each setter is bound to the structure it fills (see ProgramCommandLine in
// options.h), so that the same setter serves a value from the command line and one read from
// elsewhere. A value setter checks the value itself: range, syntax, a list split at commas.
using FlagSetter = std::function<void(bool on)>;
using ValueSetter = std::function<Complaint(const QString& text)>;

enum class OptionValue {
  None,      // a flag: --start
  Required,  // --links N, or --links=N
  // --log-rows or --log-rows=json. The value is only ever attached with "=": a separate word
  // after the flag is an argument of its own.
  Optional,
};

// How a parse ends.
enum class CommandLineStatus { Run, Help, Version, Error };

struct OptionEntry {
  const char* name = "";            // the long name, without its dashes
  const char* shortName = nullptr;  // one letter, or none
  // Required: the value as --help shows it, "<N>". Optional: what the value is called.
  const char* valueName = nullptr;
  const char* help = "";
  OptionValue value = OptionValue::None;
  // A flag that also has --no-NAME, which gives the setter false; the last of the two given
  // counts, so that a later word overrides an earlier one.
  bool negatable = false;
  // Every value given is applied, in order (--webhook A --webhook B); otherwise the last one
  // given is the only one applied, as for any option read by QCommandLineParser.
  bool repeatable = false;
  // The key under which a settings file keeps this option, which the setters then read as well;
  // none when the option lives on the command line only. A key "group/name" puts the option in
  // that group of the file and of the settings dialog.
  const char* settingsKey = nullptr;
  // Options that set this option's stored value aside when the command line gives them: those it
  // must not meet, so that a kept --live gives way to --barrage-server for one run instead of
  // making the command line a mistake. The option itself given on the command line always does.
  std::vector<const char*> yieldsTo = {};
  // Help and Version: given, the option ends the parse with that answer; nothing is applied.
  CommandLineStatus answers = CommandLineStatus::Run;
  FlagSetter setFlag = {};    // a flag, and the bare form of an optional value
  ValueSetter setValue = {};  // a required or optional value
};

// The options given, each by its long name whichever of its names was used. A value taken from
// the settings counts as given: it is the user's word as much as the command line's, so that a
// kept --links stops --live from choosing two links.
class GivenOptions {
 public:
  explicit GivenOptions(QStringList onCommandLine, QStringList stored = {})
      : m_onCommandLine(std::move(onCommandLine)), m_stored(std::move(stored)) {}
  bool Has(const char* name) const {
    return OnCommandLine(name) || m_stored.contains(QLatin1String(name));
  }
  bool OnCommandLine(const char* name) const {
    return m_onCommandLine.contains(QLatin1String(name));
  }

 private:
  QStringList m_onCommandLine;
  QStringList m_stored;
};

// What a settings file keeps, by settings key: the text of a value ("288016"), "true" or "false"
// for a flag, one text per value of a repeatable option. "false" for a flag that has no --no-
// form leaves the option as if it were not kept at all.
using StoredValues = QMap<QString, QStringList>;

// A stored value that was not taken, and why ("not a number from 1 to 4: 9").
struct StoredRefusal {
  QString key;
  QString complaint;
};

// A check that spans options ("choose one"), or a consequence of one option for others. It
// reads the structure the setters fill and may change it; its complaint is the whole message.
struct OptionRule {
  // The rule is judged as the walk through the table passes this option, so that with several
  // mistakes the one reported first stays where it is; none: after the whole table.
  const char* after = nullptr;
  std::function<Complaint(const GivenOptions& given)> judge;
};

struct CommandLine {
  const char* program = "";      // in the usage line of --help
  const char* description = "";  // before the options in --help
  const char* postscript = "";   // after them
  QString version;               // the answer to an option that answers Version
  std::vector<OptionEntry> options;
  std::vector<OptionRule> rules;
};

struct CommandLineResult {
  CommandLineStatus status = CommandLineStatus::Run;
  QString message;  // the help text for Help, the version for Version, the complaint for Error
  // Stored values the setters refused: the run goes on without each, as if it were not kept.
  std::vector<StoredRefusal> refused;
};

// `arguments` as QCoreApplication::arguments() gives them, the program name first. First the
// stored values of the options the command line leaves alone (see OptionEntry::yieldsTo), in table
// order; then the command line's options in table order, each rule at its place, stopping at the
// first complaint. A stored value a setter refuses is left out and reported, never an Error: a
// file edited by hand must not stop the program. Stored values under keys no option has are
// ignored.
CommandLineResult ParseCommandLine(const CommandLine& commandLine, const QStringList& arguments,
                                   const StoredValues& stored = {});

// What a stored value did: the setter's complaint if it refused (part of a repeatable value may
// still have been taken), and whether the option now counts as given.
struct StoredOutcome {
  Complaint complaint;
  bool given = false;
};

// Hands one option's stored texts to its setters, as ParseCommandLine does; the settings dialog
// checks a value with it before it is saved.
StoredOutcome ApplyStored(const OptionEntry& entry, const QStringList& texts);

// The name under which the value of an optional-value option is read: "log-rows-format" for
// --log-rows=FORMAT. QCommandLineParser has no optional values, so "--log-rows=json" is read as
// the flag and this hidden option beside it.
QString AttachedValueName(const OptionEntry& entry);

// Value setters the tables share.
// A whole number from `lowest` to `highest`: "not a number from 1 to 4: 9".
ValueSetter IntIn(int lowest, int highest, int& field);
// Any text but the empty one: "empty".
ValueSetter NonEmpty(QString& field);
// One of the words of `choices`, which sets `field` to that word's value; any other text is
// refused as `refusal` followed by the text.
template <typename T>
ValueSetter OneOf(std::vector<std::pair<QString, T>> choices, T& field, QString refusal) {
  return [choices = std::move(choices), &field,
          refusal = std::move(refusal)](const QString& text) -> Complaint {
    for (const auto& [word, value] : choices) {
      if (text == word) {
        field = value;
        return std::nullopt;
      }
    }
    return refusal + text;
  };
}

}  // namespace kestrova::app
