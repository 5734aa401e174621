#pragma once

#include <QString>
#include <array>

#include "rows/rocket_row.h"

// What the window folder shows: the main window and its list, the statistics window, the
// settings dialog, the tray and the headless window's status lines. 按钮1's captions are not
// here: the core compares them, so the window takes them from text::Texts() in code page 936.
// Object names are not texts either: tests and the core address the controls by them.
namespace kestrova::window {

struct WindowTexts {
  struct MainTexts {
    QString title;        // KestrovaPC版 v1.1, also the first line of the tray's tooltip
    QString hint;         // 透明标签1
    QString soundBox;     // 选择框1
    QString autoOpenBox;  // 选择框2
    QString statusLabel;  // 状态条1's pane 0; the headless window puts it before each status
  } main;

  struct ListTexts {
    std::array<QString, rows::kColumnCount> columnTitles;
    // A cell's tooltip after its text: where the row's box stands now.
    QString opensIn;  // "%1 秒后开抢"
    QString openFor;  // "还可抢 %1 秒"
    QString closed;   // 已结束
    QString muted;    // 不提醒（筛选）: the row matched no alert filter
    // The time columns' header tooltips: the times are the platform's wall clock.
    QString giftTimeTip;
    QString grabEndsTip;
    QString newRows;  // "↑ %1 条新火箭": the badge over the header while the view holds still
    QString newRowsTip;  // 回到最新（Home）
  } list;

  struct StatsTexts {
    QString title;
    QString refresh;
    QString chartTitle;
    QString perHour;        // the chart's vertical axis
    QString otherKinds;     // the band of the gift kinds without one of their own
    QString rocketsColumn;  // the second and third column of the three rankings
    QString valueColumn;
    QString roomsColumn;  // the first column of each ranking
    QString anchorsColumn;
    QString giversColumn;
    QString topRooms;  // the rankings' captions
    QString topAnchors;
    QString topGivers;
    QString reading;     // 正在读取…, until the history's reading comes
    QString readFailed;  // 无法读取历史记录： before the store's own reason
    QString summary;  // "最近 7 天共 %1 个礼包火箭，价值 %2 鱼翅（已知价值的礼物）。"
  } stats;

  struct SettingsTexts {
    QString title;
    QString byDefault;  // after a three-state box's label: the half state leaves it to the program
    QString emptyIsDefault;  // an empty line's placeholder
    QString onePerLine;      // a list's placeholder
    QString save;
    QString cancel;
  } settings;

  struct TrayTexts {
    QString hideWindow;
    QString showWindow;
    QString quit;
    QString openBoxes;  // "可抢或待开的礼包：%1" in the tooltip
    QString noOpenBoxes;
  } tray;
};

const WindowTexts& Texts();

}  // namespace kestrova::window
