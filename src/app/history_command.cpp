#include "app/history_command.h"

#include <QFile>
#include <chrono>
#include <string>

#include "history/history_store.h"

namespace kestrova::app {
namespace {

ValueSetter When(std::optional<std::int64_t>& field, std::int64_t nowMs) {
  return [&field, nowMs](const QString& text) -> Complaint {
    field = history::ParseWhen(text.toStdString(), nowMs);
    if (!field) return QStringLiteral("not 30m, 24h, 7d or a date such as 2024-05-01: ") + text;
    return std::nullopt;
  };
}

void Print(std::FILE* stream, const QString& text) {
  const QByteArray bytes = text.toUtf8();
  std::fwrite(bytes.data(), 1, static_cast<std::size_t>(bytes.size()), stream);
}

// Written in large pieces: a million rows are one pass over the file and a few hundred writes.
class Output {
 public:
  explicit Output(std::FILE* out) : m_out(out) { m_buffer.reserve(kFlushAt + 4096); }
  ~Output() { Flush(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  std::string& Buffer() { return m_buffer; }
  void MaybeFlush() {
    if (m_buffer.size() >= kFlushAt) Flush();
  }
  void Flush() {
    std::fwrite(m_buffer.data(), 1, m_buffer.size(), m_out);
    m_buffer.clear();
  }

 private:
  static constexpr std::size_t kFlushAt = 1 << 20;
  std::FILE* m_out;
  std::string m_buffer;
};

}  // namespace

CommandLine HistoryCommandLine(HistoryCommandOptions& options, std::int64_t nowMs) {
  CommandLine line;
  line.program = "kestrova history";
  line.description =
      "Writes the rows Kestrova kept to standard output (CSV by default), or counts them with "
      "--stats.\nWHEN is 30m, 24h or 7d back from now, or a date such as 2024-05-01 (with a time: "
      "2024-05-01T08:30), on the list's clock (UTC+8).";
  line.version = QStringLiteral("kestrova " KESTROVA_VERSION "\n");
  line.options = {
      {.name = "help",
       .shortName = "h",
       .help = "Show this help and exit.",
       .answers = CommandLineStatus::Help},
      {.name = "history",
       .valueName = "FILE",
       .help = "Read this history instead of $XDG_DATA_HOME/kestrova/history.sqlite.",
       .value = OptionValue::Required,
       .setValue = NonEmpty(options.file)},
      {.name = "since",
       .valueName = "WHEN",
       .help = "Only rows received at WHEN or later.",
       .value = OptionValue::Required,
       .setValue = When(options.sinceMs, nowMs)},
      {.name = "until",
       .valueName = "WHEN",
       .help = "Only rows received before WHEN.",
       .value = OptionValue::Required,
       .setValue = When(options.untilMs, nowMs)},
      {.name = "min-value",
       .valueName = "N",
       .help = "Only rows whose gift is known to be worth N 鱼翅 or more.",
       .value = OptionValue::Required,
       .setValue = [&options](const QString& text) -> Complaint {
         bool ok = false;
         const qlonglong value = text.toLongLong(&ok);
         if (!ok || value < 0) return QStringLiteral("not a whole number from 0: ") + text;
         options.minValue = value;
         return std::nullopt;
       }},
      {.name = "format",
       .valueName = "FORMAT",
       .help = "csv (RFC 4180 with a header line; texts that a spreadsheet would run as a "
               "formula begin with '), json (one object per line) or tsv (the lines of "
               "--log-rows).",
       .value = OptionValue::Required,
       .setValue =
           OneOf<history::ExportFormat>({{QStringLiteral("csv"), history::ExportFormat::Csv},
                                         {QStringLiteral("json"), history::ExportFormat::Json},
                                         {QStringLiteral("tsv"), history::ExportFormat::Tsv}},
                                        options.format, QStringLiteral("csv, json or tsv, not "))},
      {.name = "stats",
       .help = "Count instead: rockets, gift-box rockets and 鱼翅 per day and gift kind, and the "
               "top 10 rooms, anchors and givers.",
       .setFlag = [&options](bool on) { options.stats = on; }},
  };
  line.rules = {
      {.judge = [&options](const GivenOptions& given) -> Complaint {
        if (options.stats && given.Has("format")) {
          return QStringLiteral("--format: --stats writes text tables");
        }
        if (options.sinceMs && options.untilMs && *options.untilMs <= *options.sinceMs) {
          return QStringLiteral("--until: not after --since");
        }
        if (!given.Has("history")) {
          options.file =
              QFile::decodeName(QByteArray::fromStdString(history::DefaultHistoryFile()));
        }
        return std::nullopt;
      }},
  };
  return line;
}

int RunHistoryCommand(const QStringList& arguments, std::FILE* out, std::FILE* err) {
  const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  HistoryCommandOptions options;
  const CommandLineResult parsed = ParseCommandLine(HistoryCommandLine(options, nowMs), arguments);
  switch (parsed.status) {
    case CommandLineStatus::Help:
    case CommandLineStatus::Version:
      Print(out, parsed.message);
      return 0;
    case CommandLineStatus::Error:
      Print(err, QStringLiteral("kestrova history: ") + parsed.message +
                     QStringLiteral("\nTry 'kestrova history --help'.\n"));
      return 2;
    case CommandLineStatus::Run:
      break;
  }

  const std::string file = QFile::encodeName(options.file).toStdString();
  if (!QFile::exists(options.file)) {
    Print(err,
          QStringLiteral("kestrova history: no history at ") + options.file + QStringLiteral("\n"));
    return 1;
  }
  history::HistoryStore::Opened opened = history::HistoryStore::Open(file, history::Access::Read);
  if (opened.error) {
    Print(err, QStringLiteral("kestrova history: ") + QString::fromStdString(opened.error.detail) +
                   QStringLiteral("\n"));
    return 1;
  }
  const history::RowQuery query{
      .sinceMs = options.sinceMs, .untilMs = options.untilMs, .minValue = options.minValue};

  history::StoreError error;
  if (options.stats) {
    history::HistoryStats stats;
    error = opened.store->ReadStats(query, stats);
    if (!error) {
      const std::string text = history::FormatStats(stats);
      std::fwrite(text.data(), 1, text.size(), out);
    }
  } else {
    Output output(out);
    if (options.format == history::ExportFormat::Csv) history::AppendCsvHeader(output.Buffer());
    error = opened.store->ReadRows(query, [&output, &options](const history::StoredRow& row) {
      history::AppendExportRow(row, options.format, output.Buffer());
      output.MaybeFlush();
      return true;
    });
  }
  std::fflush(out);
  if (error) {
    Print(err, QStringLiteral("kestrova history: ") + QString::fromStdString(error.detail) +
                   QStringLiteral("\n"));
    return 1;
  }
  return 0;
}

}  // namespace kestrova::app
