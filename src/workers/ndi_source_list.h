#pragma once
// The NDI source listing of the management API: one tarvex_ndi run in list
// mode, which sends one NdiSourceList message over its list pipe.
#include <boost/asio/steady_timer.hpp>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "workers/named_pipe_reader_async.h"

class NDISourceListPipeReader final : public BaseNamedPipeReaderAsync {
 public:
  // timer: the caller's, cancelled once the one message was handled.
  NDISourceListPipeReader(int32_t id, boost::asio::steady_timer* timer);
  ~NDISourceListPipeReader() override;

  void CancelRead() { BaseNamedPipeReaderAsync::CancelRead(); }
  // {"ndi_sources":[{"name":..,"url_address":..},...]}; false (nothing
  // written) unless a whole list was read.
  bool WriteJson(std::ostream& out) const;

  // One body; done when it was a whole NdiSourceList.
  bool ParseBody(const uint8_t* body, uint64_t size);
  const std::vector<std::pair<std::string, std::string>>& sources() const { return sources_; }
  bool done() const { return done_; }

 private:
  void OnMessage(const std::shared_ptr<SocketBuffer>& body) override;

  boost::asio::steady_timer* timer_;
  std::vector<std::pair<std::string, std::string>> sources_;
  bool done_ = false;
};

// Runs "<server dir>/tarvex_ndi --id=<n> --type=list" and renders what it
// found; false when it could not be started, did not connect within 2 s, or
// sent no whole list within 2 s. Blocks the caller up to about 6 s.
bool ListNdiSourcesJson(std::string& json);
