#pragma once

#include "ports/ports.h"
#include "ports/program_state.h"
#include "rockets/rocket_rows.h"

// The described outputs of a row: the new top row of 超级列表框1, the alert sound and the room's
// page. Each holds references only, which must outlive it. GUI thread only.
namespace kestrova::rockets {

// Inserts the row at index 0 and fills its eight cells.
class WindowRows final : public RowSink {
 public:
  explicit WindowRows(ports::Window& window) : m_window(window) {}
  void OnRow(const RocketRow& row) override;

 private:
  ports::Window& m_window;
};

// Plays the carried alert when SoundAlertFlag, read anew for each row, is exactly 1.
class SoundAlert final : public RowSink {
 public:
  SoundAlert(ports::SoundPlayer& player, const ProgramState& state)
      : m_player(player), m_state(state) {}
  void OnRow(const RocketRow& row) override;

 private:
  ports::SoundPlayer& m_player;
  const ProgramState& m_state;
};

// Opens the room's page when AutoOpenFlag, read anew for each row, is exactly 1 and the room is
// one a page can be opened for (see RoomPageUrl).
class AutoOpen final : public RowSink {
 public:
  AutoOpen(ports::UrlOpener& opener, const ProgramState& state)
      : m_opener(opener), m_state(state) {}
  void OnRow(const RocketRow& row) override;

 private:
  ports::UrlOpener& m_opener;
  const ProgramState& m_state;
};

}  // namespace kestrova::rockets
