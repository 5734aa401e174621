#include "app/session.h"

#include <QCloseEvent>
#include <QMenu>

#include "app/app_texts.h"
#include "app/settings.h"

namespace kestrova::app {

namespace {

alerts::BoxTiming BoxTimingOf(const Options& options) {
  // The box's moments follow a row from its room, or from the hub that follows it.
  return {.at = options.openAt,
          .lead = std::chrono::seconds(options.openLeadSeconds),
          .momentsFollow = options.boxTimes || options.hubUrl.has_value()};
}

}  // namespace

Session::Session(const Options& options, ProgramState& state, SessionPlatform platform)
    : m_state(state),
      m_platform(std::move(platform)),
      m_window(std::make_unique<window::MainWindow>()),
      m_automation(options, *m_window,
                   {.press = [this] { m_window->Button().click(); },
                    .close = [this] { Quit(); },
                    .screenshot = [this](const QString& file) { m_window->grab().save(file); }}),
      m_listOutput(*m_window, m_platform.clock),
      m_soundOutput(m_platform.soundPlayer, state,
                    alerts::SoundAlert::Parts{.clock = m_platform.clock,
                                              .boxTimer = m_boxCueTimer,
                                              .quiet = {m_platform.clock, options.quiet},
                                              .timing = BoxTimingOf(options)}),
      m_openOutput(
          m_platform.urlOpener, state,
          {.clock = m_platform.clock,
           .timer = m_openTimer,
           .notes = m_platform.notes,
           .quiet = {m_platform.clock, options.quiet},
           .pace = options.openLimit ? alerts::OpenPace::Limited : alerts::OpenPace::EveryRow,
           .timing = BoxTimingOf(options)}),
      m_deskNotes({.clock = m_platform.clock,
                   .timer = m_deskTimer,
                   .notes = [this](const std::string& topic,
                                   const AnsiText& text) { SetNote(topic, text); },
                   .filters = options.alertFilter,
                   .quiet = options.quiet}),
      m_closeToTray(options.closeToTray),
      m_rememberChecks(options.rememberChecks) {
  // Every run starts as described, unticked, unless the user chose to have the check boxes
  // start as last left; they are set before the created handler reads them.
  if (m_platform.settings != nullptr && m_rememberChecks) {
    if (const std::optional<bool> on =
            m_platform.settings->CheckBoxAtStart(ports::CheckBox::SoundAlert)) {
      m_window->SoundBox().setChecked(*on);
    }
    if (const std::optional<bool> on =
            m_platform.settings->CheckBoxAtStart(ports::CheckBox::AutoOpen)) {
      m_window->AutoOpenBox().setChecked(*on);
    }
  }
  m_monitor = std::make_unique<Monitor>(options, m_platform.timings, state, *m_window,
                                        m_platform.clock, Outputs(), m_platform.trace);

  window::MainWindow* window = m_window.get();
  connect(window, &window::MainWindow::ButtonClicked, this,
          [this] { m_monitor->OnButtonClicked(); });
  connect(window, &window::MainWindow::SoundBoxClicked, this,
          [this] { OnCheckBoxClicked(ports::CheckBox::SoundAlert); });
  connect(window, &window::MainWindow::AutoOpenBoxClicked, this,
          [this] { OnCheckBoxClicked(ports::CheckBox::AutoOpen); });
  connect(window, &window::MainWindow::ListDoubleClicked, this, &Session::OnListDoubleClicked);
  connect(window, &window::MainWindow::Closing, this, &Session::OnClosing);
  connect(window, &window::MainWindow::ButtonEnabledChanged, &m_automation,
          &Automation::OnButtonEnabled);
  if (!m_platform.historyFile.empty()) {
    m_statsAction = window->ListMenu().addAction(Texts().statsMenu);
    connect(m_statsAction, &QAction::triggered, this, &Session::OpenStats);
  }
  if (m_platform.settings != nullptr) {
    m_settingsAction = window->ListMenu().addAction(Texts().settingsMenu);
    connect(m_settingsAction, &QAction::triggered, this, &Session::OpenSettings);
  }
  if (m_platform.tray != TrayUse::None) {
    m_tray = std::make_unique<window::Tray>(*m_window,
                                            m_platform.tray == TrayUse::Always
                                                ? window::Tray::Icon::Always
                                                : window::Tray::Icon::IfAvailable,
                                            std::vector<QAction*>{m_settingsAction, m_statsAction});
    connect(m_tray.get(), &window::Tray::QuitRequested, this, &Session::Quit);
  }
  window->installEventFilter(this);
}

Session::~Session() {
  if (!m_closed) OnClosing();
  m_stats.reset();
  m_settingsDialog.reset();
  // The road first, which lets go of the window; the window last, after the tray that shows it.
  m_monitor.reset();
  m_tray.reset();
  m_window->removeEventFilter(this);
  m_window.reset();
}

std::vector<rows::RowSink*> Session::Outputs() {
  // The grab-window look marks the row the list has just put on top, so it follows the list.
  std::vector<rows::RowSink*> outputs{&m_listOutput, &m_soundOutput, &m_openOutput, &m_deskNotes};
  outputs.insert(outputs.end(), m_platform.outputs.begin(), m_platform.outputs.end());
  return outputs;
}

void Session::RunCreatedHandler() {
  m_deskNotes.Refresh();
  if (m_platform.attachSkin) m_platform.attachSkin();
  window::HideHorizontalScrollBar(m_window->List());
  m_monitor->StartGate();
  m_state.soundAlertFlag = FlagOf(ports::CheckBox::SoundAlert);
  m_state.autoOpenFlag = FlagOf(ports::CheckBox::AutoOpen);
}

int Session::FlagOf(ports::CheckBox box) const {
  return m_window->IsChecked(box) ? 1 : 0;
}

void Session::OnCheckBoxClicked(ports::CheckBox box) {
  const int flag = FlagOf(box);
  (box == ports::CheckBox::SoundAlert ? m_state.soundAlertFlag : m_state.autoOpenFlag) = flag;
  // Kept only when the user asked for it and changes it, so that a user who never does gets no
  // file and the next run starts as described.
  if (m_platform.settings != nullptr && m_rememberChecks) {
    m_platform.settings->SaveCheckBox(box, flag == 1);
  }
}

void Session::Quit() {
  m_quitting = true;
  m_window->close();
}

void Session::SetNote(const std::string& topic, const AnsiText& text) {
  m_window->SetNote(topic, text);
  if (m_tray) m_tray->SetNote(topic, text);
}

bool Session::eventFilter(QObject* watched, QEvent* event) {
  // Hidden, not closed: the tray's icon brings the window back. Without an icon there would be
  // no way back, so the window closes as described.
  if (watched == m_window.get() && event->type() == QEvent::Close && m_closeToTray && !m_quitting &&
      !m_closed && m_tray && m_tray->IconShown()) {
    event->ignore();
    m_window->hide();
    m_tray->Refresh();
    // Once a run: a window gone without a word looks like a program that ended.
    if (!m_saidInTray) {
      m_saidInTray = true;
      m_tray->ShowMessage(QStringLiteral("Kestrova"), Texts().goesOnInTray);
    }
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void Session::OnListDoubleClicked() {
  // The selected row, not the one under the pointer.
  const int row = m_window->SelectedRow();
  if (row < 0) return;
  const std::optional<AnsiText> page =
      rows::RoomPageUrl(m_window->CellText(row, static_cast<int>(rows::Column::Room)));
  if (page) m_platform.urlOpener.Open(*page);
}

void Session::ShowRestored(const std::vector<rows::RocketRow>& rows) {
  for (const rows::RocketRow& row : rows) {
    const int index = m_window->InsertRow(m_window->RowCount());
    for (int column = 0; column < rows::kColumnCount; ++column) {
      m_window->SetCell(index, column, row.cells[static_cast<std::size_t>(column)]);
    }
    m_window->Model().SetRowLook(index, row.id, !row.alert,
                                 {rows::GrabOpens(row), rows::GrabEnds(row)});
  }
}

void Session::OpenStats() {
  if (!m_stats)
    m_stats = std::make_unique<window::StatsWindow>(m_platform.historyFile, m_platform.clock);
  m_stats->show();
  m_stats->raise();
  m_stats->activateWindow();
}

void Session::OpenSettings() {
  if (m_platform.settings == nullptr) return;
  // A dialog closed earlier is made again, with what the file keeps now.
  if (m_settingsDialog && !m_settingsDialog->isVisible()) m_settingsDialog.reset();
  if (!m_settingsDialog) {
    ProgramSettings& settings = *m_platform.settings;
    QString problem;
    std::vector<window::SettingsField> fields = settings.DialogFields(&problem);
    const QString intro = Texts().settingsIntro.arg(settings.Path());
    m_settingsDialog = std::make_unique<window::SettingsDialog>(
        std::move(fields),
        [](const window::SettingsDialog::Values& values) { return ProgramSettings::Check(values); },
        [this, &settings](const window::SettingsDialog::Values& values) {
          QString failed = settings.SaveOptions(values);
          if (failed.isEmpty()) {
            // Cheap to apply at once; everything else is built once, at start.
            const QStringList closeToTray = values.value(QString::fromLatin1(kCloseToTrayKey));
            m_closeToTray = closeToTray == QStringList{QStringLiteral("true")};
          }
          return failed;
        },
        intro, problem);
  }
  m_settingsDialog->show();
  m_settingsDialog->raise();
  m_settingsDialog->activateWindow();
}

void Session::OnClosing() {
  if (m_closed) return;
  m_closed = true;
  m_automation.BeforeClose();
  // The described destroy handler: 客户1 goes without a logout, then the skin is detached. A
  // download still running or a retry still waiting is cancelled: nothing may touch the window
  // after this.
  m_monitor->Shutdown();
  if (m_stats) m_stats->close();
  if (m_settingsDialog) m_settingsDialog->close();
  if (m_platform.detachSkin) m_platform.detachSkin();
}

}  // namespace kestrova::app
