#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "rows/rocket_row.h"

// Which of our desktop notifications stand and what each stands for, decided without the bus,
// so that a burst of rockets leaves a calm screen: at most kMostShown of ours at a time, and they
// are about the most valuable boxes still to be grabbed. Past kMostShown rows the best
// kMostShown - 1 keep a notification each and the rest are gathered in one summary, which names
// the best of them; each row goes once its box can no longer be grabbed. Pure values on a clock
// the caller reads; any one thread.
namespace kestrova::alerts {

// How long a row's notification stands from `now`, in milliseconds: until its grab window ends
// (GrabEnds), at least kLeastShownMs so a box that closes in a second is still seen,
// kUnknownShownMs when the window is over or unknown, and never longer than the whole window
// (ten minutes once the box told its own moments), whatever a clock that disagrees with ours
// says.
inline constexpr int kUnknownShownMs = 10'000;
inline constexpr int kLeastShownMs = 5'000;
int ShownMilliseconds(const rows::RocketRow& row, std::chrono::system_clock::time_point now);

// Whether row `a` goes before row `b` on the board: the more valuable box (unknown worth last),
// then the one whose box opens first.
bool RanksBefore(const rows::RocketRow& a, const rows::RocketRow& b);

class NotificationBoard {
 public:
  static constexpr std::size_t kMostShown = 3;
  // The rows a summary remembers for its click and its "最高"; past that the lowest ranked make
  // room, and only its count remembers them.
  static constexpr std::size_t kSummaryRows = 64;

  // Names one of our notifications for its whole life, across every update of it; the caller
  // pairs it with the notification server's id. A key keeps its place on the screen while what
  // it says changes: a better row may take a row's place, a summary may become a row again.
  using Key = std::uint64_t;
  using TimePoint = std::chrono::system_clock::time_point;

  enum class Kind {
    Row,       // one rocket
    Reminder,  // one rocket whose box opens soon
    Summary,   // the rockets beyond the best ones
  };

  struct Held {
    rows::RocketRow row;
    // When it goes: its box can no longer be grabbed.
    TimePoint until;
    // Its box opens soon (OnReminder).
    bool reminder = false;
    // Names the row on the board, whatever its id.
    std::uint64_t serial = 0;
  };

  struct Notice {
    Key key = 0;
    Kind kind = Kind::Row;
    // Row and Reminder: the one row. Summary: the rows it stands for, best first.
    std::vector<Held> rows;
    // Summary: the rockets it stands for, those it could not keep included.
    std::int64_t count = 0;
    // The last of its rows' ends.
    TimePoint Until() const;
    // The one it names and opens on a click: of the rows still open at `now` the best ranked
    // (see RanksBefore); null when none is open.
    const Held* Best(TimePoint now) const;
  };

  // What the caller does on the bus, in order: withdrawals first, so that a new one never makes
  // more than kMostShown stand.
  struct Post {
    enum class Do {
      Show,     // a new notification for `key`
      Replace,  // `key`'s notification says what Find(key) holds now, in its place
      Close,    // withdraw `key`'s notification; the board has forgotten it
    };
    Do what = Do::Show;
    Key key = 0;
    bool operator==(const Post&) const = default;
  };

  // A new row that alerts.
  std::vector<Post> OnRow(const rows::RocketRow& row, TimePoint now);
  // Its box opens soon: the row's own notification says so in place when it still stands; a
  // row the board no longer holds comes back as a reminder.
  std::vector<Post> OnReminder(const rows::RocketRow& row, TimePoint now);
  // The row (by id) learnt its box's moments: it stands until the box closes.
  void OnRowUpdated(const rows::RocketRow& row, TimePoint now);
  // Lets go of what can no longer be grabbed; the rest is laid out again.
  std::vector<Post> Sweep(TimePoint now);
  // The server or the user closed it: its rows are not shown again (a reminder aside).
  void OnClosed(Key key);

  const Notice* Find(Key key) const;
  // Every notice standing, by key.
  const std::vector<Notice>& Notices() const { return m_notices; }
  std::size_t Shown() const { return m_notices.size(); }

 private:
  // Lets go of the rows whose boxes have closed; true when any went.
  bool Expire(TimePoint now);
  std::vector<Post> Place(const rows::RocketRow& row, bool reminder, TimePoint now);
  std::vector<Post> Layout();
  // The keys the next layout's notices take: the cards' in rank order, the summary's, and the
  // old keys left over, of which the first `used` went to cards that had none.
  struct Keys {
    std::vector<std::optional<Key>> cards;
    std::optional<Key> summary;
    std::vector<Key> free;
    std::size_t used = 0;
  };
  // The old row notice keeps its key when its row is still a card.
  bool KeepCard(Keys& keys, const Notice& old) const;
  Keys AssignKeys(std::size_t cards, bool summary) const;
  std::vector<Notice> Compose(const Keys& keys, bool summary);

  // The rows that stand, best first after every Layout.
  std::vector<Held> m_entries;
  // Rows that left the summary for want of room while it stood.
  std::int64_t m_overflow = 0;
  // By key.
  std::vector<Notice> m_notices;
  Key m_nextKey = 1;
  std::uint64_t m_nextSerial = 0;
};

}  // namespace kestrova::alerts
