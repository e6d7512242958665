#include "https/runtime/task_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

// The event loop first: its reactor's own headers rely on what it declares.
#include "https/runtime/runtime_asio.h"

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/post.hpp>

namespace https {
namespace {

using Reactor = boost::asio::detail::reactor;
using ReactorData = Reactor::per_descriptor_data;

Reactor& reactorOf(void* context) {
  auto& io = *static_cast<boost::asio::io_context*>(context);
  static thread_local bool started = false;
  Reactor& reactor = boost::asio::use_service<Reactor>(io);
  if (!started) {
    reactor.init_task();
    started = true;
  }
  return reactor;
}

thread_local uint64_t receivesWithBytes = 0;

}  // namespace

// An operation that stays queued on the descriptor for the socket's whole
// life: the event loop calls perform() on every readiness edge, which only
// records it; it completes (and is freed) when the socket is deregistered.
struct TaskSocket::Readiness : boost::asio::detail::reactor_op {
  Readiness(TaskSocket* socket, bool write)
      : reactor_op(boost::system::error_code(), &Readiness::perform, &Readiness::complete),
        owner(socket),
        forWrite(write) {}

  static status perform(reactor_op* base) {
    auto* self = static_cast<Readiness*>(base);
    if (self->owner != nullptr && !self->starting) self->owner->reportReady(self->forWrite);
    return not_done;
  }

  static void complete(void*, boost::asio::detail::operation* base, const boost::system::error_code&,
                       std::size_t) {
    auto* self = static_cast<Readiness*>(base);
    self->finished = true;
    self->freeIfDone();
  }

  void freeIfDone() {
    if (finished && postsInFlight == 0) delete this;
  }

  TaskSocket* owner;  // null once the socket is closed
  bool forWrite;
  bool starting = false;  // the first perform() runs inside start_op and proves nothing
  bool finished = false;
  int postsInFlight = 0;  // notifications posted and not yet run
};

TaskSocket::TaskSocket(int fd, bool closesFd) : fd_(fd), closesFd_(closesFd), context_(&currentContext()) {
  Reactor& reactor = reactorOf(context_);
  ReactorData data = nullptr;
  if (reactor.register_descriptor(fd_, data) != 0) {
    // The socket still works for immediate reads and writes; waits end at once.
    reactorData_ = nullptr;
    return;
  }
  reactorData_ = data;
  readOp_ = new Readiness(this, false);
  readOp_->starting = true;
  reactor.start_op(Reactor::read_op, fd_, data, readOp_, false, true);
  readOp_->starting = false;
}

TaskSocket::~TaskSocket() { close(); }

uint64_t bytesReceivedCountOnThisThread() { return receivesWithBytes; }

ssize_t TaskSocket::tryReceive(char* buf, size_t len) {
  if (!readable_) {
    errno = EAGAIN;
    return -1;
  }
  ssize_t n;
  do {
    n = ::recv(fd_, buf, len, 0);
  } while (n < 0 && errno == EINTR);
  // Only EAGAIN proves the socket drained: a short read may leave the end of
  // the stream behind it, and an end that arrived with the last bytes brings
  // no further readiness report, so waiting for one would wait for ever.
  if (n < 0 && errno == EAGAIN) readable_ = false;
  if (n > 0) ++receivesWithBytes;
  return n;
}

ssize_t TaskSocket::trySend(const char* data, size_t len) {
  ssize_t n;
  do {
    n = ::send(fd_, data, len, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if ((n >= 0 && static_cast<size_t>(n) < len) || (n < 0 && errno == EAGAIN)) writable_ = false;
  return n;
}

void TaskSocket::waitReadable() {
  while (!readable_ && fd_ >= 0 && reactorData_ != nullptr) {
    readReady_.reset();
    readReady_.wait();
  }
}

void TaskSocket::waitWritable() {
  if (fd_ < 0 || reactorData_ == nullptr) return;
  if (writeOp_ == nullptr) {
    writeOp_ = new Readiness(this, true);
    writeOp_->starting = true;
    auto data = static_cast<ReactorData>(reactorData_);
    reactorOf(context_).start_op(Reactor::write_op, fd_, data, writeOp_, false, true);
    writeOp_->starting = false;
  }
  while (!writable_ && fd_ >= 0) {
    writeReady_.reset();
    writeReady_.wait();
  }
}

void TaskSocket::reportReady(bool forWrite) {
  if (forWrite) {
    writable_ = true;
    writeReady_.set();
    return;
  }
  readable_ = true;
  // The task that reads the client's input runs before the connection's
  // other ready tasks: what it reads may end their work.
  readReady_.setFirst();
  if (onReadable_ != nullptr) postNotify();
}

void TaskSocket::postNotify() {
  unsigned generation = notifyGeneration_;
  Readiness* op = readOp_;
  ++op->postsInFlight;
  boost::asio::post(*static_cast<boost::asio::io_context*>(context_), [op, generation] {
    --op->postsInFlight;
    if (op->owner != nullptr) {
      op->owner->runNotify(generation);
    } else {
      op->freeIfDone();
    }
  });
}

void TaskSocket::runNotify(unsigned generation) {
  if (generation != notifyGeneration_ || onReadable_ == nullptr) return;
  void (*fn)(void*) = onReadable_;
  onReadable_ = nullptr;
  fn(notifyContext_);
}

void TaskSocket::notifyWhenReadable(void (*onReadable)(void*), void* context, bool soon) {
  onReadable_ = onReadable;
  notifyContext_ = context;
  ++notifyGeneration_;
  if ((readable_ || soon) && readOp_ != nullptr) postNotify();
}

void TaskSocket::cancelNotify() {
  onReadable_ = nullptr;
  ++notifyGeneration_;
}

void TaskSocket::close() {
  if (fd_ < 0) return;
  cancelNotify();
  if (reactorData_ != nullptr) {
    Reactor& reactor = reactorOf(context_);
    auto data = static_cast<ReactorData>(reactorData_);
    if (readOp_ != nullptr) readOp_->owner = nullptr;
    if (writeOp_ != nullptr) writeOp_->owner = nullptr;
    reactor.deregister_descriptor(fd_, data, closesFd_);
    if (closesFd_) ::close(fd_);
    reactor.cleanup_descriptor_data(data);
    reactorData_ = nullptr;
  } else if (closesFd_) {
    ::close(fd_);
  }
  fd_ = -1;
  readReady_.setFirst();
  writeReady_.set();
}

}  // namespace https
