#pragma once

#include <QString>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/options.h"
#include "ports/ports.h"
#include "rows/row_log.h"
#include "rows/row_sink.h"

class QObject;

namespace kestrova::adapters {
class DesktopNotifier;
class QtTimer;
}  // namespace kestrova::adapters
namespace kestrova::history {
class HistorySink;
}
namespace kestrova::hub {
class HubServer;
}

namespace kestrova::push {
class WebhookSink;
class MqttSink;
}  // namespace kestrova::push

namespace kestrova::app {

// The run's standing notes (ports::Notes), kept from the start so that what an output says
// before the window exists is shown once it does. GUI thread only.
class NoteBoard {
 public:
  // What the outputs are given; valid as long as the board.
  ports::Notes Port();
  // From now on every note goes to `show`, the ones already said first.
  void ShowOn(ports::Notes show);

 private:
  std::vector<std::pair<std::string, AnsiText>> m_notes;
  ports::Notes m_show;
};

// Every output of the rows that the options ask for, built once for either kind of run: the
// window puts its own (the list, its grab-window look, the sound, the auto-open) in front of
// these, --headless uses them alone. A new output is its sink, one line in the constructor and
// its option.
//
// The clock, the notes and the trace are the run's, and every output gets them (with a way back
// to the GUI thread that this object keeps: rows::OutputPorts); the opener (--notify's click) and
// `rowLog` (where --log-rows writes: standard output in the program, null for none) are for one
// output each. The clock, the opener and the stream must outlive it. GUI thread only.
class Outputs {
 public:
  Outputs(const Options& options, const ports::Clock& clock, ports::Notes notes, ports::Trace trace,
          ports::UrlOpener& opener, std::FILE* rowLog);
  ~Outputs();
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;
  Outputs(Outputs&&) = delete;
  Outputs& operator=(Outputs&&) = delete;

  // The sinks in the order they receive each row.
  const std::vector<rows::RowSink*>& Sinks() const { return m_sinks; }
  // The history, when the run keeps one: the window shows again the rows it reads back.
  history::HistorySink* History() const { return m_history.get(); }
  // Why an output the options ask for cannot run (--serve's port is taken); the run must not
  // go on without it. Empty when every output runs.
  const QString& StartFailure() const { return m_startFailure; }

 private:
  std::optional<rows::RowLog> m_rowLog;
  // The notifier's timer outlives it.
  std::unique_ptr<adapters::QtTimer> m_notifierTick;
  std::unique_ptr<adapters::DesktopNotifier> m_notifier;
  // What the push outputs' threads and the history's writer hand to the GUI thread goes through
  // this object. It is destroyed after them: once they are stopped nothing posts any more, and
  // what is still waiting goes with it.
  std::unique_ptr<QObject> m_guiThread;
  std::vector<std::unique_ptr<push::WebhookSink>> m_webhooks;
  std::unique_ptr<push::MqttSink> m_mqtt;
  std::unique_ptr<adapters::QtTimer> m_hubTick;  // before the hub, which it outlives
  std::unique_ptr<hub::HubServer> m_hub;
  std::unique_ptr<adapters::QtTimer> m_historyDaily;
  std::unique_ptr<history::HistorySink> m_history;
  std::vector<rows::RowSink*> m_sinks;
  QString m_startFailure;
};

}  // namespace kestrova::app
