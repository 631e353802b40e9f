#include "workers/named_pipe_reader_async.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>

#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "workers/pipe_messages.h"

BaseNamedPipeReaderAsync::BaseNamedPipeReaderAsync(const std::string& name) : BaseNamedPipeReader(name) {}

BaseNamedPipeReaderAsync::~BaseNamedPipeReaderAsync() = default;

bool BaseNamedPipeReaderAsync::Start(boost::asio::io_context& context) {
  if (!stream_) {
    const int fd = TakeConnection();
    if (fd < 0) return false;
    stream_ = std::make_shared<boost::asio::local::stream_protocol::socket>(context);
    boost::system::error_code error;
    stream_->assign(boost::asio::local::stream_protocol(), fd, error);
    if (error) {
      stream_.reset();
      LogError("failed to bind pipe %s: %s", name().c_str(), error.message().c_str());
      return false;
    }
  }
  ReadMessage();
  return true;
}

void BaseNamedPipeReaderAsync::ReadMessage() {
  if (!stream_ || !stream_->is_open()) return;
  auto self = shared_from_this();
  boost::asio::async_read(*stream_, boost::asio::buffer(length_field_, sizeof(length_field_)),
                          [self](const boost::system::error_code& error, size_t count) { self->OnLength(error, count); });
}

void BaseNamedPipeReaderAsync::OnLength(const boost::system::error_code& error, size_t count) {
  if (error) {
    OnError(error);
    return;
  }
  if (count != sizeof(length_field_)) {
    LogError("wrong data size: expected=[%lu], returned=[%lu] for [%s] stream", 8ul,
             static_cast<unsigned long>(count), name().c_str());
    OnError(boost::asio::error::message_size);
    return;
  }
  length_ = GetLE(length_field_, 8);
  if (!body_) {
    body_ = std::make_shared<SocketBuffer>(kPipeBodyStep, kPipeBodyMax);
  } else {
    body_->Clear();
  }
  if (length_ > kPipeBodyMax || !body_->Reserve(length_)) {
    LogError("failed to allocate buffer=%lu for [%s] stream", static_cast<unsigned long>(length_), name().c_str());
    OnError(boost::asio::error::no_buffer_space);
    return;
  }
  if (length_ == 0) {
    body_->SetSize(0);
    OnMessage(body_);
    return;
  }
  auto self = shared_from_this();
  // Asio's own conditions read at most 64 KiB per call; a frame is read
  // with as few calls as the socket allows.
  const uint64_t wanted = length_;
  boost::asio::async_read(
      *stream_, boost::asio::buffer(body_->Data(), length_),
      [wanted](const boost::system::error_code& failure, size_t total) -> size_t {
        return failure || total >= wanted ? 0 : static_cast<size_t>(wanted - total);
      },
      [self](const boost::system::error_code& failure, size_t got) { self->OnBody(failure, got); });
}

void BaseNamedPipeReaderAsync::OnBody(const boost::system::error_code& error, size_t count) {
  if (error) {
    OnError(error);
    return;
  }
  if (count != length_) {
    LogError("wrong buffer size: expected=[%lu], returned=[%lu] for [%s] stream", static_cast<unsigned long>(length_),
             static_cast<unsigned long>(count), name().c_str());
    OnError(boost::asio::error::message_size);
    return;
  }
  body_->SetSize(static_cast<uint32_t>(length_));
  OnMessage(body_);
}

void BaseNamedPipeReaderAsync::CancelRead() {
  if (stream_ && stream_->is_open()) {
    boost::system::error_code ignored;
    stream_->cancel(ignored);
  }
}

void BaseNamedPipeReaderAsync::Close() {
  if (stream_ && posted_close_) {
    // The stream belongs to the thread that runs its context; closing it
    // from here would race with the completion running there.
    auto self = weak_from_this().lock();
    if (self) {
      boost::asio::post(stream_->get_executor(), [self] {
        if (self->stream_ && self->stream_->is_open()) {
          boost::system::error_code ignored;
          self->stream_->close(ignored);
        }
      });
      BaseNamedPipeReader::Close();
      return;
    }
  }
  if (stream_ && stream_->is_open()) {
    boost::system::error_code ignored;
    stream_->close(ignored);
  }
  BaseNamedPipeReader::Close();
}

bool StartPipeReader(boost::asio::io_context& context, const std::shared_ptr<BaseNamedPipeReaderAsync>& reader) {
  return reader && reader->Start(context);
}
