#include "hub/sse.h"

#include <algorithm>

namespace kestrova::hub {

std::string SseSafeId(std::string_view id) {
  std::string safe(id);
  std::replace_if(
      safe.begin(), safe.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, '?');
  return safe;
}

std::string SseEventText(std::string_view type, std::string_view id, std::string_view data) {
  std::string text;
  text.reserve(type.size() + id.size() + data.size() + 24);
  text.append("event: ").append(type).append("\n");
  if (!id.empty()) text.append("id: ").append(SseSafeId(id)).append("\n");
  text.append("data: ").append(data).append("\n\n");
  return text;
}

void SseParser::Feed(std::string_view bytes, std::vector<SseEvent>& out) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (m_afterCr) {
      // The LF of a CR LF whose CR ended the last line, perhaps in the last read.
      m_afterCr = false;
      if (bytes[at] == '\n') {
        ++at;
        continue;
      }
    }
    const std::size_t end = bytes.find_first_of("\r\n", at);
    const std::string_view piece =
        bytes.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!m_lineTooLong) {
      if (m_line.size() + piece.size() > kMaxLineBytes) {
        m_lineTooLong = true;
        m_line.clear();
        m_line.shrink_to_fit();
      } else {
        m_line.append(piece);
      }
    }
    if (end == std::string_view::npos) return;
    m_afterCr = bytes[end] == '\r';
    at = end + 1;
    if (m_lineTooLong) {
      // Whatever event the line belonged to is incomplete: drop it whole.
      m_lineTooLong = false;
      m_eventTooLong = true;
    } else {
      TakeLine(m_line, out);
    }
    m_line.clear();
  }
}

void SseParser::TakeLine(std::string_view line, std::vector<SseEvent>& out) {
  if (m_firstLine) {
    m_firstLine = false;
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  }
  if (line.empty()) {
    Dispatch(out);
    return;
  }
  if (line.front() == ':') return;
  const std::size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "event") {
    m_type.assign(value);
  } else if (field == "data") {
    if (m_data.size() + value.size() + 1 > kMaxEventBytes) {
      m_eventTooLong = true;
      m_data.clear();
    }
    if (!m_eventTooLong) m_data.append(value).push_back('\n');
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) m_idBuffer.assign(value);
  } else if (field == "retry") {
    const bool digits =
        !value.empty() && value.size() <= 12 &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) m_retryMs = std::stoll(std::string(value));
  }
}

void SseParser::Dispatch(std::vector<SseEvent>& out) {
  m_lastEventId = m_idBuffer;
  const bool spoiled = m_eventTooLong;
  m_eventTooLong = false;
  if (m_data.empty() || spoiled) {
    m_data.clear();
    m_type.clear();
    return;
  }
  m_data.pop_back();  // the line break after the last data line
  out.push_back({m_type.empty() ? std::string("message") : std::move(m_type), std::move(m_data),
                 m_lastEventId});
  m_data.clear();
  m_type.clear();
}

void SseParser::Restart() {
  m_line.clear();
  m_lineTooLong = false;
  m_afterCr = false;
  m_firstLine = true;
  m_type.clear();
  m_data.clear();
  m_eventTooLong = false;
  // The id of an event that was never dispatched does not count.
  m_idBuffer = m_lastEventId;
}

}  // namespace kestrova::hub
