#pragma once
// Starting the package tools and password prompts: an explicit argument
// vector (never a shell), the program found in the system's own directories
// (never through the user's PATH: these programs run with, or are handed, the
// rights to change the system), and nothing of ours inherited but the three
// standard streams we choose.
#include <sys/types.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"

namespace orvia::updater::process {

// Where programs are looked up, in order.
const std::vector<std::string>& system_program_dirs();
// The PATH every child starts with, whatever this process's PATH holds.
inline constexpr std::string_view kSystemPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// The absolute path of the first regular, executable file named `name` in
// `dirs`. A name holding a slash is never looked up.
std::optional<std::string> find_program(std::string_view name, std::span<const std::string> dirs);

enum class Stdio {
  Inherit,  // the application's own stream
  Null,     // /dev/null
  Pipe,     // a pipe whose other end the caller gets
};

struct Launch {
  std::vector<std::string> argv;  // argv[0] is the program name, searched in `dirs`
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  std::vector<std::string> dirs = system_program_dirs();
};

// A started child. Owns the parent's ends of its pipes; waits for the child
// (and so never leaves a zombie) when dropped without wait().
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  // Write end of the child's standard input (Stdio::Pipe), else -1.
  int stdin_fd() const { return stdin_.get(); }
  // Read end of the child's standard output (Stdio::Pipe), else -1.
  int stdout_fd() const { return stdout_.get(); }
  void close_stdin();

  // Waits for the child to end. Its exit status, or -1 when a signal ended it.
  std::expected<int, std::string> wait();

 private:
  friend std::expected<Child, std::string> spawn(const Launch& launch);
  explicit Child(pid_t pid) : pid_(pid) {}

  pid_t pid_ = -1;
  base::UniqueFd stdin_;
  base::UniqueFd stdout_;
};

// Starts the program with this process's environment, its PATH replaced by
// kSystemPath. Fails with the system's text when it cannot be found or
// started.
std::expected<Child, std::string> spawn(const Launch& launch);

// Starts, waits, and gives the exit status (-1 for a signal).
std::expected<int, std::string> run(const Launch& launch);

// The system's text for an errno value ("No such file or directory (os error 2)").
std::string os_error_text(int error);

}  // namespace orvia::updater::process
