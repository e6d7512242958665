#include "https/tls/quiet_connections.h"

#include "https/runtime/runtime.h"

namespace https {

// The waits of one worker in the order in which they began, so that the
// oldest are at the front.
struct QuietList {
  QuietWait* head = nullptr;
  QuietWait* tail = nullptr;
  unsigned round = 0;
  bool sweeperStarted = false;
  Event* work = nullptr;  // wakes the sweep task when a wait begins; made by that task

  void append(QuietWait& w) {
    w.prev_ = tail;
    w.next_ = nullptr;
    if (tail != nullptr)
      tail->next_ = &w;
    else
      head = &w;
    tail = &w;
    w.listed_ = true;
  }

  void remove(QuietWait& w) {
    if (w.prev_ != nullptr)
      w.prev_->next_ = w.next_;
    else
      head = w.next_;
    if (w.next_ != nullptr)
      w.next_->prev_ = w.prev_;
    else
      tail = w.prev_;
    w.prev_ = w.next_ = nullptr;
    w.listed_ = false;
  }

  // Each round lasts one linger; a wait that began in an earlier round has
  // lasted at least that long when the round ends.
  void sweep() {
    Event hasWork;
    work = &hasWork;
    for (;;) {
      if (head == nullptr) {
        hasWork.reset();
        hasWork.wait();
        continue;
      }
      sleepFor(kQuietLinger);
      const unsigned ended = round++;
      // Waits that began before the round just ended have lasted a whole
      // round; the list is in order, so the first younger one ends the walk.
      while (head != nullptr && head->round_ != ended) {
        QuietWait* w = head;
        remove(*w);
        w->release_(w->context_);
      }
    }
  }
};

namespace {
thread_local QuietList quietList;
}  // namespace

QuietWait::QuietWait(void (*release)(void*), void* context) : release_(release), context_(context) {}

QuietWait::~QuietWait() { end(); }

void QuietWait::begin() {
  if (listed_) return;
  QuietList& list = quietList;
  round_ = list.round;
  list.append(*this);
  if (!list.sweeperStarted) {
    list.sweeperStarted = true;
    spawn([&list] { list.sweep(); });
  } else if (list.work != nullptr) {
    list.work->set();
  }
}

void QuietWait::end() {
  if (listed_) quietList.remove(*this);
}

}  // namespace https
