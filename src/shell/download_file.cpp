/*
 * Takes a download from an empty reserved file to its final name and words the outcome for the
 * user. reserve_temporary creates the hidden file, and once the transfer has filled it
 * commit_download moves it into place; discard_temporary clears up when that does not happen.
 * Creation and the unconfirmed move both treat EEXIST as "try another name" and any other errno as
 * the end, returned as a phrase for the user.
 */
#include "shell/download_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "shell/download_name.hpp"

namespace orvia::shell {

namespace {

constexpr std::string_view k_random_mark = "XXXXXX";
constexpr std::string_view k_temporary_suffix = ".part";
constexpr unsigned k_max_attempts = 100;
// Past this many numbered names a folder was filled on purpose.
constexpr unsigned k_max_variants = 9999;

std::string random_characters(std::size_t count) {
  static constexpr std::string_view k_alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One engine per thread, so concurrent reservations share no state. A repeated name does no
  // harm: reserve_temporary draws again.
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, k_alphabet.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(k_alphabet[pick(engine)]);
  return out;
}

// Errors that can mean the operation itself is not available here, so the next method is worth
// trying. EPERM belongs to them because link reports it on file systems without hard links.
bool unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP ||
         error == EPERM;
}

// Moves `from` to `to` unless `to` exists: 0, or the errno of the failure
// (EEXIST when the name is taken).
int place_without_replacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int error = errno;
  if (!unsupported(error)) return error;
  // File systems without the flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  error = errno;
  if (!unsupported(error)) return error;
  // Neither (FAT and some network file systems): look, then move. Only
  // another program racing for the same name could still lose its file.
  struct stat st {};
  // lstat does not follow links, so even a dangling symlink counts as a taken name. Only ENOENT
  // lets the plain rename, which would replace, go ahead.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// "Permission denied" reads as part of a sentence; "I/O error" keeps its case.
std::string as_sentence_part(std::string_view message) {
  std::string text(message);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::string reason_of_errno(int error) { return as_sentence_part(std::strerror(error)); }

std::string download_saved_text(std::string_view name, std::string_view folder) {
  return std::string(name) + " saved in " + std::string(folder);
}

std::string download_failed_text(std::string_view name, std::string_view reason) {
  return std::string(name) + " could not be downloaded: " + std::string(reason);
}

std::string network_failure_reason(std::string_view message) {
  // libsoup's words for a peer that hung up before the body was complete.
  if (message.find("terminated unexpectedly") != std::string_view::npos ||
      message.find("Connection reset") != std::string_view::npos) {
    return "the connection was closed";
  }
  if (message.empty()) return "the network failed";
  return as_sentence_part(message);
}

bool is_attachment_disposition(std::string_view value) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t begin = 0;
  while (begin < value.size() && is_space(value[begin])) ++begin;
  std::size_t end = begin;
  while (end < value.size() && value[end] != ';' && !is_space(value[end])) ++end;
  constexpr std::string_view k_attachment = "attachment";
  // For " Attachment; filename=x" begin is 1 and end is 11, which gives the 10 bytes needed.
  // Checking the length first keeps the loop in range and rejects "attachments".
  if (end - begin != k_attachment.size()) return false;
  for (std::size_t i = 0; i < k_attachment.size(); ++i) {
    // Bit 0x20 turns 'A' (0x41) into 'a' (0x61); no byte other than the two cases of a letter
    // gives that letter.
    if ((value[begin + i] | 0x20) != k_attachment[i]) return false;
  }
  return true;
}

std::string temporary_name_template(std::string_view final_name) {
  // Two dots, the mark (6), ".part" (5) and the engine's suffix (11) make 24 bytes, leaving 231 of
  // 255 for the name.
  const std::size_t overhead =
      1 + 1 + k_random_mark.size() + k_temporary_suffix.size() + k_engine_partial_suffix.size();
  std::string name = ".";
  name += cut_utf8(final_name, k_max_name_bytes - overhead);
  name += ".";
  name += k_random_mark;
  name += k_temporary_suffix;
  return name;
}

std::expected<std::string, std::string> reserve_temporary(const std::string& folder,
                                                          std::string_view final_name) {
  const std::string name = temporary_name_template(final_name);
  // Searched from the end, since the download's own name may contain the same run of X.
  const std::size_t mark = name.rfind(k_random_mark);
  int error = EEXIST;
  // Only a taken name is worth another draw; a missing folder or a full disk ends the loop at
  // once.
  for (unsigned attempt = 0; attempt < k_max_attempts && error == EEXIST; ++attempt) {
    std::string path = folder + "/" + name;
    path.replace(folder.size() + 1 + mark, k_random_mark.size(),
                 random_characters(k_random_mark.size()));
    // O_EXCL makes the existence check and the creation one step. Mode 0666 is narrowed by the
    // umask, so the finished file gets the permissions of an ordinary new file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    error = errno;
  }
  return std::unexpected(reason_of_errno(error));
}

std::expected<std::string, std::string> commit_download(const std::string& temporary,
                                                        const std::string& chosen,
                                                        Replace replace) {
  if (replace == Replace::Confirmed) {
    // rename replaces the old file in one step, so the path never holds a half-written one.
    if (::rename(temporary.c_str(), chosen.c_str()) == 0) return chosen;
    return std::unexpected(reason_of_errno(errno));
  }
  const std::size_t slash = chosen.rfind('/');
  // For "/a.pdf" the folder is empty, and adding "/" and the name below still gives a path in the
  // root.
  const std::string folder = slash == std::string::npos ? "." : chosen.substr(0, slash);
  const std::string name = slash == std::string::npos ? chosen : chosen.substr(slash + 1);
  // Zero stands for the chosen path itself; if "report.pdf" is taken, "report (1).pdf" follows.
  // The move is itself the test, so a name taken meanwhile just leads to the next number.
  for (unsigned n = 0; n <= k_max_variants; ++n) {
    const std::string target = n == 0 ? chosen : folder + "/" + numbered_name(name, n);
    const int error = place_without_replacing(temporary, target);
    if (error == 0) return target;
    if (error != EEXIST) return std::unexpected(reason_of_errno(error));
  }
  return std::unexpected("every free name is taken");
}

// Results are ignored, so either file may already be gone.
void discard_temporary(const std::string& temporary) {
  ::unlink(temporary.c_str());
  ::unlink((temporary + std::string(k_engine_partial_suffix)).c_str());
}

}  // namespace orvia::shell
