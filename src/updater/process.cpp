/*
 * Starts other programs with a prepared environment and collects their exit status. spawn looks
 * the program up in the given directories, sets up the three standard streams and the signal
 * state, and returns a Child that owns the process and the parent's pipe ends. The process is then
 * waited for once, by wait or else by the destructor, which closes the pipes first. run joins both
 * steps for callers who need only the status.
 */
#include "updater/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/expected.hpp"

extern char** environ;

namespace orvia::updater::process {

namespace {

using base::UniqueFd;

// A descriptor of ours, numbered 3 or above and closed on exec. A pipe made
// while one of the standard streams is closed could otherwise land on 0..2,
// where dup2 onto itself would neither move it nor clear close-on-exec.
std::expected<UniqueFd, int> above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(errno);
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both raw descriptors get an owner before either is moved, so an error on one side closes the
// other too.
std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd first(fds[0]);
  UniqueFd second(fds[1]);
  UniqueFd read_end = ORVIA_TRY(above_stdio(std::move(first)));
  UniqueFd write_end = ORVIA_TRY(above_stdio(std::move(second)));
  return Pipe{std::move(read_end), std::move(write_end)};
}

// ok_ guards the destructor, since only an initialised object may be destroyed; spawn checks ok()
// before it uses get().
class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawn_file_actions_t* get() { return &actions_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class Attributes {
 public:
  Attributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~Attributes() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  posix_spawnattr_t* get() { return &attr_; }
  bool ok() const { return ok_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// This process's environment with PATH replaced by the system's.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // The "=" keeps other variables whose names merely begin with PATH.
    if (!std::string_view(*e).starts_with("PATH=")) env.emplace_back(*e);
  }
  env.push_back("PATH=" + std::string(kSystemPath));
  return env;
}

}  // namespace

const std::vector<std::string>& system_program_dirs() {
  static const std::vector<std::string> dirs{"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
  return dirs;
}

// The first match in the order of dirs wins. Names with a slash and directories that are not
// absolute are passed over, so the result does not depend on the current directory.
std::optional<std::string> find_program(std::string_view name, std::span<const std::string> dirs) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  for (const std::string& dir : dirs) {
    if (dir.empty() || dir.front() != '/') continue;
    std::string path = dir;
    if (!path.ends_with('/')) path += '/';
    path += name;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0)
      return path;
  }
  return std::nullopt;
}

std::string os_error_text(int error) {
  char buffer[256];
  // This form of strerror_r may return a text of its own and leave buffer untouched, so the
  // returned pointer has to be used.
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error);
}

// The source gives up its pid, so its destructor does not wait for a child that now belongs to the
// new object.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)) {}

Child::~Child() {
  // Closed first: a child still reading its input or writing its output
  // must see the end of the pipe, or the wait below never returns.
  stdin_.reset();
  stdout_.reset();
  if (pid_ > 0) (void)wait();
}

void Child::close_stdin() { stdin_.reset(); }

// Gives the exit status, or -1 when a signal ended the child. pid_ is cleared on success and
// failure alike, so neither a second call nor the destructor waits on a number the system may have
// reused.
std::expected<int, std::string> Child::wait() {
  if (pid_ <= 0) return std::unexpected(std::string("the child has already been waited for"));
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    const int error = errno;
    pid_ = -1;
    return std::unexpected(os_error_text(error));
  }
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

std::expected<Child, std::string> spawn(const Launch& launch) {
  if (launch.argv.empty()) return std::unexpected(std::string("no program given"));
  const auto program = find_program(launch.argv[0], launch.dirs);
  if (!program) return std::unexpected(os_error_text(ENOENT));
  FileActions actions;
  Attributes attributes;
  if (!actions.ok() || !attributes.ok()) return std::unexpected(os_error_text(ENOMEM));

  Pipe in_pipe;
  Pipe out_pipe;
  const Stdio streams[3] = {launch.in, launch.out, launch.err};
  // The child runs these actions in the order they are added. Closing descriptors from 3 up has to
  // come last, because the dup2 actions still need the pipe ends.
  for (int fd = 0; fd < 3; ++fd) {
    switch (streams[fd]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        ::posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null",
                                           fd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Pipe: {
        Pipe& p = fd == 0 ? in_pipe : out_pipe;
        if (fd == 2) return std::unexpected(std::string("standard error cannot be a pipe here"));
        auto made = make_pipe();
        if (!made) return std::unexpected(os_error_text(made.error()));
        p = std::move(*made);
        ::posix_spawn_file_actions_adddup2(actions.get(), fd == 0 ? p.read.get() : p.write.get(),
                                           fd);
        break;
      }
    }
  }
  // Our other descriptors (the web process sockets, bus connections, files)
  // are none of the child's business, close-on-exec or not.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  // The child starts with default signal handling and nothing blocked,
  // whatever this thread does: a package tool that inherited an ignored
  // SIGPIPE or a blocked SIGCHLD misbehaves in ways hard to trace.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigfillset(&defaults);
  // The handling of these two signals cannot be changed, so they are left out of the set.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  ::posix_spawnattr_setsigmask(attributes.get(), &none);
  ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(launch.argv.size() + 1);
  for (const auto& arg : launch.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_text = child_environment();
  std::vector<char*> env;
  env.reserve(env_text.size() + 1);
  // These pointers lead into env_text, which must stay unchanged until posix_spawn returns.
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);

  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program->c_str(), actions.get(), attributes.get(),
                                  argv.data(), env.data());
  if (error != 0) return std::unexpected(os_error_text(error));

  // From here on the destructor reaps the process. The child's own pipe ends stay in in_pipe and
  // out_pipe and close on return; a write end kept open here would hide the end of the output from
  // the reader.
  Child child(pid);
  if (launch.in == Stdio::Pipe) child.stdin_ = std::move(in_pipe.write);
  if (launch.out == Stdio::Pipe) child.stdout_ = std::move(out_pipe.read);
  return child;
}

// Suits launches without pipes: nothing here closes the input or reads the output before the wait,
// so a child that depends on either would block it.
std::expected<int, std::string> run(const Launch& launch) {
  auto child = spawn(launch);
  if (!child) return std::unexpected(std::move(child.error()));
  return child->wait();
}

}  // namespace orvia::updater::process
