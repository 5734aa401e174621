#pragma once

#include <QString>
#include <QUrl>
#include <chrono>
#include <cstddef>
#include <memory>

#include "ports/backoff.h"
#include "ports/ports.h"
#include "rows/row_queue.h"
#include "rows/row_sink.h"
#include "rows/row_source.h"

// --hub: the rows of another Kestrova, from its event stream, instead of the platform's. One
// watcher logs into the platform and any number follow it.
namespace kestrova::hub {

struct FollowSettings {
  QUrl hub;       // as ParseHubUrl took it
  QString token;  // sent as "Authorization: Bearer TOKEN"; empty for none
  ports::BackoffSchedule backoff = {};
  // Nothing at all for this long (the hub says something every 15 s while nothing happens) and
  // the stream counts as lost, even if the connection still looks open.
  std::chrono::milliseconds silenceLimit{45000};
  // A stream that lasted this long was working: its end is routine, and the first attempt after
  // it comes at once.
  std::chrono::milliseconds heldAfter{30000};
  // How many of the last rows are remembered (by id and moment), so that what the hub gives
  // again after a reconnect or a restart is listed once: twice what the hub's ring can hold.
  std::size_t rememberedRows = 2 * rows::kHubRingBound.count;
  // Bytes of the hub's answer held unread at most: the network thread stops reading from the
  // hub until this program has taken them, however fast the hub sends. A row is under a
  // kilobyte; a whole ring given again after a reconnect takes a few passes.
  qint64 readBufferBytes = qint64{1} << 20;
};

// 按钮1 and status pane 1 over one stream. 按钮1 is enabled at once (there is nothing to
// download) and starts and stops following as it starts and stops the links otherwise. Each
// `rocket` event becomes a row through RowIntake::Deliver, so this program's own filters and
// outputs apply; each `update` tells the row its box's moments through UpdateBoxTimes. A stream
// that ends, breaks or goes silent is opened again after the links' back-off, with the last
// event's id, so that the hub gives what was missed; rows already listed are not listed again.
//
// One of the two row sources behind 按钮1 (rows/row_source.h); the links to the barrage server
// are the other.
//
// Holds references to the window, the clock and the rows, which must outlive it. GUI thread
// only.
class HubFollower final : public rows::RowSource {
 public:
  HubFollower(FollowSettings settings, ports::Window& window, const ports::Clock& clock,
              rows::RowIntake& rows, ports::Trace trace);
  ~HubFollower() override;
  HubFollower(const HubFollower&) = delete;
  HubFollower& operator=(const HubFollower&) = delete;
  HubFollower(HubFollower&&) = delete;
  HubFollower& operator=(HubFollower&&) = delete;

  // In place of the configuration gate: 按钮1 enabled, and the status says whom it follows.
  void Ready() override;
  // The clicked event of 按钮1: decides on the exact caption, as the links do.
  void OnButtonClicked() override;
  // For the window's destruction: the stream closes, nothing is tried again.
  void Shutdown() override;

  // Whether the stream is open and the hub has answered it.
  bool Connected() const;

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace kestrova::hub
