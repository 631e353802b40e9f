#include "workers/ndi_source_list.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <sstream>

#include "core/base/child_process.h"
#include "core/base/file_locations.h"
#include "core/base/json_writer.h"
#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "workers/log_pipe.h"
#include "workers/pipe_messages.h"
#include "workers/worker_process.h"

namespace {

// Listing ids restart at 1 in every server process; the private pipe
// directory keeps two servers' pipes apart.
std::atomic<int32_t> g_next_listing_id{1};

constexpr int kConnectMs = 2000;
constexpr int kMessageMs = 2000;
constexpr uint32_t kExitMs = 2000;

}  // namespace

NDISourceListPipeReader::NDISourceListPipeReader(int32_t id, boost::asio::steady_timer* timer)
    : BaseNamedPipeReaderAsync(NdiListPipeName(id)), timer_(timer) {}

NDISourceListPipeReader::~NDISourceListPipeReader() = default;

bool NDISourceListPipeReader::ParseBody(const uint8_t* body, uint64_t size) {
  if (body == nullptr || size == 0) return false;
  PipeFieldReader reader(body, size);
  uint8_t type = 0;
  uint32_t count = 0;
  if (!reader.U8(type) || type != static_cast<uint8_t>(PipeMessageType::NdiSourceList) || !reader.U32(count)) {
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    std::string source_name;
    std::string url;
    if (!reader.String(source_name) || !reader.String(url)) return false;
    sources_.emplace_back(std::move(source_name), std::move(url));
  }
  done_ = true;
  return true;
}

void NDISourceListPipeReader::OnMessage(const std::shared_ptr<SocketBuffer>& body) {
  if (body && !done_) ParseBody(body->Data(), body->Size());
  // The caller's context then runs out of work and the request goes on.
  if (timer_ != nullptr) timer_->cancel();
}

bool NDISourceListPipeReader::WriteJson(std::ostream& out) const {
  if (!done_) return false;
  out << "{\"ndi_sources\":[";
  bool first = true;
  for (const auto& [source_name, url] : sources_) {
    if (!first) out << ",";
    first = false;
    out << "{";
    JsonWriteStringField(out, "name", source_name);
    out << ",";
    JsonWriteStringField(out, "url_address", url);
    out << "}";
  }
  out << "]}";
  return true;
}

bool ListNdiSourcesJson(std::string& json) {
  boost::asio::io_context context;
  boost::asio::steady_timer timer(context);
  const int32_t id = g_next_listing_id.fetch_add(1);
  auto reader = std::make_shared<NDISourceListPipeReader>(id, &timer);
  if (!reader->Create()) {
    LogError("failed to create ndi list pipe %s", reader->name().c_str());
    return false;
  }
  // The worker's own lines (why it found no sources) go to the main log.
  auto log = std::make_shared<LogPipeReader>(NdiListLogPipeName(id));
  const bool log_created = log->Create();
  if (!log_created) LogError("failed to create ndi list log pipe %s", log->name().c_str());
  std::string error;
  auto child = StartWorkerProcess({GetExecutableDir() + "tarvex_ndi", "--id=" + std::to_string(id), "--type=list"},
                                  WorkerProcessOptions{}, &error);
  if (!child) {
    LogError("failed to start tarvex_ndi process error='%s'", error.c_str());
    return false;
  }
  if (log_created) {
    log->SetExpectedPeer(static_cast<pid_t>(child->id()));
    if (log->Connect(kConnectMs)) {
      StartLogPipeReader(log);
    } else {
      LogError("failed to connect ndi list log pipe %s", log->name().c_str());
    }
  }
  reader->SetExpectedPeer(static_cast<pid_t>(child->id()));
  if (!reader->Connect(kConnectMs)) {
    // The worker's own line (relayed above) says why it never connected.
    LogVerbose("failed to connect ndi list pipe %s", reader->name().c_str());
    reader->Close();
    Utils::StopChildProcess(*child, 0);
    return false;
  }
  timer.expires_after(std::chrono::milliseconds(kMessageMs));
  timer.async_wait([reader](const boost::system::error_code& failure) {
    if (!failure) reader->CancelRead();
  });
  if (!reader->Start(context)) {
    reader->Close();
    Utils::StopChildProcess(*child, 0);
    return false;
  }
  context.run();
  reader->Close();
  Utils::StopChildProcess(*child, kExitMs);
  std::ostringstream out;
  if (!reader->WriteJson(out)) return false;
  json = out.str();
  return true;
}
