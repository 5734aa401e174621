#include "adapters/termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <utility>

namespace kestrova::adapters {
namespace {

// A signal handler can reach nothing but globals.
std::atomic<int> g_writeFd{-1};  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
constexpr std::array<int, 2> kSignals{SIGINT, SIGTERM};
std::array<struct sigaction, kSignals.size()>
    g_previous{};  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

void OnSignal(int /*signal*/) {
  const int saved = errno;
  const int fd = g_writeFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already holds a wake-up; losing this byte loses nothing.
    static_cast<void>(::write(fd, &byte, 1));
  }
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void()> onSignal)
    : m_onSignal(std::move(onSignal)) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) return;
  m_readFd = fds[0];
  m_writeFd = fds[1];
  g_writeFd.store(m_writeFd);
  m_notifier = new QSocketNotifier(m_readFd, QSocketNotifier::Read, this);
  connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::OnReadable);
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    ::sigaction(kSignals[i], &action, &g_previous[i]);
  }
}

TerminationSignals::~TerminationSignals() {
  if (m_readFd < 0) return;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    ::sigaction(kSignals[i], &g_previous[i], nullptr);
  }
  g_writeFd.store(-1);
  delete m_notifier;
  ::close(m_readFd);
  ::close(m_writeFd);
}

void TerminationSignals::OnReadable() {
  std::array<char, 64> drained{};
  while (::read(m_readFd, drained.data(), drained.size()) > 0) {
  }
  if (m_onSignal) m_onSignal();
}

}  // namespace kestrova::adapters
