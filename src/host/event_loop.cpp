/*
 * Runs the io_context on a thread started last, after its work guard; repeated Stop calls return
 * early.
 */
#include "host/event_loop.h"

namespace artshow::host {

EventLoop::EventLoop() : work_(context_.get_executor()), thread_([this] { context_.run(); }) {}

EventLoop::~EventLoop() { Stop(); }

void EventLoop::Stop() {
  if (!thread_.joinable()) return;
  work_.reset();
  context_.stop();
  thread_.join();
}

}  // namespace artshow::host
