#include "rows/row_log.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "text/text.h"
#include "text/visible_text.h"

namespace kestrova::rows {
namespace {

std::string Utf8Cell(const RocketRow& row, Column column) {
  return text::GbkToUtf8(row.Cell(column));
}

// Unix seconds, or null when there is no moment or it is not the gift's own.
nlohmann::ordered_json Moment(const RocketRow& row, const std::optional<std::int64_t>& moment) {
  if (!row.timeOfItsOwn || !moment) return nullptr;
  return *moment;
}

// The number, or null while unknown.
nlohmann::ordered_json Known(const std::optional<std::int64_t>& moment) {
  if (!moment) return nullptr;
  return *moment;
}

// Whether a row's line of UTF-8 (its cells and the tabs between them, no line break) may hold a
// control (text::ControlAt): a byte below 0x20 other than the seven tabs between the eight
// cells, DEL, or the lead byte of C1 (C2) or of U+2028, U+2029 and the bidirectional controls
// (E2). E2 also leads much punctuation, which the closer look passes. Every row passes here, so
// eight bytes are looked at a time, each byte exactly once.
bool MayHoldControls(std::string_view line) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = kOnes * 0x80;
  constexpr std::uint64_t kLow = kOnes * 0x7F;
  // The high bit of each byte equal to `byte`.
  const auto equal = [](std::uint64_t word, unsigned char byte) {
    const std::uint64_t x = word ^ (kOnes * byte);
    return ~(((x & kLow) + kLow) | x) & kHigh;
  };
  std::uint64_t found = 0;
  int tabs = 0;
  // `keep` leaves out the bytes of the word looked at already.
  const auto look = [&](std::uint64_t word, std::uint64_t keep) {
    const std::uint64_t below = ~((word | kHigh) - kOnes * 0x20) & ~word & kHigh;
    const std::uint64_t tab = equal(word, '\t') & keep;
    tabs += std::popcount(tab);
    found |= ((below & ~tab) | equal(word, 0x7F) | equal(word & (kOnes * 0xDF), 0xC2)) & keep;
  };
  const std::size_t n = line.size();
  if (n < 8) {
    return std::ranges::any_of(line, [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte < 0x20 || byte == 0x7F || (byte & 0xDF) == 0xC2;
    });
  }
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, line.data() + i, 8);
    look(word, ~std::uint64_t{0});
  }
  if (i < n) {
    std::uint64_t word = 0;
    std::memcpy(&word, line.data() + n - 8, 8);
    look(word, ~std::uint64_t{0} << (8 * (8 - (n - i))));
  }
  return found != 0 || tabs != kColumnCount - 1;
}

}  // namespace

void AppendRowLogLine(const RocketRow& row, std::string& out) {
  // Written in place: a 936 byte never takes more than three bytes of UTF-8, nor does a control
  // character once replaced (three for one byte of C0, two for C1's two, and U+FFFD is no longer
  // than U+2028 or a bidirectional control), and the separators and the line break take one each.
  std::size_t most = kColumnCount;
  for (const AnsiText& cell : row.cells) most += cell.size() * 3;
  const std::size_t start = out.size();
  out.resize(start + most);
  char* put = out.data() + start;
  char* const lineStart = put;
  for (int column = 0; column < kColumnCount; ++column) {
    if (column > 0) *put++ = '\t';
    put = text::WriteGbkAsUtf8(row.cells[static_cast<std::size_t>(column)], put);
  }
  if (MayHoldControls(std::string_view(lineStart, static_cast<std::size_t>(put - lineStart)))) {
    // Seldom: each cell again, made visible.
    put = lineStart;
    for (int column = 0; column < kColumnCount; ++column) {
      if (column > 0) *put++ = '\t';
      const std::string visible =
          text::VisibleText(text::GbkToUtf8(row.cells[static_cast<std::size_t>(column)]));
      put = std::copy(visible.begin(), visible.end(), put);
    }
  }
  *put++ = '\n';
  out.resize(static_cast<std::size_t>(put - out.data()));
}

std::string RowLogLine(const RocketRow& row) {
  std::string line;
  AppendRowLogLine(row, line);
  return line;
}

std::string RowJsonLine(const RocketRow& row) {
  return JsonLine(RowJsonObject(row));
}

std::string JsonLine(const nlohmann::ordered_json& object) {
  std::string line = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The dump escapes C0 but writes DEL, C1, U+2028, U+2029 and the bidirectional controls as
  // they are: a terminal acts on the first two, a reader that splits lines as JavaScript does
  // breaks at the next two, and the last reorder what a reader shows around them. They can only
  // stand inside strings (the rest is ASCII), and the dump is valid UTF-8, so each is one
  // character to write as its escape.
  if (MayHoldControls(line)) {
    std::string escaped;
    escaped.reserve(line.size() + 16);
    for (std::size_t i = 0; i < line.size();) {
      const std::size_t control =
          static_cast<unsigned char>(line[i]) < 0x20 ? 0 : text::ControlAt(line, i);
      if (control == 0) {
        escaped += line[i++];
        continue;
      }
      const std::uint32_t code = text::ControlCodePoint(line, i, control);
      constexpr std::string_view kHexDigits = "0123456789abcdef";
      escaped += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) escaped += kHexDigits[(code >> shift) & 0xF];
      i += control;
    }
    line = std::move(escaped);
  }
  line += '\n';
  return line;
}

nlohmann::ordered_json RowJsonObject(const RocketRow& row) {
  const AnsiText& room = row.Cell(Column::Room);
  std::optional<AnsiText> url = room.empty() ? std::nullopt : RoomPageUrl(room);
  const auto receivedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(row.receivedAt.time_since_epoch())
          .count();
  // Invalid UTF-8 (a server's broken bytes survive as "?" or U+FFFD already) is replaced
  // rather than refused, so that a row is never lost to its encoding.
  nlohmann::ordered_json object{
      {"giver", Utf8Cell(row, Column::Giver)},
      {"anchor", Utf8Cell(row, Column::Anchor)},
      {"gift", Utf8Cell(row, Column::Gift)},
      {"count", Utf8Cell(row, Column::Count)},
      {"room", Utf8Cell(row, Column::Room)},
      {"giftTime", Moment(row, row.giftSeconds)},
      {"grabEnds", Moment(row, GiftGrabEnds(row))},
      {"giftTimeText", Utf8Cell(row, Column::GiftTime)},
      {"grabEndsText", Utf8Cell(row, Column::GrabEnds)},
      {"url",
       url ? nlohmann::ordered_json(text::GbkToUtf8(*url)) : nlohmann::ordered_json(nullptr)},
      {"receivedAt", static_cast<double>(receivedMs) / 1000.0},
      {"id", text::GbkToUtf8(row.id)},
      {"boxOpens", Known(row.boxOpens)},
      {"boxCloses", Known(row.boxCloses)},
      {"giftId", text::GbkToUtf8(row.giftId)},
      {"category", text::GbkToUtf8(row.category)},
      {"value", Known(row.value)},
      {"alert", row.alert},
  };
  return object;
}

RowLog::RowLog(std::FILE* out, RowLogFormat format, std::FILE* complaints, QueueBound bound,
               std::chrono::milliseconds drainLimit)
    : m_out(out),
      m_format(format),
      m_complaints(complaints),
      m_fd(::fileno(out)),
      m_queue(bound, WhenFull::DropOldest),
      m_drainLimit(drainLimit) {
  // Whatever stdio holds for the stream goes first; from here on the writer owns it.
  std::fflush(m_out);
  m_writer = std::thread([this] { Run(); });
}

RowLog::~RowLog() {
  {
    const std::lock_guard lock(m_mutex);
    m_stopping = true;
    m_giveUpAt = std::chrono::steady_clock::now() + m_drainLimit;
  }
  m_wake.notify_all();
  m_writer.join();
  std::uint64_t dropped = 0;
  {
    const std::lock_guard lock(m_mutex);
    dropped = m_dropped + m_queue.Size();
  }
  if (dropped > 0) {
    Complain("kestrova: --log-rows: " + std::to_string(dropped) +
             " rows were not written: the reader of the row log fell behind or went away\n");
  }
}

void RowLog::OnRow(const RocketRow& row) {
  Queue(m_format == RowLogFormat::Json ? RowJsonLine(row) : RowLogLine(row));
}

void RowLog::OnRowUpdated(const RocketRow& row) {
  if (m_format == RowLogFormat::Json) Queue(RowJsonLine(row));
}

void RowLog::Queue(std::string line) {
  bool sayBehind = false;
  {
    const std::lock_guard lock(m_mutex);
    if (m_readerGone) {
      ++m_dropped;
      return;
    }
    if (const Overflow overflow = m_queue.Push(std::move(line))) {
      m_dropped += overflow.dropped;
      sayBehind = !m_saidBehind;
      m_saidBehind = true;
    }
  }
  m_wake.notify_one();
  if (sayBehind) {
    Complain(
        "kestrova: --log-rows: the reader of the row log is behind; the oldest rows are let go "
        "rather than hold the watcher\n");
  }
}

void RowLog::WaitWritten() {
  std::unique_lock lock(m_mutex);
  m_written.wait(lock, [this] { return (m_queue.Empty() || m_readerGone) && !m_writing; });
}

std::uint64_t RowLog::Dropped() const {
  const std::lock_guard lock(m_mutex);
  return m_dropped;
}

void RowLog::Complain(const std::string& line) {
  if (m_complaints == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), m_complaints);
  std::fflush(m_complaints);
}

void RowLog::Run() {
  // A reader that has gone makes write(2) raise SIGPIPE, which would end the program: on this
  // thread it stays blocked, and the write fails with EPIPE instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  std::unique_lock lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return m_stopping || (!m_queue.Empty() && !m_readerGone); });
    if (m_queue.Empty() || m_readerGone) break;  // stopping, and nothing left to write
    std::deque<std::string> lines;
    m_queue.MoveAllTo(lines);
    m_writing = true;
    lock.unlock();
    std::size_t written = 0;
    for (const std::string& line : lines) {
      if (!WriteLine(line)) break;
      ++written;
    }
    if (m_fd < 0) std::fflush(m_out);
    lock.lock();
    m_writing = false;
    m_dropped += lines.size() - written;
    m_written.notify_all();
    // Given up at the end, on a reader that took nothing for the whole of kDrainLimit.
    if (written < lines.size() && !m_readerGone) break;
  }
  m_written.notify_all();
}

bool RowLog::GoneReader() {
  {
    const std::lock_guard lock(m_mutex);
    m_readerGone = true;
  }
  Complain("kestrova: --log-rows: the reader of the row log has gone (" +
           std::string(std::strerror(errno)) + "); rows are no longer written there\n");
  return false;
}

bool RowLog::WriteLine(const std::string& line) {
  if (m_fd < 0) {
    return std::fwrite(line.data(), 1, line.size(), m_out) == line.size();
  }
  std::size_t done = 0;
  while (done < line.size()) {
    // Poll in short steps: the end must be able to give up on a reader that reads nothing.
    pollfd ready{.fd = m_fd, .events = POLLOUT, .revents = 0};
    const int polled = ::poll(&ready, 1, 200);
    if (polled < 0 && errno != EINTR) return GoneReader();
    if (polled > 0 && (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
        (ready.revents & POLLOUT) == 0) {
      errno = EPIPE;
      return GoneReader();
    }
    if (polled > 0) {
      const ssize_t wrote = ::write(m_fd, line.data() + done, line.size() - done);
      if (wrote > 0) {
        done += static_cast<std::size_t>(wrote);
        continue;
      }
      if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return GoneReader();
      }
    }
    const std::lock_guard lock(m_mutex);
    if (m_stopping && std::chrono::steady_clock::now() >= m_giveUpAt) return false;
  }
  return true;
}

}  // namespace kestrova::rows
