#pragma once
// Shared parts of the orvia-release subcommands: option parsing, the updater
// settings and identity the installed app would use (or the overrides given),
// and the subcommand table.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.hpp"
#include "updater/bundle_type.hpp"
#include "updater/settings.hpp"
#include "updater/updater.hpp"

namespace orvia::release {

// Exit statuses of every subcommand.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;  // the operation failed (an updater error)
inline constexpr int kUsage = 2;   // the command line was wrong

struct Options {
  std::map<std::string, std::string, std::less<>> values;  // "--name value" / "--name=value"
  std::vector<std::string> positional;

  std::optional<std::string> get(std::string_view name) const;
};

// Accepts only the option names given (without "--"); every option takes a value.
std::expected<Options, std::string> parse_options(std::span<const std::string> args,
                                                  std::initializer_list<std::string_view> names);

// parse_options for a subcommand that takes no positional argument. A wrong
// command line is reported on standard error as "orvia-release <command>: ..."
// and comes back as the exit status kUsage.
std::expected<Options, int> parse_command_options(std::string_view command,
                                                  std::span<const std::string> args,
                                                  std::initializer_list<std::string_view> names);

// What a check needs to read the feed as the installed app does.
struct Context {
  updater::Config config;
  std::string app_name;
  base::SemVer current_version;
  std::optional<updater::BundleType> bundle_type;
};

// The embedded configuration, with --settings FILE (an updater settings
// block, validated as at start-up), --current-version V and --bundle-type
// KIND (deb, rpm, appimage, msi, nsis or unknown) replacing its values.
std::expected<Context, std::string> load_context(const Options& options);

// A builder as the app's `updater_builder` makes it, from a context.
updater::UpdaterBuilder builder_for(const Context& context);

// Said when the feed offers nothing, followed by the current version.
inline constexpr const char* kNothingNewer = "no update offered: the feed has nothing newer than ";

// What the feed offers, asked with the context `options` give.
struct FeedAnswer {
  Context context;
  std::optional<updater::Update> offered;
};

// Loads the context, builds the updater and checks. A failure is printed to
// standard error and comes back as the exit status kFailed.
std::expected<FeedAnswer, int> ask_feed(const Options& options);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

// A key or signature as the updater receives it: base64 of the minisign
// file's text. Takes the file's text itself or its base64 form (one line
// break at the end of a base64 file is not part of the text).
std::string as_carried(std::string text);

// The public key compiled into the app (base64 of the key file's text).
std::expected<std::string, std::string> embedded_pubkey();

// The key given with --pubkey FILE, else the embedded one.
std::expected<std::string, std::string> pubkey_for(const Options& options);

// Writes next to `path` and renames into place, so a failure never leaves a
// partial file under the final name.
std::expected<void, std::string> write_atomically(const std::filesystem::path& path,
                                                  std::string_view bytes);

struct Subcommand {
  std::string_view name;
  std::string_view usage;    // the argument synopsis
  std::string_view summary;  // one line
  int (*run)(std::span<const std::string> args);
};

// Subcommands, one function each (defined in <name>.cpp).
int run_check(std::span<const std::string> args);
int run_verify(std::span<const std::string> args);         // verify_cmd.cpp
int run_download(std::span<const std::string> args);       // download_cmd.cpp
int run_install_check(std::span<const std::string> args);  // install_check_cmd.cpp
int run_manifest(std::span<const std::string> args);       // manifest_cmd.cpp

}  // namespace orvia::release
