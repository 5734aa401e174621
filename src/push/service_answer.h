#pragma once

#include <string>
#include <string_view>

#include "push/receiver.h"

// What a group bot's answer says. The bots answer HTTP 200 whether or not the message reached
// the group (a wrong signature, a missing keyword, a group the bot is not in), and say which in
// the body: the status line alone would count every one of those as delivered.
namespace kestrova::push {

// Whether the receiver's verdict is in its answer's body, which must then be read to the end.
bool AnswerInBody(ReceiverKind kind);

struct ServiceVerdict {
  enum class Outcome {
    Delivered,
    Failed,      // the service said no; `text` has its words
    Unreadable,  // no verdict in the body (not JSON, or none of the service's fields)
  };
  Outcome outcome = Outcome::Unreadable;
  // For a failure: its code and the service's own words ("errcode 310000: sign not match"),
  // one line, at most a couple of hundred bytes, with the receiver's secrets as "***".
  std::string text;
};

// The answer's body as the receiver's service writes it: OneBot's status ("ok" or "async" is
// delivery, "failed" a failure, with its retcode and wording), WeCom's and DingTalk's errcode
// and Feishu's code (0 is delivery), with errmsg or msg for a failure.
ServiceVerdict JudgeServiceAnswer(const Receiver& receiver, std::string_view body);

}  // namespace kestrova::push
