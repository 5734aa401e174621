#include "adapters/qt_config_downloader.h"

#include <QMetaObject>
#include <utility>

namespace kestrova::adapters {

QtConfigDownloader::QtConfigDownloader(config::FetchOptions options)
    : m_options(std::move(options)) {}

QtConfigDownloader::~QtConfigDownloader() {
  Cancel();
}

void QtConfigDownloader::Start(const AnsiText& url, Done done) {
  Cancel();
  const std::uint64_t generation = m_generation;
  QObject* receiver = &m_receiver;
  m_download = std::make_unique<config::ConfigDownload>(
      url, m_options,
      [this, receiver, generation, done = std::move(done)](config::DownloadResult result) {
        // On the download thread. The receiver outlives the thread (see the header).
        QMetaObject::invokeMethod(
            receiver,
            [this, generation, done, result = std::move(result)]() mutable {
              if (generation == m_generation && done) done(std::move(result));
            },
            Qt::QueuedConnection);
      });
}

void QtConfigDownloader::Cancel() {
  ++m_generation;
  // Cancels the request and waits for its thread, which takes a moment only.
  m_download.reset();
}

}  // namespace kestrova::adapters
