#include "base/log.hpp"

#include <map>
#include <mutex>

namespace orvia::log {
namespace {
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::vector<spdlog::sink_ptr> sinks;
  spdlog::level::level_enum level = spdlog::level::off;
};
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

std::shared_ptr<spdlog::logger> target(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(name), r.sinks.begin(), r.sinks.end());
  logger->set_level(r.level);
  r.loggers.emplace(std::string(name), logger);
  return logger;
}

void attach_sink(spdlog::sink_ptr sink, spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks.push_back(sink);
  r.level = level;
  for (auto& [_, logger] : r.loggers) {
    logger->sinks().push_back(sink);
    logger->set_level(level);
  }
}

void detach_sinks() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks.clear();
  r.level = spdlog::level::off;
  for (auto& [_, logger] : r.loggers) {
    logger->sinks().clear();
    logger->set_level(spdlog::level::off);
  }
}

}  // namespace orvia::log
