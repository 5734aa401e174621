#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The event stream format (text/event-stream) both ways: the events the hub writes, and a reader
// for the follower. Pure values over bytes; no Qt, no network.
namespace kestrova::hub {

// One event as a reader dispatches it.
struct SseEvent {
  std::string type;  // "message" when the stream named none
  std::string data;  // the data lines, joined by line breaks
  // The stream's last event id once this event was dispatched: what a reconnect sends back.
  std::string lastEventId;
};

// The bytes of one event: `event:`, `id:` (left out when empty) and one `data:` line, ending in
// the blank line that dispatches it. `data` must hold no line break (the hub's rows are JSON on
// one line); an id is written with every CR, LF and NUL as '?', since any of them would end or
// void the field.
std::string SseEventText(std::string_view type, std::string_view id, std::string_view data);
// The id as SseEventText writes it, which is what a client sends back as Last-Event-ID.
std::string SseSafeId(std::string_view id);

// Reads an event stream as the format prescribes: lines end in CR, LF or CR LF, even when the
// two bytes of a CR LF come in different reads; a leading byte-order mark is skipped; lines
// starting with ':' are comments; `data` lines accumulate; `id` sets the last event id unless it
// holds a NUL; `retry` takes only digits; a blank line dispatches the event when it has data. A
// line longer than kMaxLineBytes, or an event whose data grows past kMaxEventBytes, is dropped
// with its event, so that no stream can make the reader hold more than about that much.
// One reader per connection's worth of bytes; single-threaded.
class SseParser {
 public:
  static constexpr std::size_t kMaxLineBytes = 1 << 20;
  static constexpr std::size_t kMaxEventBytes = 1 << 20;

  // Appends the events `bytes` completes to `out`.
  void Feed(std::string_view bytes, std::vector<SseEvent>& out);
  // A new connection: what an unfinished line or event held is dropped (the format discards an
  // event the stream ended in), the last event id and the retry stay.
  void Restart();

  const std::string& LastEventId() const { return m_lastEventId; }
  // The reconnection time the stream asked for, in milliseconds.
  std::optional<long long> RetryMs() const { return m_retryMs; }

 private:
  void TakeLine(std::string_view line, std::vector<SseEvent>& out);
  void Dispatch(std::vector<SseEvent>& out);

  std::string m_line;
  bool m_lineTooLong = false;
  bool m_afterCr = false;
  bool m_firstLine = true;
  std::string m_type;
  std::string m_data;
  bool m_eventTooLong = false;
  std::string m_idBuffer;
  std::string m_lastEventId;
  std::optional<long long> m_retryMs;
};

}  // namespace kestrova::hub
