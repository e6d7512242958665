// One deep stack per worker thread for work that runs to its end without
// suspending (the TLS library's handshake, record encryption and decryption).
// Running such work here keeps task stacks shallow: their pages stay few, and
// nothing has to be given back to the system after a deep call.
#pragma once

#include <type_traits>
#include <utility>

namespace https {

// Runs fn(arg) on the calling worker's shared stack and returns when it has
// finished. fn must not suspend the task. Outside a task, or when already on
// the shared stack, fn runs in place.
void runOnWorkerStack(void (*fn)(void*), void* arg);

template <class F>
void onWorkerStack(F&& work) {
  runOnWorkerStack([](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); },
                   static_cast<void*>(&work));
}

}  // namespace https
