#pragma once
// The event loop of the asynchronous path: one io_context run by one thread.
//
// One thread, not more: everything that runs on it (decoding, the database
// client's protocol work, encoding) is short, the machine's cores are shared
// with gRPC's own threads and often with the database server, and a single
// thread lets the connection pool and its connections go without locks or
// strands.
#include <thread>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace artshow::host {

class EventLoop {
 public:
  EventLoop();
  // Stops if still running.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::any_io_executor Executor() { return context_.get_executor(); }

  // Stops running handlers and joins the thread; what is still suspended
  // stays so until the loop is destroyed. Owners of objects that live on the
  // loop stop it before destroying them.
  void Stop();

 private:
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace artshow::host
