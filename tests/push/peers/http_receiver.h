#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A webhook receiver on 127.0.0.1 with an ephemeral port, for the push tests and the latency
// bench: it records each request (method, path, headers, body, when it came) and answers as its
// responder says: a status, headers, and a body that ends, or one that never does. Connections
// are kept alive, each served on a thread of its own. Until Listen() the port is bound but not
// listening, so that a connection is refused there.
namespace kestrova::push::testing {

class Channel;

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::chrono::steady_clock::time_point at;
};

// An answer. A status alone answers with an empty body; 0 closes the connection without an
// answer.
struct Reply {
  // How the body goes: it ends; it stops after its first bytes with more announced, and the
  // connection is held open; or it keeps coming, chunk after chunk, without end.
  enum class Body { Ends, Stalls, Streams };

  Reply(int code) : status(code) {}  // NOLINT(google-explicit-constructor): the usual answer
  Reply(int code, std::vector<std::string> extraHeaders, Body how = Body::Ends)
      : status(code), headers(std::move(extraHeaders)), body(how) {}

  // An answer whose body, which ends, is `json`: a push service's verdict.
  static Reply Json(int code, std::string json) {
    Reply reply(code, {"Content-Type: application/json"});
    reply.content = std::move(json);
    return reply;
  }

  int status;
  std::vector<std::string> headers{};  // "Name: value"
  Body body = Body::Ends;
  std::string content{};  // the body of one that ends
};

class HttpReceiver {
 public:
  using Responder = std::function<Reply(const ReceivedRequest& request)>;

  enum class Start { Listening, Refusing };

  // With `tls` the receiver speaks TLS with that context, which the caller keeps alive.
  explicit HttpReceiver(Responder responder, Start start = Start::Listening,
                        SSL_CTX* tls = nullptr);
  ~HttpReceiver();
  HttpReceiver(const HttpReceiver&) = delete;
  HttpReceiver& operator=(const HttpReceiver&) = delete;

  int Port() const { return m_port; }
  std::string Origin() const;  // "http://127.0.0.1:PORT" (https:// with TLS)
  void Listen();

  std::vector<ReceivedRequest> Requests() const;
  // Waits, within `bound`, until `done` holds for the requests so far.
  bool WaitFor(const std::function<bool(const std::vector<ReceivedRequest>&)>& done,
               std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  void Accept();
  void Serve(int fd);
  // Whether the connection stays open for another request.
  bool Answer(Channel& channel, const Reply& reply);

  Responder m_responder;
  SSL_CTX* m_tls;
  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<ReceivedRequest> m_requests;
  std::vector<int> m_connections;
  std::vector<std::thread> m_servers;
  std::thread m_acceptor;
};

}  // namespace kestrova::push::testing
