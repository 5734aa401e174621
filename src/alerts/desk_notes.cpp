#include "alerts/desk_notes.h"

#include <algorithm>
#include <ctime>

#include "text/code_page.h"
#include "text/program_texts.h"

namespace kestrova::alerts {
namespace {

constexpr int kTickMs = 1000;

std::int64_t UnixSeconds(std::chrono::system_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

AnsiText TwoDigits(int value) {
  return AnsiText{static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

AnsiText Clock(int minute) {
  return TwoDigits(minute / 60) + ":" + TwoDigits(minute % 60);
}

AnsiText Listed(const std::vector<std::string>& names) {
  AnsiText out;
  for (const std::string& name : names) {
    if (!out.empty()) out += text::Texts().desk.listed;
    out += text::Utf8ToGbk(name);
  }
  return out;
}

// The local minute of the day, as the quiet hours read it; none when the clock cannot say.
std::optional<int> LocalMinute(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return std::nullopt;
  return local.tm_hour * 60 + local.tm_min;
}

bool SpanHolds(const QuietHours::Span& span, int minute) {
  return span.from < span.to ? minute >= span.from && minute < span.to
                             : minute >= span.from || minute < span.to;
}

AnsiText DescribeQuiet(const QuietHours& quiet, std::chrono::system_clock::time_point now) {
  const text::ProgramTexts::DeskTexts& texts = text::Texts().desk;
  const std::optional<int> minute = LocalMinute(now);
  for (const QuietHours::Span& span : quiet.Spans()) {
    if (minute && SpanHolds(span, *minute)) return texts.quietUntil + Clock(span.to % (24 * 60));
  }
  AnsiText spans;
  for (const QuietHours::Span& span : quiet.Spans()) {
    if (!spans.empty()) spans += ",";
    spans += Clock(span.from) + "-" + Clock(span.to);
  }
  return texts.quietHours + spans;
}

}  // namespace

AnsiText DescribeFilters(const AlertFilterSettings& filters, const QuietHours& quiet,
                         std::chrono::system_clock::time_point now) {
  const text::ProgramTexts::DeskTexts& texts = text::Texts().desk;
  std::vector<AnsiText> parts;
  if (filters.minValue) {
    parts.push_back(texts.atLeast + std::to_string(*filters.minValue) + texts.fishFins);
  }
  if (!filters.gifts.empty()) parts.push_back(texts.onlyGifts + Listed(filters.gifts));
  if (!filters.categories.empty()) {
    parts.push_back(texts.onlyCategories + Listed(filters.categories));
  }
  if (!filters.rooms.empty()) parts.push_back(texts.onlyRooms + Listed(filters.rooms));
  if (!filters.ignoredRooms.empty()) {
    parts.push_back(texts.ignoredRooms + Listed(filters.ignoredRooms));
  }
  if (!quiet.Empty()) parts.push_back(DescribeQuiet(quiet, now));
  AnsiText out;
  for (const AnsiText& part : parts) {
    if (!out.empty()) out += texts.separator;
    out += part;
  }
  return out;
}

DeskNotes::DeskNotes(Parts parts) : m_parts(std::move(parts)) {
  m_parts.timer.SetTick([this] { Refresh(); });
}

DeskNotes::~DeskNotes() {
  m_parts.timer.SetTick({});
  m_parts.timer.SetPeriod(0);
}

void DeskNotes::OnRow(const rows::RocketRow& row) {
  Remember(row);
}

void DeskNotes::OnRowUpdated(const rows::RocketRow& row) {
  Remember(row);
}

void DeskNotes::Remember(const rows::RocketRow& row) {
  if (!rows::AlertsLive(row) || !row.boxOpens) return;
  if (!row.id.empty()) {
    std::erase_if(m_boxes, [&row](const Box& box) { return box.id == row.id; });
  }
  m_boxes.push_back({row.id, row.Cell(rows::Column::Gift), row.Cell(rows::Column::Count),
                     row.Cell(rows::Column::Room), *row.boxOpens});
  if (m_boxes.size() > kMostBoxes) {
    m_boxes.erase(std::max_element(m_boxes.begin(), m_boxes.end(),
                                   [](const Box& a, const Box& b) { return a.opens < b.opens; }));
  }
  Refresh();
}

void DeskNotes::Refresh() {
  const auto now = m_parts.clock.Now();
  const std::int64_t nowSeconds = UnixSeconds(now);
  std::erase_if(m_boxes, [nowSeconds](const Box& box) { return box.opens <= nowSeconds; });
  AnsiText next;
  const auto soonest = std::min_element(
      m_boxes.begin(), m_boxes.end(), [](const Box& a, const Box& b) { return a.opens < b.opens; });
  if (soonest != m_boxes.end()) {
    const text::ProgramTexts::DeskTexts& texts = text::Texts().desk;
    next = texts.next + soonest->gift + texts.times + soonest->count + texts.room + soonest->room +
           texts.separator + std::to_string(soonest->opens - nowSeconds) + texts.opensIn;
  }
  Say(kNextTopic, next, m_nextSaid);
  Say(kFiltersTopic, DescribeFilters(m_parts.filters, m_parts.quiet, now), m_filtersSaid);
  // Each second while a box waits, to count it down; each minute for the quiet hours' edge.
  const int period = !m_boxes.empty() ? kTickMs : (m_parts.quiet.Empty() ? 0 : 60 * kTickMs);
  m_parts.timer.SetPeriod(period);
}

void DeskNotes::Say(const char* topic, const AnsiText& text, AnsiText& said) const {
  if (text == said) return;
  said = text;
  if (m_parts.notes) m_parts.notes(topic, text);
}

}  // namespace kestrova::alerts
