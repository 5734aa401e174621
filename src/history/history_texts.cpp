#include "history/history_texts.h"

#include <string>

#include "text/code_page.h"

namespace kestrova::history {
namespace {

const char* Why(StoreStatus status) {
  switch (status) {
    case StoreStatus::Ok:
      break;
    case StoreStatus::CannotOpen:
      return "无法打开数据库文件";
    case StoreStatus::Locked:
      return "数据库被其他程序锁定";
    case StoreStatus::ReadOnly:
      return "数据库只读";
    case StoreStatus::Corrupt:
      return "数据库文件已损坏";
    case StoreStatus::Full:
      return "磁盘或数据库已满";
    case StoreStatus::NewerSchema:
      return "数据库来自更新版本的 Kestrova";
    case StoreStatus::NotHistory:
      return "文件不是 Kestrova 的历史数据库";
    case StoreStatus::Failed:
      break;
  }
  return "数据库出错";
}

}  // namespace

AnsiText OffNote(StoreStatus status) {
  return text::Utf8ToGbk(std::string("历史记录已关闭（") + Why(status) + "），本次运行不再保存");
}

AnsiText DroppedNote(std::uint64_t dropped) {
  return text::Utf8ToGbk("历史记录写入跟不上，已有 " + std::to_string(dropped) + " 行未保存");
}

}  // namespace kestrova::history
