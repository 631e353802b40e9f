#pragma once
// The server's readers of an encoder worker's packet pipe. Before each frame
// the encoder proxy calls WaitReady, which runs the reader on the calling
// (encoder) thread until the worker's Ready arrives, a message fails, or
// 2 seconds pass; everything read meanwhile goes to the packet writer on
// that same thread, so the writer needs no lock.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>

#include "codecs/codec_adapters.h"
#include "workers/named_pipe_reader_async.h"

// What one packet-pipe message asks of the wait.
enum class PktMessageResult {
  kContinue,  // forwarded or skipped: read on
  kReady,     // the worker finished a frame
  kFailed,    // logged; the wait ends with false
  kStop,      // an empty body: read no further, let the timer end the wait
};

// One body (type byte and payload) of a packet pipe named name, forwarded to
// writer. No field is read past the body: a size that exceeds what is left
// fails before anything is allocated for it.
PktMessageResult HandleVideoPktMessage(const uint8_t* body, uint64_t size, const std::string& name,
                                       AvcPacketWriter& writer);
PktMessageResult HandleAudioPktMessage(const uint8_t* body, uint64_t size, const std::string& name,
                                       AudioPacketWriter& writer);

class PktPipeReaderBase : public BaseNamedPipeReaderAsync {
 public:
  static constexpr int kWaitMs = 2000;
  ~PktPipeReaderBase() override;
  // True when Ready was read during this call.
  bool WaitReady();

 protected:
  explicit PktPipeReaderBase(const std::string& name);
  virtual PktMessageResult Handle(const uint8_t* body, uint64_t size) = 0;

 private:
  void OnMessage(const std::shared_ptr<SocketBuffer>& body) override;
  void OnTimeout(const boost::system::error_code& error);

  // Declared before the timer: the timer goes first, then the context.
  boost::asio::io_context context_;
  boost::asio::steady_timer timer_;
  bool ready_ = false;
};

class VideoPktPipeReader final : public PktPipeReaderBase {
 public:
  VideoPktPipeReader(const std::string& name, std::shared_ptr<AvcPacketWriter> writer);
  ~VideoPktPipeReader() override;

 private:
  PktMessageResult Handle(const uint8_t* body, uint64_t size) override;
  std::shared_ptr<AvcPacketWriter> writer_;
};

class AudioPktPipeReader final : public PktPipeReaderBase {
 public:
  AudioPktPipeReader(const std::string& name, std::shared_ptr<AudioPacketWriter> writer);
  ~AudioPktPipeReader() override;

 private:
  PktMessageResult Handle(const uint8_t* body, uint64_t size) override;
  std::shared_ptr<AudioPacketWriter> writer_;
};
