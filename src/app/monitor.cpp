#include "app/monitor.h"

#include <algorithm>
#include <string>
#include <utility>

#include "rockets/broadcast.h"
#include "text/program_texts.h"
#include "text/time_convert.h"
#include "transport/client_factory.h"

namespace kestrova::app {

Monitor::Monitor(const Options& options, const Timings& timings, ProgramState& state,
                 ports::Window& window, const ports::Clock& clock,
                 std::vector<rockets::RowSink*> outputs, ports::Trace trace)
    : m_configUrl(options.configUrl),
      m_givenRoom(options.room),
      m_rows(clock, text::UserClockStyle(), std::move(outputs)),
      m_firstArrivals(m_rows, clock),
      m_gate(window, state, m_configDownloader, m_configRetryTimer, trace) {
  const auto links = static_cast<std::size_t>(std::max(options.links, 1));
  std::vector<barrage::LinkParts> parts;
  for (std::size_t i = 0; i < links; ++i) {
    const transport::ClientSettings clientSettings{.extraCaFile = options.barrageCaFile,
                                                   .link = i,
                                                   .links = links,
                                                   .pingIntervalMs = timings.pingIntervalMs,
                                                   .pongTimeoutMs = timings.pongTimeoutMs};
    m_clients.push_back(
        transport::MakeBarrageClient(options.barrageServer, clientSettings, nullptr));
    auto& keepAlive = *m_timers.emplace_back(std::make_unique<adapters::QtTimer>());
    auto& retry = *m_timers.emplace_back(std::make_unique<adapters::QtTimer>());
    barrage::LinkOptions linkOptions = transport::LinkOptionsFor(options.barrageServer);
    linkOptions.keepAlivePeriodMs = timings.keepAlivePeriodMs;
    linkOptions.firstRetryWaitMs = timings.firstRetryWaitMs;
    linkOptions.name = "link " + std::to_string(i + 1);
    linkOptions.trace = trace;
    // The raw-byte test reads each body as the splitter cuts the frame, in one pass.
    linkOptions.bodyReader = rockets::ReadRocketBody;
    barrage::FrameSink sink =
        links == 1 ? barrage::FrameSink([this](std::span<const std::uint8_t> frame,
                                               const barrage::BodyPass& pass) {
          m_rows.OnBarrageFrame(frame, pass);
        })
                   : barrage::FrameSink([this, i](std::span<const std::uint8_t> frame,
                                                  const barrage::BodyPass& pass) {
                       m_firstArrivals.OnFrame(static_cast<int>(i), frame, pass);
                     });
    parts.push_back(barrage::LinkParts{std::move(linkOptions), *m_clients.back(), keepAlive, retry,
                                       std::move(sink)});
  }
  m_links = std::make_unique<barrage::LinkGroup>(window, clock, state, std::move(parts));
  if (transport::MissingCaStore(options.barrageServer, options.barrageCaFile)) {
    // Every wss:// connect would fail its certificate check; say why instead of only that.
    m_links->SetConnectFailedText(text::Texts().connectFailedNoCaStore);
    if (trace) {
      trace(
          "the system has no CA certificates: wss:// cannot verify the server; install the "
          "ca-certificates package");
    }
  }
}

Monitor::~Monitor() {
  // The gate's download first, so nothing can be posted any more; then the links, which let go
  // of the clients and the timers.
  m_gate.Stop();
  m_links.reset();
  m_clients.clear();
}

void Monitor::StartGate() {
  if (m_givenRoom) {
    m_gate.AcceptGiven(*m_givenRoom);
  } else {
    m_gate.Begin(m_configUrl);
  }
}

void Monitor::Shutdown() {
  m_gate.Stop();
  m_links->Shutdown();
}

}  // namespace kestrova::app
