#pragma once

// Where the rows come from, behind 按钮1: the links to the platform's barrage server with the
// configuration gate in front of them (app::BarrageSource), or another Kestrova's event stream
// (hub::HubFollower, --hub). The monitor holds exactly one.
namespace kestrova::rows {

// What the program asks of a row source; it gives its rows to the road on its own. Each source
// owns its 按钮1: it enables the button, decides on its caption, and keeps status pane 1. GUI
// thread only.
class RowSource {
 public:
  virtual ~RowSource() = default;

  // The window's created handler's part: the source makes 按钮1 ready, now or once it may start
  // (the links after the gate has accepted a room, a follower at once).
  virtual void Ready() = 0;
  // The clicked event of 按钮1: "开启监控" starts, "停止监控" stops, and any other caption does
  // nothing; the caption then shows the new state.
  virtual void OnButtonClicked() = 0;
  // The destroy handler's part: nothing is downloaded or tried again, and every connection goes
  // without a farewell.
  virtual void Shutdown() = 0;
};

}  // namespace kestrova::rows
