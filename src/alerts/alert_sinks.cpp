#include "alerts/alert_sinks.h"

#include <algorithm>
#include <optional>
#include <string>

#include "alerts/alert_sound.h"
#include "text/program_texts.h"

namespace kestrova::alerts {
namespace {

// How long a room stays opened at most once its box told its own moments, which may lie
// minutes after the gift; the room link gives up after six.
constexpr std::int64_t kLongestRoomSeconds = std::int64_t{10} * 60;

}  // namespace

void SoundAlert::OnRow(const rows::RocketRow& row) {
  if (m_state.soundAlertFlag != 1 || !row.alert || m_quiet.QuietNow()) return;
  m_player.Play(AlertSound());
}

bool PageLimiter::Allow(const rows::RocketRow& row, std::chrono::system_clock::time_point now) {
  // What lies ahead of a clock set back is forgotten, or a page would wait for the clock to
  // catch up.
  std::erase_if(m_rooms, [now](const RoomOpened& opened) {
    return opened.until <= now || opened.from > now;
  });
  if (m_lastOpened && *m_lastOpened <= now && now - *m_lastOpened < kEvery) return false;
  const AnsiText& room = row.Cell(rows::Column::Room);
  if (std::any_of(m_rooms.begin(), m_rooms.end(),
                  [&room](const RoomOpened& opened) { return opened.room == room; })) {
    return false;
  }
  m_lastOpened = now;
  // In whole seconds: the server's ten digits reach past what the clock's nanoseconds hold.
  const std::int64_t nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t ends =
      std::min(rows::GrabEnds(row).value_or(nowSeconds + rows::kGrabWindowSeconds),
               nowSeconds + kLongestRoomSeconds);
  if (ends > nowSeconds)
    m_rooms.push_back({room, now, now + std::chrono::seconds(ends - nowSeconds)});
  return true;
}

AutoOpen::AutoOpen(ports::UrlOpener& opener, const ProgramState& state, Parts parts)
    : m_opener(opener), m_state(state), m_parts(std::move(parts)) {
  m_parts.quietMinute.SetTick([this] { OnQuietMinute(); });
}

void AutoOpen::OnRow(const rows::RocketRow& row) {
  if (m_state.autoOpenFlag != 1 || !row.alert || m_parts.quiet.QuietNow()) return;
  const std::optional<AnsiText> url = rows::RoomPageUrl(row.Cell(rows::Column::Room));
  if (!url) return;
  if (m_parts.pace == OpenPace::EveryRow || m_limiter.Allow(row, m_parts.clock.Now())) {
    m_opener.Open(*url);
    return;
  }
  ++m_heldBack;
  if (m_parts.notes) {
    const text::ProgramTexts& texts = text::Texts();
    m_parts.notes(kNoteTopic, texts.heldBack + std::to_string(m_heldBack) + texts.heldBackCount);
  }
  // The minute starts again with every row held back.
  m_parts.quietMinute.SetPeriod(0);
  m_parts.quietMinute.SetPeriod(kQuietMinuteMs);
}

void AutoOpen::OnQuietMinute() {
  m_parts.quietMinute.SetPeriod(0);
  m_heldBack = 0;
  if (m_parts.notes) m_parts.notes(kNoteTopic, AnsiText());
}

}  // namespace kestrova::alerts
