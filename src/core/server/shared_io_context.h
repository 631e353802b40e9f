#pragma once
// The one asynchronous I/O context of the process. The pipe logger thread
// runs it; the worker-pipe readers and the encoder proxies post their reads
// on it, so their handlers run one at a time on that thread.
namespace boost {
namespace asio {
class io_context;
}
}  // namespace boost

// Created on first use; lives until the process ends.
boost::asio::io_context& SharedIoContext();
