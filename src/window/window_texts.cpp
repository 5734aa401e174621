#include "window/window_texts.h"

namespace kestrova::window {

const WindowTexts& Texts() {
  static const WindowTexts kTexts{
      .main =
          {
              .title = QStringLiteral("KestrovaPC版 v1.1"),
              .hint = QStringLiteral("双击可打开直播间"),
              .soundBox = QStringLiteral("音效提示"),
              .autoOpenBox = QStringLiteral("监测到火箭后自动打开斗鱼（火箭较多情况下慎用）"),
              .statusLabel = QStringLiteral("状态:"),
          },
      .list =
          {
              // In the order of rows::Column.
              .columnTitles = {QStringLiteral("礼包"), QStringLiteral("赠送者"),
                               QStringLiteral("被赠送的主播"), QStringLiteral("礼物名称"),
                               QStringLiteral("数量"), QStringLiteral("赠送时间"),
                               QStringLiteral("抢领结束时间"), QStringLiteral("房间ID")},
              .opensIn = QStringLiteral("%1 秒后开抢"),
              .openFor = QStringLiteral("还可抢 %1 秒"),
              .closed = QStringLiteral("已结束"),
              .muted = QStringLiteral("不提醒（筛选）"),
              .giftTimeTip = QStringLiteral("赠送时间，北京时间（UTC+8）"),
              .grabEndsTip = QStringLiteral("赠送时间后 120 秒，北京时间（UTC+8）"),
              .newRows = QStringLiteral("↑ %1 条新火箭"),
              .newRowsTip = QStringLiteral("回到最新（Home）"),
          },
      .stats =
          {
              .title = QStringLiteral("统计 - 礼包火箭"),
              .refresh = QStringLiteral("刷新"),
              .chartTitle = QStringLiteral("最近 7 天每小时的礼包火箭（北京时间）"),
              .perHour = QStringLiteral("个/小时"),
              .otherKinds = QStringLiteral("其他"),
              .rocketsColumn = QStringLiteral("火箭"),
              .valueColumn = QStringLiteral("鱼翅"),
              .roomsColumn = QStringLiteral("房间"),
              .anchorsColumn = QStringLiteral("主播（房间）"),
              .giversColumn = QStringLiteral("送礼者"),
              .topRooms = QStringLiteral("房间前 10 名"),
              .topAnchors = QStringLiteral("主播前 10 名"),
              .topGivers = QStringLiteral("送礼者前 10 名"),
              .reading = QStringLiteral("正在读取…"),
              .readFailed = QStringLiteral("无法读取历史记录："),
              .summary =
                  QStringLiteral("最近 7 天共 %1 个礼包火箭，价值 %2 鱼翅（已知价值的礼物）。"),
          },
      .settings =
          {
              .title = QStringLiteral("设置"),
              .byDefault = QStringLiteral("（半选：默认）"),
              .emptyIsDefault = QStringLiteral("（默认）"),
              .onePerLine = QStringLiteral("每行一个"),
              .save = QStringLiteral("保存"),
              .cancel = QStringLiteral("取消"),
          },
      .tray =
          {
              .hideWindow = QStringLiteral("隐藏窗口"),
              .showWindow = QStringLiteral("显示窗口"),
              .quit = QStringLiteral("退出"),
              .openBoxes = QStringLiteral("可抢或待开的礼包：%1"),
              .noOpenBoxes = QStringLiteral("暂无可抢的礼包"),
          },
  };
  return kTexts;
}

}  // namespace kestrova::window
