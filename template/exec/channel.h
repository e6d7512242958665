// A channel a host can hand to templates: values are sent from any thread;
// range in a template receives them until the channel is closed.
//
// receive() waits on a condition variable, so it blocks the calling thread.
// That suits hosts that execute templates on threads of their own (greeter,
// the tests). It never runs inside the HTTPS server: only a host can make a
// channel value (no template function creates one), and pageserver's page
// data is the greeting name, a string. A host that executes templates on a
// task runtime and wants to range over channels implements Channel itself,
// with a receive() that suspends the task; the engine only ever calls
// receive() and length(), so it needs no knowledge of that runtime.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "template/exec/value.h"

namespace tmpl {

class BufferedChannel : public Channel {
 public:
  // Queues `v` for a receiver. Sending after close() is ignored.
  void send(Value v);
  // No more values: receivers drain what is queued, then see the end.
  void close();

  // Blocks until a value is queued or the channel is closed.
  std::optional<Value> receive() override;
  std::size_t length() const override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Value> queue_;
  bool closed_ = false;
};

}  // namespace tmpl
