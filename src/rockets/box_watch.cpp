#include "rockets/box_watch.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "barrage/frame_codec.h"
#include "ports/program_state.h"
#include "text/text.h"

namespace kestrova::rockets {
namespace {

bool IsRoomNumber(const AnsiText& room) {
  return !room.empty() && room.size() <= 12 &&
         std::all_of(room.begin(), room.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Utf8(const AnsiText& text) {
  return text::GbkToUtf8(text);
}

}  // namespace

// One rocket whose box is awaited.
struct BoxWatch::Watched {
  AnsiText id;
  AnsiText giverId;
  AnsiText giver;
  std::int64_t gift = 0;     // the rocket's moment, Unix seconds
  std::int64_t untilMs = 0;  // when the watch gives up, Unix milliseconds
  bool paired = false;       // a box message has been taken as this rocket's
  AnsiText boxId;
  std::int64_t opens = 0;
  std::int64_t closes = 0;

  std::int64_t DeadlineMs() const { return paired ? std::min(untilMs, closes * 1000) : untilMs; }
};

// One room link and what it watches. The link is declared last, so that it lets go of its
// client and timers before they are destroyed.
struct BoxWatch::Slot {
  explicit Slot(std::size_t number) : number(number) {}

  std::size_t number;
  RoomLinkParts parts;
  ProgramState state;
  AnsiText room;  // empty while the link is closed
  std::vector<Watched> rows;
  std::unique_ptr<barrage::BarrageLink> link;

  std::string Name() const { return "room link " + std::to_string(number); }
  // The newest rocket the link serves, which decides which link gives way.
  std::int64_t Newest() const {
    std::int64_t newest = std::numeric_limits<std::int64_t>::min();
    for (const Watched& row : rows) newest = std::max(newest, row.gift);
    return newest;
  }
};

BoxWatch::BoxWatch(RoomLinkMaker makeLink, ports::Timer& endTimer, const ports::Clock& clock,
                   BoxTimesSink boxTimes, ports::Trace trace, BoxWatchSettings settings)
    : m_makeLink(std::move(makeLink)),
      m_endTimer(endTimer),
      m_clock(clock),
      m_boxTimes(std::move(boxTimes)),
      m_trace(std::move(trace)),
      m_settings(settings) {
  m_endTimer.SetTick([this] { OnEndTimer(); });
}

BoxWatch::~BoxWatch() {
  Shutdown();
  m_endTimer.SetTick({});
}

std::int64_t BoxWatch::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.Now().time_since_epoch())
      .count();
}

void BoxWatch::Say(const std::string& line) const {
  if (m_trace) m_trace(line);
}

std::vector<AnsiText> BoxWatch::Rooms() const {
  std::vector<AnsiText> rooms;
  for (const auto& slot : m_slots) {
    if (!slot->room.empty()) rooms.push_back(slot->room);
  }
  return rooms;
}

void BoxWatch::OnRow(const rows::RocketRow& row) {
  // Rows the filters keep quiet are listed, but not worth a link: the links are few.
  if (m_shutDown || !row.alert || row.id.empty()) return;
  const AnsiText& room = row.Cell(rows::Column::Room);
  if (!IsRoomNumber(room)) return;
  for (const auto& slot : m_slots) {
    for (const Watched& watched : slot->rows) {
      if (watched.id == row.id) return;
    }
  }

  const std::int64_t nowMs = NowMs();
  const std::int64_t nowSeconds = nowMs / 1000;
  const std::int64_t gift = row.timeOfItsOwn && row.giftSeconds ? *row.giftSeconds : nowSeconds;
  // The watch runs from now, or from the rocket when it is older (a row that came late), and a
  // rocket whose watch would already be over has no box left to wait for. A moment ahead of our
  // clock counts from now.
  const std::int64_t fromMs = gift >= nowSeconds ? nowMs : gift * 1000;
  const std::int64_t untilMs = fromMs + m_settings.limit.count();
  if (untilMs <= nowMs) return;
  Watched watched;
  watched.id = row.id;
  watched.giverId = row.giverId;
  watched.giver = row.Cell(rows::Column::Giver);
  watched.gift = gift;
  watched.untilMs = untilMs;

  Slot* slot = nullptr;
  for (const auto& candidate : m_slots) {
    if (candidate->room == room) slot = candidate.get();
  }
  if (slot == nullptr) {
    slot = Acquire(gift);
    if (slot == nullptr) {
      Say("box watch: every room link serves a newer rocket; room " + room + " is not watched");
      return;
    }
    Open(*slot, room);
  } else if (slot->rows.size() >= kRowsPerRoom) {
    slot->rows.erase(slot->rows.begin());
  }
  Say(slot->Name() + ": watching room " + room + " for the box of " + Utf8(watched.giver) +
      "'s rocket");
  slot->rows.push_back(std::move(watched));
  Rearm();
}

BoxWatch::Slot* BoxWatch::Acquire(std::int64_t gift) {
  for (const auto& slot : m_slots) {
    if (slot->room.empty()) return slot.get();
  }
  if (m_slots.size() < m_settings.maxLinks) {
    auto slot = std::make_unique<Slot>(m_slots.size() + 1);
    slot->parts = m_makeLink();
    Slot& made = *slot;
    made.parts.options.name = made.Name();
    made.parts.options.trace = m_trace;
    // A room link is monitoring for its whole life: it retries for as long as its room is
    // wanted, and once the room is done it is shut down and hears nothing more.
    made.link = std::make_unique<barrage::BarrageLink>(
        made.parts.options, [] { return true; }, *made.parts.client, *made.parts.keepAliveTimer,
        *made.parts.linkTimer, made.parts.linkClock != nullptr ? *made.parts.linkClock : m_clock,
        made.state,
        [this, &made](std::span<const std::uint8_t> frame, const barrage::BodyPass& pass) {
          OnRoomFrame(made, frame, pass);
        },
        barrage::LinkStateSink());
    m_slots.push_back(std::move(slot));
    return &made;
  }
  // Every link is busy: the one whose newest rocket is oldest gives way, unless the new rocket
  // is older still.
  Slot* oldest = nullptr;
  for (const auto& slot : m_slots) {
    if (oldest == nullptr || slot->Newest() < oldest->Newest()) oldest = slot.get();
  }
  if (oldest == nullptr || gift < oldest->Newest()) return nullptr;
  Say(oldest->Name() + ": room " + oldest->room + " gives way to a newer rocket");
  Close(*oldest, Farewell::Logout);
  return oldest;
}

void BoxWatch::Open(Slot& slot, const AnsiText& room) {
  slot.room = room;
  slot.state.configuredRoomId = room;
  if (!slot.link->StartMonitoring(room)) slot.link->ReportStartFailure();
}

void BoxWatch::Close(Slot& slot, Farewell farewell) {
  if (slot.room.empty()) return;
  if (farewell == Farewell::Logout) slot.link->StopMonitoring();
  slot.link->Shutdown();
  slot.room.clear();
  slot.rows.clear();
}

void BoxWatch::Shutdown() {
  m_shutDown = true;
  for (const auto& slot : m_slots) Close(*slot, Farewell::None);
  m_endTimer.SetPeriod(0);
}

void BoxWatch::OnRoomFrame(Slot& slot, std::span<const std::uint8_t> frame,
                           const barrage::BodyPass& pass) {
  if (slot.room.empty() || frame.size() < barrage::kFrameOverhead) return;
  const std::size_t bodyBytes = std::min(pass.firstZero, frame.size() - barrage::kFrameOverhead);
  const std::string_view body(
      reinterpret_cast<const char*>(frame.data()) + barrage::kFrameHeaderSize, bodyBytes);
  if (const std::optional<recognition::BoxMessage> box = recognition::ReadBoxMessage(body)) {
    OnBox(slot, *box);
  } else if (const std::optional<recognition::BoxList> list = recognition::ReadBoxList(body)) {
    if (!list->room.empty() && list->room != slot.room) return;
    for (const recognition::BoxMessage& listed : list->boxes) OnBox(slot, listed);
  } else if (const std::optional<recognition::GrabMessage> grab =
                 recognition::ReadGrabMessage(body)) {
    OnGrab(slot, *grab);
  }
}

BoxWatch::Watched* BoxWatch::MatchBox(std::vector<Watched>& rows,
                                      const recognition::BoxMessage& box) {
  // A box told again goes to the rocket it went to before.
  if (!box.boxId.empty()) {
    for (Watched& row : rows) {
      if (row.paired && row.boxId == box.boxId) return &row;
    }
  }
  const auto sameGiver = [&box](const Watched& row) {
    if (!row.giverId.empty() && !box.giverId.empty()) return row.giverId == box.giverId;
    return !box.giver.empty() && row.giver == box.giver;
  };
  // The giver's unpaired rocket nearest the box's making; without a making, the oldest.
  Watched* match = nullptr;
  std::int64_t nearest = std::numeric_limits<std::int64_t>::max();
  for (Watched& row : rows) {
    if (row.paired || !sameGiver(row)) continue;
    const std::int64_t distance =
        box.created ? std::max(*box.created, row.gift) - std::min(*box.created, row.gift) : 0;
    if (box.created && distance > kBoxMadeSlackSeconds) continue;
    if (distance < nearest) {
      nearest = distance;
      match = &row;
    }
  }
  return match;
}

void BoxWatch::OnBox(Slot& slot, const recognition::BoxMessage& box) {
  // A connection of the link's last room may still have had something on its way.
  if (!box.room.empty() && box.room != slot.room) return;
  Watched* match = MatchBox(slot.rows, box);
  if (match == nullptr) return;
  const auto far = [](std::int64_t a, std::int64_t b) {
    return std::max(a, b) - std::min(a, b) > kBoxMomentSlackSeconds;
  };
  if (match->paired && (far(box.opens, match->opens) || far(box.closes, match->closes))) {
    Say(slot.Name() + ": room " + slot.room + " tells other moments for " + Utf8(match->giver) +
        "'s box than it did; the first are kept");
    return;
  }
  if (box.opens < match->gift - kBoxMadeSlackSeconds ||
      box.opens - match->gift > kLatestOpenSeconds ||
      box.closes - box.opens > kLongestOpenSeconds) {
    Say(slot.Name() + ": room " + slot.room + " names moments for " + Utf8(match->giver) +
        "'s box that cannot be its rocket's; ignored");
    return;
  }
  if (match->paired && box.opens == match->opens && box.closes == match->closes) return;
  match->paired = true;
  match->boxId = box.boxId;
  match->opens = box.opens;
  match->closes = box.closes;
  const AnsiText id = match->id;
  Say(slot.Name() + ": the box of " + Utf8(match->giver) + "'s rocket in room " + slot.room +
      " opens at " + std::to_string(box.opens) + " and closes at " + std::to_string(box.closes));
  Rearm();
  if (m_boxTimes) m_boxTimes(id, box.opens, box.closes);
}

void BoxWatch::OnGrab(const Slot& slot, const recognition::GrabMessage& grab) {
  if (!grab.room.empty() && grab.room != slot.room) return;
  Say(slot.Name() + ": in room " + slot.room + " " + Utf8(grab.grabber) + " got " +
      Utf8(grab.silver) + " from " + Utf8(grab.giver) + "'s box");
}

void BoxWatch::OnEndTimer() {
  const std::int64_t nowMs = NowMs();
  for (const auto& slot : m_slots) {
    if (slot->room.empty()) continue;
    std::erase_if(slot->rows, [nowMs](const Watched& row) { return nowMs >= row.DeadlineMs(); });
    if (!slot->rows.empty()) continue;
    Say(slot->Name() + ": done with room " + slot->room);
    Close(*slot, Farewell::Logout);
  }
  Rearm();
}

void BoxWatch::Rearm() {
  // Stopped first: the same period again would keep the old phase.
  m_endTimer.SetPeriod(0);
  std::int64_t next = std::numeric_limits<std::int64_t>::max();
  for (const auto& slot : m_slots) {
    for (const Watched& row : slot->rows) next = std::min(next, row.DeadlineMs());
  }
  if (next == std::numeric_limits<std::int64_t>::max()) return;
  // A timer that fires early finds nothing due and comes back here for the rest.
  const std::int64_t wait =
      std::clamp<std::int64_t>(next - NowMs(), 1, std::numeric_limits<int>::max());
  m_endTimer.SetPeriod(static_cast<int>(wait));
}

}  // namespace kestrova::rockets
