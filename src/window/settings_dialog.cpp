#include "window/settings_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "window/window_texts.h"

namespace kestrova::window {

namespace {

bool IsTrue(const QStringList& value) {
  return value.size() == 1 &&
         value.first().trimmed().compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0;
}

bool IsFalse(const QStringList& value) {
  return value.size() == 1 &&
         value.first().trimmed().compare(QStringLiteral("false"), Qt::CaseInsensitive) == 0;
}

QWidget* MakeEditor(const SettingsField& field, QWidget* parent) {
  switch (field.kind) {
    case SettingsField::Kind::Flag: {
      auto* box = new QCheckBox(field.label, parent);
      box->setChecked(IsTrue(field.value));
      return box;
    }
    case SettingsField::Kind::OnOffDefault: {
      // The third state leaves the choice to the program (and to the other options, as --live
      // turns --box-times on), which a plain box could not say.
      auto* box = new QCheckBox(field.label + Texts().settings.byDefault, parent);
      box->setTristate(true);
      box->setCheckState(IsTrue(field.value)    ? Qt::Checked
                         : IsFalse(field.value) ? Qt::Unchecked
                                                : Qt::PartiallyChecked);
      return box;
    }
    case SettingsField::Kind::Text: {
      auto* line = new QLineEdit(field.value.join(QLatin1Char(',')), parent);
      line->setPlaceholderText(Texts().settings.emptyIsDefault);
      return line;
    }
    case SettingsField::Kind::List: {
      auto* lines = new QPlainTextEdit(field.value.join(QLatin1Char('\n')), parent);
      lines->setPlaceholderText(Texts().settings.onePerLine);
      lines->setLineWrapMode(QPlainTextEdit::NoWrap);
      lines->setFixedHeight(lines->fontMetrics().lineSpacing() * 4 + 12);
      return lines;
    }
  }
  return nullptr;
}

QStringList ValueOf(const SettingsField& field, const QWidget* widget) {
  switch (field.kind) {
    case SettingsField::Kind::Flag:
      return static_cast<const QCheckBox*>(widget)->isChecked()
                 ? QStringList{QStringLiteral("true")}
                 : QStringList{};
    case SettingsField::Kind::OnOffDefault:
      switch (static_cast<const QCheckBox*>(widget)->checkState()) {
        case Qt::Checked:
          return {QStringLiteral("true")};
        case Qt::Unchecked:
          return {QStringLiteral("false")};
        case Qt::PartiallyChecked:
          return {};
      }
      return {};
    case SettingsField::Kind::Text: {
      const QString text = static_cast<const QLineEdit*>(widget)->text().trimmed();
      return text.isEmpty() ? QStringList{} : QStringList{text};
    }
    case SettingsField::Kind::List: {
      QStringList values;
      for (const QString& line :
           static_cast<const QPlainTextEdit*>(widget)->toPlainText().split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty()) values << line.trimmed();
      }
      return values;
    }
  }
  return {};
}

QLabel* MakeNote(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

SettingsDialog::SettingsDialog(std::vector<SettingsField> fields, Check check, Store store,
                               const QString& intro, const QString& problem, QWidget* parent)
    : QDialog(parent), m_check(std::move(check)), m_store(std::move(store)) {
  setObjectName(QStringLiteral("设置"));
  setWindowTitle(Texts().settings.title);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(MakeNote(intro, this));
  if (!problem.isEmpty()) {
    QLabel* shown = MakeNote(problem, this);
    shown->setStyleSheet(QStringLiteral("color: #b00020;"));
    layout->addWidget(shown);
  }

  // Many options have a long help text: the boxes scroll, the buttons stay.
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* inner = new QWidget(scroll);
  auto* groups = new QVBoxLayout(inner);
  QMap<QString, QFormLayout*> forms;
  QStringList order;
  for (SettingsField& field : fields) {
    if (!forms.contains(field.group)) {
      auto* box = new QGroupBox(field.group, inner);
      forms.insert(field.group, new QFormLayout(box));
      order << field.group;
    }
    QFormLayout* form = forms.value(field.group);
    Shown shown;
    shown.widget = MakeEditor(field, inner);
    shown.widget->setObjectName(field.key);
    shown.widget->setToolTip(field.help);
    auto* cell = new QWidget(inner);
    auto* cellLayout = new QVBoxLayout(cell);
    cellLayout->setContentsMargins(0, 0, 0, 0);
    cellLayout->addWidget(shown.widget);
    QLabel* help = MakeNote(field.help, cell);
    help->setStyleSheet(QStringLiteral("color: palette(mid);"));
    cellLayout->addWidget(help);
    shown.complaint = MakeNote(QString(), cell);
    shown.complaint->setStyleSheet(QStringLiteral("color: #b00020;"));
    shown.complaint->hide();
    cellLayout->addWidget(shown.complaint);
    const bool checkBox =
        field.kind == SettingsField::Kind::Flag || field.kind == SettingsField::Kind::OnOffDefault;
    if (checkBox) {
      form->addRow(cell);
    } else {
      form->addRow(field.label, cell);
    }
    shown.field = std::move(field);
    m_fields.push_back(std::move(shown));
  }
  for (const QString& group : order) {
    groups->addWidget(static_cast<QWidget*>(forms.value(group)->parent()));
  }
  groups->addStretch();
  scroll->setWidget(inner);
  layout->addWidget(scroll, 1);

  m_together = MakeNote(QString(), this);
  m_together->setObjectName(QStringLiteral("设置.complaint"));
  m_together->setStyleSheet(QStringLiteral("color: #b00020;"));
  m_together->hide();
  layout->addWidget(m_together);

  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(Texts().settings.save, QDialogButtonBox::AcceptRole);
  buttons->addButton(Texts().settings.cancel, QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, [this] { Save(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  resize(600, 560);
}

SettingsDialog::Values SettingsDialog::CurrentValues() const {
  Values values;
  for (const Shown& shown : m_fields) {
    const QStringList value = ValueOf(shown.field, shown.widget);
    if (!value.isEmpty()) values.insert(shown.field.key, value);
  }
  return values;
}

bool SettingsDialog::Save() {
  const Values values = CurrentValues();
  const SettingsVerdict verdict = m_check ? m_check(values) : SettingsVerdict{};
  for (const Shown& shown : m_fields) {
    ShowComplaint(shown.complaint, verdict.refused.value(shown.field.key));
  }
  ShowComplaint(m_together, verdict.together);
  if (!verdict.refused.isEmpty() || !verdict.together.isEmpty()) return false;
  if (m_store) {
    const QString failed = m_store(values);
    if (!failed.isEmpty()) {
      ShowComplaint(m_together, failed);
      return false;
    }
  }
  accept();
  return true;
}

void SettingsDialog::ShowComplaint(QLabel* label, const QString& text) {
  label->setText(text);
  label->setVisible(!text.isEmpty());
}

QWidget* SettingsDialog::FieldWidget(const QString& key) const {
  for (const Shown& shown : m_fields) {
    if (shown.field.key == key) return shown.widget;
  }
  return nullptr;
}

QString SettingsDialog::ComplaintAt(const QString& key) const {
  for (const Shown& shown : m_fields) {
    if (shown.field.key == key) return shown.complaint->text();
  }
  return {};
}

QString SettingsDialog::ComplaintTogether() const {
  return m_together->text();
}

}  // namespace kestrova::window
