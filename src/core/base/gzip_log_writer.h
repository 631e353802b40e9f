#pragma once
// Compresses management-access-log text in memory and appends it to the
// log file as whole gzip members: one member per 64 KiB of text, per timer
// call and at close. The file therefore always holds complete members, and
// any gzip reader reads it as one stream. Used under the management-log
// mutex only.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

class GzipLogWriter {
 public:
  GzipLogWriter();
  ~GzipLogWriter();  // drops any member in progress without writing it
  GzipLogWriter(const GzipLogWriter&) = delete;
  GzipLogWriter& operator=(const GzipLogWriter&) = delete;

  // Compresses text into the member in progress; when the text written so
  // far crosses a 64 KiB mark, ends the member into file.
  void Write(std::FILE* file, std::string_view text);
  // Ends the member in progress and appends it to file. A member that
  // cannot be written whole is cut off the file again and lost (false).
  // Nothing is written when no text came since the previous member.
  bool FinishMember(std::FILE* file);
  // Completes the member (trailer included) and hands over its bytes; empty
  // when no text came since the previous member. The next text starts a
  // new member.
  std::string CloseMember();
  // Drops the compressed bytes collected so far.
  void ClearBuffer();

  uint64_t TextBytes() const { return text_bytes_; }

 private:
  void Deflate(int flush);

  std::string member_;  // compressed bytes of the member in progress
  z_stream stream_{};
  bool stream_ready_ = false;
  bool member_open_ = false;  // text went in since the last member ended
  // 64-bit: a 32-bit counter would overflow after 2 GiB of text.
  uint64_t text_bytes_ = 0;
  uint64_t last_mark_ = 0;
};
