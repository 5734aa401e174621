#include "app/outputs.h"

#include <QDBusConnection>
#include <QFile>
#include <QMetaObject>
#include <QObject>
#include <algorithm>

#include "adapters/desktop_notifier.h"
#include "adapters/qt_timer.h"
#include "history/history_sink.h"
#include "hub/hub_server.h"
#include "push/mqtt_sink.h"
#include "push/webhook_sink.h"
#include "rows/output_ports.h"

namespace kestrova::app {

ports::Notes NoteBoard::Port() {
  return [this](const std::string& topic, const AnsiText& text) {
    const auto found = std::find_if(m_notes.begin(), m_notes.end(),
                                    [&topic](const auto& note) { return note.first == topic; });
    if (found == m_notes.end()) {
      m_notes.emplace_back(topic, text);
    } else {
      found->second = text;
    }
    if (m_show) m_show(topic, text);
  };
}

void NoteBoard::ShowOn(ports::Notes show) {
  m_show = std::move(show);
  if (!m_show) return;
  for (const auto& [topic, text] : m_notes) {
    if (!text.empty()) m_show(topic, text);
  }
}

namespace {

// The rows of the last minutes that the window shows again at start: more than an accidental
// close and a restart take, less than anyone could still act on.
constexpr std::chrono::minutes kRestoredSpan{10};

std::unique_ptr<history::HistorySink> MakeHistory(const Options& options,
                                                  const rows::OutputPorts& ports,
                                                  ports::Timer& daily) {
  return std::make_unique<history::HistorySink>(
      history::HistorySettings{.file = QFile::encodeName(options.historyFile).toStdString(),
                               .keepDays = options.historyDays,
                               .restoreSpan = options.recentRows && !options.headless
                                                  ? kRestoredSpan
                                                  : std::chrono::seconds(0)},
      ports, daily);
}

}  // namespace

Outputs::Outputs(const Options& options, const ports::Clock& clock, ports::Notes notes,
                 ports::Trace trace, ports::UrlOpener& opener, std::FILE* rowLog) {
  // Threads of the outputs hand their results to the GUI thread through this.
  m_guiThread = std::make_unique<QObject>();
  const auto post = [context = m_guiThread.get()](std::function<void()> task) {
    QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
  };
  // What every output is given, whether or not it has a thread of its own.
  const rows::OutputPorts ports{
      .clock = clock, .notes = std::move(notes), .trace = std::move(trace), .post = post};
  if (options.logRows && rowLog != nullptr) {
    m_sinks.push_back(&m_rowLog.emplace(rowLog, options.logRowsFormat));
  }
  if (options.notify) {
    m_notifierTick = std::make_unique<adapters::QtTimer>();
    m_notifier = std::make_unique<adapters::DesktopNotifier>(
        QDBusConnection::sessionBus(), adapters::DesktopNotifier::Parts{.clock = ports.clock,
                                                                        .opener = opener,
                                                                        .tick = *m_notifierTick,
                                                                        .notes = ports.notes,
                                                                        .quiet = options.quiet});
    m_sinks.push_back(m_notifier.get());
  }
  for (const push::Receiver& receiver : options.webhooks) {
    m_sinks.push_back(
        m_webhooks.emplace_back(std::make_unique<push::WebhookSink>(receiver, ports)).get());
  }
  if (options.mqtt) {
    m_mqtt = std::make_unique<push::MqttSink>(*options.mqtt, ports, push::MqttTuning{},
                                              BrokerName(options, *options.mqtt, "watcher"));
    m_sinks.push_back(m_mqtt.get());
  }
  if (options.serve) {
    m_hubTick = std::make_unique<adapters::QtTimer>();
    m_hub = std::make_unique<hub::HubServer>(
        hub::HubSettings{.where = *options.serve, .token = options.serveToken}, ports, *m_hubTick);
    if (const QString why = m_hub->Listen(); !why.isEmpty()) {
      m_startFailure = QStringLiteral("--serve %1:%2: cannot listen: %3")
                           .arg(options.serve->address.toString())
                           .arg(options.serve->port)
                           .arg(why);
    }
    m_sinks.push_back(m_hub.get());
  }
  if (!options.historyFile.isEmpty()) {
    m_historyDaily = std::make_unique<adapters::QtTimer>();
    m_history = MakeHistory(options, ports, *m_historyDaily);
    m_sinks.push_back(m_history.get());
  }
}

Outputs::~Outputs() = default;

}  // namespace kestrova::app
