#include "mpegts/mpeg2ts_restream_buffer.h"

#include "core/base/logger.h"
#include "core/base/socket_buffer.h"

Mpeg2TsRestreamBuffer::Mpeg2TsRestreamBuffer(std::string camera_id) : camera_id_(std::move(camera_id)) {
  LogDebug("restreaming buffer added for cam=%s", camera_id_.c_str());
}

Mpeg2TsRestreamBuffer::~Mpeg2TsRestreamBuffer() {
  LogDebug("restreaming buffer removed for cam=%s", camera_id_.c_str());
}

void Mpeg2TsRestreamBuffer::Start() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!ring_.empty() || closed_.load()) return;
  LogDebug("restreaming started for cam=%s", camera_id_.c_str());
  ring_.assign(kRingBlocks, nullptr);
  current_.reset();
  block_count_ = 0;
  started_.store(true, std::memory_order_release);
}

void Mpeg2TsRestreamBuffer::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  LogDebug("restreaming stopped for cam=%s", camera_id_.c_str());
  started_.store(false, std::memory_order_release);
  ring_.clear();
  ring_.shrink_to_fit();
  current_.reset();
  block_count_ = 0;
}

bool Mpeg2TsRestreamBuffer::AddPacket(const uint8_t* packet) {
  // Every camera has a buffer, and most are never started: their packets
  // pass without taking the lock.
  if (!started_.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> guard(lock_);
  if (ring_.empty()) return true;
  if (!current_) current_ = std::make_shared<SocketBuffer>(kBlockSize, kBlockSize);
  if (!current_->Append(packet, kPacketSize)) return false;
  if (current_->Size() >= kBlockSize) {
    ring_[block_count_ % kRingBlocks] = std::move(current_);
    current_.reset();
    ++block_count_;
  }
  return true;
}

Mpeg2TsRestreamBuffer::ReadResult Mpeg2TsRestreamBuffer::Read(int64_t& position,
                                                            std::shared_ptr<SocketBuffer>& block) {
  std::lock_guard<std::mutex> guard(lock_);
  if (block_count_ == 0) return kNoBlock;
  const int64_t count = static_cast<int64_t>(block_count_);
  // A position from before a restart may lie at or past the new count: such
  // a reader starts over as a new one instead of reaching an empty slot.
  if (position < -1 || position >= count) position = -1;
  if (position == -1) position = count - 2;
  const int64_t next = position + 1;
  if (next == count) return kNoBlock;
  const int64_t oldest = count > static_cast<int64_t>(kRingBlocks) ? count - static_cast<int64_t>(kRingBlocks) : 0;
  if (next < oldest) return kOverrun;
  position = next;
  block = ring_[static_cast<uint64_t>(next) % kRingBlocks];
  return kBlock;
}

uint64_t Mpeg2TsRestreamBuffer::GetBlockCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return block_count_;
}
