#pragma once
// A reading end read message by message on an I/O context: an 8-byte length,
// then the body (type byte and payload) into a body buffer that grows in
// 128 KiB steps up to 16 MiB and is reused for every message. Each pending
// read holds a reference to the reader, so the reader lives until its last
// read has completed.
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <memory>

#include "workers/named_pipe_reader.h"

class SocketBuffer;

class BaseNamedPipeReaderAsync : public BaseNamedPipeReader,
                                 public std::enable_shared_from_this<BaseNamedPipeReaderAsync> {
 public:
  explicit BaseNamedPipeReaderAsync(const std::string& name);
  ~BaseNamedPipeReaderAsync() override;

  // Binds the accepted connection to context (the first call only; later
  // calls read on the same stream) and posts the first read. False when
  // there is no connection to bind.
  bool Start(boost::asio::io_context& context);
  // Posts the read of the next message; OnMessage implementations call it
  // to read on.
  void ReadMessage();
  // Closes the stream, which completes a pending read with an error.
  void Close() override;

 protected:
  // body: type byte at offset 0, then the payload; Size() is the length
  // field. Valid until the next ReadMessage.
  virtual void OnMessage(const std::shared_ptr<SocketBuffer>& body) = 0;
  virtual void OnError(const boost::system::error_code& error) { (void)error; }
  // Cancels the pending read (its completion reports the cancellation).
  void CancelRead();
  // Subclasses owning the I/O context the stream is bound to drop the
  // stream before the context.
  void ReleaseStream() { stream_.reset(); }
  // For readers on a context that another thread runs: Close posts the
  // closing to that thread.
  void UsePostedClose() { posted_close_ = true; }
  // The next message is read into a new body buffer; for handlers whose
  // frames point into the current one and keep it.
  void ReleaseBody() { body_.reset(); }

 private:
  void OnLength(const boost::system::error_code& error, size_t count);
  void OnBody(const boost::system::error_code& error, size_t count);

  std::shared_ptr<boost::asio::local::stream_protocol::socket> stream_;
  std::shared_ptr<SocketBuffer> body_;
  uint8_t length_field_[8] = {};
  uint64_t length_ = 0;
  bool posted_close_ = false;
};

// Starts reader on context: log pipe readers on the shared worker-log
// context, the others on their owner's.
bool StartPipeReader(boost::asio::io_context& context, const std::shared_ptr<BaseNamedPipeReaderAsync>& reader);
