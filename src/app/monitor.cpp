#include "app/monitor.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "alerts/alert_filter.h"
#include "barrage/unknown_types.h"
#include "hub/hub_follower.h"
#include "hub/mqtt_follower.h"
#include "recognition/broadcast.h"
#include "text/program_texts.h"
#include "text/time_convert.h"
#include "transport/client_factory.h"

namespace kestrova::app {

namespace {

// What every link to the barrage servers has, main or room link: the settings of its kind's
// endpoint with the run's liveness timings.
barrage::LinkOptions LinkSettings(const Options& options, const Timings& timings,
                                  const transport::BarrageEndpoint& endpoint,
                                  const transport::LinkPlace& place) {
  barrage::LinkOptions linkOptions =
      transport::LinkOptionsFor(endpoint, options.dialect, place.link, place.links);
  linkOptions.keepAlivePeriodMs = timings.keepAlivePeriodMs;
  linkOptions.backoff.first = std::chrono::milliseconds(timings.firstRetryWaitMs);
  linkOptions.loginAnswerMs = timings.loginAnswerMs;
  linkOptions.silenceLimitMs =
      endpoint.kind == transport::Transport::Tcp
          ? timings.tcpSilenceLimitMs
          : transport::kWebSocketSilentHeartbeats * timings.keepAlivePeriodMs;
  return linkOptions;
}

std::string KindName(transport::Transport kind) {
  switch (kind) {
    case transport::Transport::Tcp:
      return "tcp";
    case transport::Transport::WebSocket:
      return "ws";
    case transport::Transport::SecureWebSocket:
      return "wss";
  }
  return {};
}

// Each row's worth and whether it alerts, before any output sees it.
rows::RowJudge AlertJudge(const Options& options) {
  return [filter = alerts::AlertFilter(options.alertFilter, options.giftValues)](
             rows::RocketRow& row) { filter.Judge(row); };
}

transport::ClientSettings ClientSettingsFor(const Options& options, const Timings& timings) {
  return {.extraCaFile = options.barrageCaFile,
          .pingIntervalMs = timings.pingIntervalMs,
          .pongTimeoutMs = timings.pongTimeoutMs};
}

}  // namespace

BarrageSource::BarrageSource(const Options& options, const Timings& timings, ProgramState& state,
                             ports::Window& window, barrage::ServerClock& clock,
                             rockets::RocketRows& rows, const ports::Trace& trace)
    : m_trace(trace),
      m_configUrl(options.configUrl),
      m_givenRoom(options.room),
      m_rows(rows),
      m_clock(clock),
      m_unknownTypes(std::make_shared<barrage::UnknownTypes>()),
      m_boxWatch(options.boxTimes ? MakeBoxWatch(options, timings, trace) : nullptr),
      m_firstArrivals(rows, clock.Local()),
      m_gate(window, state, m_configDownloader, m_configRetryTimer, trace,
             [this](const AnsiText& room) { OnRoomAccepted(room); }) {
  const auto links = static_cast<std::size_t>(std::max(options.links, 1));
  const transport::ClientSettings clientSettings = ClientSettingsFor(options, timings);
  std::vector<barrage::LinkParts> parts;
  for (std::size_t i = 0; i < links; ++i) {
    const transport::LinkPlace place =
        transport::PlaceLink(options.barrageServers.size(), i, links);
    const transport::BarrageEndpoint& endpoint = options.barrageServers.at(place.kind);
    m_clients.push_back(transport::MakeBarrageClient(endpoint, clientSettings, nullptr));
    transport::BarrageClient& client = *m_clients.back();
    auto& keepAlive = *m_timers.emplace_back(std::make_unique<adapters::QtTimer>());
    auto& linkTimer = *m_timers.emplace_back(std::make_unique<adapters::QtTimer>());
    barrage::LinkOptions linkOptions = LinkSettings(options, timings, endpoint, place);
    linkOptions.connectFailure = [&client] { return client.LastFailure(); };
    linkOptions.name =
        "link " + std::to_string(i + 1) +
        (options.barrageServers.size() > 1 ? " (" + KindName(endpoint.kind) + ")" : std::string());
    WithRunHooks(linkOptions, options);
    // The raw-byte test reads each body as the splitter cuts the frame, in one pass.
    linkOptions.bodyReader = recognition::ReadRocketBody;
    barrage::FrameSink sink =
        links == 1 ? barrage::FrameSink([this](std::span<const std::uint8_t> frame,
                                               const barrage::BodyPass& pass) {
          m_rows.OnBarrageFrame(frame, pass);
        })
                   : barrage::FrameSink([this, i](std::span<const std::uint8_t> frame,
                                                  const barrage::BodyPass& pass) {
                       m_firstArrivals.OnFrame(static_cast<int>(i), frame, pass);
                     });
    parts.push_back(
        barrage::LinkParts{std::move(linkOptions), client, keepAlive, linkTimer, std::move(sink)});
  }
  m_links = std::make_unique<barrage::LinkGroup>(window, clock.Local(), state, std::move(parts));
  if (transport::MissingCaStore(options.barrageServers, options.barrageCaFile)) {
    // Every wss:// connect would fail its certificate check; say why instead of only that.
    m_links->SetConnectFailedText(text::Texts().connectFailedNoCaStore);
    if (trace) {
      trace(
          "the system has no CA certificates: wss:// cannot verify the server; install the "
          "ca-certificates package");
    }
  }
  // Only to say what the gateway names: a user's --verbose run then shows whether the platform
  // still names its control channel there. Nothing ever connects to it.
  if (options.probeLiveGateway && trace) {
    m_gateway = std::make_unique<transport::LiveGateway>(timings.liveGatewayPrefix,
                                                         timings.liveGatewayTimeoutMs);
  }
}

BarrageSource::~BarrageSource() {
  // The gate's download and the gateway's request first, so nothing can be posted any more;
  // then the links, which let go of the clients and the timers; the room links first.
  m_gate.Stop();
  m_gateway.reset();
  m_boxWatch.reset();
  m_links.reset();
  m_clients.clear();
}

void BarrageSource::Ready() {
  if (m_givenRoom) {
    m_gate.AcceptGiven(*m_givenRoom);
  } else {
    m_gate.Begin(m_configUrl);
  }
}

void BarrageSource::OnButtonClicked() {
  m_links->OnButtonClicked();
}

void BarrageSource::Shutdown() {
  m_gate.Stop();
  if (m_gateway) m_gateway->Cancel();
  if (m_boxWatch) m_boxWatch->Shutdown();
  m_links->Shutdown();
}

void BarrageSource::WithRunHooks(barrage::LinkOptions& linkOptions, const Options& options) {
  linkOptions.trace = m_trace;
  linkOptions.unknownTypes = m_unknownTypes;
  // Only today's servers are asked for their clock: the described road keeps the computer's.
  if (options.dialect == barrage::Dialect::Maintained) {
    linkOptions.serverTime = [this](std::int64_t serverMs,
                                    std::chrono::system_clock::time_point arrivedAt) {
      m_clock.Observe(serverMs, arrivedAt);
    };
  }
}

std::unique_ptr<rockets::BoxWatch> BarrageSource::MakeBoxWatch(const Options& options,
                                                               const Timings& timings,
                                                               const ports::Trace& trace) {
  // A room link is made as a main link is, by the same factory, to the built-in servers; the
  // room links take the kinds in turn, as the main links do.
  auto makeLink = [this, options, timings]() {
    const std::size_t kind = m_roomLinksMade++ % options.barrageServers.size();
    const transport::BarrageEndpoint& endpoint = options.barrageServers.at(kind);
    rockets::RoomLinkParts parts;
    std::unique_ptr<transport::BarrageClient> client =
        transport::MakeBarrageClient(endpoint, ClientSettingsFor(options, timings), nullptr);
    transport::BarrageClient& made = *client;
    parts.client = std::move(client);
    parts.keepAliveTimer = std::make_unique<adapters::QtTimer>();
    parts.linkTimer = std::make_unique<adapters::QtTimer>();
    parts.options = LinkSettings(options, timings, endpoint, {});
    parts.options.connectFailure = [&made] { return made.LastFailure(); };
    WithRunHooks(parts.options, options);
    // The watch measures against the platform's moments; its links' timers keep the computer's.
    parts.linkClock = &m_clock.Local();
    return parts;
  };
  return std::make_unique<rockets::BoxWatch>(
      std::move(makeLink), m_boxTimer, m_clock,
      [this](const AnsiText& id, std::int64_t opens, std::int64_t closes) {
        m_rows.UpdateBoxTimes(id, opens, closes);
      },
      trace);
}

void BarrageSource::OnRoomAccepted(const AnsiText& room) {
  // Once per run: the gate accepts a room once.
  if (!m_gateway || m_probeDone || m_gateway->Busy()) return;
  if (m_trace) m_trace("live gateway: asking what it names for room " + room);
  m_gateway->Ask(room, [this, room](const transport::LiveGatewayResult& result) {
    OnGatewayAnswer(room, result);
  });
}

void BarrageSource::OnGatewayAnswer(const AnsiText& room,
                                    const transport::LiveGatewayResult& result) {
  m_probeDone = true;
  if (!m_trace) return;
  if (result.servers.empty()) {
    m_trace("live gateway: " + result.failure);
    return;
  }
  std::string names;
  for (const barrage::ServerAddress& server : result.servers) {
    names += (names.empty() ? "" : ", ") + barrage::Describe(server);
  }
  // It names the page's control channel, which takes only the page's full login; the barrage
  // servers stay the built-in ones.
  m_trace("live gateway: room " + room + " names " + names +
          " (the page's control channel; not connected to)");
}

Monitor::Monitor(const Options& options, const Timings& timings, ProgramState& state,
                 ports::Window& window, barrage::ServerClock& clock,
                 std::vector<rows::RowSink*> outputs, const ports::Trace& trace)
    : m_source(options.hubUrl || options.hubBroker
                   ? nullptr
                   : std::make_unique<BarrageSource>(options, timings, state, window, clock, m_rows,
                                                     trace)),
      m_barrage(dynamic_cast<BarrageSource*>(m_source.get())),
      m_rows(clock, text::UserClockStyle(), WithBoxWatch(std::move(outputs), m_barrage),
             AlertJudge(options)) {
  if (options.hubUrl) {
    ports::BackoffSchedule backoff;
    backoff.first = std::chrono::milliseconds(timings.firstRetryWaitMs);
    // A follower's rows come with their boxes' moments from the hub.
    m_source = std::make_unique<hub::HubFollower>(
        hub::FollowSettings{.hub = *options.hubUrl, .token = options.hubToken, .backoff = backoff},
        window, clock, m_rows, trace);
  } else if (options.hubBroker) {
    m_source = std::make_unique<hub::MqttFollower>(
        hub::BrokerFollowSettings{.broker = *options.hubBroker,
                                  .clientId = BrokerName(options, *options.hubBroker, "follower")},
        window, clock, m_rows, trace);
  }
}

Monitor::~Monitor() {
  // The source first, while the rows it feeds are still there.
  m_source.reset();
}

void Monitor::StartGate() {
  m_source->Ready();
}

void Monitor::OnButtonClicked() {
  m_source->OnButtonClicked();
}

void Monitor::Shutdown() {
  m_source->Shutdown();
}

std::vector<rows::RowSink*> Monitor::WithBoxWatch(std::vector<rows::RowSink*> outputs,
                                                  BarrageSource* barrage) {
  // Last: the row is shown and alerted before its room is asked.
  if (barrage != nullptr && barrage->BoxWatch() != nullptr) {
    outputs.push_back(barrage->BoxWatch());
  }
  return outputs;
}

}  // namespace kestrova::app
