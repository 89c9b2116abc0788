#pragma once
// File descriptors: one owner type and one way to write a whole buffer.

#include <cstdint>
#include <expected>
#include <span>
#include <utility>

namespace orvia::base {

// Owns one descriptor and closes it when dropped. -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor (ignoring errors) and takes `fd`.
  void reset(int fd = -1);
  // Closes now and reports the error (as errno): for a file just written,
  // close is where a full disk or a lost server can show. EINTR counts as
  // closed, as Linux always frees the descriptor.
  std::expected<void, int> close();

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, retrying short writes and EINTR. The error is errno.
// SIGPIPE is held back for the calling thread while writing, so a pipe whose
// reader has gone fails with EPIPE instead of ending the process.
std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace orvia::base
