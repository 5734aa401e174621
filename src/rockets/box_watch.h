#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "barrage/barrage_link.h"
#include "ports/ports.h"
#include "recognition/box_message.h"
#include "rockets/rocket_rows.h"

// --box-times: the gift box's own moments, from the rocket's room. A box opens some minutes
// after its rocket, not with it, and only the room says when (type@=tsboxb, its ot and dt); the
// platform-wide broadcast never does. So for each gift-box row a short-lived link logs into the
// row's room, reads the room's box messages for the rocket's giver, and tells the rows.
namespace kestrova::rockets {

// Room links open at once; a rocket beyond them takes the link of the oldest rocket.
inline constexpr std::size_t kMaxRoomLinks = 4;
// How long a room is watched at most, from the rocket on: a box the platform announces in the
// usual way has opened and closed within about five minutes of its rocket.
inline constexpr std::chrono::milliseconds kBoxWatchLimit{6 * 60 * 1000};
// Rockets watched in one room at once; a flood into one room keeps the newest.
inline constexpr std::size_t kRowsPerRoom = 16;
// How far a box's making (tm) may lie from its rocket's moment and still be that rocket's.
inline constexpr std::int64_t kBoxMadeSlackSeconds = 60;
// The most a box message may say: an opening this long after the rocket, a close this long after
// the opening. The platform's boxes open about three minutes after their rocket and stay a few;
// a message beyond that is a mistake or a lie, and would hold a row "not open yet" for long.
inline constexpr std::int64_t kLatestOpenSeconds = 600;
inline constexpr std::int64_t kLongestOpenSeconds = 600;
// How far a second message of a box already learnt may move its moments: the platform rounds
// and resends, but never moves a box by more than this.
inline constexpr std::int64_t kBoxMomentSlackSeconds = 3;

// What one room link needs: the client and the two timers a BarrageLink takes, and the link's
// settings (servers, transport, heartbeat, deadlines and back-off as the main links have them).
struct RoomLinkParts {
  std::unique_ptr<ports::TcpClient> client;
  std::unique_ptr<ports::Timer> keepAliveTimer;
  std::unique_ptr<ports::Timer> linkTimer;
  barrage::LinkOptions options;
  // What the link's timers and back-off measure with, when not the watch's own clock (which
  // may be corrected to the server's while the link runs); must outlive the watch.
  const ports::Clock* linkClock = nullptr;
};
// Called at most kMaxRoomLinks times in a run, when a link is first needed; each link is kept
// and used for one room after another.
using RoomLinkMaker = std::function<RoomLinkParts()>;
// A watched row's box told its moments (RocketRows::UpdateBoxTimes in the program).
using BoxTimesSink =
    std::function<void(const AnsiText& id, std::int64_t opens, std::int64_t closes)>;

struct BoxWatchSettings {
  std::size_t maxLinks = kMaxRoomLinks;
  std::chrono::milliseconds limit = kBoxWatchLimit;
};

// A row sink that watches the rooms of the rows that alert. A link is one BarrageLink, so a room
// link connects, logs in (the room's id), joins the room's group, answers pingreq, gives up a
// silent login and backs off exactly as the main links do. It ends once every rocket it watches
// has its box gone (dt) or has been watched for the limit, whichever comes first. A room link's
// frames go to the box messages only: nothing it reads ever becomes a row.
//
// A box message belongs to a watched rocket of the link's room when its giver is the rocket's
// (by user id when both have one, else by nickname), and, with several rockets of one giver,
// when it was made nearest the rocket's moment (within kBoxMadeSlackSeconds); each box is paired
// with one rocket, and a box told again (by its rpid) goes to that rocket. The room's current
// boxes come as tsboxb while the link listens, and as one tslist when it joins after the box was
// announced; both are read alike. No message may open a box more than kLatestOpenSeconds after
// its rocket or close it more than kLongestOpenSeconds after its opening, and a box told again
// may move its moments by kBoxMomentSlackSeconds at most. A room's grab results (tsgs) are said
// in the trace.
//
// The room links run whatever 按钮1 says: a box the user saw listed still opens after a stop.
// They end with Shutdown (the window's destruction) and with the watch.
//
// Holds references to the timer and the clock, which must outlive it; owns what the maker makes.
// GUI thread only.
class BoxWatch final : public rows::RowSink {
 public:
  BoxWatch(RoomLinkMaker makeLink, ports::Timer& endTimer, const ports::Clock& clock,
           BoxTimesSink boxTimes, ports::Trace trace = {}, BoxWatchSettings settings = {});
  ~BoxWatch();
  BoxWatch(const BoxWatch&) = delete;
  BoxWatch& operator=(const BoxWatch&) = delete;
  BoxWatch(BoxWatch&&) = delete;
  BoxWatch& operator=(BoxWatch&&) = delete;

  void OnRow(const rows::RocketRow& row) override;
  // Every room link goes at once, without a logout, and no row opens another.
  void Shutdown();

  // The rooms with a link open, in the links' order.
  std::vector<AnsiText> Rooms() const;
  // How many links have been made in the run (never more than the settings' maxLinks).
  std::size_t LinksMade() const { return m_slots.size(); }

 private:
  struct Watched;
  struct Slot;
  enum class Farewell { Logout, None };

  Slot* Acquire(std::int64_t gift);
  static void Open(Slot& slot, const AnsiText& room);
  static void Close(Slot& slot, Farewell farewell);
  static Watched* MatchBox(std::vector<Watched>& rows, const recognition::BoxMessage& box);
  void OnRoomFrame(Slot& slot, std::span<const std::uint8_t> frame, const barrage::BodyPass& pass);
  void OnBox(Slot& slot, const recognition::BoxMessage& box);
  void OnGrab(const Slot& slot, const recognition::GrabMessage& grab);
  void OnEndTimer();
  void Rearm();
  std::int64_t NowMs() const;
  void Say(const std::string& line) const;

  RoomLinkMaker m_makeLink;
  ports::Timer& m_endTimer;
  const ports::Clock& m_clock;
  BoxTimesSink m_boxTimes;
  ports::Trace m_trace;
  BoxWatchSettings m_settings;
  std::vector<std::unique_ptr<Slot>> m_slots;
  bool m_shutDown = false;
};

}  // namespace kestrova::rockets
