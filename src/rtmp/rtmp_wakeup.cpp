#include "rtmp/rtmp_wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

RtmpWakeup::RtmpWakeup() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

RtmpWakeup::~RtmpWakeup() {
  if (fd_ >= 0) close(fd_);
}

void RtmpWakeup::Wake() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof(one));
}

void RtmpWakeup::Drain() {
  if (fd_ < 0) return;
  uint64_t value = 0;
  [[maybe_unused]] const ssize_t got = read(fd_, &value, sizeof(value));
}
