#pragma once

#include <QString>

// What the adapters show on their own: the desktop notifications' texts and the note beside the
// status when there is no notification service. Their English lines for standard error stay
// beside the code that writes them.
namespace kestrova::adapters {

struct AdaptersTexts {
  struct NotificationTexts {
    QString opensIn;    // "%1 秒后开抢 · " before a reminder's gift
    QString moreBoxes;  // "又有 %1 个礼包火箭": a summary's head
    QString best;       // " · 最高 " before the summary's most valuable gift
    QString room;       // " · 房间 " before the room number
    QString openRoom;   // the action that opens the room's page
    QString noService;  // the note beside the status while no server answers
  } notification;
};

const AdaptersTexts& Texts();

}  // namespace kestrova::adapters
