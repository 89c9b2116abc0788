// The shared runtime: a task that throws is recorded and dropped; the
// process and the pool's other work go on.
#include "base/runtime.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "config/contracts.hpp"

namespace orvia::runtime {
namespace {

// The base layer names its target itself; it is the one the contracts list.
static_assert(std::string_view(kLogTarget) == contracts::log_target::runtime);

// Collects the runtime's records and lets a test wait for the first one.
class Records : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> wait_for_first() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return !texts_.empty(); });
    return texts_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string(msg.logger_name.data(), msg.logger_name.size()) != kLogTarget) return;
    texts_.emplace_back(msg.payload.data(), msg.payload.size());
    arrived_.notify_all();
  }
  void flush_() override {}

 private:
  std::condition_variable_any arrived_;
  std::vector<std::string> texts_;
};

TEST(Runtime, ATaskThatThrowsIsRecordedAndThePoolGoesOn) {
  struct Row {
    const char* name;
    void (*spawner)(std::function<void()>);
    std::function<void()> task;
    std::string record;
  };
  const Row rows[] = {
      {"worker_std_exception", &spawn, [] { throw std::runtime_error("feed gone"); },
       "a runtime task failed: feed gone"},
      {"worker_other_value", &spawn, [] { throw 5; },
       "a runtime task failed with an unknown exception"},
      {"blocking_std_exception", &spawn_blocking, [] { throw std::runtime_error("dialog gone"); },
       "a runtime task failed: dialog gone"},
      {"blocking_other_value", &spawn_blocking, [] { throw 'x'; },
       "a runtime task failed with an unknown exception"},
  };
  for (const Row& row : rows) {
    auto sink = std::make_shared<Records>();
    log::attach_sink(sink, spdlog::level::trace);
    row.spawner(row.task);
    const auto records = sink->wait_for_first();
    log::detach_sinks();
    EXPECT_EQ(records, std::vector<std::string>{row.record}) << row.name;

    // The pool still runs work afterwards.
    auto done = std::make_shared<std::promise<void>>();
    row.spawner([done] { done->set_value(); });
    done->get_future().wait();
  }
}

}  // namespace
}  // namespace orvia::runtime
