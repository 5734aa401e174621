#pragma once

#include <QObject>
#include <cstdint>
#include <memory>

#include "config/config_gate.h"

namespace kestrova::adapters {

// The gate's downloads on a thread of their own (config::ConfigDownload), with each result
// handed back to the GUI thread through the event loop. A result that arrives after Cancel(),
// after a newer Start() or after this object is gone is dropped. GUI thread only.
class QtConfigDownloader final : public config::ConfigDownloader {
 public:
  explicit QtConfigDownloader(config::FetchOptions options = {});
  ~QtConfigDownloader() override;
  QtConfigDownloader(const QtConfigDownloader&) = delete;
  QtConfigDownloader& operator=(const QtConfigDownloader&) = delete;

  void Start(const AnsiText& url, Done done) override;
  void Cancel() override;

 private:
  config::FetchOptions m_options;
  // Receives the posted results; declared before the download so that the download's thread
  // has ended before it goes.
  QObject m_receiver;
  std::unique_ptr<config::ConfigDownload> m_download;
  std::uint64_t m_generation = 0;
};

}  // namespace kestrova::adapters
