#include "shell/runtime.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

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
}  // namespace

void spawn(std::function<void()> task) { asio::post(workers(), std::move(task)); }
void spawn_blocking(std::function<void()> task) { asio::post(blocking(), std::move(task)); }

}  // namespace orvia::runtime
