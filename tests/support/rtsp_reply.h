#pragma once
// The head of an RTSP reply checked against a row of a request table: the
// status line, the CSeq echoed (none when the request had no usable one),
// a text it must hold and one it must not (either may be null).
#include <gtest/gtest.h>

#include <string>

namespace test {

inline void ExpectRtspReply(const std::string& reply, const std::string& status_line, const char* cseq,
                            const char* contains = nullptr, const char* absent = nullptr) {
  EXPECT_EQ(reply.rfind(status_line + "\r\n", 0), 0u) << reply;
  if (*cseq != 0) {
    EXPECT_NE(reply.find(std::string("\r\nCSeq: ") + cseq + "\r\n"), std::string::npos) << reply;
  } else {
    EXPECT_EQ(reply.find("CSeq:"), std::string::npos) << reply;
  }
  if (contains != nullptr) {
    EXPECT_NE(reply.find(contains), std::string::npos) << reply;
  }
  if (absent != nullptr) {
    EXPECT_EQ(reply.find(absent), std::string::npos) << reply;
  }
}

}  // namespace test
