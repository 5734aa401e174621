#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "barrage/address_rotation.h"
#include "ports/types.h"

// The platform's gateway names the WebSocket servers that serve a room, as its web client asks
// it: a POST to https://www.douyu.com/lapi/live/gateway/web/ROOM?isH5=1, whose JSON answer lists
// data.wss[] as {domain, port}. --live asks it once the room is known and takes its servers
// instead of the built-in ports; when it fails, the built-in ports stay.
namespace kestrova::transport {

inline constexpr const char* kLiveGatewayPrefix = "https://www.douyu.com/lapi/live/gateway/web/";
// The whole exchange, lookup and TLS included. Links that connect before it is over use the
// built-in ports, so nothing ever waits on the gateway; the bound only ends a hanging request.
inline constexpr int kLiveGatewayTimeoutMs = 5000;
// The answer is a few hundred bytes; one beyond this is not the gateway talking.
inline constexpr qint64 kMaxGatewayAnswerBytes = qint64{64} * 1024;

// prefix + the room (percent-encoded) + "?isH5=1".
QString LiveGatewayUrl(const std::string& prefix, const AnsiText& room);

// The servers of a gateway answer: each data.wss[] entry with a valid host in "domain" and a port
// from 1 to 65535 in "port" (a number, or digits in a string), in order, at most
// kMaxBarrageAddresses; entries of another shape are skipped. Empty when the body is not JSON of
// that shape, or names no usable server.
std::vector<barrage::ServerAddress> ParseLiveGatewayAnswer(const QByteArray& body);

struct LiveGatewayResult {
  std::vector<barrage::ServerAddress> servers;  // empty on a failure
  std::string failure;  // why not, in plain English for --verbose; empty on success
};

// One request at a time over QNetworkAccessManager, on the GUI thread: Qt runs the lookup, the
// connect and TLS without blocking the thread, and the answer arrives as an event, so no thread
// of our own and no hand-over between threads is needed. Certificates are verified against the
// system's CAs; a redirect is followed only to https. GUI thread only.
class LiveGateway final : public QObject {
 public:
  using Done = std::function<void(const LiveGatewayResult& result)>;

  explicit LiveGateway(std::string urlPrefix = kLiveGatewayPrefix,
                       int timeoutMs = kLiveGatewayTimeoutMs, QObject* parent = nullptr);
  ~LiveGateway() override;
  LiveGateway(const LiveGateway&) = delete;
  LiveGateway& operator=(const LiveGateway&) = delete;
  LiveGateway(LiveGateway&&) = delete;
  LiveGateway& operator=(LiveGateway&&) = delete;

  // Asks for the room's servers, replacing a request still running. `done` runs once, later, on
  // the GUI thread, within the timeout (and a turn of the event loop), unless Cancel() or
  // another Ask() comes first.
  void Ask(const AnsiText& room, Done done);
  // Ends a running request without a call of its `done`; harmless when none runs.
  void Cancel();
  bool Busy() const { return m_reply != nullptr; }

 private:
  void OnFinished();
  void Finish(const LiveGatewayResult& result);
  void DropReply();

  std::string m_urlPrefix;
  int m_timeoutMs;
  std::unique_ptr<QNetworkAccessManager> m_network;  // made at the first request
  QPointer<QNetworkReply> m_reply;
  QTimer m_deadline;
  QByteArray m_body;
  std::string m_certificateFailure;
  Done m_done;
};

}  // namespace kestrova::transport
