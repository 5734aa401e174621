#pragma once

#include <cstdint>

#include "history/history_store.h"
#include "ports/types.h"

// The history's notes beside the status (topic "history"), in code page 936.
namespace kestrova::history {

inline constexpr const char* kNoteTopic = "history";

// "历史记录已关闭（<why>），本次运行不再保存": the history is off for the rest of the run.
AnsiText OffNote(StoreStatus status);
// "历史记录写入跟不上，已有 <N> 行未保存": the queue was full and rows were dropped.
AnsiText DroppedNote(std::uint64_t dropped);

}  // namespace kestrova::history
