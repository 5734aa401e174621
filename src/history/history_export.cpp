#include "history/history_export.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <vector>

#include "rows/row_log.h"
#include "text/visible_text.h"

namespace kestrova::history {
namespace {

constexpr std::array<std::string_view, 20> kCsvColumns{
    "giver",        "anchor",       "gift",  "count",      "room", "giftTime", "grabEnds",
    "giftTimeText", "grabEndsText", "url",   "receivedAt", "id",   "boxOpens", "boxCloses",
    "giftId",       "category",     "value", "alert",      "link", "giftBox"};

void AppendNumber(std::int64_t number, std::string& out) {
  std::array<char, 24> digits{};
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), number);
  out.append(digits.data(), end);
}

void AppendOptional(const std::optional<std::int64_t>& number, std::string& out) {
  if (number) AppendNumber(*number, out);
}

// "1700000001.042": Unix seconds with milliseconds, as the JSON row has them.
void AppendSecondsWithMs(std::int64_t ms, std::string& out) {
  if (ms < 0) {
    out += '-';
    ms = -ms;
  }
  AppendNumber(ms / 1000, out);
  const auto fraction = static_cast<int>(ms % 1000);
  out += '.';
  out += static_cast<char>('0' + fraction / 100);
  out += static_cast<char>('0' + fraction / 10 % 10);
  out += static_cast<char>('0' + fraction % 10);
}

void AppendCsvRow(const StoredRow& row, std::string& out) {
  // The moments the JSON row gives: null unless the gift carried its own time.
  rows::RocketRow moments;
  moments.giftSeconds = row.timeOfItsOwn ? row.giftSeconds : std::nullopt;
  const std::optional<AnsiText> url = row.room.empty() ? std::nullopt : rows::RoomPageUrl(row.room);
  const auto text = [&out](std::string_view field) {
    AppendCsvText(field, out);
    out += ',';
  };
  const auto number = [&out](const std::optional<std::int64_t>& field) {
    AppendOptional(field, out);
    out += ',';
  };
  text(row.giver);
  text(row.anchor);
  text(row.gift);
  text(row.count);
  text(row.room);
  number(moments.giftSeconds);
  number(rows::GiftGrabEnds(moments));
  text(row.giftTimeText);
  text(row.grabEndsText);
  text(url ? std::string_view(*url) : std::string_view());
  AppendSecondsWithMs(row.receivedMs, out);
  out += ',';
  text(row.id);
  number(row.boxOpens);
  number(row.boxCloses);
  text(row.giftId);
  text(row.category);
  number(row.value);
  out += row.alert ? "true," : "false,";
  number(row.link);
  out += row.giftBox ? "true" : "false";
  out += "\r\n";
}

// Whether a character takes two terminal cells: CJK, Hangul, full-width forms, emoji.
bool IsWide(char32_t code) {
  constexpr std::pair<char32_t, char32_t> kWide[] = {
      {0x1100, 0x115F}, {0x2E80, 0xA4CF}, {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},  {0xFE30, 0xFE4F},
      {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1FAFF}, {0x20000, 0x3FFFD}};
  return std::any_of(std::begin(kWide), std::end(kWide), [code](const auto& range) {
    return code >= range.first && code <= range.second;
  });
}

// Columns of display width.
std::size_t DisplayWidth(std::string_view utf8) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    i += length;
    width += IsWide(code) ? 2 : 1;
  }
  return width;
}

// Rows of cells written as columns, each as wide as its widest cell, two spaces apart; numbers
// (every column but the first `texts`) aligned to the right.
class TextTable {
 public:
  explicit TextTable(std::size_t texts) : m_texts(texts) {}
  void Add(std::vector<std::string> cells) { m_rows.push_back(std::move(cells)); }

  void AppendTo(std::string& out) const {
    std::vector<std::size_t> widths;
    for (const auto& row : m_rows) {
      widths.resize(std::max(widths.size(), row.size()));
      for (std::size_t c = 0; c < row.size(); ++c) {
        widths[c] = std::max(widths[c], DisplayWidth(row[c]));
      }
    }
    for (const auto& row : m_rows) {
      std::string line;
      for (std::size_t c = 0; c < row.size(); ++c) {
        const std::string padding(widths[c] - DisplayWidth(row[c]), ' ');
        if (c > 0) line += "  ";
        if (c < m_texts) {
          line += row[c] + padding;
        } else {
          line += padding + row[c];
        }
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
  }

 private:
  std::size_t m_texts;
  std::vector<std::vector<std::string>> m_rows;
};

std::vector<std::string> TallyCells(const Tally& tally) {
  return {std::to_string(tally.rockets), std::to_string(tally.giftBoxRockets),
          std::to_string(tally.value)};
}

void AppendRanking(const char* title, const char* who, const std::vector<NamedTally>& ranking,
                   std::string& out) {
  out += std::string("\n") + title + "\n";
  if (ranking.empty()) {
    out += "(none)\n";
    return;
  }
  TextTable table(2);
  table.Add({"#", who, "rockets", "gift-box rockets", "鱼翅"});
  int place = 0;
  for (const NamedTally& named : ranking) {
    std::vector<std::string> cells{std::to_string(++place), named.name};
    for (std::string& cell : TallyCells(named.tally)) cells.push_back(std::move(cell));
    table.Add(std::move(cells));
  }
  table.AppendTo(out);
}

// A whole number of at most `digits` digits at `text[at]`, the position moved past it.
std::optional<int> Digits(std::string_view text, std::size_t& at, std::size_t digits) {
  if (at + digits > text.size()) return std::nullopt;
  int number = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  at += digits;
  return number;
}

}  // namespace

void AppendCsvText(std::string_view text, std::string& out) {
  const bool formula =
      !text.empty() && (text.front() == '=' || text.front() == '+' || text.front() == '-' ||
                        text.front() == '@' || text.front() == '\t' || text.front() == '\r');
  // An export is often read on a terminal: the row log's rule keeps a name from acting on it.
  // Most texts hold no byte that could start a control, and are taken as they stand.
  thread_local std::string visible;
  if (std::ranges::any_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F || (byte & 0xDFU) == 0xC2;
      })) {
    visible.clear();
    text::AppendVisibleText(text, visible);
    text = visible;
  }
  const bool quoted = formula || text.find_first_of(",\"\r\n") != std::string_view::npos;
  if (quoted) out += '"';
  if (formula) out += '\'';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  if (quoted) out += '"';
}

void AppendCsvHeader(std::string& out) {
  for (std::size_t i = 0; i < kCsvColumns.size(); ++i) {
    if (i > 0) out += ',';
    out += kCsvColumns[i];
  }
  out += "\r\n";
}

void AppendExportRow(const StoredRow& row, ExportFormat format, std::string& out) {
  switch (format) {
    case ExportFormat::Csv:
      AppendCsvRow(row, out);
      return;
    case ExportFormat::Json: {
      thread_local nlohmann::ordered_json object = nlohmann::ordered_json::object();
      FillStoredRowJson(row, object);
      out += rows::JsonLine(object);
      return;
    }
    case ExportFormat::Tsv:
      rows::AppendRowLogLine(ToRocketRow(row), out);
      return;
  }
}

namespace {

// "30m", "24h", "7d" before nowMs; nothing for another text.
std::optional<std::int64_t> ParseSpanBack(std::string_view text, std::int64_t nowMs) {
  if (text.size() < 2) return std::nullopt;
  const char unit = text.back();
  const std::int64_t unitMs = unit == 'm'   ? 60'000
                              : unit == 'h' ? 3'600'000
                              : unit == 'd' ? 86'400'000
                                            : 0;
  if (unitMs == 0) return std::nullopt;
  std::int64_t count = 0;
  const char* end = text.data() + text.size() - 1;
  const auto [stop, error] = std::from_chars(text.data(), end, count);
  // A century back is more than any history holds, and keeps the product in range.
  if (error != std::errc() || stop != end || count < 0 ||
      count * unitMs > 100LL * 366 * 86'400'000) {
    return std::nullopt;
  }
  return nowMs - count * unitMs;
}

// "T08:30" or " 08:30:15" after a date: the seconds into the day.
std::optional<std::int64_t> ParseTimeOfDay(std::string_view text) {
  std::size_t at = 1;
  if (text.empty() || (text[0] != 'T' && text[0] != ' ')) return std::nullopt;
  const std::optional<int> hour = Digits(text, at, 2);
  if (!hour || at >= text.size() || text[at++] != ':') return std::nullopt;
  const std::optional<int> minute = Digits(text, at, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  if (at < text.size()) {
    const std::optional<int> s = text[at++] == ':' ? Digits(text, at, 2) : std::nullopt;
    if (!s || at != text.size()) return std::nullopt;
    second = *s;
  }
  if (*hour > 23 || *minute > 59 || second > 59) return std::nullopt;
  return *hour * 3600LL + *minute * 60LL + second;
}

// "2024-05-01", "2024-05-01T08:30" or "2024-05-01 08:30:15" on the list's clock.
std::optional<std::int64_t> ParseListClockDate(std::string_view text) {
  std::size_t at = 0;
  const auto separator = [&text, &at](char expected) {
    return at < text.size() && text[at++] == expected;
  };
  const std::optional<int> year = Digits(text, at, 4);
  if (!year || !separator('-')) return std::nullopt;
  const std::optional<int> month = Digits(text, at, 2);
  if (!month || !separator('-')) return std::nullopt;
  const std::optional<int> day = Digits(text, at, 2);
  if (!day) return std::nullopt;
  const std::optional<std::int64_t> time = at < text.size() ? ParseTimeOfDay(text.substr(at)) : 0;
  if (!time) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return (days * 86400 + *time - kListClockOffsetSeconds) * 1000;
}

}  // namespace

std::optional<std::int64_t> ParseWhen(std::string_view text, std::int64_t nowMs) {
  if (std::optional<std::int64_t> back = ParseSpanBack(text, nowMs)) return back;
  return ParseListClockDate(text);
}

std::string DayText(std::int64_t day) {
  const std::chrono::year_month_day date{
      std::chrono::sys_days(std::chrono::days(static_cast<int>(day)))};
  const auto twoDigits = [](unsigned number) {
    return std::string{static_cast<char>('0' + number / 10 % 10),
                       static_cast<char>('0' + number % 10)};
  };
  return std::to_string(static_cast<int>(date.year())) + "-" +
         twoDigits(static_cast<unsigned>(date.month())) + "-" +
         twoDigits(static_cast<unsigned>(date.day()));
}

std::string FormatStats(const HistoryStats& stats) {
  std::string out;
  out += "Rockets kept: " + std::to_string(stats.total.rockets) +
         ", with a gift box: " + std::to_string(stats.total.giftBoxRockets) + ", worth " +
         std::to_string(stats.total.value) + " 鱼翅 where the gift's worth is known.\n";
  out +=
      "Kestrova lists and keeps only rockets that carry a gift box, so the two counts agree.\n"
      "Days are on the list's clock (UTC+8).\n";

  out += "\nBy day and gift\n";
  if (stats.byDayAndGift.empty()) {
    out += "(none)\n";
  } else {
    TextTable table(2);
    table.Add({"day", "gift", "rockets", "gift-box rockets", "鱼翅"});
    for (const DayGiftTally& entry : stats.byDayAndGift) {
      std::vector<std::string> cells{DayText(entry.day), entry.gift};
      for (std::string& cell : TallyCells(entry.tally)) cells.push_back(std::move(cell));
      table.Add(std::move(cells));
    }
    table.AppendTo(out);
  }
  AppendRanking("Top 10 rooms", "room", stats.topRooms, out);
  AppendRanking("Top 10 anchors", "anchor (room)", stats.topAnchors, out);
  AppendRanking("Top 10 givers", "giver", stats.topGivers, out);
  return out;
}

}  // namespace kestrova::history
