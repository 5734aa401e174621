#include "peers/http_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace kestrova::push::testing {

// One accepted connection, plain or TLS, read and written blocking. The receiver's destructor
// shuts the socket down, which ends a read that is waiting.
class Channel {
 public:
  Channel(int fd, SSL_CTX* tls) : m_fd(fd) {
    if (tls == nullptr) return;
    m_ssl = SSL_new(tls);
    SSL_set_fd(m_ssl, fd);
    m_failed = SSL_accept(m_ssl) != 1;
  }
  ~Channel() {
    if (m_ssl != nullptr) SSL_free(m_ssl);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool Failed() const { return m_failed; }
  long Read(char* buffer, std::size_t size) {
    return m_ssl != nullptr ? SSL_read(m_ssl, buffer, static_cast<int>(size))
                            : ::recv(m_fd, buffer, size, 0);
  }
  // False once the peer is gone.
  bool Write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const long sent =
          m_ssl != nullptr
              ? SSL_write(m_ssl, bytes.data() + done, static_cast<int>(bytes.size() - done))
              : ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += static_cast<std::size_t>(sent);
    }
    return true;
  }

 private:
  int m_fd;
  SSL* m_ssl = nullptr;
  bool m_failed = false;
};

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The head of a request: its line and headers. False when it is not HTTP.
bool ParseHead(const std::string& head, ReceivedRequest& request) {
  std::size_t lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  const std::size_t space = line.find(' ');
  const std::size_t second = line.find(' ', space + 1);
  if (space == std::string::npos || second == std::string::npos) return false;
  request.method = line.substr(0, space);
  request.path = line.substr(space + 1, second - space - 1);
  while (lineEnd != std::string::npos && lineEnd + 2 < head.size()) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string header = head.substr(start, lineEnd - start);
    const std::size_t colon = header.find(':');
    if (colon == std::string::npos) continue;
    std::string value = header.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    request.headers[Lower(header.substr(0, colon))] = value;
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 401:
      return "Unauthorized";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

HttpReceiver::HttpReceiver(Responder responder, Start start, SSL_CTX* tls)
    : m_responder(std::move(responder)), m_tls(tls) {
  m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
  m_port = ntohs(address.sin_port);
  if (start == Start::Listening) Listen();
}

HttpReceiver::~HttpReceiver() {
  m_stop = true;
  if (m_acceptor.joinable()) m_acceptor.join();
  {
    const std::lock_guard lock(m_mutex);
    for (const int fd : m_connections) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& server : m_servers) server.join();
  ::close(m_listener);
}

std::string HttpReceiver::Origin() const {
  return std::string(m_tls != nullptr ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(m_port);
}

void HttpReceiver::Listen() {
  if (m_acceptor.joinable()) return;
  ::listen(m_listener, 16);
  m_acceptor = std::thread([this] { Accept(); });
}

std::vector<ReceivedRequest> HttpReceiver::Requests() const {
  const std::lock_guard lock(m_mutex);
  return m_requests;
}

bool HttpReceiver::WaitFor(const std::function<bool(const std::vector<ReceivedRequest>&)>& done,
                           std::chrono::milliseconds bound) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, bound, [&] { return done(m_requests); });
}

void HttpReceiver::Accept() {
  while (!m_stop) {
    pollfd ready{m_listener, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::lock_guard lock(m_mutex);
    m_connections.push_back(fd);
    m_servers.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpReceiver::Serve(int fd) {
  {
    Channel channel(fd, m_tls);
    std::string pending;
    char buffer[8192];
    while (!m_stop && !channel.Failed()) {
      const std::size_t headEnd = pending.find("\r\n\r\n");
      if (headEnd == std::string::npos) {
        const long got = channel.Read(buffer, sizeof buffer);
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      ReceivedRequest request;
      if (!ParseHead(pending.substr(0, headEnd + 2), request)) break;
      const auto length = request.headers.count("content-length") != 0
                              ? std::strtoul(request.headers["content-length"].c_str(), nullptr, 10)
                              : 0UL;
      while (pending.size() < headEnd + 4 + length) {
        const long got = channel.Read(buffer, sizeof buffer);
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
      }
      if (pending.size() < headEnd + 4 + length) break;
      request.body = pending.substr(headEnd + 4, length);
      pending.erase(0, headEnd + 4 + length);
      request.at = std::chrono::steady_clock::now();
      const Reply reply = m_responder(request);
      {
        const std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
      }
      m_changed.notify_all();
      if (!Answer(channel, reply)) break;
    }
  }
  const std::lock_guard lock(m_mutex);
  m_connections.erase(std::find(m_connections.begin(), m_connections.end(), fd));
  ::close(fd);
}

bool HttpReceiver::Answer(Channel& channel, const Reply& reply) {
  if (reply.status == 0) return false;
  std::string head =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
  for (const std::string& header : reply.headers) head += header + "\r\n";
  switch (reply.body) {
    case Reply::Body::Ends:
      return channel.Write(head + "Content-Length: " + std::to_string(reply.content.size()) +
                           "\r\n\r\n" + reply.content);
    case Reply::Body::Stalls: {
      // A tenth of what is announced, then nothing until the client or the receiver gives up.
      if (!channel.Write(head + "Content-Length: 1000\r\n\r\n" + std::string(100, 'x'))) {
        return false;
      }
      char ignored[512];
      while (!m_stop && channel.Read(ignored, sizeof ignored) > 0) {
      }
      return false;
    }
    case Reply::Body::Streams: {
      if (!channel.Write(head + "Transfer-Encoding: chunked\r\n\r\n")) return false;
      const std::string chunk = "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
      while (!m_stop && channel.Write(chunk)) {
      }
      return false;
    }
  }
  return false;
}

}  // namespace kestrova::push::testing
