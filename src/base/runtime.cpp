#include "base/runtime.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <thread>

#include "base/log.hpp"

namespace orvia::runtime {
namespace {
// Leaked on purpose: the process ends through exit() while tasks may still be
// running (a detached update check); joining them at static destruction would
// hang the exit.
asio::thread_pool& workers() {
  static auto* pool = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}
asio::thread_pool& blocking() {
  static auto* pool = new asio::thread_pool(16);
  return *pool;
}

// A task that throws must not take the process down with it (an exception
// leaving a pool thread ends in std::terminate): it is recorded and dropped.
std::function<void()> guarded(std::function<void()> task) {
  return [task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      log::target(kLogTarget)->error("a runtime task failed: {}", e.what());
    } catch (...) {
      log::target(kLogTarget)->error("a runtime task failed with an unknown exception");
    }
  };
}
}  // namespace

void spawn(std::function<void()> task) { asio::post(workers(), guarded(std::move(task))); }
void spawn_blocking(std::function<void()> task) {
  asio::post(blocking(), guarded(std::move(task)));
}

}  // namespace orvia::runtime
