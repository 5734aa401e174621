#include "alerts/alert_sinks.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <optional>
#include <string>

#include "alerts/alert_sound.h"
#include "text/program_texts.h"

namespace kestrova::alerts {
namespace {

// How long a room stays opened at most once its box told its own moments, which may lie
// minutes after the gift; the room link gives up after six.
constexpr std::int64_t kLongestRoomSeconds = std::int64_t{10} * 60;

// Unix seconds as milliseconds. The server's ten digits reach past what a clock's nanoseconds
// hold, so moments are carried in milliseconds and held inside what those can say.
std::int64_t ToMs(std::int64_t seconds) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max() / 1000 - 1;
  return std::clamp(seconds, -kMost, kMost) * 1000;
}

std::int64_t UnixMs(std::chrono::system_clock::time_point moment) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
}

std::int64_t LeadMs(const BoxTiming& timing) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(timing.lead).count();
}

void SetTimer(ports::Timer& timer, std::int64_t nextMs, std::int64_t nowMs) {
  timer.SetPeriod(0);
  if (nextMs == std::numeric_limits<std::int64_t>::max()) return;
  timer.SetPeriod(static_cast<int>(std::clamp<std::int64_t>(nextMs - nowMs, 1, INT_MAX)));
}

}  // namespace

SoundAlert::SoundAlert(ports::SoundPlayer& player, const ProgramState& state, const Parts& parts)
    : m_player(player),
      m_state(state),
      m_quiet(parts.quiet),
      m_clock(&parts.clock),
      m_boxTimer(&parts.boxTimer),
      m_timing(parts.timing) {
  m_boxTimer->SetTick([this] { OnBoxTimer(); });
}

SoundAlert::~SoundAlert() {
  if (m_boxTimer == nullptr) return;
  m_boxTimer->SetTick({});
  m_boxTimer->SetPeriod(0);
}

void SoundAlert::OnRow(const rows::RocketRow& row) {
  if (!rows::AlertsLive(row)) return;
  if (m_state.soundAlertFlag == 1 && !m_quiet.QuietNow()) m_player.Play(AlertSound());
  Schedule(row);
}

void SoundAlert::OnRowUpdated(const rows::RocketRow& row) {
  if (rows::AlertsLive(row)) Schedule(row);
}

void SoundAlert::Schedule(const rows::RocketRow& row) {
  if (m_boxTimer == nullptr || m_timing.at != OpenAt::Box || !row.boxOpens) return;
  const std::int64_t nowMs = UnixMs(m_clock->Now());
  if (!row.id.empty()) {
    std::erase_if(m_cues, [&row](const Cue& cue) { return cue.id == row.id; });
  }
  const std::int64_t opensMs = ToMs(*row.boxOpens);
  // A box already open is told by the list and the page; a cue now would say "go" too late.
  if (opensMs > nowMs) {
    m_cues.push_back({row.id, opensMs - LeadMs(m_timing)});
    if (m_cues.size() > kMostCues) {
      m_cues.erase(std::max_element(m_cues.begin(), m_cues.end(),
                                    [](const Cue& a, const Cue& b) { return a.dueMs < b.dueMs; }));
    }
  }
  OnBoxTimer();
}

void SoundAlert::OnBoxTimer() {
  const std::int64_t nowMs = UnixMs(m_clock->Now());
  const auto due = std::erase_if(m_cues, [nowMs](const Cue& cue) { return cue.dueMs <= nowMs; });
  // Boxes that open together are one cue: the player would merge them anyway.
  if (due > 0 && m_state.soundAlertFlag == 1 && !m_quiet.QuietNow()) {
    m_player.Play(BoxOpensSound());
  }
  std::int64_t next = std::numeric_limits<std::int64_t>::max();
  for (const Cue& cue : m_cues) next = std::min(next, cue.dueMs);
  SetTimer(*m_boxTimer, next, nowMs);
}

void PageLimiter::Forget(TimePoint now) {
  // What lies ahead of a clock set back is forgotten, or a page would wait for the clock to
  // catch up.
  std::erase_if(m_rooms, [now](const RoomOpened& opened) {
    return opened.until <= now || opened.from > now;
  });
  if (m_lastOpened && *m_lastOpened > now) m_lastOpened.reset();
}

PageLimiter::TimePoint PageLimiter::NextSlot(TimePoint now) {
  Forget(now);
  if (m_lastOpened && now - *m_lastOpened < kEvery) return *m_lastOpened + kEvery;
  return now;
}

PageLimiter::TimePoint PageLimiter::RoomFreeAt(const AnsiText& room, TimePoint now) {
  Forget(now);
  TimePoint free = now;
  for (const RoomOpened& opened : m_rooms) {
    if (opened.room == room) free = std::max(free, opened.until);
  }
  return free;
}

void PageLimiter::Opened(const rows::RocketRow& row, TimePoint now) {
  Forget(now);
  m_lastOpened = now;
  // In whole seconds: the server's ten digits reach past what the clock's nanoseconds hold.
  const std::int64_t nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t ends =
      std::min(rows::GrabEnds(row).value_or(nowSeconds + rows::kGrabWindowSeconds),
               nowSeconds + kLongestRoomSeconds);
  if (ends > nowSeconds) {
    m_rooms.push_back(
        {row.Cell(rows::Column::Room), now, now + std::chrono::seconds(ends - nowSeconds)});
  }
}

bool PageLimiter::Allow(const rows::RocketRow& row, TimePoint now) {
  if (NextSlot(now) > now || RoomFreeAt(row.Cell(rows::Column::Room), now) > now) return false;
  Opened(row, now);
  return true;
}

namespace {

// Which of two pages due at once gets the slot: the more valuable box (unknown worth last),
// then the one that opens first, then the one that came first.
template <typename Page>
bool GoesFirst(const Page& a, const Page& b) {
  const std::int64_t valueA = a.row.value.value_or(-1);
  const std::int64_t valueB = b.row.value.value_or(-1);
  if (valueA != valueB) return valueA > valueB;
  const std::int64_t opensA =
      rows::GrabOpens(a.row).value_or(std::numeric_limits<std::int64_t>::max());
  const std::int64_t opensB =
      rows::GrabOpens(b.row).value_or(std::numeric_limits<std::int64_t>::max());
  if (opensA != opensB) return opensA < opensB;
  return a.serial < b.serial;
}

}  // namespace

AutoOpen::AutoOpen(ports::UrlOpener& opener, const ProgramState& state, Parts parts)
    : m_opener(opener), m_state(state), m_parts(std::move(parts)) {
  m_parts.timer.SetTick([this] { Process(); });
}

AutoOpen::~AutoOpen() {
  m_parts.timer.SetTick({});
  m_parts.timer.SetPeriod(0);
}

std::int64_t AutoOpen::NowMs() const {
  return UnixMs(m_parts.clock.Now());
}

std::int64_t AutoOpen::DueMs(const rows::RocketRow& row, std::int64_t nowMs, bool* awaiting) const {
  *awaiting = false;
  if (m_parts.timing.at == OpenAt::Arrival) return nowMs;
  if (row.boxOpens) return std::max(nowMs, ToMs(*row.boxOpens) - LeadMs(m_parts.timing));
  if (!m_parts.timing.momentsFollow) return nowMs;
  *awaiting = true;
  return nowMs + std::chrono::duration_cast<std::chrono::milliseconds>(kMomentsWait).count();
}

namespace {

// When a row's box can no longer be grabbed, in Unix milliseconds; a box that never said lasts
// the described window from now, and none lasts longer than a box that told its moments can.
std::int64_t EndsMs(const rows::RocketRow& row, std::int64_t nowMs) {
  const std::int64_t longest = nowMs + kLongestRoomSeconds * 1000;
  const std::optional<std::int64_t> ends = rows::GrabEnds(row);
  if (!ends) return nowMs + rows::kGrabWindowSeconds * 1000;
  return std::min(ToMs(*ends), longest);
}

}  // namespace

void AutoOpen::OnRow(const rows::RocketRow& row) {
  if (m_state.autoOpenFlag != 1 || !rows::AlertsLive(row) || m_parts.quiet.QuietNow()) return;
  std::optional<AnsiText> url = rows::RoomPageUrl(row.Cell(rows::Column::Room));
  if (!url) return;
  // The described auto-open: this row's page, now, whatever came before.
  if (m_parts.pace == OpenPace::EveryRow && m_parts.timing.at == OpenAt::Arrival) {
    m_opener.Open(*url);
    return;
  }
  const std::int64_t nowMs = NowMs();
  Page page;
  page.row = row;
  page.url = std::move(*url);
  page.dueMs = DueMs(row, nowMs, &page.awaitingMoments);
  page.endsMs = EndsMs(row, nowMs);
  page.serial = m_nextSerial++;
  // Nothing left to grab: no page, and nothing held back either.
  if (page.endsMs <= nowMs) return;
  m_waiting.push_back(std::move(page));
  if (m_waiting.size() > kMostWaiting) {
    // The page that would go last makes room.
    GiveUp(std::max_element(m_waiting.begin(), m_waiting.end(),
                            [](const Page& a, const Page& b) { return GoesFirst(a, b); }));
  }
  Process();
}

void AutoOpen::OnRowUpdated(const rows::RocketRow& row) {
  if (row.id.empty()) return;
  const auto found = std::find_if(m_waiting.begin(), m_waiting.end(),
                                  [&row](const Page& page) { return page.row.id == row.id; });
  if (found == m_waiting.end()) return;
  const std::int64_t nowMs = NowMs();
  found->row.boxOpens = row.boxOpens;
  found->row.boxCloses = row.boxCloses;
  found->endsMs = EndsMs(found->row, nowMs);
  if (m_parts.timing.at == OpenAt::Box && row.boxOpens) {
    found->awaitingMoments = false;
    found->dueMs = DueMs(found->row, nowMs, &found->awaitingMoments);
    // Due later after all: it is not held back, it waits for its box.
    if (found->dueMs > nowMs) found->heldBack = false;
  }
  Process();
}

void AutoOpen::GiveUp(std::vector<Page>::iterator page) {
  if (page->heldBack) {
    ++m_givenUp;
    m_noteUntilMs =
        NowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(kNoteStays).count();
  }
  m_waiting.erase(page);
}

void AutoOpen::Process() {
  const std::int64_t nowMs = NowMs();
  for (auto page = m_waiting.begin(); page != m_waiting.end();) {
    if (page->endsMs > nowMs) {
      ++page;
      continue;
    }
    const auto at = page - m_waiting.begin();
    GiveUp(page);
    page = m_waiting.begin() + at;
  }
  OpenDue(nowMs);
  SayNote();
  Rearm(nowMs);
}

void AutoOpen::OpenDue(std::int64_t nowMs) {
  const auto isDue = [nowMs](const Page& page) { return page.dueMs <= nowMs; };
  // A page that waited opens only if the user still wants pages now.
  if (m_state.autoOpenFlag != 1 || m_parts.quiet.QuietNow()) {
    std::erase_if(m_waiting, isDue);
    return;
  }
  if (m_parts.pace == OpenPace::EveryRow) {
    std::stable_sort(m_waiting.begin(), m_waiting.end(),
                     [](const Page& a, const Page& b) { return a.dueMs < b.dueMs; });
    for (const Page& page : m_waiting) {
      if (isDue(page)) m_opener.Open(page.url);
    }
    std::erase_if(m_waiting, isDue);
    return;
  }
  const auto now = m_parts.clock.Now();
  while (m_limiter.NextSlot(now) <= now) {
    auto best = m_waiting.end();
    for (auto page = m_waiting.begin(); page != m_waiting.end(); ++page) {
      if (!isDue(*page) || m_limiter.RoomFreeAt(page->row.Cell(rows::Column::Room), now) > now) {
        continue;
      }
      if (best == m_waiting.end() || GoesFirst(*page, *best)) best = page;
    }
    if (best == m_waiting.end()) break;
    m_limiter.Opened(best->row, now);
    m_opener.Open(best->url);
    m_waiting.erase(best);
  }
  for (Page& page : m_waiting) {
    if (!isDue(page) || page.heldBack) continue;
    page.heldBack = true;
    m_noteUntilMs =
        nowMs + std::chrono::duration_cast<std::chrono::milliseconds>(kNoteStays).count();
  }
}

std::int64_t AutoOpen::HeldBack() const {
  return m_givenUp + std::count_if(m_waiting.begin(), m_waiting.end(),
                                   [](const Page& page) { return page.heldBack; });
}

void AutoOpen::SayNote() {
  const bool anyHeld = std::any_of(m_waiting.begin(), m_waiting.end(),
                                   [](const Page& page) { return page.heldBack; });
  // Pages given up stay counted for a while after the last; pages still waiting, as they wait.
  if (!anyHeld && m_givenUp > 0 && NowMs() >= m_noteUntilMs) m_givenUp = 0;
  const std::int64_t count = HeldBack();
  if (count == m_noted) return;
  m_noted = count;
  if (!m_parts.notes) return;
  if (count == 0) {
    m_parts.notes(kNoteTopic, AnsiText());
    return;
  }
  const text::ProgramTexts& texts = text::Texts();
  m_parts.notes(kNoteTopic, texts.heldBack + std::to_string(count) + texts.heldBackCount);
}

void AutoOpen::Rearm(std::int64_t nowMs) {
  std::int64_t next = std::numeric_limits<std::int64_t>::max();
  const auto now = m_parts.clock.Now();
  bool anyHeld = false;
  for (const Page& page : m_waiting) {
    next = std::min(next, page.endsMs);
    if (page.dueMs > nowMs) {
      next = std::min(next, page.dueMs);
      continue;
    }
    anyHeld = true;
    const auto free = std::max(m_limiter.NextSlot(now),
                               m_limiter.RoomFreeAt(page.row.Cell(rows::Column::Room), now));
    next = std::min(next, std::max(UnixMs(free), nowMs + 1));
  }
  if (!anyHeld && m_givenUp > 0) next = std::min(next, m_noteUntilMs);
  SetTimer(m_parts.timer, next, nowMs);
}

}  // namespace kestrova::alerts
