#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "alerts/alert_filter.h"
#include "alerts/quiet_hours.h"
#include "ports/ports.h"
#include "rows/row_sink.h"

// What the desk says of itself beside the status (and in the tray's tooltip): which box opens
// next, so that the viewer knows where to be, and what keeps alerts back (the filters and the
// quiet hours), so that a silent evening is not taken for a broken program. GUI thread only.
namespace kestrova::alerts {

// The filters and quiet hours in a few words, "只提醒 ≥2000 鱼翅 · 免打扰至 08:00"; empty when
// nothing keeps an alert back. Inside quiet hours they say when they end, outside them when
// they are.
AnsiText DescribeFilters(const AlertFilterSettings& filters, const QuietHours& quiet,
                         std::chrono::system_clock::time_point now);

// Watches the rows that alert live and names the one whose box opens next among those whose
// opening is known and ahead: "下一个：宇宙飞船 ×2 · 房间 288016 · 23 秒后开抢" (topic
// kNextTopic), counted down each second and withdrawn once none waits. It keeps the filters'
// note (kFiltersTopic) up to date as the quiet hours begin and end.
class DeskNotes final : public rows::RowSink {
 public:
  static constexpr const char* kNextTopic = "next-box";
  static constexpr const char* kFiltersTopic = "filters";
  // Boxes it keeps in mind at once; past that the one that opens last goes.
  static constexpr std::size_t kMostBoxes = 256;

  struct Parts {
    const ports::Clock& clock;
    ports::Timer& timer;  // its own, ticking each second
    ports::Notes notes;
    AlertFilterSettings filters = {};
    QuietHours quiet = {};
  };
  explicit DeskNotes(Parts parts);
  ~DeskNotes();
  DeskNotes(const DeskNotes&) = delete;
  DeskNotes& operator=(const DeskNotes&) = delete;
  DeskNotes(DeskNotes&&) = delete;
  DeskNotes& operator=(DeskNotes&&) = delete;

  void OnRow(const rows::RocketRow& row) override;
  void OnRowUpdated(const rows::RocketRow& row) override;
  // Says both notes as they stand now.
  void Refresh();

 private:
  struct Box {
    AnsiText id;
    AnsiText gift;
    AnsiText count;
    AnsiText room;
    std::int64_t opens = 0;  // Unix seconds
  };
  void Remember(const rows::RocketRow& row);
  void Say(const char* topic, const AnsiText& text, AnsiText& said) const;

  Parts m_parts;
  std::vector<Box> m_boxes;
  AnsiText m_nextSaid;
  AnsiText m_filtersSaid;
};

}  // namespace kestrova::alerts
