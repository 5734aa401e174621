#pragma once

#include <QString>

// What the session and the kept settings show: the list menu's entries, the settings dialog's
// note and group titles, and the notes about the settings file beside the status. Their English
// lines for standard error stay beside the code that writes them.
namespace kestrova::app {

struct AppTexts {
  QString statsMenu;     // 统计…, when there is a history to read
  QString settingsMenu;  // 设置…, when there is a settings file
  // The settings dialog's first line; %1 is the settings file.
  QString settingsIntro;
  // Beside the status once the alert sound cannot play; %1 is the sound system's reason.
  QString chimeFails;
  // The tray's balloon the first time the window closes into it.
  QString goesOnInTray;

  // The dialog's boxes, by the group of a setting's key ("alerts/sound" goes into alerts).
  struct GroupTitles {
    QString connection;
    QString alerts;
    QString filters;
    QString push;
    QString hub;
    QString history;
    QString window;
    QString other;  // a key of no known group, or of none
  } groups;

  // About the settings file, beside the status (topics "settings", "settings-save") and in the
  // dialog.
  struct SettingsTexts {
    QString fileUnusable;  // "…（%1），本次使用默认设置：%2": the reason, then the file
    QString fileUnusableInDialog;  // "…（%1）…另存为 %2.broken": the reason, then the file
    QString notTaken;              // "设置 %1 未采用：%2": the key, then why
    QString conflicting;           // before the options that set one another aside
    QString moreProblems;  // "（共 %1 个问题，见标准错误输出）" after the first problem
    QString cannotSave;    // "无法保存（%1）" under the dialog's boxes
    QString notSaved;      // "设置无法保存（%1）" beside the status
    QString setAside;      // before where the broken file went
  } settings;
};

const AppTexts& Texts();

}  // namespace kestrova::app
