#include "hub/hub_follower.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hub/hub_address.h"
#include "hub/hub_rows.h"
#include "hub/hub_texts.h"
#include "hub/sse.h"
#include "text/program_texts.h"

namespace kestrova::hub {

class HubFollower::Impl {
 public:
  Impl(FollowSettings settings, ports::Window& window, const ports::Clock& clock,
       rows::RowIntake& rows, ports::Trace trace)
      : m_settings(std::move(settings)),
        m_window(window),
        m_clock(clock),
        m_rows(rows),
        m_trace(std::move(trace)),
        m_shownUrl(m_settings.hub.toDisplayString().toStdString()),
        m_backoff(m_settings.backoff),
        m_seen(m_settings.rememberedRows) {
    m_retry.setSingleShot(true);
    QObject::connect(&m_retry, &QTimer::timeout, [this] { Open(); });
    m_silence.setSingleShot(true);
    m_silence.setInterval(static_cast<int>(m_settings.silenceLimit.count()));
    QObject::connect(&m_silence, &QTimer::timeout, [this] {
      Trace("hub: nothing heard for " + std::to_string(m_settings.silenceLimit.count()) + " ms");
      if (m_reply != nullptr) m_reply->abort();
    });
  }

  ~Impl() { Close(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void Ready() {
    m_window.SetStatusText(ports::kMessagePane, Texts().followReady + m_shownUrl);
    m_window.SetButtonEnabled(true);
  }

  void OnButtonClicked() {
    const auto& texts = text::Texts();
    const AnsiText caption = m_window.ButtonCaption();
    if (caption == texts.startCaption) {
      m_following = true;
      m_backoff.Reset();
      m_window.SetButtonCaption(texts.stopCaption);
      Open();
    } else if (caption == texts.stopCaption) {
      m_following = false;
      Close();
      m_window.SetButtonCaption(texts.startCaption);
      m_window.SetStatusText(ports::kMessagePane, AnsiText());
    }
  }

  void Shutdown() {
    m_following = false;
    Close();
  }

  bool Connected() const { return m_reply != nullptr && m_up; }

 private:
  enum class Failure { None, TokenRefused, NotAHub };

  void Trace(const std::string& line) const {
    if (m_trace) m_trace(line);
  }

  void Open() {
    Close();
    // A hub that says no moment (an older one) gives every row as news, as it always did.
    m_liveFrom.reset();
    QNetworkRequest request(EventsUrl(m_settings.hub));
    request.setRawHeader("Accept", "text/event-stream");
    request.setRawHeader("Cache-Control", "no-cache");
    // A compressed stream would be inflated beyond any bound set on what is read.
    request.setRawHeader("Accept-Encoding", "identity");
    if (!m_parser.LastEventId().empty()) {
      request.setRawHeader("Last-Event-ID", QByteArray::fromStdString(m_parser.LastEventId()));
    }
    if (!m_settings.token.isEmpty()) {
      request.setRawHeader("Authorization", "Bearer " + m_settings.token.toUtf8());
    }
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // The bearer token must not follow a redirect to another server.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);
    m_parser.Restart();
    m_up = false;
    m_failure = Failure::None;
    m_status = 0;
    m_window.SetStatusText(ports::kMessagePane, Texts().connecting + m_shownUrl);
    Trace("hub: opening " + EventsUrl(m_settings.hub).toDisplayString().toStdString() +
          (m_parser.LastEventId().empty() ? "" : " after " + m_parser.LastEventId()));
    QNetworkReply* reply = m_network.get(request);
    reply->setReadBufferSize(m_settings.readBufferBytes);
    m_reply = reply;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                     [this, reply] { OnHeaders(reply); });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [this, reply] { OnData(reply); });
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] { OnFinished(reply); });
    m_silence.start();
  }

  // Whatever is open goes without being heard of again, and nothing is tried later.
  void Close() {
    m_retry.stop();
    m_silence.stop();
    if (QNetworkReply* reply = m_reply.data()) {
      m_reply = nullptr;
      QObject::disconnect(reply, nullptr, nullptr, nullptr);
      reply->abort();
      reply->deleteLater();
    }
    // An aborted stream's connection would otherwise stay open in the manager's pool, holding
    // one of the hub's client slots for as long as the hub keeps it.
    m_network.clearConnectionCache();
    m_up = false;
  }

  void OnHeaders(QNetworkReply* reply) {
    if (reply != m_reply || m_up || m_failure != Failure::None) return;
    m_status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (m_status == 0) return;  // not the final answer yet
    const QByteArray type = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    if (m_status == 200 && type.startsWith("text/event-stream")) {
      m_up = true;
      m_upSince = m_clock.Now();
      m_backoff.LoggedIn();
      m_window.SetStatusText(ports::kMessagePane, Texts().following + m_shownUrl);
      Trace("hub: following " + m_shownUrl);
      return;
    }
    m_failure = m_status == 401 || m_status == 403 ? Failure::TokenRefused : Failure::NotAHub;
    Trace("hub: answered HTTP " + std::to_string(m_status));
    // Not from within the reply's own signal, which the network code is still handling; a reply
    // gone by then takes the call with it.
    QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
  }

  void OnData(QNetworkReply* reply) {
    if (reply != m_reply) return;
    const QByteArray bytes = reply->readAll();
    if (!m_up) return;
    m_silence.start();
    std::vector<SseEvent> events;
    m_parser.Feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                  events);
    TakeRetry();
    for (const SseEvent& event : events) Take(event);
  }

  void Take(const SseEvent& event) {
    if (event.type == "rocket") {
      std::optional<rows::RocketRow> row = RowFromHub(event.data, m_clock.Now());
      if (!row) {
        Trace("hub: a rocket event without a row in it");
        return;
      }
      // Rows the stream gives to catch up (received by the hub before this stream began) are
      // listed and kept, but make no sound, open nothing and notify nobody: a follower with
      // auto-open must not open a page for every open box as it connects.
      if (m_liveFrom && row->receivedAt < *m_liveFrom) row->replayed = true;
      if (m_seen.Insert(*row)) m_rows.Deliver(std::move(*row));
    } else if (event.type == "hub") {
      m_liveFrom = StreamMomentFromHub(event.data);
    } else if (event.type == "update") {
      if (const std::optional<BoxTimes> times = BoxTimesFromHub(event.data)) {
        m_rows.UpdateBoxTimes(times->id, times->opens, times->closes);
      }
    }
  }

  // A hub that asks for its own reconnection time gets it as the first wait.
  void TakeRetry() {
    const std::optional<long long> retry = m_parser.RetryMs();
    if (!retry || retry == m_retryTaken) return;
    m_retryTaken = retry;
    ports::BackoffSchedule schedule = m_backoff.Schedule();
    schedule.first = std::chrono::milliseconds(std::clamp<long long>(*retry, 100, 60000));
    m_backoff = ports::ReconnectBackoff(schedule);
  }

  void OnFinished(QNetworkReply* reply) {
    if (reply != m_reply) return;
    m_reply = nullptr;
    reply->deleteLater();
    m_silence.stop();
    const bool wasUp = m_up;
    m_up = false;
    if (!m_following) return;
    const auto& texts = Texts();
    AnsiText status;
    switch (m_failure) {
      case Failure::TokenRefused:
        status = texts.tokenRefused;
        break;
      case Failure::NotAHub:
        status = texts.notAHub + std::to_string(m_status) + texts.retrying;
        break;
      case Failure::None:
        status = wasUp ? texts.connectionLost : texts.connectFailed;
        break;
    }
    m_window.SetStatusText(ports::kMessagePane, status);
    const auto now = m_clock.Now();
    if (wasUp && now - m_upSince >= m_settings.heldAfter) m_backoff.Held();
    const std::chrono::milliseconds wait = m_backoff.Next(now);
    Trace("hub: stream " + std::string(wasUp ? "lost" : "not opened") + " (" +
          reply->errorString().toStdString() + "); next attempt in " +
          std::to_string(wait.count()) + " ms");
    m_retry.start(static_cast<int>(wait.count()));
  }

  FollowSettings m_settings;
  ports::Window& m_window;
  const ports::Clock& m_clock;
  rows::RowIntake& m_rows;
  ports::Trace m_trace;
  std::string m_shownUrl;
  ports::ReconnectBackoff m_backoff;
  std::optional<long long> m_retryTaken;
  // The hub's moment as the current stream began; rows received before it are caught up.
  std::optional<std::chrono::system_clock::time_point> m_liveFrom;
  RecentRows m_seen;
  SseParser m_parser;
  QNetworkAccessManager m_network;
  QPointer<QNetworkReply> m_reply;
  QTimer m_retry;
  QTimer m_silence;
  bool m_following = false;
  bool m_up = false;
  std::chrono::system_clock::time_point m_upSince;
  Failure m_failure = Failure::None;
  int m_status = 0;
};

HubFollower::HubFollower(FollowSettings settings, ports::Window& window, const ports::Clock& clock,
                         rows::RowIntake& rows, ports::Trace trace)
    : m_impl(std::make_unique<Impl>(std::move(settings), window, clock, rows, std::move(trace))) {}

HubFollower::~HubFollower() = default;

void HubFollower::Ready() {
  m_impl->Ready();
}

void HubFollower::OnButtonClicked() {
  m_impl->OnButtonClicked();
}

void HubFollower::Shutdown() {
  m_impl->Shutdown();
}

bool HubFollower::Connected() const {
  return m_impl->Connected();
}

}  // namespace kestrova::hub
