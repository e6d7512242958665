// The event-loop side of the task runtime, for code that does its own
// asynchronous I/O inside a task (the listener and the TLS connection).
#pragma once

#include <cstddef>

#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>

namespace https {

using TaskYield = boost::asio::basic_yield_context<boost::asio::io_context::executor_type>;

// The event loop of worker `index` (taken modulo workerCount()).
boost::asio::io_context& workerContext(size_t index);

// The event loop of the calling task's worker. Must be called from a task.
boost::asio::io_context& currentContext();

struct TaskState;

// Marks one suspension of the calling task. Pass yield() as the completion
// token of one asynchronous operation; when the operation completes and the
// task runs again, the destructor makes the task current again.
class Suspension {
 public:
  Suspension();
  ~Suspension();
  Suspension(const Suspension&) = delete;
  Suspension& operator=(const Suspension&) = delete;

  const TaskYield& yield() const;

 private:
  TaskState* task_;
};

}  // namespace https
