#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "alerts/quiet_hours.h"
#include "ports/ports.h"
#include "ports/program_state.h"
#include "rows/row_sink.h"

// The described alerts of a row, the alert sound and the room's page, and what may make them
// wait for the row's box. Each holds references only, which must outlive it. GUI thread only.
namespace kestrova::alerts {

// When the alerts that can wait for a box act. The described program acts on the row's arrival;
// with --open-at box the page opens (and a cue of its own plays) `lead` before the box's own
// opening, which a row learns from its room (--box-times) or with a hub's rows. A row whose
// opening is not known acts on arrival, as described; in a run where openings follow the rows
// (`momentsFollow`) it first waits up to kMomentsWait for its own, since its box opens minutes
// after its rocket anyway.
enum class OpenAt { Arrival, Box };
inline constexpr std::chrono::seconds kMomentsWait{30};
// The default lead: long enough to load the room's page, short enough to stay on it.
inline constexpr std::chrono::seconds kDefaultOpenLead{10};

struct BoxTiming {
  OpenAt at = OpenAt::Arrival;
  std::chrono::seconds lead = kDefaultOpenLead;
  bool momentsFollow = false;
};

// Plays the carried alert when SoundAlertFlag, read anew for each row, is exactly 1, for a row
// that alerts live, outside the quiet hours. With OpenAt::Box it also plays the box cue
// (BoxOpensSound) `lead` before the box's own opening, for such a row whose opening it learns
// while the box is still shut; the flag and the quiet hours are read again then.
class SoundAlert final : public rows::RowSink {
 public:
  // `boxTimer` is the cue's own timer.
  struct Parts {
    const ports::Clock& clock;
    ports::Timer& boxTimer;
    QuietClock quiet = {};
    BoxTiming timing = {};
  };
  // The chime on arrival only.
  SoundAlert(ports::SoundPlayer& player, const ProgramState& state, QuietClock quiet = {})
      : m_player(player), m_state(state), m_quiet(std::move(quiet)) {}
  SoundAlert(ports::SoundPlayer& player, const ProgramState& state, const Parts& parts);
  ~SoundAlert();
  SoundAlert(const SoundAlert&) = delete;
  SoundAlert& operator=(const SoundAlert&) = delete;
  SoundAlert(SoundAlert&&) = delete;
  SoundAlert& operator=(SoundAlert&&) = delete;

  void OnRow(const rows::RocketRow& row) override;
  void OnRowUpdated(const rows::RocketRow& row) override;

  // Box cues waiting for their moment; never more than kMostCues (a newer one takes the place
  // of the one due last).
  static constexpr std::size_t kMostCues = 64;
  std::size_t WaitingCues() const { return m_cues.size(); }

 private:
  struct Cue {
    AnsiText id;
    std::int64_t dueMs = 0;  // Unix milliseconds
  };
  void Schedule(const rows::RocketRow& row);
  void OnBoxTimer();
  void Rearm();

  ports::SoundPlayer& m_player;
  const ProgramState& m_state;
  QuietClock m_quiet;
  const ports::Clock* m_clock = nullptr;
  ports::Timer* m_boxTimer = nullptr;
  BoxTiming m_timing;
  std::vector<Cue> m_cues;
};

// Whether a room's page may be opened now: at most one page every kEvery, and a room at most
// once while the box of the row that opened it can be grabbed, so that a burst of rockets is
// one page and not twenty. A clock set back counts as time passed. Pure; one thread.
class PageLimiter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  static constexpr std::chrono::seconds kEvery{15};

  // The moment the next page may open: `now` when one may open at once.
  TimePoint NextSlot(TimePoint now);
  // When the room may be opened again: `now` when it may already.
  TimePoint RoomFreeAt(const AnsiText& room, TimePoint now);
  // Counts the row's page as opened now.
  void Opened(const rows::RocketRow& row, TimePoint now);
  // True when the page may be opened now, which the limiter then counts as opened.
  bool Allow(const rows::RocketRow& row, TimePoint now);

 private:
  struct RoomOpened {
    AnsiText room;
    TimePoint from;
    TimePoint until;
  };
  void Forget(TimePoint now);

  std::optional<TimePoint> m_lastOpened;
  // Rooms whose page was opened and whose box may still be grabbed; a few at most.
  std::vector<RoomOpened> m_rooms;
};

// Whether the auto-open paces itself: the described program opens a page for every row; with
// --open-limit a burst of rockets opens one page at a time.
enum class OpenPace { EveryRow, Limited };

// Opens the room's page when AutoOpenFlag, read on arrival, is exactly 1, for a row that alerts
// live, outside the quiet hours, when the room is one a page can be opened for (see
// RoomPageUrl). When the page is due depends on the BoxTiming: on arrival (the described
// program), or before the box's own opening; a page that waits opens only if the flag is still
// 1 and the hours are not quiet when it is due.
//
// Paced (OpenPace::Limited, see PageLimiter), the pages due wait for the next slot, and each
// slot goes to the most valuable box still to be grabbed (unknown worth last), then the one that
// opens first, then the first to come, not simply to the next row. Pages that wait for a slot,
// and those given up because their box closed before a slot came, are counted in a note
// ("未自动打开 3 个（限流）"), withdrawn once none waits and none was given up for a minute.
class AutoOpen final : public rows::RowSink {
 public:
  // `timer` is the auto-open's own: it wakes for the pages that wait and for the note's end. The
  // note's topic is kNoteTopic.
  struct Parts {
    const ports::Clock& clock;
    ports::Timer& timer;
    ports::Notes notes = {};
    QuietClock quiet = {};
    OpenPace pace = OpenPace::EveryRow;
    BoxTiming timing = {};
  };
  static constexpr const char* kNoteTopic = "auto-open";
  static constexpr std::chrono::seconds kNoteStays{60};
  // Pages waiting at once; past that the least valuable is given up.
  static constexpr std::size_t kMostWaiting = 64;

  AutoOpen(ports::UrlOpener& opener, const ProgramState& state, Parts parts);
  ~AutoOpen();
  AutoOpen(const AutoOpen&) = delete;
  AutoOpen& operator=(const AutoOpen&) = delete;
  AutoOpen(AutoOpen&&) = delete;
  AutoOpen& operator=(AutoOpen&&) = delete;
  void OnRow(const rows::RocketRow& row) override;
  void OnRowUpdated(const rows::RocketRow& row) override;

  // What the note counts: pages waiting for a slot, and pages given up since the note last went.
  std::int64_t HeldBack() const;
  // Pages that wait, for their moment or for a slot.
  std::size_t Waiting() const { return m_waiting.size(); }

 private:
  struct Page {
    rows::RocketRow row;
    AnsiText url;
    std::int64_t dueMs = 0;   // when it may open, Unix milliseconds
    std::int64_t endsMs = 0;  // when its box can no longer be grabbed
    std::uint64_t serial = 0;
    bool awaitingMoments = false;
    bool heldBack = false;  // it was due, and the pace held it
  };
  std::int64_t NowMs() const;
  std::int64_t DueMs(const rows::RocketRow& row, std::int64_t nowMs, bool* awaiting) const;
  void Process();
  void OpenDue(std::int64_t nowMs);
  void GiveUp(std::vector<Page>::iterator page);
  void SayNote();
  void Rearm(std::int64_t nowMs);

  ports::UrlOpener& m_opener;
  const ProgramState& m_state;
  Parts m_parts;
  PageLimiter m_limiter;
  std::vector<Page> m_waiting;
  std::uint64_t m_nextSerial = 0;
  std::int64_t m_givenUp = 0;
  std::int64_t m_noted = 0;
  // The note stays at least until then, Unix milliseconds.
  std::int64_t m_noteUntilMs = 0;
};

}  // namespace kestrova::alerts
