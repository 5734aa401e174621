#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "rows/rocket_row.h"

// Which of our desktop notifications stand and what each stands for, decided without the bus,
// so that a burst of rockets leaves a calm screen: at most kMostShown of ours at a time, the
// rest gathered in one summary, and each withdrawn once its boxes can no longer be grabbed.
// Pure values on a clock the caller reads; any one thread.
namespace kestrova::alerts {

// How long a row's notification stands from `now`, in milliseconds: until its grab window ends
// (GrabEnds), at least kLeastShownMs so a box that closes in a second is still seen,
// kUnknownShownMs when the window is over or unknown, and never longer than the whole window
// (ten minutes once the box told its own moments), whatever a clock that disagrees with ours
// says.
inline constexpr int kUnknownShownMs = 10'000;
inline constexpr int kLeastShownMs = 5'000;
int ShownMilliseconds(const rows::RocketRow& row, std::chrono::system_clock::time_point now);

class NotificationBoard {
 public:
  static constexpr std::size_t kMostShown = 3;
  // The rows a summary remembers for its click and its "最高"; past that the one whose box
  // ends first makes room. Its count goes on.
  static constexpr std::size_t kSummaryRows = 64;

  // Names one of our notifications for its whole life, across every update of it; the caller
  // pairs it with the notification server's id.
  using Key = std::uint64_t;
  using TimePoint = std::chrono::system_clock::time_point;

  enum class Kind {
    Row,       // one rocket
    Reminder,  // one rocket whose box opens soon
    Summary,   // the rockets that came while kMostShown stood
  };

  struct Held {
    rows::RocketRow row;
    // When it is withdrawn: its box can no longer be grabbed.
    TimePoint until;
  };

  struct Notice {
    Key key = 0;
    Kind kind = Kind::Row;
    // Row and Reminder: the one row. Summary: the rows it stands for that may still be grabbed,
    // oldest first.
    std::vector<Held> rows;
    // Summary: the rockets that joined it since it appeared.
    std::int64_t count = 0;
    // Summary: the last to join came as a reminder, its box about to open.
    bool lastIsReminder = false;
    // The last of its rows' ends.
    TimePoint Until() const;
    // The one it names first and opens on a click: of the rows still open at `now` the most
    // valuable (unknown values last), the newest of equals; null when none is open.
    const rows::RocketRow* Best(TimePoint now) const;
  };

  // What the caller does on the bus, in order.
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
  // Its box opens soon: the row's own notification says so in place when it still stands, else
  // the reminder takes a place of its own or joins the summary.
  std::vector<Post> OnReminder(const rows::RocketRow& row, TimePoint now);
  // The row (by id) learnt its box's moments: its notifications stand until the box closes.
  void OnRowUpdated(const rows::RocketRow& row, TimePoint now);
  // Withdraws what can no longer be grabbed.
  std::vector<Post> Sweep(TimePoint now);
  // The server or the user closed it.
  void OnClosed(Key key);

  const Notice* Find(Key key) const;
  std::size_t Shown() const { return m_notices.size(); }

 private:
  std::vector<Post> Place(const rows::RocketRow& row, Kind kind, TimePoint now);
  Notice* SummaryNotice();
  static void Join(Notice& summary, const rows::RocketRow& row, bool reminder, TimePoint now);

  // Oldest first.
  std::vector<Notice> m_notices;
  Key m_nextKey = 1;
};

}  // namespace kestrova::alerts
