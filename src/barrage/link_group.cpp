#include "barrage/link_group.h"

#include <algorithm>
#include <string>
#include <utility>

#include "text/program_texts.h"

namespace kestrova::barrage {

LinkGroup::LinkGroup(ports::Window& window, const ports::Clock& clock, ProgramState& state,
                     std::vector<LinkParts> links)
    : m_window(window),
      m_state(state),
      m_states(links.size(), LinkStatus{}),
      m_connectFailedText(text::Texts().connectFailed) {
  m_links.reserve(links.size());
  for (std::size_t i = 0; i < links.size(); ++i) {
    LinkParts& parts = links[i];
    m_links.push_back(std::make_unique<BarrageLink>(
        std::move(parts.options), [this] { return m_monitoring; }, parts.client,
        parts.keepAliveTimer, parts.linkTimer, clock, state, std::move(parts.sink),
        [this, i](const LinkStatus& status) { OnLinkState(i, status); }));
  }
}

void LinkGroup::OnButtonClicked() {
  const auto& texts = text::Texts();
  const AnsiText caption = m_window.ButtonCaption();
  if (caption == texts.startCaption) {
    std::vector<BarrageLink*> notStarted;
    for (const auto& link : m_links) {
      if (!link->StartMonitoring(m_state.configuredRoomId)) notStarted.push_back(link.get());
    }
    std::fill(m_states.begin(), m_states.end(), LinkStatus{});
    // On from here, as the caption says from here.
    m_monitoring = true;
    m_window.SetButtonCaption(texts.stopCaption);
    m_window.SetStatusText(ports::kMessagePane, texts.monitoring);
    // Reported once the caption says "停止监控", so that "监控中....." does not overwrite it.
    for (BarrageLink* link : notStarted) link->ReportStartFailure();
  } else if (caption == texts.stopCaption) {
    for (const auto& link : m_links) link->StopMonitoring();
    m_monitoring = false;
    m_window.SetButtonCaption(texts.startCaption);
    m_window.SetStatusText(ports::kMessagePane, AnsiText());
  }
}

void LinkGroup::Shutdown() {
  for (const auto& link : m_links) link->Shutdown();
}

void LinkGroup::OnLinkState(std::size_t index, const LinkStatus& status) {
  m_states[index] = status;
  ShowStates();
}

AnsiText LinkGroup::ConnectFailedText(ConnectFailure why) const {
  const auto& texts = text::Texts();
  switch (why) {
    case ConnectFailure::NameLookup:
      return texts.linkDown.lookupFailed;
    case ConnectFailure::Refused:
      return texts.linkDown.refused;
    case ConnectFailure::TimedOut:
      return texts.linkDown.timedOut;
    case ConnectFailure::TlsRefused:
      return texts.linkDown.tlsRefused;
    case ConnectFailure::Other:
    case ConnectFailure::CertificateUntrusted:
      // Without CA certificates every server is untrusted; the caller's text says what to do.
      if (m_connectFailedText != texts.connectFailed) return m_connectFailedText;
      return why == ConnectFailure::Other ? texts.connectFailed : texts.connectFailedUntrusted;
    case ConnectFailure::CertificateExpired:
      return texts.connectFailedExpired;
    case ConnectFailure::CertificateNotYetValid:
      return texts.connectFailedNotYetValid;
    case ConnectFailure::CertificateWrongName:
      return texts.connectFailedWrongName;
    case ConnectFailure::CertificateInvalid:
      return texts.connectFailedCertificate;
  }
  return texts.connectFailed;
}

AnsiText LinkGroup::DownText(const LinkStatus& status) {
  const auto& texts = text::Texts();
  switch (status.state) {
    case LinkState::Kicked:
      return texts.linkDown.kickedHead + status.code + texts.linkDown.kickedTail;
    case LinkState::Silent:
      return texts.linkDown.silent;
    case LinkState::ConnectionLost:
      return texts.connectionLost;
    case LinkState::NoAnswer:
      return texts.noAnswer;
    case LinkState::Up:
    case LinkState::ConnectFailed:
      break;
  }
  return {};
}

AnsiText LinkGroup::ShortText(const LinkStatus& status) {
  const auto& down = text::Texts().linkDown;
  switch (status.state) {
    case LinkState::Up:
      return {};
    case LinkState::Kicked:
      return down.shortKicked + " " + status.code;
    case LinkState::Silent:
      return down.shortSilent;
    case LinkState::ConnectionLost:
      return down.shortLost;
    case LinkState::NoAnswer:
      return down.shortNoAnswer;
    case LinkState::ConnectFailed:
      break;
  }
  switch (status.why) {
    case ConnectFailure::Other:
      return down.shortConnectFailed;
    case ConnectFailure::NameLookup:
      return down.shortLookupFailed;
    case ConnectFailure::Refused:
      return down.shortRefused;
    case ConnectFailure::TimedOut:
      return down.shortTimedOut;
    case ConnectFailure::TlsRefused:
      return down.shortTlsRefused;
    case ConnectFailure::CertificateUntrusted:
    case ConnectFailure::CertificateExpired:
    case ConnectFailure::CertificateNotYetValid:
    case ConnectFailure::CertificateWrongName:
    case ConnectFailure::CertificateInvalid:
      return down.shortCertificate;
  }
  return down.shortConnectFailed;
}

void LinkGroup::ShowStates() {
  const auto& texts = text::Texts();
  const auto down = static_cast<std::size_t>(
      std::count_if(m_states.begin(), m_states.end(),
                    [](const LinkStatus& s) { return s.state != LinkState::Up; }));
  if (down == 0) {
    m_window.SetStatusText(ports::kMessagePane, texts.monitoring);
  } else if (down < m_states.size()) {
    // Rockets still arrive on the links that are up; say so, how many are catching up, and why
    // each is down, so that a user sees which kind of connection the network turns away.
    AnsiText why;
    for (std::size_t i = 0; i < m_states.size(); ++i) {
      if (m_states[i].state == LinkState::Up) continue;
      why += texts.linkDown.openLink + std::to_string(i + 1) + texts.linkDown.colon +
             ShortText(m_states[i]) + texts.linkDown.close;
    }
    m_window.SetStatusText(ports::kMessagePane, texts.monitoring + " " + std::to_string(down) +
                                                    "/" + std::to_string(m_states.size()) + " " +
                                                    texts.linksReconnecting + why);
  } else {
    // The most telling of the links' troubles: a server that said why it let us go, then a
    // connection that was up and went (closed, then silent), then a server that took the
    // connection but not the login, then why the connects fail (a reason before the plain one).
    for (const LinkState state :
         {LinkState::Kicked, LinkState::ConnectionLost, LinkState::Silent, LinkState::NoAnswer}) {
      const auto found = std::find_if(m_states.begin(), m_states.end(),
                                      [state](const LinkStatus& s) { return s.state == state; });
      if (found != m_states.end()) {
        m_window.SetStatusText(ports::kMessagePane, DownText(*found));
        return;
      }
    }
    const auto reason = std::find_if(m_states.begin(), m_states.end(), [](const LinkStatus& s) {
      return s.why != ConnectFailure::Other;
    });
    m_window.SetStatusText(
        ports::kMessagePane,
        ConnectFailedText(reason != m_states.end() ? reason->why : ConnectFailure::Other));
  }
}

}  // namespace kestrova::barrage
