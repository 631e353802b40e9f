// File replies of an Http2Connection: a local file with byte ranges and
// HEAD, read straight into the output buffer behind each DATA frame header
// (no copy in between) from a descriptor the reply keeps. A viewer whose
// session was terminated, or whose pay-per-view id is denied, loses the
// stream (RST_STREAM 7) while the connection keeps serving.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/base/config.h"
#include "core/base/file_utils.h"
#include "core/base/logger.h"
#include "core/http/worker_thread.h"
#include "core/http2/http2_connection.h"
#include "core/http_common/http_fields.h"
#include "core/http_common/http_helpers.h"
#include "core/seams/access_control.h"
#include "core/server/server.h"
#include "core/sessions/session_manager.h"

namespace {

constexpr uint8_t kFlagEndStream = 0x1;
constexpr uint32_t kTlsRecordSize = 16384;
// Terminated and denied viewers are looked up at most this often.
constexpr int64_t kDenyCheckSeconds = 3;

std::string Decimal(uint64_t value) {
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

}  // namespace

Http2Connection::FileServerReply::FileServerReply(const RequestServerReply& request, std::string file)
    : BaseServerStreamReply(ServerStreamType::kFile, request.stream_id, request.log, request.origin),
      path(std::move(file)),
      client_address(request.request.client_address),
      ppv_id(request.request.ppv_id),
      content_type(MimeTypeByExtension(path)),
      range_text(request.request.range),
      method(request.method),
      session_id(request.request.session_id),
      activate_session(request.request.activate_session) {
  window_delta = request.window_delta;
}

Http2Connection::FileServerReply::~FileServerReply() {
  if (fd >= 0 && ::close(fd) == 0) LogDebug("closed file fd=%d", fd);
}

bool Http2Connection::FileServerReply::Open() {
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LogDebug("failed to open file='%s' errno=%d", path.c_str(), errno);
    error_status = 404;
    return false;
  }
  LogDebug("opened file='%s' fd=%d", path.c_str(), fd);
  int64_t modification = 0;
  if (!Utils::GetFileStat(fd, file_size, modification)) {
    error_status = 500;
    return false;
  }
  modified = modification > 0 ? static_cast<uint64_t>(modification) : 0;
  // The range is read once the size is known: its 416 names the size.
  HttpByteRange range;
  const bool ranged = !range_text.empty();
  if (ranged && !ParseRange(range_text, range)) {
    LogVerbose("invalid Range field format: %s", range_text.c_str());
    error_status = 416;
    return false;
  }
  uint64_t offset = 0;
  uint64_t count = file_size;
  // The range rules of every other answer: suffix ranges, an end cut to
  // the size, "0-0" one byte.
  if (ranged && !ResolveByteRange(range, file_size, offset, count)) {
    error_status = 416;
    return false;
  }
  has_range = ranged;
  range_start = offset;
  range_end = count == 0 ? offset : offset + count - 1;
  length = count;
  more_body = method == kMethodGet && length > 0;
  return true;
}

bool Http2Connection::FailFileReply(const FileServerReply& reply) {
  return SendHeaderReply(reply.stream_id, reply.log, reply.origin, reply.error_status, {},
                         reply.error_status == 416 ? reply.file_size : kNoRangeSize);
}

bool Http2Connection::WriteFileHeaders(FileServerReply& reply) {
  uint8_t* position = nullptr;
  uint8_t* start = BeginHeaders(position);
  if (start == nullptr) return false;
  const uint32_t status = reply.has_range ? 206 : 200;
  // The line names the status that went out, a 206 included.
  reply.log.SetStatus(static_cast<int32_t>(status));
  if (!EncodeCommonHeaders(position, Decimal(status)) || !EncodeHeader(position, "content-type", reply.content_type) ||
      !EncodeHeader(position, "content-length", Decimal(reply.length)) ||
      !EncodeHeader(position, "accept-ranges", "bytes") || !EncodeHeader(position, "cache-control", "no-cache")) {
    return false;
  }
  if (GetConfig().GetEnableImsProcessing() && reply.modified != 0 &&
      !EncodeHeader(position, "last-modified", FormatHttpDate(static_cast<time_t>(reply.modified)))) {
    return false;
  }
  if (reply.has_range) {
    const std::string range = "bytes " + Decimal(reply.range_start) + "-" + Decimal(reply.range_end) + "/" +
                              Decimal(reply.file_size);
    if (!EncodeHeader(position, "content-range", range)) return false;
  }
  if (!EncodeCorsHeaders(position, reply.origin)) return false;
  const bool end_stream = reply.method == kMethodHead || reply.length == 0 || !reply.more_body;
  EndHeaders(start, position, reply.stream_id, end_stream);
  reply.headers_sent = true;
  reply.send_window += reply.window_delta + static_cast<int64_t>(peer_initial_window_);
  return true;
}

bool Http2Connection::IsClientDenied(const FileServerReply& reply) {
  const int64_t now = std::max(last_event_time_, current_time_);
  if (now - last_ppv_check_ < kDenyCheckSeconds && now >= last_ppv_check_) return false;
  last_ppv_check_ = now;
  if (reply.session_id != 0 && session_manager_ != nullptr && session_manager_->IsSessionTerminated(reply.session_id)) {
    return true;
  }
  if (reply.ppv_id.empty()) return false;
  Server* server = worker_ != nullptr ? worker_->GetServer() : nullptr;
  IClientDenyList* deny = server != nullptr ? server->GetClientDenyList() : nullptr;
  if (deny == nullptr || !deny->IsClientDenied(reply.ppv_id)) return false;
  LogVerbose("disconnecting denied client ip='%s' ppv_id='%s'", reply.client_address.c_str(), reply.ppv_id.c_str());
  return true;
}

bool Http2Connection::WriteFileReply(FileServerReply& reply, bool& wrote, bool& window_blocked) {
  wrote = false;
  window_blocked = false;
  const uint32_t held = output_.Size();
  if (!reply.headers_sent) {
    if (!WriteFileHeaders(reply)) return false;
    wrote = true;
  }
  if (reply.more_body) {
    if (!output_.Reserve(output_.MaxSize())) return false;
    const uint64_t limit = DataFrameRoom();
    if (limit > 0) {
      const uint64_t left = reply.length - reply.sent;
      const uint64_t wanted = std::min(limit, left);
      const uint64_t n = TakeSendWindow(reply, wanted, window_blocked);
      const uint64_t from = reply.sent;
      reply.sent += n;
      if (reply.sent >= reply.length) reply.more_body = false;
      if (n > 0 || !reply.more_body) {
        if (IsClientDenied(reply)) {
          reply.OnComplete();
          return SendRstStream(reply.stream_id, kRefusedStream);
        }
        uint8_t* frame = output_.Data() + output_.Size();
        if (n > 0) {
          const uint64_t offset = reply.range_start + from;
          const ssize_t got = ::pread(reply.fd, frame + 9, n, static_cast<off_t>(offset));
          if (got != static_cast<ssize_t>(n)) {
            LogError("failed to read %llu bytes from fd=%d offset=%ld errno=%d read=%lld",
                     static_cast<unsigned long long>(n), reply.fd, static_cast<long>(offset), errno,
                     static_cast<long long>(got));
            reply.OnComplete();
            return SendRstStream(reply.stream_id, kInternalError);
          }
        }
        frame[0] = static_cast<uint8_t>(n >> 16);
        frame[1] = static_cast<uint8_t>(n >> 8);
        frame[2] = static_cast<uint8_t>(n);
        frame[3] = 0;
        frame[4] = reply.more_body ? 0 : kFlagEndStream;
        frame[5] = static_cast<uint8_t>((reply.stream_id >> 24) & 0x7f);
        frame[6] = static_cast<uint8_t>(reply.stream_id >> 16);
        frame[7] = static_cast<uint8_t>(reply.stream_id >> 8);
        frame[8] = static_cast<uint8_t>(reply.stream_id);
        output_.SetSize(output_.Size() + 9 + static_cast<uint32_t>(n));
      }
    }
  }
  CountReplyBytes(reply, held, reply.session_id, reply.activate_session, wrote);
  return true;
}

bool Http2Connection::SubmitFileReply(RequestServerReply& request, const std::string& path) {
  auto reply = std::make_unique<FileServerReply>(request, path);
  if (!reply->Open()) return FailFileReply(*reply);
  return StartBodyReply(std::move(reply));
}

