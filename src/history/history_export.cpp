#include "history/history_export.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <vector>

#include "rockets/row_log.h"

namespace kestrova::history {
namespace {

constexpr std::array<std::string_view, 20> kCsvColumns{
    "giver",        "anchor",       "gift", "count",      "room",      "giftTime", "grabEnds",
    "giftTimeText", "grabEndsText", "url",  "receivedAt", "id",        "giftId",   "category",
    "value",        "alert",        "link", "boxOpens",   "boxCloses", "giftBox"};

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
  std::array<char, 32> text{};
  const int length =
      std::snprintf(text.data(), text.size(), "%lld.%03lld", static_cast<long long>(ms / 1000),
                    static_cast<long long>(ms % 1000 < 0 ? -(ms % 1000) : ms % 1000));
  out.append(text.data(), static_cast<std::size_t>(std::max(length, 0)));
}

void AppendCsvRow(const StoredRow& row, std::string& out) {
  // The moments the JSON row gives: null unless the gift carried its own time.
  rockets::RocketRow moments;
  moments.giftSeconds = row.timeOfItsOwn ? row.giftSeconds : std::nullopt;
  const std::optional<AnsiText> url =
      row.room.empty() ? std::nullopt : rockets::RoomPageUrl(row.room);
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
  number(rockets::GiftGrabEnds(moments));
  text(row.giftTimeText);
  text(row.grabEndsText);
  text(url ? std::string_view(*url) : std::string_view());
  AppendSecondsWithMs(row.receivedMs, out);
  out += ',';
  text(row.id);
  text(row.giftId);
  text(row.category);
  number(row.value);
  out += row.alert ? "true," : "false,";
  number(row.link);
  number(row.boxOpens);
  number(row.boxCloses);
  out += row.giftBox ? "true" : "false";
  out += "\r\n";
}

// Columns of display width: a CJK character or an emoji takes two terminal cells.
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
    const bool wide = (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
                      (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
                      (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60) ||
                      (code >= 0xFFE0 && code <= 0xFFE6) || (code >= 0x1F300 && code <= 0x1FAFF) ||
                      (code >= 0x20000 && code <= 0x3FFFD);
    width += wide ? 2 : 1;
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
    case ExportFormat::Json:
      out += rockets::JsonLine(StoredRowJson(row));
      return;
    case ExportFormat::Tsv:
      rockets::AppendRowLogLine(ToRocketRow(row), out);
      return;
  }
}

std::optional<std::int64_t> ParseWhen(std::string_view text, std::int64_t nowMs) {
  if (text.size() >= 2 && (text.back() == 'm' || text.back() == 'h' || text.back() == 'd')) {
    std::int64_t count = 0;
    const char* end = text.data() + text.size() - 1;
    const auto [stop, error] = std::from_chars(text.data(), end, count);
    if (error != std::errc() || stop != end || count < 0 || count > 100LL * 366 * 24 * 60) {
      return std::nullopt;
    }
    const std::int64_t unitMs = text.back() == 'm'   ? 60000
                                : text.back() == 'h' ? 3600000
                                                     : 86400000;
    return nowMs - count * unitMs;
  }
  // yyyy-mm-dd, then optionally T or a space and hh:mm, then optionally :ss.
  std::size_t at = 0;
  const std::optional<int> year = Digits(text, at, 4);
  if (!year || at >= text.size() || text[at++] != '-') return std::nullopt;
  const std::optional<int> month = Digits(text, at, 2);
  if (!month || at >= text.size() || text[at++] != '-') return std::nullopt;
  const std::optional<int> day = Digits(text, at, 2);
  if (!day) return std::nullopt;
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (at < text.size()) {
    if (text[at] != 'T' && text[at] != ' ') return std::nullopt;
    ++at;
    const std::optional<int> h = Digits(text, at, 2);
    if (!h || at >= text.size() || text[at++] != ':') return std::nullopt;
    const std::optional<int> m = Digits(text, at, 2);
    if (!m) return std::nullopt;
    hour = *h;
    minute = *m;
    if (at < text.size()) {
      if (text[at++] != ':') return std::nullopt;
      const std::optional<int> s = Digits(text, at, 2);
      if (!s || at != text.size()) return std::nullopt;
      second = *s;
    }
  }
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const std::int64_t seconds =
      days * 86400 + hour * 3600 + minute * 60 + second - kListClockOffsetSeconds;
  return seconds * 1000;
}

std::string DayText(std::int64_t day) {
  const std::chrono::year_month_day date{
      std::chrono::sys_days(std::chrono::days(static_cast<int>(day)))};
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text.data();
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
