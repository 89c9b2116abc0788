/*
 * Gives download tests a real HTTP peer on loopback, with each server running on its own thread
 * and picking a free port. One server routes requests through cpp-httplib; the other ignores what
 * was asked and writes fixed bytes, so it can produce answers a proper HTTP library would not.
 * Both append what they receive to a list under a mutex, and tests read it back as a copy while
 * serving continues. A test builds URLs from the bound port, which the httplib server has only
 * after start() and the raw one as soon as it is constructed.
 */
#pragma once
// Real local servers for download tests: a cpp-httplib server (plain or TLS)
// on 127.0.0.1, and a raw socket server that sends a canned answer byte for
// byte (bogus headers, bodies cut off mid-way, stalls).
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "unit/support/scoped_env.hpp"

namespace orvia::test {

using test::ScopedEnv;

// One request as the server saw it.
struct SeenRequest {
  std::string path;
  httplib::Headers headers;

  // Header names match without regard to case. A header sent twice gives two entries, an absent
  // one an empty vector.
  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> out;
    auto [first, last] = headers.equal_range(name);
    for (auto it = first; it != last; ++it) out.push_back(it->second);
    return out;
  }
};

// A cpp-httplib server on 127.0.0.1 that records every request it handles.
class HttpServer {
 public:
  HttpServer() : server_(std::make_unique<httplib::Server>()) {}
  HttpServer(const std::string& cert, const std::string& key)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {}
  ~HttpServer() { stop(); }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  httplib::Server& routes() { return *server_; }

  // Binds and starts serving; call after the routes are set.
  void start() {
    // Runs before route matching, so requests that no route answers are recorded too. Returning
    // Unhandled lets normal routing go on.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      seen_.push_back(SeenRequest{req.path, req.headers});
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Binding here rather than on the thread means port_ is set before start() returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  void stop() {
    // The joinable check lets the destructor follow an explicit stop(), or a server that was never
    // started.
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

// Answers every connection on 127.0.0.1 with `response` exactly as given,
// optionally waits, then closes the connection. Records the request heads.
class RawServer {
 public:
  explicit RawServer(std::string response,
                     std::chrono::milliseconds hold_before_close = std::chrono::milliseconds(0))
      : response_(std::move(response)), hold_(hold_before_close) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel choose a free port, which getsockname then reports.
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses the listening socket and the other members at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    // The order matters: the thread must have ended before its listening descriptor is closed.
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> request_heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets an idle loop notice stopping_ soon.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      std::string head;
      char buf[4096];
      // The blank line may be split between reads, so the whole head is searched each time. Two
      // seconds of silence or a closed connection ends the wait, and the partial head is still
      // recorded and answered.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd c{client, POLLIN, 0};
        if (::poll(&c, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        // Recorded before answering, so a client holding the response finds its request in
        // request_heads().
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      std::size_t sent = 0;
      while (sent < response_.size()) {
        // send may take only part: if 4 of 10 bytes go out, the next call starts at offset 4 with
        // 6 left. MSG_NOSIGNAL turns a client that hung up into an error return instead of a
        // SIGPIPE that would kill the test.
        const ssize_t n =
            ::send(client, response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      const auto until = std::chrono::steady_clock::now() + hold_;
      // Sleeping in short steps lets the destructor cut a long hold short. Connections are served
      // one at a time, so a hold also delays the next client.
      while (!stopping_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::close(client);
    }
  }

  std::string response_;
  std::chrono::milliseconds hold_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
};

}  // namespace orvia::test
