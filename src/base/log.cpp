#include "base/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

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

// Time (local, with its offset), level, target, text.
constexpr const char* kLinePattern = "%Y-%m-%dT%H:%M:%S.%e%z %l %n: %v";

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LineSink(std::FILE* stream) : stream_(stream) { set_pattern_(kLinePattern); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string text = shown_text(std::string_view(msg.payload.data(), msg.payload.size()));
    spdlog::details::log_msg shown = msg;
    shown.payload = spdlog::string_view_t(text.data(), text.size());
    spdlog::memory_buf_t line;
    formatter_->format(shown, line);
    // One write per record under the sink's lock: lines of two threads
    // never mix, and a record is out before a crash that may follow it.
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
  }
  void flush_() override { std::fflush(stream_); }

 private:
  std::FILE* stream_;
};

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Where the host part of a URL ends in running text.
bool ends_authority(char c) {
  switch (c) {
    case '/':
    case '?':
    case '#':
    case '\\':
    case '"':
    case '\'':
    case '<':
    case '>':
    case '`':
    case ' ':
    case '\t':
    case '\r':
    case '\n':
      return true;
    default:
      return false;
  }
}

void append_masked_authority(std::string& out, std::string_view authority) {
  const auto at = authority.rfind('@');
  const auto colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) {
    out.append(authority);
    return;
  }
  out.append(authority.substr(0, colon + 1));
  out.append("***");
  out.append(authority.substr(at));
}

void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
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

RequestedLevel requested_level(const char* value) {
  if (value == nullptr || *value == '\0') return {};
  const std::string_view text(value);
  if (equals_ignoring_case(text, "off")) return {};
  if (equals_ignoring_case(text, "error")) return {spdlog::level::err, false};
  if (equals_ignoring_case(text, "warn") || equals_ignoring_case(text, "warning"))
    return {spdlog::level::warn, false};
  if (equals_ignoring_case(text, "info")) return {spdlog::level::info, false};
  if (equals_ignoring_case(text, "debug")) return {spdlog::level::debug, false};
  return {spdlog::level::warn, true};
}

std::string shown_text(std::string_view text) {
  // Passwords first, on the text as written; then the escapes.
  std::string masked;
  masked.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto separator = text.find("://", pos);
    if (separator == std::string_view::npos) {
      masked.append(text.substr(pos));
      break;
    }
    const std::size_t start = separator + 3;
    masked.append(text.substr(pos, start - pos));
    std::size_t end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    append_masked_authority(masked, text.substr(start, end - start));
    pos = end;
  }
  std::string out;
  out.reserve(masked.size());
  append_escaped(out, masked);
  return out;
}

spdlog::sink_ptr line_sink(std::FILE* stream) { return std::make_shared<LineSink>(stream); }

void enable_from_environment() {
  const char* value = std::getenv(kLevelVariable);
  const RequestedLevel requested = requested_level(value);
  if (requested.level == spdlog::level::off) return;
  attach_sink(line_sink(stderr), requested.level);
  if (requested.unknown) {
    target(kLevelVariable)
        ->warn("\"{}\" is not a level (error, warn, info or debug); showing warnings and errors",
               value);
  }
}

}  // namespace orvia::log
