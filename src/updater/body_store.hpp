#pragma once
// The body of a download, kept in one buffer while a second thread passes
// every stored byte, in order, to a consumer (the signature's digest). The
// transfer then no longer waits for the hash after each chunk: the two
// overlap, and only the tail of the hash is left after the last byte.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace orvia::updater {

class BodyStore {
 public:
  using Consumer = std::function<void(std::span<const std::uint8_t>)>;

  // An empty consumer only stores. The consumer must not throw. If no thread
  // can be started, it runs on the appending thread instead.
  explicit BodyStore(Consumer consumer);
  // Stops the consumer where it is; bytes it has not seen are dropped.
  ~BodyStore();
  BodyStore(const BodyStore&) = delete;
  BodyStore& operator=(const BodyStore&) = delete;

  // Room for `bytes` in total, so appends up to it never move the buffer.
  // May throw std::bad_alloc.
  void reserve(std::size_t bytes);

  // Stores the next piece. May throw std::bad_alloc; the store is unchanged
  // then.
  void append(std::span<const std::uint8_t> piece);

  std::size_t size() const { return buffer_.size(); }

  // Waits until the consumer has seen every stored byte, then hands over the
  // buffer. Call once.
  std::vector<std::uint8_t> take();

 private:
  void consume_in_background();
  void stop();

  Consumer consumer_;
  std::vector<std::uint8_t> buffer_;

  // Shared with the consumer thread. The consumer reads only
  // [consumed_, published_) from base_, and only while reading_ is set; the
  // buffer moves only under the lock with reading_ clear.
  std::mutex mutex_;
  std::condition_variable more_;  // published_ grew or closing_ was set
  std::condition_variable idle_;  // reading_ was cleared
  const std::uint8_t* base_ = nullptr;
  std::size_t published_ = 0;
  std::size_t consumed_ = 0;
  bool reading_ = false;
  bool closing_ = false;  // no more bytes will come
  bool abandon_ = false;  // stop without consuming the rest
  std::thread thread_;
};

}  // namespace orvia::updater
