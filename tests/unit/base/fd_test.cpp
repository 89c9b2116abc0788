#include "base/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace orvia::base {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct PipeFds {
  UniqueFd read;
  UniqueFd write;
};

PipeFds make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(UniqueFd, ClosesWhenDroppedAndNotAfterRelease) {
  int kept = -1;
  int dropped = -1;
  {
    auto [r, w] = make_pipe();
    dropped = r.get();
    kept = w.release();
    EXPECT_FALSE(w.valid());
  }
  EXPECT_FALSE(is_open(dropped));
  ASSERT_TRUE(is_open(kept));
  ::close(kept);
}

// Move assignment closes the old descriptor and takes the new one.
TEST(UniqueFd, MoveAssignmentClosesTheOldAndTakesTheNew) {
  auto a = make_pipe();
  auto b = make_pipe();
  const int old_read = a.read.get();
  const int new_read = b.read.get();
  a.read = std::move(b.read);
  EXPECT_FALSE(is_open(old_read));
  EXPECT_EQ(a.read.get(), new_read);
  EXPECT_FALSE(b.read.valid());
  EXPECT_TRUE(is_open(new_read));
}

TEST(UniqueFd, CloseReportsTheErrorOfAnInvalidDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[1]);
  UniqueFd stale(fds[0]);
  ::close(fds[0]);  // someone closed it behind our back
  auto closed = stale.close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), EBADF);
  EXPECT_FALSE(stale.valid());
  EXPECT_TRUE(UniqueFd().close().has_value());
}

TEST(WriteAll, WritesMoreThanAPipeHoldsAsTheReaderDrains) {
  auto [r, w] = make_pipe();
  std::vector<std::uint8_t> data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> got;
  std::thread reader([&, fd = r.get()] {
    std::uint8_t buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
  });
  EXPECT_TRUE(write_all(w.get(), data).has_value());
  w.reset();
  reader.join();
  EXPECT_EQ(got, data);
}

// A pipe without reader fails with EPIPE and leaves no signal pending.
TEST(WriteAll, NoReaderFailsWithEpipeAndNoSignal) {
  auto [r, w] = make_pipe();
  r.reset();
  const std::vector<std::uint8_t> data(16, 0x41);
  auto wrote = write_all(w.get(), data);
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error(), EPIPE);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(WriteAll, AClosedDescriptorFailsWithEbadf) {
  const std::vector<std::uint8_t> data(4, 0);
  auto wrote = write_all(-1, data);
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error(), EBADF);
}

}  // namespace
}  // namespace orvia::base
