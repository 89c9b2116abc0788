#pragma once
// The file steps of a download, so that a file appears whole or not at all
// and nothing the user has is replaced unasked: the bytes go to a hidden
// temporary file beside the chosen one, which takes the chosen name only
// when the transfer is complete. Plain C++ on POSIX calls, no toolkit.
#include <expected>
#include <string>
#include <string_view>

namespace orvia::shell {

// What the web engine adds to the name it is given for the file it writes
// into while the transfer runs.
inline constexpr std::string_view k_engine_partial_suffix = ".wkdownload";

// A temporary file's name for `final_name`: ".<name>.XXXXXX.part", with the
// name cut so that this plus the engine's own suffix stays a valid name.
std::string temporary_name_template(std::string_view final_name);

// Creates a fresh, empty temporary file for `final_name` in `folder` and
// returns its path. Nothing of the same name is ever opened or replaced.
// The error is a reason for the user ("permission denied").
std::expected<std::string, std::string> reserve_temporary(const std::string& folder,
                                                          std::string_view final_name);

enum class Replace {
  Never,      // the user confirmed nothing: an existing file keeps its name
  Confirmed,  // the user agreed to replace the file at the chosen path
};

// Gives the finished `temporary` file the chosen path. Unless the user
// confirmed replacing it, a file that took that name in the meantime stays
// as it is and the download takes the next free numbered name beside it.
// Returns the path the file got, or a reason for the user; on error the
// temporary file is left for the caller to discard.
std::expected<std::string, std::string> commit_download(const std::string& temporary,
                                                        const std::string& chosen, Replace replace);

// Removes a temporary file of ours (and the engine's partial file beside it)
// if still there.
void discard_temporary(const std::string& temporary);

// strerror's text as a reason in a sentence: "permission denied".
std::string reason_of_errno(int error);

// What the user is told when a download ends: "report.pdf saved in
// Downloads", "broken.pdf could not be downloaded: the connection was closed".
std::string download_saved_text(std::string_view name, std::string_view folder);
std::string download_failed_text(std::string_view name, std::string_view reason);

// A reason in the user's words for a transfer the network broke off, from
// the engine's message.
std::string network_failure_reason(std::string_view message);

// Whether a Content-Disposition header value asks for a download
// ("attachment", in any case, with or without parameters).
bool is_attachment_disposition(std::string_view value);

}  // namespace orvia::shell
