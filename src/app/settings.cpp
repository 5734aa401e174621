#include "app/settings.h"

#include <QTextStream>

#include "adapters/qt_text.h"
#include "app/app_texts.h"

namespace kestrova::app {

namespace {

constexpr const char* kStartTopic = "settings";
constexpr const char* kSaveTopic = "settings-save";

QString Latin(const char* text) {
  return QString::fromLatin1(text);
}

// The dialog's box for a key "group/name"; a key without a group goes into 其他.
QString GroupTitle(const QString& key) {
  const qsizetype slash = key.indexOf(QLatin1Char('/'));
  const AppTexts::GroupTitles& titles = Texts().groups;
  if (slash <= 0) return titles.other;
  const QString group = key.left(slash);
  static const QMap<QString, QString> kTitles{
      {QStringLiteral("connection"), titles.connection},
      {QStringLiteral("alerts"), titles.alerts},
      {QStringLiteral("filters"), titles.filters},
      {QStringLiteral("push"), titles.push},
      {QStringLiteral("hub"), titles.hub},
      {QStringLiteral("history"), titles.history},
      {QStringLiteral("window"), titles.window},
  };
  return kTitles.value(group, group);
}

window::SettingsField::Kind KindOf(const OptionEntry& entry) {
  switch (entry.value) {
    case OptionValue::None:
      return entry.negatable ? window::SettingsField::Kind::OnOffDefault
                             : window::SettingsField::Kind::Flag;
    case OptionValue::Required:
      return entry.repeatable ? window::SettingsField::Kind::List
                              : window::SettingsField::Kind::Text;
    case OptionValue::Optional:
      return window::SettingsField::Kind::Text;
  }
  return window::SettingsField::Kind::Text;
}

std::vector<OptionEntry> KeptOptions(Options& scratch) {
  std::vector<OptionEntry> kept;
  for (OptionEntry& entry : ProgramCommandLine(scratch, FileChecks::Later).options) {
    if (entry.settingsKey != nullptr) kept.push_back(std::move(entry));
  }
  return kept;
}

std::optional<bool> FlagText(const QStringList& texts) {
  if (texts.size() != 1) return std::nullopt;
  if (texts.first().trimmed().compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0) {
    return true;
  }
  if (texts.first().trimmed().compare(QStringLiteral("false"), Qt::CaseInsensitive) == 0) {
    return false;
  }
  return std::nullopt;
}

const char* KeyOf(ports::CheckBox box) {
  return box == ports::CheckBox::SoundAlert ? kSoundAlertKey : kAutoOpenKey;
}

void SayOnStderr(const QString& line) {
  QTextStream(stderr) << "kestrova: " << line << "\n";
}

}  // namespace

ProgramSettings::ProgramSettings(QString path) : m_file(std::move(path)) {}

void ProgramSettings::Read() {
  const adapters::SettingsRead read = m_file.Read();
  m_stored = read.values;
  if (read.status != adapters::SettingsStatus::Ok) {
    m_problems << QStringLiteral(
                      "settings file %1: %2; the defaults are used, and the file is "
                      "moved aside to %1.broken at the first save")
                      .arg(Path(), read.detail);
    m_startNote = adapters::ToAnsi(Texts().settings.fileUnusable.arg(read.detail, Path()));
    return;
  }
  for (const char* key : {kSoundAlertKey, kAutoOpenKey}) {
    const auto found = m_stored.constFind(Latin(key));
    if (found == m_stored.constEnd() || FlagText(*found)) continue;
    m_problems << QStringLiteral("settings file %1: %2: not true or false: %3; left out")
                      .arg(Path(), Latin(key), found->join(QLatin1Char(',')));
    if (m_startNote.empty()) {
      m_startNote = adapters::ToAnsi(
          Texts().settings.notTaken.arg(Latin(key), found->join(QLatin1Char(','))));
    }
  }
}

void ProgramSettings::Judge(const ParsedOptions& parsed) {
  for (const StoredRefusal& refusal : parsed.refused) {
    m_problems << QStringLiteral("settings file %1: %2: %3; left out")
                      .arg(Path(), refusal.key, refusal.complaint);
    if (m_startNote.empty()) {
      m_startNote = adapters::ToAnsi(Texts().settings.notTaken.arg(refusal.key, refusal.complaint));
    }
  }
  if (!parsed.storedSetAside.isEmpty()) {
    m_problems << QStringLiteral("settings file %1: %2; none of its options is used")
                      .arg(Path(), parsed.storedSetAside);
    if (m_startNote.empty()) {
      m_startNote = adapters::ToAnsi(Texts().settings.conflicting + parsed.storedSetAside);
    }
  }
}

QStringList ProgramSettings::ProblemLines() const {
  return m_problems;
}

void ProgramSettings::ShowNotesOn(ports::Notes notes) {
  m_notes = std::move(notes);
  if (!m_notes || m_startNote.empty()) return;
  AnsiText note = m_startNote;
  if (m_problems.size() > 1) {
    note += adapters::ToAnsi(Texts().settings.moreProblems.arg(m_problems.size()));
  }
  m_notes(kStartTopic, note);
}

std::optional<bool> ProgramSettings::CheckBoxAtStart(ports::CheckBox box) const {
  const auto found = m_stored.constFind(Latin(KeyOf(box)));
  if (found == m_stored.constEnd()) return std::nullopt;
  return FlagText(*found);
}

void ProgramSettings::SaveCheckBox(ports::CheckBox box, bool checked) {
  SaysSaved(m_file.Write({{Latin(KeyOf(box)), checked}}));
}

std::vector<window::SettingsField> ProgramSettings::DialogFields(QString* problem) {
  const adapters::SettingsRead read = m_file.Read();
  if (problem != nullptr) {
    problem->clear();
    if (read.status != adapters::SettingsStatus::Ok) {
      *problem = Texts().settings.fileUnusableInDialog.arg(read.detail, Path());
    }
  }
  Options scratch = DefaultOptions();
  std::vector<window::SettingsField> fields;
  for (const OptionEntry& entry : KeptOptions(scratch)) {
    window::SettingsField field;
    field.key = Latin(entry.settingsKey);
    field.group = GroupTitle(field.key);
    field.label = QStringLiteral("--") + Latin(entry.name);
    if (entry.value == OptionValue::Required)
      field.label += QLatin1Char(' ') + Latin(entry.valueName);
    field.help = QString::fromUtf8(entry.help);
    field.kind = KindOf(entry);
    field.value = read.values.value(field.key);
    fields.push_back(std::move(field));
  }
  // The boxes in the order of their first field, which is the order of --help.
  std::stable_sort(fields.begin(), fields.end(),
                   [&fields](const window::SettingsField& a, const window::SettingsField& b) {
                     auto firstOf = [&fields](const QString& group) {
                       return std::find_if(fields.begin(), fields.end(),
                                           [&group](const window::SettingsField& field) {
                                             return field.group == group;
                                           }) -
                              fields.begin();
                     };
                     return firstOf(a.group) < firstOf(b.group);
                   });
  return fields;
}

window::SettingsVerdict ProgramSettings::Check(const window::SettingsDialog::Values& values) {
  window::SettingsVerdict verdict;
  // As the next start reads them: no command line, no file checks that need the application's
  // TLS backend.
  const ParsedOptions parsed =
      ParseOptions({QStringLiteral("kestrova")}, FileChecks::Later, values);
  for (const StoredRefusal& refusal : parsed.refused) {
    verdict.refused.insert(refusal.key, refusal.complaint);
  }
  verdict.together = parsed.storedSetAside;
  if (parsed.status == ParsedOptions::Status::Error) verdict.together = parsed.message;
  return verdict;
}

QString ProgramSettings::SaveOptions(const window::SettingsDialog::Values& values) {
  Options scratch = DefaultOptions();
  QMap<QString, QVariant> changes;
  for (const OptionEntry& entry : KeptOptions(scratch)) {
    const QString key = Latin(entry.settingsKey);
    const auto found = values.constFind(key);
    if (found == values.constEnd()) {
      changes.insert(key, QVariant());
      continue;
    }
    switch (KindOf(entry)) {
      case window::SettingsField::Kind::Flag:
      case window::SettingsField::Kind::OnOffDefault:
        changes.insert(key, FlagText(*found).value_or(false));
        break;
      case window::SettingsField::Kind::Text:
        changes.insert(key, found->join(QLatin1Char(',')));
        break;
      case window::SettingsField::Kind::List:
        changes.insert(key, *found);
        break;
    }
  }
  const adapters::SettingsWritten written = m_file.Write(changes);
  SaysSaved(written);
  if (written.status != adapters::SettingsStatus::Ok) {
    return Texts().settings.cannotSave.arg(written.detail);
  }
  return {};
}

void ProgramSettings::SaysSaved(const adapters::SettingsWritten& written) {
  if (written.status != adapters::SettingsStatus::Ok) {
    SayOnStderr(QStringLiteral("settings file %1: not saved: %2").arg(Path(), written.detail));
    if (m_notes) {
      m_notes(kSaveTopic, adapters::ToAnsi(Texts().settings.notSaved.arg(written.detail)));
    }
    return;
  }
  if (m_notes) m_notes(kSaveTopic, {});
  if (!written.setAsideTo.isEmpty()) {
    SayOnStderr(QStringLiteral("settings file %1: the broken file was moved to %2")
                    .arg(Path(), written.setAsideTo));
    if (m_notes) {
      m_notes(kStartTopic, adapters::ToAnsi(Texts().settings.setAside + written.setAsideTo));
    }
  }
}

}  // namespace kestrova::app
