#pragma once
// The raw transport stream of one camera on its way to the outputs that
// forward it unchanged. The camera's thread appends packets in blocks of
// seven (one 1316-byte datagram); each output reads the ring of the last
// 1024 blocks through its own position. A completed block is never touched
// again, so a reader keeps a valid block after its slot is reused.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SocketBuffer;

class Mpeg2TsRestreamBuffer {
 public:
  static constexpr uint32_t kPacketSize = 188;
  static constexpr uint32_t kBlockSize = 7 * kPacketSize;
  static constexpr uint64_t kRingBlocks = 1024;

  enum ReadResult : int { kBlock = 0, kOverrun = 1, kNoBlock = 2 };

  explicit Mpeg2TsRestreamBuffer(std::string camera_id);
  ~Mpeg2TsRestreamBuffer();
  Mpeg2TsRestreamBuffer(const Mpeg2TsRestreamBuffer&) = delete;
  Mpeg2TsRestreamBuffer& operator=(const Mpeg2TsRestreamBuffer&) = delete;

  // A started buffer is left as it is; a closed one never starts again.
  void Start();
  void Stop();
  // One 188-byte packet; ignored (true) while not started, false when the
  // packet could not be kept.
  bool AddPacket(const uint8_t* packet);
  // position -1 is a new reader: its first block is the newest complete one.
  ReadResult Read(int64_t& position, std::shared_ptr<SocketBuffer>& block);
  void Close() { closed_.store(true); }
  bool IsClosed() const { return closed_.load(); }

  const std::string& GetCameraId() const { return camera_id_; }
  uint64_t GetBlockCount() const;

 private:
  mutable std::mutex lock_;
  uint64_t block_count_ = 0;
  std::vector<std::shared_ptr<SocketBuffer>> ring_;
  std::shared_ptr<SocketBuffer> current_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> started_{false};
  const std::string camera_id_;
};
