#include "app/outputs.h"

#include <QDBusConnection>
#include <QMetaObject>
#include <QObject>
#include <algorithm>

#include "adapters/desktop_notifier.h"
#include "push/mqtt_sink.h"
#include "push/webhook_sink.h"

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

Outputs::Outputs(const Options& options, OutputPorts ports) {
  if (options.logRows && ports.rowLog != nullptr) {
    m_sinks.push_back(&m_rowLog.emplace(ports.rowLog, options.logRowsFormat));
  }
  if (options.notify) {
    m_notifier = std::make_unique<adapters::DesktopNotifier>(QDBusConnection::sessionBus(),
                                                             ports.clock, ports.opener);
    m_sinks.push_back(m_notifier.get());
  }
  m_postContext = std::make_unique<QObject>();
  const push::PushPorts pushPorts{
      .clock = ports.clock,
      .notes = ports.notes,
      .trace = ports.trace,
      .post = [context = m_postContext.get()](std::function<void()> task) {
        QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
      }};
  for (const push::Receiver& receiver : options.webhooks) {
    m_sinks.push_back(
        m_webhooks.emplace_back(std::make_unique<push::WebhookSink>(receiver, pushPorts)).get());
  }
  if (options.mqtt) {
    m_sinks.push_back((m_mqtt = std::make_unique<push::MqttSink>(*options.mqtt, pushPorts)).get());
  }
}

Outputs::~Outputs() = default;

}  // namespace kestrova::app
