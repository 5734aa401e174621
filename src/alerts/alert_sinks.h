#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "alerts/quiet_hours.h"
#include "ports/ports.h"
#include "ports/program_state.h"
#include "rows/row_sink.h"

// The described alerts of a row: the alert sound and the room's page. Each holds references only,
// which must outlive it. GUI thread only.
namespace kestrova::alerts {

// Plays the carried alert when SoundAlertFlag, read anew for each row, is exactly 1, for a row
// that alerts, outside the quiet hours.
class SoundAlert final : public rows::RowSink {
 public:
  SoundAlert(ports::SoundPlayer& player, const ProgramState& state, QuietClock quiet = {})
      : m_player(player), m_state(state), m_quiet(std::move(quiet)) {}
  void OnRow(const rows::RocketRow& row) override;

 private:
  ports::SoundPlayer& m_player;
  const ProgramState& m_state;
  QuietClock m_quiet;
};

// Whether a room's page may be opened for a row now: at most one page every kEvery, and a room
// at most once while the box of the row that opened it can be grabbed, so that a burst of
// rockets is one page and not twenty. A clock set back counts as time passed. Pure; one thread.
class PageLimiter {
 public:
  static constexpr std::chrono::seconds kEvery{15};

  // True when the page may be opened, which the limiter then counts as opened.
  bool Allow(const rows::RocketRow& row, std::chrono::system_clock::time_point now);

 private:
  struct RoomOpened {
    AnsiText room;
    std::chrono::system_clock::time_point from;
    std::chrono::system_clock::time_point until;
  };

  std::optional<std::chrono::system_clock::time_point> m_lastOpened;
  // Rooms whose page was opened and whose box may still be grabbed; a few at most.
  std::vector<RoomOpened> m_rooms;
};

// Whether the auto-open paces itself: the described program opens a page for every row; with
// --open-limit a burst of rockets opens one page and counts the rest.
enum class OpenPace { EveryRow, Limited };

// Opens the room's page when AutoOpenFlag, read anew for each row, is exactly 1, for a row that
// alerts, outside the quiet hours, when the room is one a page can be opened for (see
// RoomPageUrl) and, when paced, the PageLimiter lets it. The rows it holds back are counted in a
// note ("未自动打开 3 个（限流）"), withdrawn after a minute with none held back.
class AutoOpen final : public rows::RowSink {
 public:
  // `quietMinute` is the auto-open's own timer; the note's topic is kNoteTopic.
  struct Parts {
    const ports::Clock& clock;
    ports::Timer& quietMinute;
    ports::Notes notes = {};
    QuietClock quiet = {};
    OpenPace pace = OpenPace::EveryRow;
  };
  static constexpr const char* kNoteTopic = "auto-open";
  static constexpr int kQuietMinuteMs = 60'000;

  AutoOpen(ports::UrlOpener& opener, const ProgramState& state, Parts parts);
  ~AutoOpen() = default;
  AutoOpen(const AutoOpen&) = delete;
  AutoOpen& operator=(const AutoOpen&) = delete;
  AutoOpen(AutoOpen&&) = delete;
  AutoOpen& operator=(AutoOpen&&) = delete;
  void OnRow(const rows::RocketRow& row) override;

  // Rows held back since the note last went.
  std::int64_t HeldBack() const { return m_heldBack; }

 private:
  void OnQuietMinute();

  ports::UrlOpener& m_opener;
  const ProgramState& m_state;
  Parts m_parts;
  PageLimiter m_limiter;
  std::int64_t m_heldBack = 0;
};

}  // namespace kestrova::alerts
