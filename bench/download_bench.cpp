// Download + signature verification of a large release file over loopback:
// throughput and peak memory, beside `curl -o /dev/null` and `minisign -V`
// on the same file. The last column is each run's time over curl's.
//
//   download_bench [SIZE_MB=200] [REPEAT=5]
//
// After the single runs, download+verify with empty callbacks and with the
// update window's callbacks (throttled, handed to a stand-in GUI thread)
// alternate REPEAT times, then curl and download+verify (prehashed); the
// median times of each pair are compared.
//
// The file is generated and signed (with a throwaway minisign key) in a fresh
// temporary directory, served by a small sendfile server in a child process
// (so its buffers do not count), and removed at the end. Peak memory is the
// process's resident high-water mark (VmHWM), reset before each run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/update_task.hpp"
#include "updater/base64.hpp"
#include "updater/download.hpp"
#include "updater/minisign.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvia::updater::Update;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Resident-set figures of this process, in bytes.
std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0)
      return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}
std::uint64_t rss_bytes() { return status_kib("VmRSS:") * 1024; }
std::uint64_t peak_rss_bytes() { return status_kib("VmHWM:") * 1024; }
void reset_peak_rss() {
  // "5" resets the high-water mark to the current RSS (Linux 4.0+).
  std::ofstream("/proc/self/clear_refs") << "5";
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Runs a program, returning wall time and its peak RSS; nothing when it failed.
struct ChildRun {
  double seconds = 0;
  std::uint64_t peak_rss = 0;
};
std::optional<ChildRun> run_child(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
  ChildRun run{seconds_since(start), static_cast<std::uint64_t>(usage.ru_maxrss) * 1024};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return run;
}

// Writes `size` pseudo-random bytes without holding them in memory.
void write_payload(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t written = 0; written < size;) {
    for (auto& w : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      w = x;
    }
    const auto n = std::min<std::uint64_t>(size - written, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

// Writes all of `text` to a socket.
bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool send_file_range(int sock, int fd, off_t offset, std::size_t count) {
  while (count > 0) {
    const ssize_t n = sendfile(sock, fd, &offset, count);
    if (n <= 0) return false;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// A minimal HTTP/1.1 file server in a child process, so that its buffers do
// not count towards our memory: /file is sent with Content-Length, anything
// else chunked in 1 MiB chunks. One request per connection.
std::pair<pid_t, int> start_server(const fs::path& file) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 8) != 0) {
    return {-1, 0};
  }
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(file.c_str(), O_RDONLY);
    struct stat st {};
    fstat(fd, &st);
    const auto size = static_cast<std::size_t>(st.st_size);
    for (;;) {
      const int client = accept(listener, nullptr, nullptr);
      if (client < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (head.starts_with("GET /file ")) {
        send_all(client, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                     "Content-Length: {}\r\nConnection: close\r\n\r\n",
                                     size)) &&
            send_file_range(client, fd, 0, size);
      } else {
        bool ok = send_all(client,
                           "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
        constexpr std::size_t kChunk = 1 << 20;
        for (std::size_t offset = 0; ok && offset < size; offset += kChunk) {
          const std::size_t n = std::min(kChunk, size - offset);
          ok = send_all(client, fmt::format("{:x}\r\n", n)) &&
               send_file_range(client, fd, static_cast<off_t>(offset), n) &&
               send_all(client, "\r\n");
        }
        if (ok) send_all(client, "0\r\n\r\n");
      }
      close(client);
    }
  }
  close(listener);
  return {pid, ntohs(addr.sin_port)};
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Measured {
  double seconds = 0;
  std::uint64_t peak_growth = 0;  // peak RSS above the RSS before the run
  std::size_t chunks = 0;
  bool ok = false;
  std::string error;
};

// Stands in for the GUI thread: takes each view the update window is handed
// on its own thread, as the shell's post does, and counts them.
class FakeGuiThread {
 public:
  FakeGuiThread() : thread_([this] { run(); }) {}
  ~FakeGuiThread() { finish(); }
  FakeGuiThread(const FakeGuiThread&) = delete;
  FakeGuiThread& operator=(const FakeGuiThread&) = delete;

  // Stops the thread once it has taken every view; how many it took.
  std::size_t finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
    return shown_;
  }
  orvia::app::UpdateWindow window() {
    return {[this](orvia::shell::ProgressView view) {
              {
                std::lock_guard lock(mutex_);
                queue_.push_back(std::move(view));
              }
              ready_.notify_one();
            },
            [] {}};
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return done_ || !queue_.empty(); });
      shown_ += queue_.size();
      queue_.clear();
      if (done_) return;
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<orvia::shell::ProgressView> queue_;
  std::size_t shown_ = 0;
  bool done_ = false;
  std::thread thread_;
};

// Empty callbacks, or the ones the update window is fed by.
enum class Callbacks { Empty, UpdateWindow };

Measured measure_download(const Update& update, Callbacks callbacks = Callbacks::Empty,
                          std::size_t* window_refreshes = nullptr) {
  Measured m;
  const auto base = rss_bytes();
  reset_peak_rss();
  std::optional<FakeGuiThread> gui;
  orvia::updater::TransferHooks hooks;
  if (callbacks == Callbacks::UpdateWindow) {
    gui.emplace();
    hooks = orvia::app::progress_hooks(
        std::make_shared<orvia::app::UpdateProgress>("Orvia Business Workspace", "0.2.0"),
        gui->window());
  }
  const auto start = Clock::now();
  {
    orvia::updater::TransferHooks counted = hooks;
    counted.on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
      ++m.chunks;
      if (hooks.on_chunk) hooks.on_chunk(length, total);
    };
    auto bytes = orvia::updater::download(update, counted);
    m.seconds = seconds_since(start);
    m.ok = bytes.has_value();
    if (!bytes) m.error = bytes.error().to_string();
  }
  m.peak_growth = peak_rss_bytes() - base;
  if (gui && window_refreshes != nullptr) *window_refreshes = gui->finish();
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size_mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const std::uint64_t size = size_mb * 1024 * 1024;
  const int repeat = argc > 2 ? std::atoi(argv[2]) : 5;

  std::string tmpl = (fs::temp_directory_path() / "orvia-download-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  const fs::path file = dir / "release.bin";
  const fs::path pub = dir / "bench.pub";
  const fs::path key = dir / "bench.key";
  const fs::path sig = dir / "release.bin.minisig";
  const fs::path legacy_sig = dir / "release.bin.legacy.minisig";

  write_payload(file, size);
  const bool signed_ok =
      run_child({"minisign", "-G", "-W", "-p", pub, "-s", key}) &&
      run_child({"minisign", "-S", "-s", key, "-m", file, "-x", sig}) &&
      run_child({"minisign", "-S", "-l", "-s", key, "-m", file, "-x", legacy_sig});
  if (!signed_ok) {
    std::fprintf(stderr, "minisign could not make the bench key or signatures\n");
    fs::remove_all(dir);
    return 1;
  }

  const auto [server_pid, port] = start_server(file);
  const std::string base_url = fmt::format("http://127.0.0.1:{}", port);

  fmt::print("download_bench: {} MiB file over loopback (server in a child process)\n", size_mb);
  fmt::print("{:<54} {:>9} {:>11} {:>14} {:>9} {:>8}\n", "run", "seconds", "MiB/s", "peak RSS MiB",
             "x file", "x curl");
  double curl_seconds = 0;
  auto row = [&](const std::string& name, double seconds, std::uint64_t peak) {
    fmt::print("{:<54} {:>9.3f} {:>11.1f} {:>14.1f} {:>9.2f} {:>8}\n", name, seconds,
               mib(size) / seconds, mib(peak),
               static_cast<double>(peak) / static_cast<double>(size),
               curl_seconds > 0 ? fmt::format("{:.2f}", seconds / curl_seconds) : "-");
  };

  // The tools first, while this process is small: a spawned child starts
  // with its parent's resident high-water mark.
  if (auto curl =
          run_child({"curl", "-sS", "--noproxy", "*", "-o", "/dev/null", base_url + "/file"})) {
    curl_seconds = curl->seconds;
    row("curl -o /dev/null", curl->seconds, curl->peak_rss);
  } else {
    fmt::print("{:<54} FAILED\n", "curl -o /dev/null");
  }
  if (auto v = run_child({"minisign", "-V", "-q", "-p", pub, "-m", file, "-x", sig})) {
    row("minisign -V (prehashed, from disk)", v->seconds, v->peak_rss);
  } else {
    fmt::print("{:<54} FAILED\n", "minisign -V");
  }
  if (auto v = run_child({"minisign", "-V", "-q", "-p", pub, "-m", file, "-x", legacy_sig})) {
    row("minisign -V (legacy, from disk)", v->seconds, v->peak_rss);
  } else {
    fmt::print("{:<54} FAILED\n", "minisign -V legacy");
  }

  Update update;
  update.context.config.pubkey = orvia::updater::encode_base64(read_text(pub));
  update.context.proxy_disabled = true;

  struct Variant {
    const char* name;
    const char* path;
    fs::path signature;
  };
  const Variant variants[] = {
      {"download+verify, Content-Length, prehashed", "/file", sig},
      {"download+verify, Content-Length, legacy", "/file", legacy_sig},
      {"download+verify, chunked (no length)", "/chunked", sig},
  };
  for (const auto& v : variants) {
    update.download_url = orvia::base::Url::parse(base_url + v.path).value();
    update.signature = orvia::updater::encode_base64(read_text(v.signature));
    const auto m = measure_download(update);
    if (!m.ok) {
      fmt::print("{:<54} FAILED: {}\n", v.name, m.error);
      continue;
    }
    row(fmt::format("{} [{} chunks]", v.name, m.chunks), m.seconds, m.peak_growth);
  }

  // The HTTP client alone, bytes discarded: what storing and verifying add.
  {
    update.download_url = orvia::base::Url::parse(base_url + "/file").value();
    auto client = orvia::updater::http::Client::build(update.client_settings());
    if (client) {
      orvia::updater::http::StreamHandlers handlers;
      std::size_t received = 0;
      handlers.on_chunk = [&](std::span<const std::byte> chunk) {
        received += chunk.size();
        return true;
      };
      const auto start = Clock::now();
      const auto head = client->get(update.download_url.str(), {}, handlers);
      const double s = seconds_since(start);
      if (head && received == size) {
        fmt::print("{:<54} {:>9.3f} {:>11.1f}\n", "HTTP client only, bytes discarded", s,
                   mib(size) / s);
      } else {
        fmt::print("{:<54} FAILED\n", "HTTP client only");
      }
    }
  }

  // Verification alone, on bytes already in memory (read from the file).
  {
    const std::string data_text = read_text(file);
    const std::vector<std::uint8_t> data(data_text.begin(), data_text.end());
    for (const auto& [name, path] : {std::pair{"verify only (in memory), prehashed", sig},
                                     std::pair{"verify only (in memory), legacy", legacy_sig}}) {
      const auto signature = orvia::updater::encode_base64(read_text(path));
      const auto start = Clock::now();
      const auto ok =
          orvia::updater::verify_signature(data, signature, update.context.config.pubkey);
      const double s = seconds_since(start);
      if (!ok) {
        fmt::print("{:<54} FAILED: {}\n", name, ok.error().to_string());
      } else {
        fmt::print("{:<54} {:>9.3f} {:>11.1f}\n", name, s, mib(size) / s);
      }
    }
  }

  // The update window's callbacks against empty ones, alternating: what
  // reporting progress costs the transfer.
  if (repeat > 0) {
    update.download_url = orvia::base::Url::parse(base_url + "/file").value();
    update.signature = orvia::updater::encode_base64(read_text(sig));
    std::vector<double> empty_times, window_times;
    std::size_t refreshes = 0, chunks = 0;
    for (int i = 0; i < repeat; ++i) {
      if (const auto m = measure_download(update); m.ok) empty_times.push_back(m.seconds);
      std::size_t shown = 0;
      if (const auto m = measure_download(update, Callbacks::UpdateWindow, &shown); m.ok) {
        window_times.push_back(m.seconds);
        refreshes = std::max(refreshes, shown);
        chunks = m.chunks;
      }
    }
    if (!empty_times.empty() && !window_times.empty()) {
      const double e = median_of(empty_times), w = median_of(window_times);
      fmt::print(
          "\nalternating, {} runs each: empty callbacks median {:.3f} s ({:.0f} MiB/s), update "
          "window callbacks median {:.3f} s ({:.0f} MiB/s): {:.3f}x; {} chunks, at most {} window "
          "refreshes\n",
          repeat, e, mib(size) / e, w, mib(size) / w, w / e, chunks, refreshes);
    }
  }

  // curl and our download+verify, alternating: the comparison that counts.
  if (repeat > 0) {
    update.download_url = orvia::base::Url::parse(base_url + "/file").value();
    update.signature = orvia::updater::encode_base64(read_text(sig));
    std::vector<double> curl_times, our_times;
    std::uint64_t our_peak = 0;
    for (int i = 0; i < repeat; ++i) {
      if (auto curl =
              run_child({"curl", "-sS", "--noproxy", "*", "-o", "/dev/null", base_url + "/file"})) {
        curl_times.push_back(curl->seconds);
      }
      const auto m = measure_download(update);
      if (m.ok) {
        our_times.push_back(m.seconds);
        our_peak = std::max(our_peak, m.peak_growth);
      }
    }
    if (!curl_times.empty() && !our_times.empty()) {
      const double c = median_of(curl_times), o = median_of(our_times);
      fmt::print(
          "\nalternating, {} runs each: curl median {:.3f} s ({:.0f} MiB/s), download+verify "
          "(prehashed) median {:.3f} s ({:.0f} MiB/s): {:.2f}x curl; peak growth {:.1f} MiB "
          "({:.2f}x file)\n",
          repeat, c, mib(size) / c, o, mib(size) / o, o / c, mib(our_peak),
          static_cast<double>(our_peak) / static_cast<double>(size));
    }
  }

  fmt::print(
      "peak RSS: of our runs, the growth above the RSS before the run; of curl and\n"
      "minisign, the child's maximum resident set.\n");

  kill(server_pid, SIGTERM);
  waitpid(server_pid, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
