#include "app/outputs.h"

#include <QDBusConnection>

#include "adapters/desktop_notifier.h"

namespace kestrova::app {

Outputs::Outputs(const Options& options, OutputPorts ports) {
  if (options.logRows && ports.rowLog != nullptr) {
    m_sinks.push_back(&m_rowLog.emplace(ports.rowLog, options.logRowsFormat));
  }
  if (options.notify) {
    m_notifier = std::make_unique<adapters::DesktopNotifier>(QDBusConnection::sessionBus(),
                                                             ports.clock, ports.opener);
    m_sinks.push_back(m_notifier.get());
  }
}

Outputs::~Outputs() = default;

}  // namespace kestrova::app
