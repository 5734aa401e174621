#pragma once

#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "ports/ports.h"

namespace kestrova::window {

// The Window port without a window, for --headless: it holds what the gate, the links and the
// rows read back (the caption and state of 按钮1, the status panes, the two hidden edit boxes),
// starts with both check boxes off (no sound, no browser on a server), keeps no rows (they go to
// the row log), and writes every change of status pane 1 and every message box to `status` as
// one timestamped line. GUI (main) thread only.
class HeadlessWindow final : public ports::Window {
 public:
  explicit HeadlessWindow(std::FILE* status = stderr);

  // Told whenever 按钮1 becomes enabled or disabled.
  void WhenButtonEnabled(std::function<void(bool enabled)> told) {
    m_onButtonEnabled = std::move(told);
  }

  AnsiText ButtonCaption() const override { return m_caption; }
  void SetButtonCaption(const AnsiText& caption) override { m_caption = caption; }
  bool ButtonEnabled() const override { return m_buttonEnabled; }
  void SetButtonEnabled(bool enabled) override;
  AnsiText StatusText(int pane) const override;
  void SetStatusText(int pane, const AnsiText& text) override;
  bool IsChecked(ports::CheckBox /*box*/) const override { return false; }
  AnsiText EditText(ports::EditBox box) const override;
  int InsertRow(int index) override;
  void SetCell(int /*row*/, int /*column*/, const AnsiText& /*text*/) override {}
  AnsiText CellText(int /*row*/, int /*column*/) const override { return {}; }
  int RowCount() const override { return m_rows; }
  int SelectedRow() const override { return -1; }
  void ShowMessage(const AnsiText& text, const AnsiText& caption) override;

  // A standing note (ports::Notes): a changed one is written as a line of its own, a withdrawn
  // one is not.
  void SetNote(const std::string& topic, const AnsiText& text);

 private:
  std::FILE* m_status;
  AnsiText m_caption;
  bool m_buttonEnabled = false;
  std::array<AnsiText, 2> m_panes;
  int m_rows = 0;
  std::map<std::string, AnsiText> m_notes;
  std::function<void(bool enabled)> m_onButtonEnabled;
};

}  // namespace kestrova::window
