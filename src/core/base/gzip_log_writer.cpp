#include "core/base/gzip_log_writer.h"

#include <unistd.h>

#include <cerrno>

namespace {

constexpr uint64_t kMemberTextBytes = 65536;
constexpr size_t kWorkBufferSize = 4096;

}  // namespace

GzipLogWriter::GzipLogWriter() {
  // windowBits 15 + 16: the gzip wrapper, whose header carries no name, no
  // comment and modification time 0.
  stream_ready_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                               Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipLogWriter::~GzipLogWriter() {
  if (stream_ready_) deflateEnd(&stream_);
}

void GzipLogWriter::Deflate(int flush) {
  unsigned char out[kWorkBufferSize];
  for (;;) {
    stream_.next_out = out;
    stream_.avail_out = sizeof(out);
    const int rc = deflate(&stream_, flush);
    member_.append(reinterpret_cast<const char*>(out), sizeof(out) - stream_.avail_out);
    if (rc == Z_STREAM_END || rc == Z_STREAM_ERROR) return;
    // Z_BUF_ERROR: no progress possible, everything consumed and flushed.
    if (rc == Z_BUF_ERROR) return;
    if (flush == Z_NO_FLUSH && stream_.avail_in == 0 && stream_.avail_out != 0) return;
  }
}

void GzipLogWriter::Write(std::FILE* file, std::string_view text) {
  if (!stream_ready_ || text.empty()) return;
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream_.avail_in = static_cast<uInt>(text.size());
  Deflate(Z_NO_FLUSH);
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  member_open_ = true;
  text_bytes_ += text.size();
  const uint64_t mark = text_bytes_ / kMemberTextBytes;
  if (mark == last_mark_) return;
  last_mark_ = mark;
  FinishMember(file);
}

std::string GzipLogWriter::CloseMember() {
  if (!stream_ready_ || !member_open_) return std::string();
  Deflate(Z_FINISH);
  std::string bytes;
  bytes.swap(member_);
  ClearBuffer();
  deflateReset(&stream_);
  member_open_ = false;
  return bytes;
}

void GzipLogWriter::ClearBuffer() { member_.clear(); }

bool GzipLogWriter::FinishMember(std::FILE* file) {
  const std::string bytes = CloseMember();
  if (bytes.empty()) return true;
  if (file == nullptr) return false;
  // Members go straight to the descriptor: the file is never written
  // through the stream's buffer, so nothing can sit in it half-written.
  std::fflush(file);
  const int fd = fileno(file);
  const off_t saved = lseek(fd, 0, SEEK_END);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Cut the partial member off so the file stays a chain of whole ones.
      if (saved >= 0) {
        [[maybe_unused]] const int cut = ftruncate(fd, saved);
      }
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}
