#include "alerts/notification_board.h"

#include <algorithm>

namespace kestrova::alerts {
namespace {

using TimePoint = NotificationBoard::TimePoint;

// Once the box has told its own moments it may open minutes after the gift and close two
// minutes after that; the room link gives up after six.
constexpr std::int64_t kLongestWithBoxSeconds = std::int64_t{10} * 60;

TimePoint UntilFor(const rows::RocketRow& row, TimePoint now) {
  return now + std::chrono::milliseconds(ShownMilliseconds(row, now));
}

void Append(std::vector<NotificationBoard::Post>& to,
            const std::vector<NotificationBoard::Post>& more) {
  to.insert(to.end(), more.begin(), more.end());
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

TimePoint NotificationBoard::Notice::Until() const {
  TimePoint until{};
  for (const Held& held : rows) until = std::max(until, held.until);
  return until;
}

const rows::RocketRow* NotificationBoard::Notice::Best(TimePoint now) const {
  const Held* best = nullptr;
  for (const Held& held : rows) {
    if (held.until <= now) continue;
    // Later rows win ties, so the newest of equals is named.
    if (best == nullptr || held.row.value.value_or(-1) >= best->row.value.value_or(-1)) {
      best = &held;
    }
  }
  return best == nullptr ? nullptr : &best->row;
}

std::vector<NotificationBoard::Post> NotificationBoard::OnRow(const rows::RocketRow& row,
                                                              TimePoint now) {
  std::vector<Post> posts = Sweep(now);
  Append(posts, Place(row, Kind::Row, now));
  return posts;
}

std::vector<NotificationBoard::Post> NotificationBoard::OnReminder(const rows::RocketRow& row,
                                                                   TimePoint now) {
  std::vector<Post> posts = Sweep(now);
  for (Notice& notice : m_notices) {
    if (notice.kind == Kind::Summary || row.id.empty() || notice.rows.front().row.id != row.id) {
      continue;
    }
    notice.kind = Kind::Reminder;
    notice.rows.front() = Held{row, UntilFor(row, now)};
    posts.push_back({Post::Do::Replace, notice.key});
    return posts;
  }
  Append(posts, Place(row, Kind::Reminder, now));
  return posts;
}

std::vector<NotificationBoard::Post> NotificationBoard::Place(const rows::RocketRow& row, Kind kind,
                                                              TimePoint now) {
  const bool reminder = kind == Kind::Reminder;
  if (Notice* summary = SummaryNotice()) {
    Join(*summary, row, reminder, now);
    return {{Post::Do::Replace, summary->key}};
  }
  if (m_notices.size() < kMostShown) {
    Notice notice;
    notice.key = m_nextKey++;
    notice.kind = kind;
    notice.rows.push_back(Held{row, UntilFor(row, now)});
    m_notices.push_back(std::move(notice));
    return {{Post::Do::Show, m_notices.back().key}};
  }
  // Full and no summary yet: the newest steps aside for the summary, which takes its place and
  // counts it. The older ones stand, and their boxes close first.
  Notice& newest = m_notices.back();
  newest.kind = Kind::Summary;
  newest.count = static_cast<std::int64_t>(newest.rows.size());
  Join(newest, row, reminder, now);
  return {{Post::Do::Replace, newest.key}};
}

NotificationBoard::Notice* NotificationBoard::SummaryNotice() {
  const auto found = std::find_if(m_notices.begin(), m_notices.end(), [](const Notice& notice) {
    return notice.kind == Kind::Summary;
  });
  return found == m_notices.end() ? nullptr : &*found;
}

void NotificationBoard::Join(Notice& summary, const rows::RocketRow& row, bool reminder,
                             TimePoint now) {
  // A rocket it already stands for (its reminder) moves to the end, where the body names it.
  const auto known = std::find_if(summary.rows.begin(), summary.rows.end(), [&row](const Held& h) {
    return !row.id.empty() && h.row.id == row.id;
  });
  if (known != summary.rows.end()) {
    summary.rows.erase(known);
  } else {
    ++summary.count;
  }
  summary.rows.push_back(Held{row, UntilFor(row, now)});
  summary.lastIsReminder = reminder;
  if (summary.rows.size() > kSummaryRows) {
    summary.rows.erase(
        std::min_element(summary.rows.begin(), summary.rows.end() - 1,
                         [](const Held& a, const Held& b) { return a.until < b.until; }));
  }
}

void NotificationBoard::OnRowUpdated(const rows::RocketRow& row, TimePoint now) {
  if (row.id.empty()) return;
  for (Notice& notice : m_notices) {
    for (Held& held : notice.rows) {
      if (held.row.id != row.id) continue;
      held.row.boxOpens = row.boxOpens;
      held.row.boxCloses = row.boxCloses;
      held.until = UntilFor(held.row, now);
    }
  }
}

std::vector<NotificationBoard::Post> NotificationBoard::Sweep(TimePoint now) {
  std::vector<Post> posts;
  std::erase_if(m_notices, [&posts, now](Notice& notice) {
    std::erase_if(notice.rows, [now](const Held& held) { return held.until <= now; });
    if (!notice.rows.empty()) return false;
    posts.push_back({Post::Do::Close, notice.key});
    return true;
  });
  return posts;
}

void NotificationBoard::OnClosed(Key key) {
  std::erase_if(m_notices, [key](const Notice& notice) { return notice.key == key; });
}

const NotificationBoard::Notice* NotificationBoard::Find(Key key) const {
  const auto found = std::find_if(m_notices.begin(), m_notices.end(),
                                  [key](const Notice& notice) { return notice.key == key; });
  return found == m_notices.end() ? nullptr : &*found;
}

}  // namespace kestrova::alerts
