#include "updater/body_store.hpp"

#include <system_error>
#include <utility>

namespace orvia::updater {

BodyStore::BodyStore(Consumer consumer) : consumer_(std::move(consumer)) {
  if (!consumer_) return;
  try {
    thread_ = std::thread(&BodyStore::consume_in_background, this);
  } catch (const std::system_error&) {
    // No thread to spare: append feeds the consumer itself.
  }
}

BodyStore::~BodyStore() { stop(); }

void BodyStore::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    abandon_ = true;
  }
  more_.notify_one();
  thread_.join();
}

void BodyStore::reserve(std::size_t bytes) {
  if (bytes <= buffer_.capacity()) return;
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return !reading_; });
  buffer_.reserve(bytes);
  base_ = buffer_.data();
}

void BodyStore::append(std::span<const std::uint8_t> piece) {
  if (piece.empty()) return;
  if (!thread_.joinable()) {
    buffer_.insert(buffer_.end(), piece.begin(), piece.end());
    if (consumer_) consumer_(piece);
    return;
  }
  if (piece.size() > buffer_.capacity() - buffer_.size()) {
    // Growing moves the bytes the consumer may be reading: wait for it to
    // finish its current stretch, and keep it from starting another.
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return !reading_; });
    buffer_.insert(buffer_.end(), piece.begin(), piece.end());
    base_ = buffer_.data();
    published_ = buffer_.size();
  } else {
    // Writes only past published_, which the consumer never reads.
    buffer_.insert(buffer_.end(), piece.begin(), piece.end());
    std::lock_guard lock(mutex_);
    published_ = buffer_.size();
  }
  more_.notify_one();
}

std::vector<std::uint8_t> BodyStore::take() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    more_.notify_one();
    thread_.join();
  }
  return std::move(buffer_);
}

void BodyStore::consume_in_background() {
  std::unique_lock lock(mutex_);
  for (;;) {
    more_.wait(lock, [&] { return abandon_ || closing_ || published_ > consumed_; });
    if (abandon_ || published_ == consumed_) return;
    // Everything stored so far, in one stretch.
    const std::uint8_t* from = base_ + consumed_;
    const std::size_t length = published_ - consumed_;
    reading_ = true;
    lock.unlock();
    consumer_({from, length});
    lock.lock();
    consumed_ += length;
    reading_ = false;
    idle_.notify_one();
  }
}

}  // namespace orvia::updater
