#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "barrage/barrage_link.h"

// 按钮1 and status pane 1 over one or several links to the barrage server. With one link the
// program is exactly the described one. With several (--links), each keeps its own connection,
// splitter, keep-alive, watchdog and back-off; the button starts and stops them all, and the pane
// says "监控中....." while every link is up, how many are reconnecting while only some are, and
// what went wrong (the loss, the unanswered login, the failed connect and its reason) only when
// all are down; while only some are, each link that is down is named with its reason.
//
// The group owns whether monitoring is on, and its links ask it. It changes only with the click,
// together with the caption, which shows it: "停止监控" while on, "开启监控" while off.
namespace kestrova::barrage {

// What a link needs of its own. The client and the timers are the caller's and must outlive the
// group.
struct LinkParts {
  LinkOptions options;
  ports::TcpClient& client;
  ports::Timer& keepAliveTimer;
  ports::Timer& linkTimer;  // the reconnect wait, the login's deadline, the silence watchdog
  FrameSink sink;
};

// Owns its links; holds references to the window, clock and state, which must outlive it.
// GUI thread only.
class LinkGroup {
 public:
  LinkGroup(ports::Window& window, const ports::Clock& clock, ProgramState& state,
            std::vector<LinkParts> links);

  // What status pane 1 says while every link fails to connect for no reason of its own (or for
  // an untrusted certificate); the described text unless the caller knows a better reason (a
  // system without CA certificates, for wss://).
  void SetConnectFailedText(AnsiText text) { m_connectFailedText = std::move(text); }

  // The clicked event of 按钮1: decides on the exact caption, does nothing for any other.
  void OnButtonClicked();
  // For the window's destruction: every link disconnects without a logout.
  void Shutdown();

  // Whether monitoring is on: from the click that started it to the click that stopped it.
  bool Monitoring() const { return m_monitoring; }
  std::size_t Size() const { return m_links.size(); }
  BarrageLink& Link(std::size_t index) { return *m_links.at(index); }

 private:
  void OnLinkState(std::size_t index, const LinkStatus& status);
  void ShowStates();
  AnsiText ConnectFailedText(ConnectFailure why) const;
  static AnsiText DownText(const LinkStatus& status);
  static AnsiText ShortText(const LinkStatus& status);

  ports::Window& m_window;
  ProgramState& m_state;
  std::vector<std::unique_ptr<BarrageLink>> m_links;
  std::vector<LinkStatus> m_states;
  AnsiText m_connectFailedText;
  bool m_monitoring = false;
};

}  // namespace kestrova::barrage
