#pragma once

#include <QDialog>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

class QLabel;

namespace kestrova::window {

// One kept setting as the dialog shows it. The dialog knows nothing of options: the program
// describes each field and judges the values (see SettingsDialog).
struct SettingsField {
  enum class Kind {
    Flag,          // a check box: ticked is kept as "true", unticked is not kept
    OnOffDefault,  // a check box with a third state: "true", "false", or not kept
    Text,          // a line: kept unless empty
    List,          // one value per line: kept unless there is none
  };
  QString key;    // the settings key, "connection/links"
  QString group;  // the title of the box the field is in
  QString label;  // "--links N"
  QString help;   // shown under the field
  Kind kind = Kind::Text;
  QStringList value;  // as the file keeps it; empty: not kept
};

// What the program says about a set of values before they are saved.
struct SettingsVerdict {
  QMap<QString, QString> refused;  // by key: why that field's value is not taken
  QString together;                // why the values are not taken together; empty when they are
};

// The settings dialog: a box per group, a field per kept setting, a complaint under each field
// whose value is refused. 保存 judges every value first and saves nothing while any is refused;
// the dialog then closes. GUI thread only.
class SettingsDialog final : public QDialog {
  Q_OBJECT

 public:
  using Values = QMap<QString, QStringList>;
  // Judges values as the program would read them from the file.
  using Check = std::function<SettingsVerdict(const Values& values)>;
  // Saves them; returns why it could not (empty: saved).
  using Store = std::function<QString(const Values& values)>;

  // `intro` is shown above the fields (where the file is, when changes take effect); `problem`,
  // when not empty, below it (the file as it is could not be used).
  SettingsDialog(std::vector<SettingsField> fields, Check check, Store store, const QString& intro,
                 const QString& problem, QWidget* parent = nullptr);

  // The fields as they stand, without those left empty (or in the third state).
  Values CurrentValues() const;
  // Judges the fields, shows the complaints, and saves and closes when there are none. The
  // button 保存 does this. Returns whether it saved.
  bool Save();

  // For tests: the widget of a field (QCheckBox, QLineEdit or QPlainTextEdit), null for an
  // unknown key; the complaint shown under it; the complaint about the values together, or why
  // the save failed.
  QWidget* FieldWidget(const QString& key) const;
  QString ComplaintAt(const QString& key) const;
  QString ComplaintTogether() const;

 private:
  struct Shown {
    SettingsField field;
    QWidget* widget = nullptr;
    QLabel* complaint = nullptr;
  };
  static void ShowComplaint(QLabel* label, const QString& text);

  std::vector<Shown> m_fields;
  Check m_check;
  Store m_store;
  QLabel* m_together = nullptr;
};

}  // namespace kestrova::window
