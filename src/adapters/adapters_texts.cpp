#include "adapters/adapters_texts.h"

namespace kestrova::adapters {

const AdaptersTexts& Texts() {
  static const AdaptersTexts kTexts{
      .notification =
          {
              .opensIn = QStringLiteral("%1 秒后开抢 · "),
              .moreBoxes = QStringLiteral("又有 %1 个礼包火箭"),
              .best = QStringLiteral(" · 最高 "),
              .room = QStringLiteral(" · 房间 "),
              .openRoom = QStringLiteral("打开直播间"),
              .noService = QStringLiteral("桌面通知不可用（没有通知服务）"),
          },
  };
  return kTexts;
}

}  // namespace kestrova::adapters
