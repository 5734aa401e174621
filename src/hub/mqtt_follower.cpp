#include "hub/mqtt_follower.h"

#include <QObject>
#include <chrono>
#include <optional>
#include <utility>

#include "hub/broker_feed.h"
#include "hub/hub_texts.h"
#include "push/mqtt_subscriber.h"
#include "text/code_page.h"
#include "text/program_texts.h"

namespace kestrova::hub {
namespace {

constexpr std::chrono::seconds kClockSlack{5};

}  // namespace

class MqttFollower::Impl {
 public:
  Impl(BrokerFollowSettings settings, ports::Window& window, const ports::Clock& clock,
       rows::RowIntake& rows, ports::Trace trace)
      : m_settings(std::move(settings)),
        m_window(window),
        m_clock(clock),
        m_rows(rows),
        m_trace(std::move(trace)),
        m_feed(m_settings.broker.topic, m_settings.rememberedRows) {}

  ~Impl() { Stop(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void Ready() {
    m_window.SetStatusText(ports::kMessagePane, Texts().followReady + m_settings.broker.shown);
    m_window.SetButtonEnabled(true);
  }

  void OnButtonClicked() {
    const auto& texts = text::Texts();
    const AnsiText caption = m_window.ButtonCaption();
    if (caption == texts.startCaption) {
      m_window.SetButtonCaption(texts.stopCaption);
      Start();
    } else if (caption == texts.stopCaption) {
      Stop();
      m_window.SetButtonCaption(texts.startCaption);
      m_window.SetStatusText(ports::kMessagePane, AnsiText());
    }
  }

  void Stop() {
    // What the last session's thread posted and is still queued is for no one.
    ++m_generation;
    m_subscriber.reset();
    m_connected = false;
  }

  bool Connected() const { return m_connected; }
  std::size_t WatchersOnline() const { return m_feed.WatchersOnline(); }

 private:
  void Trace(const std::string& line) const {
    if (m_trace) m_trace(line);
  }

  void Start() {
    Stop();
    const unsigned generation = m_generation;
    m_window.SetStatusText(ports::kMessagePane, Texts().connecting + m_settings.broker.shown);
    Trace("hub: subscribing to " + m_settings.broker.shown + " as " + m_settings.clientId);
    rows::Post post = [context = &m_context](std::function<void()> task) {
      QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
    };
    push::MqttSubscriber::Handlers handlers{
        .message =
            [this, generation](const std::string& topic, const std::string& payload) {
              if (generation == m_generation) OnMessage(topic, payload);
            },
        .state =
            [this, generation](bool connected, const std::string& problem) {
              if (generation == m_generation) OnState(connected, problem);
            },
        .accepted =
            [this, generation] {
              if (generation == m_generation) m_liveFrom = m_clock.Now();
            },
    };
    m_subscriber = std::make_unique<push::MqttSubscriber>(m_settings.broker, m_settings.clientId,
                                                          m_feed.Subscriptions(), std::move(post),
                                                          std::move(handlers), m_settings.tuning);
  }

  void OnMessage(const std::string& topic, const std::string& payload) {
    BrokerFeed::Taken taken = m_feed.Take(topic, payload, m_clock.Now());
    if (taken.row) {
      // What the broker kept while this follower was away is listed and kept, but makes no
      // sound, opens nothing and notifies nobody: a follower with auto-open must not open a
      // page for every box it missed as it comes back. The watcher's clock and ours may
      // differ a little, hence the slack.
      if (m_liveFrom && taken.row->receivedAt < *m_liveFrom - kClockSlack) {
        taken.row->replayed = true;
      }
      m_rows.Deliver(std::move(*taken.row));
    }
    if (taken.watchersChanged && m_connected) ShowFollowing();
  }

  void OnState(bool connected, const std::string& problem) {
    m_connected = connected;
    if (connected) {
      Trace("hub: following " + m_settings.broker.shown);
      ShowFollowing();
      return;
    }
    Trace("hub: broker away (" + problem + ")");
    m_window.SetStatusText(ports::kMessagePane,
                           Texts().brokerAway + text::Utf8ToGbk(problem) + Texts().retrying);
  }

  void ShowFollowing() {
    const auto& texts = Texts();
    m_window.SetStatusText(ports::kMessagePane,
                           texts.following + m_settings.broker.shown + texts.watchersOnline +
                               std::to_string(m_feed.WatchersOnline()) + texts.watchersAfter);
  }

  BrokerFollowSettings m_settings;
  ports::Window& m_window;
  const ports::Clock& m_clock;
  rows::RowIntake& m_rows;
  ports::Trace m_trace;
  BrokerFeed m_feed;
  bool m_connected = false;
  // When the broker last took the connection: rows received by a watcher well before it are what
  // the broker kept for this follower.
  std::optional<std::chrono::system_clock::time_point> m_liveFrom;
  unsigned m_generation = 0;
  // What the connection thread posts runs here, on the GUI thread; declared before the
  // subscriber, so that the thread has ended before the context goes.
  QObject m_context;
  std::unique_ptr<push::MqttSubscriber> m_subscriber;
};

MqttFollower::MqttFollower(BrokerFollowSettings settings, ports::Window& window,
                           const ports::Clock& clock, rows::RowIntake& rows, ports::Trace trace)
    : m_impl(std::make_unique<Impl>(std::move(settings), window, clock, rows, std::move(trace))) {}

MqttFollower::~MqttFollower() = default;

void MqttFollower::Ready() {
  m_impl->Ready();
}

void MqttFollower::OnButtonClicked() {
  m_impl->OnButtonClicked();
}

void MqttFollower::Shutdown() {
  m_impl->Stop();
}

bool MqttFollower::Connected() const {
  return m_impl->Connected();
}

std::size_t MqttFollower::WatchersOnline() const {
  return m_impl->WatchersOnline();
}

}  // namespace kestrova::hub
