// The log on request: which ORVIA_LOG values ask for what, the one-line
// records on standard error, and what a record may never show.
#include "base/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "unit/support/row_name.hpp"
#include "unit/support/scoped_env.hpp"

namespace orvia::log {
namespace {

using test::RowName;
using test::ScopedEnv;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A file that stands in for standard error while the object lives.
class CapturedStderr {
 public:
  CapturedStderr() : file_(std::tmpfile()) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~CapturedStderr() {
    restore();
    std::fclose(file_);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  std::string text() {
    restore();
    std::rewind(file_);
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
      out.append(buffer, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

// ------------------------------------------------------------ the values --

struct ValueRow {
  std::string name;
  const char* value;  // nullptr: unset
  spdlog::level::level_enum level;
  bool unknown;
};

class LogLevelValue : public testing::TestWithParam<ValueRow> {};

TEST_P(LogLevelValue, AsksFor) {
  const ValueRow& row = GetParam();
  const RequestedLevel got = requested_level(row.value);
  EXPECT_EQ(got.level, row.level);
  EXPECT_EQ(got.unknown, row.unknown);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LogLevelValue,
    testing::Values(ValueRow{"Unset", nullptr, spdlog::level::off, false},
                    ValueRow{"Empty", "", spdlog::level::off, false},
                    ValueRow{"Off", "off", spdlog::level::off, false},
                    ValueRow{"Error", "error", spdlog::level::err, false},
                    ValueRow{"Warn", "warn", spdlog::level::warn, false},
                    ValueRow{"Warning", "warning", spdlog::level::warn, false},
                    ValueRow{"Info", "info", spdlog::level::info, false},
                    ValueRow{"Debug", "debug", spdlog::level::debug, false},
                    ValueRow{"AnyCase", "DeBuG", spdlog::level::debug, false},
                    ValueRow{"Unknown", "verbose", spdlog::level::warn, true},
                    ValueRow{"TraceIsUnknown", "trace", spdlog::level::warn, true},
                    ValueRow{"Number", "1", spdlog::level::warn, true},
                    ValueRow{"TrailingSpace", "debug ", spdlog::level::warn, true}),
    RowName());

// What reaches standard error for each value: the records at or above the
// level asked for, one line each; an unknown value adds one warning first.
struct OutputRow {
  std::string name;
  const char* value;
  std::vector<std::string> shown;  // "level target: text" of each line, in order
};

class LogOnRequest : public testing::TestWithParam<OutputRow> {
 protected:
  void TearDown() override { detach_sinks(); }
};

TEST_P(LogOnRequest, WritesWhatWasAskedFor) {
  const OutputRow& row = GetParam();
  ScopedEnv variable(kLevelVariable, row.value);
  CapturedStderr captured;
  enable_from_environment();
  auto logger = target("unit_target");
  logger->debug("a debug record");
  logger->info("an info record");
  logger->warn("a warning record");
  logger->error("an error record");
  const std::string text = captured.text();

  const std::regex line_shape(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d ((debug|info|warning|error) [\w_]+: .+)$)");
  std::vector<std::string> shown;
  for (const std::string& line : lines_of(text)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, line_shape)) << line;
    shown.push_back(match[1]);
  }
  EXPECT_EQ(shown, row.shown) << text;
}

const std::string kDebug = "debug unit_target: a debug record";
const std::string kInfo = "info unit_target: an info record";
const std::string kWarn = "warning unit_target: a warning record";
const std::string kError = "error unit_target: an error record";

INSTANTIATE_TEST_SUITE_P(
    Rows, LogOnRequest,
    testing::Values(
        OutputRow{"Unset", nullptr, {}}, OutputRow{"Empty", "", {}},
        OutputRow{"Error", "error", {kError}}, OutputRow{"Warn", "warn", {kWarn, kError}},
        OutputRow{"Info", "info", {kInfo, kWarn, kError}},
        OutputRow{"Debug", "debug", {kDebug, kInfo, kWarn, kError}},
        OutputRow{"Unknown",
                  "loud\nly",
                  {"warning ORVIA_LOG: \"loud\\nly\" is not a level (error, warn, info or debug); "
                   "showing warnings and errors",
                   kWarn, kError}}),
    RowName());

// ------------------------------------------------------- what is shown --

struct ShownRow {
  std::string name;
  std::string text;
  std::string shown;
};

class LogShownText : public testing::TestWithParam<ShownRow> {};

TEST_P(LogShownText, MasksAndEscapes) {
  const ShownRow& row = GetParam();
  EXPECT_EQ(shown_text(row.text), row.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LogShownText,
    testing::Values(
        ShownRow{"PlainText", "update check failed: timed out", "update check failed: timed out"},
        ShownRow{"UrlPassword", "checking https://orvia:s3cret@feed.example/latest.json now",
                 "checking https://orvia:***@feed.example/latest.json now"},
        ShownRow{"UserAloneKept", "https://orvia@feed.example/x", "https://orvia@feed.example/x"},
        ShownRow{"PortKept", "http://127.0.0.1:3128", "http://127.0.0.1:3128"},
        ShownRow{"ProxyPassword", "using proxy socks5h://u:p%40ss@proxy:1080",
                 "using proxy socks5h://u:***@proxy:1080"},
        ShownRow{"AtInPassword", "http://u:a@b@host/", "http://u:***@host/"},
        ShownRow{"EmptyPassword", "http://u:@host/", "http://u:***@host/"},
        ShownRow{"InJson", R"({"a":{"url":"https://u:pw@h.example/f.deb"},"b":"ftp://x:y@z"})",
                 R"({"a":{"url":"https://u:***@h.example/f.deb"},"b":"ftp://x:***@z"})"},
        ShownRow{"AtInPathIsNotUserInfo", "https://h.example/a:b@c", "https://h.example/a:b@c"},
        ShownRow{"QueryEndsHost", "https://h.example?x=a:b@c", "https://h.example?x=a:b@c"},
        ShownRow{"TwoUrls", "from http://a:1@x/ to https://b:2@y/",
                 "from http://a:***@x/ to https://b:***@y/"},
        ShownRow{"LineBreaks", "one\ntwo\r\nthree", "one\\ntwo\\r\\nthree"},
        ShownRow{"ControlCharacters", std::string("bell\a nul") + '\0' + " del\x7f tab\t",
                 "bell\\x07 nul\\x00 del\\x7f tab\t"}),
    RowName());

// Records of many threads at once stay whole lines, none lost.
TEST(LogLineSink, KeepsLinesOfManyThreadsWhole) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  attach_sink(line_sink(file), spdlog::level::info);
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  const std::string long_text(300, 'x');
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &long_text] {
        auto logger = target("thread_" + std::to_string(t));
        for (int i = 0; i < kRecords; ++i) logger->info("{} {}", i, long_text);
      });
    }
  }
  detach_sinks();
  std::rewind(file);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);

  const std::regex line_shape(R"(^\S+ info thread_(\d): (\d+) x{300}$)");
  std::vector<int> per_thread(kThreads, 0);
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, line_shape)) << line;
    const int t = std::stoi(match[1]);
    // Each thread's records arrive in the order it wrote them.
    EXPECT_EQ(std::stoi(match[2]), per_thread[t]++) << line;
  }
}

}  // namespace
}  // namespace orvia::log
