#include "alerts/notification_board.h"

#include <algorithm>
#include <limits>

namespace kestrova::alerts {
namespace {

using TimePoint = NotificationBoard::TimePoint;

// Once the box has told its own moments it may open minutes after the gift and close two
// minutes after that; the room link gives up after six.
constexpr std::int64_t kLongestWithBoxSeconds = std::int64_t{10} * 60;

TimePoint UntilFor(const rows::RocketRow& row, TimePoint now) {
  return now + std::chrono::milliseconds(ShownMilliseconds(row, now));
}

}  // namespace

int ShownMilliseconds(const rows::RocketRow& row, std::chrono::system_clock::time_point now) {
  const std::optional<std::int64_t> grabEnds = rows::GrabEnds(row);
  if (!grabEnds) return kUnknownShownMs;
  // A gift time ahead of our clock would otherwise keep the notification up for as long as the
  // clocks disagree; no box stays open longer than its whole window.
  const std::int64_t longestSeconds =
      row.boxCloses ? kLongestWithBoxSeconds : rows::kGrabWindowSeconds;
  const std::int64_t longest = longestSeconds * 1000;
  // Compared in whole seconds first: the server's ten digits reach past 2262, which the clock's
  // nanoseconds cannot hold.
  const auto sinceEpoch = now.time_since_epoch();
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch);
  const std::int64_t nowSeconds = nowMs.count() / 1000;
  if (*grabEnds > nowSeconds + longestSeconds + 1) return static_cast<int>(longest);
  if (*grabEnds < nowSeconds - 1) return kUnknownShownMs;
  // The whole milliseconds left: a millisecond already begun is not left.
  std::int64_t left = *grabEnds * 1000 - nowMs.count();
  if (sinceEpoch > nowMs) --left;
  if (left <= 0) return kUnknownShownMs;
  return static_cast<int>(std::clamp<std::int64_t>(left, kLeastShownMs, longest));
}

bool RanksBefore(const rows::RocketRow& a, const rows::RocketRow& b) {
  const std::int64_t valueA = a.value.value_or(-1);
  const std::int64_t valueB = b.value.value_or(-1);
  if (valueA != valueB) return valueA > valueB;
  constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  return rows::GrabOpens(a).value_or(kNever) < rows::GrabOpens(b).value_or(kNever);
}

namespace {

// The board's order: by rank, then the first to come.
bool Before(const NotificationBoard::Held& a, const NotificationBoard::Held& b) {
  if (RanksBefore(a.row, b.row)) return true;
  if (RanksBefore(b.row, a.row)) return false;
  return a.serial < b.serial;
}

std::vector<std::uint64_t> Serials(const NotificationBoard::Notice& notice) {
  std::vector<std::uint64_t> serials;
  serials.reserve(notice.rows.size());
  for (const NotificationBoard::Held& held : notice.rows) serials.push_back(held.serial);
  return serials;
}

}  // namespace

TimePoint NotificationBoard::Notice::Until() const {
  TimePoint until{};
  for (const Held& held : rows) until = std::max(until, held.until);
  return until;
}

const NotificationBoard::Held* NotificationBoard::Notice::Best(TimePoint now) const {
  const Held* best = nullptr;
  for (const Held& held : rows) {
    if (held.until > now && (best == nullptr || Before(held, *best))) best = &held;
  }
  return best;
}

std::vector<NotificationBoard::Post> NotificationBoard::OnRow(const rows::RocketRow& row,
                                                              TimePoint now) {
  return Place(row, false, now);
}

std::vector<NotificationBoard::Post> NotificationBoard::OnReminder(const rows::RocketRow& row,
                                                                   TimePoint now) {
  return Place(row, true, now);
}

std::vector<NotificationBoard::Post> NotificationBoard::Place(const rows::RocketRow& row,
                                                              bool reminder, TimePoint now) {
  Expire(now);
  // A rocket the board holds already (its reminder, or the same rocket told twice) is updated
  // where it stands.
  const auto known = std::find_if(m_entries.begin(), m_entries.end(), [&row](const Held& held) {
    return !row.id.empty() && held.row.id == row.id;
  });
  if (known != m_entries.end()) {
    known->row = row;
    known->until = UntilFor(row, now);
    known->reminder = known->reminder || reminder;
  } else {
    m_entries.push_back(Held{row, UntilFor(row, now), reminder, m_nextSerial++});
  }
  return Layout();
}

bool NotificationBoard::Expire(TimePoint now) {
  return std::erase_if(m_entries, [now](const Held& held) { return held.until <= now; }) > 0;
}

bool NotificationBoard::KeepCard(Keys& keys, const Notice& old) const {
  for (std::size_t i = 0; i < keys.cards.size(); ++i) {
    if (!keys.cards[i] && m_entries[i].serial == old.rows.front().serial) {
      keys.cards[i] = old.key;
      return true;
    }
  }
  return false;
}

NotificationBoard::Keys NotificationBoard::AssignKeys(std::size_t cards, bool summary) const {
  // Each key stays with what it stood for where it can; a key whose row went down into the
  // summary, or whose summary is no longer needed, takes another row in its place.
  Keys keys;
  keys.cards.resize(cards);
  for (const Notice& old : m_notices) {
    if (old.kind == Kind::Summary) {
      if (summary && !keys.summary) {
        keys.summary = old.key;
        continue;
      }
    } else if (KeepCard(keys, old)) {
      continue;
    }
    keys.free.push_back(old.key);
  }
  // The summary takes the place of the last card, as it did when it first came.
  if (summary && !keys.summary && !keys.free.empty()) {
    keys.summary = keys.free.back();
    keys.free.pop_back();
  }
  for (std::optional<Key>& key : keys.cards) {
    if (!key && keys.used < keys.free.size()) key = keys.free[keys.used++];
  }
  return keys;
}

std::vector<NotificationBoard::Notice> NotificationBoard::Compose(const Keys& keys, bool summary) {
  std::vector<Notice> next;
  for (std::size_t i = 0; i < keys.cards.size(); ++i) {
    Notice notice;
    notice.key = keys.cards[i].value_or(0);
    if (notice.key == 0) notice.key = m_nextKey++;
    notice.kind = m_entries[i].reminder ? Kind::Reminder : Kind::Row;
    notice.rows.push_back(m_entries[i]);
    next.push_back(std::move(notice));
  }
  if (!summary) return next;
  Notice notice;
  notice.key = keys.summary.value_or(0);
  if (notice.key == 0) notice.key = m_nextKey++;
  notice.kind = Kind::Summary;
  notice.rows.assign(m_entries.begin() + static_cast<std::ptrdiff_t>(keys.cards.size()),
                     m_entries.end());
  notice.count = static_cast<std::int64_t>(notice.rows.size()) + m_overflow;
  next.push_back(std::move(notice));
  return next;
}

std::vector<NotificationBoard::Post> NotificationBoard::Layout() {
  std::stable_sort(m_entries.begin(), m_entries.end(), Before);
  while (m_entries.size() > kMostShown - 1 + kSummaryRows) {
    m_entries.pop_back();
    ++m_overflow;
  }
  const bool summary = m_entries.size() > kMostShown;
  if (!summary) m_overflow = 0;
  const std::size_t cards = summary ? kMostShown - 1 : m_entries.size();
  const Keys keys = AssignKeys(cards, summary);
  std::vector<Notice> next = Compose(keys, summary);

  std::vector<Post> posts;
  for (std::size_t i = keys.used; i < keys.free.size(); ++i) {
    posts.push_back({Post::Do::Close, keys.free[i]});
  }
  std::vector<Post> shows;
  for (const Notice& notice : next) {
    const Notice* old = Find(notice.key);
    if (old == nullptr) {
      shows.push_back({Post::Do::Show, notice.key});
    } else if (old->kind != notice.kind || old->count != notice.count ||
               Serials(*old) != Serials(notice)) {
      posts.push_back({Post::Do::Replace, notice.key});
    }
  }
  posts.insert(posts.end(), shows.begin(), shows.end());
  std::sort(next.begin(), next.end(),
            [](const Notice& a, const Notice& b) { return a.key < b.key; });
  m_notices = std::move(next);
  return posts;
}

void NotificationBoard::OnRowUpdated(const rows::RocketRow& row, TimePoint now) {
  if (row.id.empty()) return;
  const auto update = [&row, now](Held& held) {
    if (held.row.id != row.id) return;
    held.row.boxOpens = row.boxOpens;
    held.row.boxCloses = row.boxCloses;
    held.until = UntilFor(held.row, now);
  };
  for (Held& held : m_entries) update(held);
  for (Notice& notice : m_notices) {
    for (Held& held : notice.rows) update(held);
  }
}

std::vector<NotificationBoard::Post> NotificationBoard::Sweep(TimePoint now) {
  if (!Expire(now)) return {};
  return Layout();
}

void NotificationBoard::OnClosed(Key key) {
  const auto found = std::find_if(m_notices.begin(), m_notices.end(),
                                  [key](const Notice& notice) { return notice.key == key; });
  if (found == m_notices.end()) return;
  for (const Held& gone : found->rows) {
    std::erase_if(m_entries, [&gone](const Held& held) { return held.serial == gone.serial; });
  }
  if (found->kind == Kind::Summary) m_overflow = 0;
  m_notices.erase(found);
}

const NotificationBoard::Notice* NotificationBoard::Find(Key key) const {
  const auto found = std::find_if(m_notices.begin(), m_notices.end(),
                                  [key](const Notice& notice) { return notice.key == key; });
  return found == m_notices.end() ? nullptr : &*found;
}

}  // namespace kestrova::alerts
