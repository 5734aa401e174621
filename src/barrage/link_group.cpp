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

void LinkGroup::ShowStates() {
  const auto& texts = text::Texts();
  const auto down = static_cast<std::size_t>(
      std::count_if(m_states.begin(), m_states.end(),
                    [](const LinkStatus& s) { return s.state != LinkState::Up; }));
  if (down == 0) {
    m_window.SetStatusText(ports::kMessagePane, texts.monitoring);
  } else if (down < m_states.size()) {
    // Rockets still arrive on the links that are up; say so, and how many are catching up.
    m_window.SetStatusText(ports::kMessagePane, texts.monitoring + " " + std::to_string(down) +
                                                    "/" + std::to_string(m_states.size()) + " " +
                                                    texts.linksReconnecting);
  } else {
    // The most telling of the links' troubles: a connection that was up and went, then a
    // server that took the connection but not the login, then why the connects fail (a
    // certificate reason before the plain one).
    const auto any = [this](LinkState state) {
      return std::any_of(m_states.begin(), m_states.end(),
                         [state](const LinkStatus& s) { return s.state == state; });
    };
    if (any(LinkState::ConnectionLost)) {
      m_window.SetStatusText(ports::kMessagePane, texts.connectionLost);
    } else if (any(LinkState::NoAnswer)) {
      m_window.SetStatusText(ports::kMessagePane, texts.noAnswer);
    } else {
      const auto reason = std::find_if(m_states.begin(), m_states.end(), [](const LinkStatus& s) {
        return s.why != ConnectFailure::Other;
      });
      m_window.SetStatusText(
          ports::kMessagePane,
          ConnectFailedText(reason != m_states.end() ? reason->why : ConnectFailure::Other));
    }
  }
}

}  // namespace kestrova::barrage
