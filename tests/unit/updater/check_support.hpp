/*
 * Lets the updater's checks run over real sockets and TLS without leaving the machine. `pki()`
 * creates the certificates on first use and hands out their paths; a test gives one pair to a
 * `TlsServer` and holds a `TrustTestCa` while the client connects. Routes are added before
 * `start()`, which picks the port that `url()` needs, and the requests can be read back
 * afterwards. `CannedServer` and `closed_port()` cover broken answers and refused connections.
 * Data gathered on other threads is guarded by a mutex or an atomic.
 */
#pragma once
// Support for the release-feed check tests: a test PKI made with the openssl
// tool at run time, TLS servers on 127.0.0.1, environment overrides and a
// sink that captures the updater's log records.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "unit/support/scoped_env.hpp"

namespace orvia::updater::check_support {

using test::ScopedEnv;

// Certificates for 127.0.0.1: one issued by a test CA, one for another host
// name issued by the same CA, and a self-signed one.
struct Pki {
  // Empty until `pki()` creates the directory; the destructor then has nothing to remove.
  std::filesystem::path dir;
  // This and the members below hold file paths, not PEM text.
  std::string ca_cert;
  std::string server_cert, server_key;
  std::string wrong_host_cert, wrong_host_key;
  std::string self_cert, self_key;
  std::string empty_dir;  // an empty CA directory

  // Copying is barred because each copy's destructor would remove the same directory.
  Pki() = default;
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;
  // Made once per test process; removed when the process ends.
  ~Pki() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// The command runs through the shell, so its arguments must be quoted for it. Output is discarded,
// and the exception names only the command.
inline void run_or_throw(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("failed: " + command);
}

inline const Pki& pki() {
  // Filled in place, since a Pki cannot be copied. The initialiser of `ready` does the work once,
  // and other threads calling in meanwhile wait for it; if it throws, the next call tries again.
  static Pki made;
  static const bool ready = [] {
    Pki& p = made;
    // `mkdtemp` overwrites the X's with the name it picked, so this has to be a writable array.
    char pattern[] = "/tmp/orvia-check-pki-XXXXXX";
    p.dir = ::mkdtemp(pattern);
    const std::string d = p.dir.string();
    // `-nodes` leaves the keys unencrypted, so openssl never asks for a passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run_or_throw("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + d +
                 "/ca.pem -days 2 -subj '/CN=Orvia Check Test CA' -addext "
                 "'basicConstraints=critical,CA:TRUE'"
                 " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
    // Makes a key and a signing request, then has the CA sign it. The host names go in through the
    // extension file because `openssl x509 -req` does not copy them from the request by default.
    auto issue = [&](const std::string& name, const std::string& san) {
      // The temporary stream closes at the end of this statement, so the file is complete before
      // openssl reads it.
      std::ofstream(d + "/" + name + ".ext")
          << "subjectAltName=" << san
          << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
      run_or_throw("openssl req " + ec + " -keyout " + d + "/" + name + ".key -out " + d + "/" +
                   name + ".csr -subj '/CN=" + name + "'");
      run_or_throw("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " +
                   d + "/ca.key -CAcreateserial -days 2 -out " + d + "/" + name + ".pem -extfile " +
                   d + "/" + name + ".ext");
    };
    issue("server", "IP:127.0.0.1,DNS:localhost");
    // Signed by the trusted CA but for another name, so only the host name check can refuse it.
    issue("wronghost", "DNS:other.example");
    // The reverse case: the address matches, but the test CA did not sign it.
    run_or_throw("openssl req -x509 " + ec + " -keyout " + d + "/self.key -out " + d +
                 "/self.pem -days 2 -subj '/CN=127.0.0.1' -addext 'subjectAltName=IP:127.0.0.1'");
    std::filesystem::create_directory(d + "/empty");
    p.ca_cert = d + "/ca.pem";
    p.server_cert = d + "/server.pem";
    p.server_key = d + "/server.key";
    p.wrong_host_cert = d + "/wronghost.pem";
    p.wrong_host_key = d + "/wronghost.key";
    p.self_cert = d + "/self.pem";
    p.self_key = d + "/self.key";
    p.empty_dir = d + "/empty";
    return true;
  }();
  (void)ready;
  return made;
}

// Trust only the test CA for the life of the object.
class TrustTestCa {
 public:
  // OpenSSL's default lookup reads both variables. Pointing the directory at an empty one keeps
  // the system's roots from being added to the test CA. The change affects the whole process until
  // the object is destroyed.
  TrustTestCa()
      : file_("SSL_CERT_FILE", pki().ca_cert.c_str()),
        dir_("SSL_CERT_DIR", pki().empty_dir.c_str()) {}

 private:
  ScopedEnv file_;
  ScopedEnv dir_;
};

// One request as a server saw it.
struct Seen {
  std::string target;  // path and query as sent
  httplib::Headers headers;
};

// An HTTPS (or plain, for a stand-in proxy target) server on 127.0.0.1.
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {}
  TlsServer() : server_(std::make_unique<httplib::Server>()) {}
  ~TlsServer() {
    // A server that was never started has no thread to stop or join.
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // Add handlers before `start()`, as the server thread reads them without a lock.
  httplib::Server& routes() { return *server_; }

  void start() {
    // Runs before routing, on the server's threads, so requests that match no route are recorded
    // too. `Unhandled` lets normal routing go on.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      seen_.push_back(Seen{req.target, req.headers});
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Binding happens here, before the thread starts, so `port_` is set when `start()` returns.
    // The wait below holds the caller until the server is running.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // Valid only after `start()`. A server made without a certificate needs `scheme` "http".
  std::string url(const std::string& path, const std::string& scheme = "https") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& s : seen()) out.push_back(s.target);
    return out;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// A port on 127.0.0.1 that nothing listens on.
inline int closed_port() {
  // Binding to port 0 makes the kernel pick a free port, which `getsockname` reads back. The
  // socket is closed without ever listening, so connecting to that port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A plain-HTTP server on 127.0.0.1 that answers every connection with the
// given bytes and then closes it (for answers cut off mid-body).
class CannedServer {
 public:
  explicit CannedServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The socket already listens at this point, so a client may connect as soon as the constructor
    // returns. Connections are served one at a time.
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;  // the listening socket was shut down
        char buffer[4096];
        std::string head;
        // Reads up to the blank line that ends the request head. If the client closes early, the
        // loop stops and the answer is still sent.
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          head.append(buffer, static_cast<std::size_t>(n));
        }
        // Counted before the answer goes out, so a client that has received it finds the count
        // already raised.
        ++connections_;
        (void)::send(client, response_.data(), response_.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  // Shutting the socket down makes the blocked `accept` fail, which ends the thread's loop and
  // lets the join return.
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_; }

 private:
  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

struct Record {
  std::string logger;
  spdlog::level::level_enum level;
  std::string text;
};

// Collects every record of every target while attached.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  // `base_sink` calls this with `mutex_` already held, so locking it again here would deadlock.
  // The message only views the logger's buffers, hence the copies.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back(Record{std::string(msg.logger_name.data(), msg.logger_name.size()),
                              msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Record> records_;
};

}  // namespace orvia::updater::check_support
