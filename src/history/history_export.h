#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "history/history_store.h"

// `kestrova history`: the stored rows written out for spreadsheets and tools, and the statistics
// as text. Pure functions over values; safe on any thread.
namespace kestrova::history {

enum class ExportFormat {
  Csv,   // RFC 4180 with a header line, UTF-8, texts guarded against formulas
  Json,  // one object per line: the row log's JSON with the stored fields
  Tsv,   // the row log's lines: the eight cells separated by tabs
};

// The CSV header line and one row, each ending in CRLF as RFC 4180 has it. The columns are the
// JSON object's keys, in its order.
void AppendCsvHeader(std::string& out);
// One row in `format`, appended.
void AppendExportRow(const StoredRow& row, ExportFormat format, std::string& out);

// One CSV field. Its controls are made visible as the row log makes them (text::AppendVisibleText:
// a tab or a line break a space, any other control U+FFFD), since an export is often read on a
// terminal. A text that a spreadsheet would take for a formula (it begins with "=", "+", "-",
// "@", a tab or a carriage return) gets a leading "'", the usual advice for data written by
// strangers; a field with a comma or a quote is quoted, its quotes doubled.
void AppendCsvText(std::string_view text, std::string& out);

// A moment as the command line gives it, in Unix milliseconds: "30m", "24h" or "7d" before
// `nowMs`, or an ISO date "2024-05-01" (its start), optionally with a time "2024-05-01T08:30" or
// "2024-05-01 08:30:15", on the list's clock (UTC+8). Nothing for anything else.
std::optional<std::int64_t> ParseWhen(std::string_view text, std::int64_t nowMs);

// The statistics as aligned text tables: per day and gift kind, then the top rooms, anchors and
// givers.
std::string FormatStats(const HistoryStats& stats);

// "2024-05-01" for a day number of HistoryStats (days since 1970-01-01 on the list's clock).
std::string DayText(std::int64_t day);

}  // namespace kestrova::history
