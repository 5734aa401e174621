#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "adapters/settings_file.h"
#include "app/options.h"
#include "ports/ports.h"
#include "window/settings_dialog.h"

// What stays between runs: the options that have a settings key in the option table, and the
// window's two check boxes. Without a file the program starts as it always did.
namespace kestrova::app {

// The check boxes' keys, beside the options' own.
inline constexpr const char* kSoundAlertKey = "window/sound-alert";
inline constexpr const char* kAutoOpenKey = "window/auto-open";

// The settings file as the program uses it: read once at start, before the window exists, and
// written only when the user changes something (a check box clicked, the dialog saved), so that
// a user who never touches anything never gets a file. Every problem is said on standard error
// and as a standing note in the window; none stops the run or loses what the file held. GUI
// thread only.
class ProgramSettings {
 public:
  explicit ProgramSettings(QString path);

  // Reads the file. A file that cannot be read or is not a settings file gives no values, and a
  // problem.
  void Read();
  // The values read, the check boxes' among them.
  const StoredValues& Stored() const { return m_stored; }
  const QString& Path() const { return m_file.Path(); }

  // What parsing the options with Stored() refused or set aside joins the problems.
  void Judge(const ParsedOptions& parsed);
  // The problems found at start, one line each, for standard error.
  QStringList ProblemLines() const;

  // Where the standing notes go from now on; the problems found at start are said at once.
  void ShowNotesOn(ports::Notes notes);

  // A check box's state as kept; none when it was never saved (or is not true or false).
  std::optional<bool> CheckBoxAtStart(ports::CheckBox box) const;
  // Keeps a check box's state, as the user has just set it.
  void SaveCheckBox(ports::CheckBox box, bool checked);

  // The dialog's fields: every option with a settings key, by its key's group, with what the
  // file keeps now (read again, so that another window's saves show).
  std::vector<window::SettingsField> DialogFields(QString* problem);
  // Judges the dialog's values as the next start would read them.
  static window::SettingsVerdict Check(const window::SettingsDialog::Values& values);
  // Replaces every option's kept value with the dialog's (an option the dialog leaves empty is
  // no longer kept; the check boxes stay). Returns why it could not, empty when saved.
  QString SaveOptions(const window::SettingsDialog::Values& values);

 private:
  void SaysSaved(const adapters::SettingsWritten& written);

  adapters::SettingsFile m_file;
  StoredValues m_stored;
  // In English for standard error; the note says the first in the window's language.
  QStringList m_problems;
  AnsiText m_startNote;
  ports::Notes m_notes;
};

}  // namespace kestrova::app
