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
      m_states(links.size(), LinkState::Up),
      m_connectFailedText(text::Texts().connectFailed) {
  m_links.reserve(links.size());
  for (std::size_t i = 0; i < links.size(); ++i) {
    LinkParts& parts = links[i];
    m_links.push_back(std::make_unique<BarrageLink>(
        std::move(parts.options), window, parts.client, parts.keepAliveTimer, parts.retryTimer,
        clock, state, std::move(parts.sink),
        [this, i](LinkState linkState) { OnLinkState(i, linkState); }));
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
    std::fill(m_states.begin(), m_states.end(), LinkState::Up);
    m_window.SetButtonCaption(texts.stopCaption);
    m_window.SetStatusText(ports::kMessagePane, texts.monitoring);
    // Reported once the caption says "停止监控", so that "监控中....." does not overwrite it.
    for (BarrageLink* link : notStarted) link->ReportStartFailure();
  } else if (caption == texts.stopCaption) {
    for (const auto& link : m_links) link->StopMonitoring();
    m_window.SetButtonCaption(texts.startCaption);
    m_window.SetStatusText(ports::kMessagePane, AnsiText());
  }
}

void LinkGroup::Shutdown() {
  for (const auto& link : m_links) link->Shutdown();
}

void LinkGroup::OnLinkState(std::size_t index, LinkState state) {
  m_states[index] = state;
  ShowStates();
}

void LinkGroup::ShowStates() {
  const auto& texts = text::Texts();
  const auto down = static_cast<std::size_t>(std::count_if(
      m_states.begin(), m_states.end(), [](LinkState s) { return s != LinkState::Up; }));
  if (down == 0) {
    m_window.SetStatusText(ports::kMessagePane, texts.monitoring);
  } else if (down < m_states.size()) {
    // Rockets still arrive on the links that are up; say so, and how many are catching up.
    m_window.SetStatusText(ports::kMessagePane, texts.monitoring + " " + std::to_string(down) +
                                                    "/" + std::to_string(m_states.size()) + " " +
                                                    texts.linksReconnecting);
  } else {
    const bool anyLost =
        std::find(m_states.begin(), m_states.end(), LinkState::ConnectionLost) != m_states.end();
    m_window.SetStatusText(ports::kMessagePane,
                           anyLost ? texts.connectionLost : m_connectFailedText);
  }
}

}  // namespace kestrova::barrage
