// The download's body store: every byte stored once and seen once, in order,
// by the consumer on its own thread, however the pieces and the buffer's
// growth fall.
#include "updater/body_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "unit/support/row_name.hpp"

namespace orvia::updater {
namespace {

using namespace std::chrono_literals;
using test::RowName;

std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
  return bytes;
}

// Cuts `size` bytes into pieces of 1..max_piece bytes.
std::vector<std::size_t> piece_sizes(std::size_t size, std::size_t max_piece, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<std::size_t> length(1, max_piece);
  std::vector<std::size_t> sizes;
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, length(gen));
    sizes.push_back(n);
    left -= n;
  }
  return sizes;
}

// What the consumer saw, and on which threads.
struct Seen {
  std::mutex mutex;
  std::vector<std::uint8_t> bytes;
  std::set<std::thread::id> threads;
  int calls = 0;
  std::chrono::microseconds pause{0};  // per call: a consumer slower than the writer

  BodyStore::Consumer consumer() {
    return [this](std::span<const std::uint8_t> piece) {
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      std::lock_guard lock(mutex);
      bytes.insert(bytes.end(), piece.begin(), piece.end());
      threads.insert(std::this_thread::get_id());
      ++calls;
    };
  }
};

struct StoreCase {
  const char* name;
  std::size_t size;
  std::size_t reserve;  // 0: none
  std::size_t max_piece;
  std::chrono::microseconds pause;
};

class BodyStoreCases : public testing::TestWithParam<StoreCase> {};

// Stores and hands over every byte once, in order.
TEST_P(BodyStoreCases, HandsOver) {
  const StoreCase& c = GetParam();
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    const auto data = random_bytes(c.size, seed);
    Seen seen;
    seen.pause = c.pause;
    std::vector<std::uint8_t> stored;
    {
      BodyStore store(seen.consumer());
      if (c.reserve > 0) store.reserve(c.reserve);
      std::size_t offset = 0;
      for (std::size_t n : piece_sizes(c.size, c.max_piece, seed)) {
        store.append(std::span(data).subspan(offset, n));
        offset += n;
        ASSERT_EQ(store.size(), offset);
      }
      stored = store.take();
    }
    ASSERT_EQ(stored.size(), data.size()) << "seed " << seed;
    EXPECT_TRUE(stored == data) << "seed " << seed;
    std::lock_guard lock(seen.mutex);
    ASSERT_EQ(seen.bytes.size(), data.size()) << "seed " << seed;
    EXPECT_TRUE(seen.bytes == data) << "seed " << seed;
    EXPECT_FALSE(seen.threads.contains(std::this_thread::get_id())) << "seed " << seed;
  }
}

// Without a reservation, or with one too small, the buffer moves while the
// consumer may be reading it; the pauses make sure it often is.
INSTANTIATE_TEST_SUITE_P(
    Rows, BodyStoreCases,
    testing::Values(StoreCase{"reserved_exactly", 3 << 20, 3 << 20, 70000, 0us},
                    StoreCase{"reserved_more", 1 << 20, 4 << 20, 20000, 0us},
                    StoreCase{"growing", 3 << 20, 0, 70000, 0us},
                    StoreCase{"reserved_too_little", 2 << 20, 100000, 30000, 0us},
                    StoreCase{"growing_slow_consumer", 1 << 20, 0, 9000, 200us},
                    StoreCase{"reserved_slow_consumer", 1 << 20, 1 << 20, 9000, 200us},
                    StoreCase{"single_bytes", 5000, 0, 1, 0us}),
    RowName{});

TEST(BodyStore, WithoutAConsumerOnlyStores) {
  const auto data = random_bytes(100000, 7);
  BodyStore store{BodyStore::Consumer()};
  for (std::size_t offset = 0; offset < data.size(); offset += 999) {
    store.append(std::span(data).subspan(offset, std::min<std::size_t>(999, data.size() - offset)));
  }
  EXPECT_TRUE(store.take() == data);
}

TEST(BodyStore, NothingStoredMeansNothingConsumed) {
  Seen seen;
  BodyStore store(seen.consumer());
  store.append({});
  EXPECT_TRUE(store.take().empty());
  EXPECT_EQ(seen.calls, 0);
}

TEST(BodyStore, DroppedWithoutTakeStopsTheConsumerPartway) {
  // A failed download drops the store with most of the body unseen: the
  // consumer stops at once instead of working through the rest, and what it
  // saw is the start of the body, in order.
  const auto data = random_bytes(1 << 20, 3);
  Seen seen;
  std::mutex started_mutex;
  std::condition_variable started_cv;
  bool started = false;
  auto record = seen.consumer();
  {
    BodyStore store([&](std::span<const std::uint8_t> piece) {
      {
        std::lock_guard lock(started_mutex);
        started = true;
      }
      started_cv.notify_one();
      std::this_thread::sleep_for(200ms);  // the rest arrives, and the store is dropped, meanwhile
      record(piece);
    });
    store.reserve(data.size());  // no growth, so the writer never waits for the consumer
    store.append(std::span(data).first(4096));
    {
      std::unique_lock lock(started_mutex);
      ASSERT_TRUE(started_cv.wait_for(lock, 30s, [&] { return started; }));
    }
    for (std::size_t offset = 4096; offset < data.size(); offset += 4096) {
      store.append(std::span(data).subspan(offset, 4096));
    }
  }
  std::lock_guard lock(seen.mutex);
  EXPECT_LE(seen.calls, 2);
  EXPECT_LT(seen.bytes.size(), data.size());
  EXPECT_TRUE(std::equal(seen.bytes.begin(), seen.bytes.end(), data.begin()));
}

}  // namespace
}  // namespace orvia::updater
