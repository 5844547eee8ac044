// The gate before a library that maps a buffer for each call running at once and ends the process
// when that mapping fails.
//
// OpenBLAS keeps a table of buffers, one for each call that runs at once (a call takes the first
// free one and returns it when done), and maps a new buffer when every mapped one is taken. When
// that mapping fails it prints "Memory allocation still failed after 10 retries, giving up." and
// ends the process. So a call goes in only while fewer calls are inside than buffers have been let
// map, or after a probe found room for one more; without room it waits for a buffer to be
// returned, and only while no buffer has been let map at all does it fail with std::bad_alloc.
// Once there are buffers for as many callers as can call at once, every call goes straight in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <new>
#include <thread>

#include "core/room.h"

namespace faskel {

class BufferGate {
 public:
  // `buffer_bytes`: what the library maps for one more caller; `thread_bytes`: what a thread's
  // first call makes the C library allocate for the library's thread-local block (where that
  // allocation fails the C library ends the process); `callers_bound`: how many threads can call
  // at once.
  BufferGate(std::size_t buffer_bytes, std::size_t thread_bytes, std::size_t callers_bound)
      : buffer_bytes_(buffer_bytes), thread_bytes_(thread_bytes), callers_bound_(callers_bound) {}

  // Runs call(), which throws nothing, once the library has a buffer for it.
  template <class Call>
  void pass(Call&& call) {
    admit_thread();
    if (buffers_.load(std::memory_order_acquire) >= callers_bound_) {
      call();
      return;
    }
    enter();
    call();
    inside_.fetch_sub(1);
  }

  // Buffers the library has been let map.
  std::size_t buffers() const { return buffers_.load(); }

  // A fork copies the calling thread alone: no other thread may hold the lock then, and in the
  // child the callers counted inside are gone.
  void before_fork() { mutex_.lock(); }
  void after_fork_in_parent() { mutex_.unlock(); }
  void after_fork_in_child() {
    inside_.store(0);
    mutex_.unlock();
  }

 private:
  // One flag per thread, whichever gate and routine it passes first.
  void admit_thread() const {
    thread_local bool admitted = false;
    if (admitted) return;
    if (!can_map(thread_bytes_)) throw std::bad_alloc();
    admitted = true;
  }

  bool try_take() {
    std::size_t inside = inside_.load();
    while (inside < buffers_.load()) {
      if (inside_.compare_exchange_weak(inside, inside + 1)) return true;
    }
    return false;
  }

  void enter() {
    while (!try_take()) {
      std::unique_lock<std::mutex> lock(mutex_);  // one probe at a time
      if (try_take()) return;
      if (can_map(buffer_bytes_)) {
        buffers_.fetch_add(1);
        continue;
      }
      if (buffers_.load() == 0) throw std::bad_alloc();
      // Calls inside return their buffers within a call's time; this path runs only when the
      // address space is nearly full, so a short sleep serves instead of a notification.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  const std::size_t buffer_bytes_;
  const std::size_t thread_bytes_;
  const std::size_t callers_bound_;
  std::atomic<std::size_t> buffers_{0};  // buffers the library has been let map
  std::atomic<std::size_t> inside_{0};   // callers inside, counted while buffers_ is below the bound
  std::mutex mutex_;
};

}  // namespace faskel
