/*
 * Turns a subcommand's arguments into the settings, keys and files it works with. Parsed options
 * feed load_context, which lays overrides on the embedded configuration; ask_feed hands the result
 * through builder_for to the updater and returns the context with the answer. Keys and signatures
 * are brought to one base64 form before use, and output reaches its final name only once complete.
 * Most failures travel back as text for the caller to print, but parse_command_options and
 * ask_feed print them and return an exit status, so their callers need only pass it on.
 */
#include "release_tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "config/shell_config.hpp"
#include "updater/base64.hpp"

namespace orvia::release {

std::optional<std::string> Options::get(std::string_view name) const {
  // The map's transparent comparator lets a string_view be looked up without building a string. An
  // option given as "--name=" yields an empty string, which is distinct from an absent one.
  const auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::expected<Options, std::string> parse_options(std::span<const std::string> args,
                                                  std::initializer_list<std::string_view> names) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A single dash does not make an option, so "-" and "-x" are positional. Options and
    // positional arguments may be mixed in any order.
    if (!arg.starts_with("--")) {
      options.positional.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    // Only the first "=" splits, so "--notes=a=b" gives the name "notes" and the value "a=b". The
    // value is copied out before the name is cut short.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (std::ranges::find(names, std::string_view(name)) == names.end()) {
      return std::unexpected("unknown option --" + name);
    }
    if (!value) {
      if (i + 1 >= args.size()) return std::unexpected("option --" + name + " needs a value");
      // The next argument is taken whatever it looks like, even if it starts with "--"; advancing
      // i keeps it from being read again as an option.
      value = args[++i];
    }
    // Checked before emplace, which would silently keep the first value.
    if (options.values.contains(name)) return std::unexpected("option --" + name + " given twice");
    options.values.emplace(std::move(name), std::move(*value));
  }
  return options;
}

std::expected<Options, int> parse_command_options(std::string_view command,
                                                  std::span<const std::string> args,
                                                  std::initializer_list<std::string_view> names) {
  auto options = parse_options(args, names);
  if (!options) {
    std::fprintf(stderr, "orvia-release %.*s: %s\n", static_cast<int>(command.size()),
                 command.data(), options.error().c_str());
    return std::unexpected(kUsage);
  }
  if (!options->positional.empty()) {
    std::fprintf(stderr, "orvia-release %.*s: unexpected argument %s\n",
                 static_cast<int>(command.size()), command.data(), options->positional[0].c_str());
    return std::unexpected(kUsage);
  }
  return std::move(*options);
}

std::expected<Context, std::string> load_context(const Options& options) {
  auto shell_config = config::build_shell_config();
  if (!shell_config)
    return std::unexpected("the embedded configuration does not build: " + shell_config.error());

  Context context;
  context.app_name = shell_config->product_name;
  context.current_version = shell_config->version;
  context.bundle_type = updater::current_bundle_type();

  // A settings file replaces this block whole: a key it leaves out does not fall back to the
  // embedded value.
  nlohmann::json block = shell_config->service_settings_for("updater");
  if (auto file = options.get("settings")) {
    std::ifstream in(*file, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + *file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With exceptions turned off, malformed or empty text comes back as a discarded value.
    block = nlohmann::json::parse(text, nullptr, false);
    if (block.is_discarded()) return std::unexpected(*file + " is not JSON");
  }
  auto config = updater::read_settings(block);
  if (!config) return std::unexpected(config.error().to_string());
  context.config = std::move(*config);

  if (auto text = options.get("current-version")) {
    auto version = base::SemVer::parse(*text);
    if (!version) return std::unexpected("--current-version: " + version.error());
    context.current_version = std::move(*version);
  }
  if (auto kind = options.get("bundle-type")) {
    // "unknown" clears the type, whereas leaving the option out keeps the type of the running
    // program.
    if (*kind == "unknown") {
      context.bundle_type = std::nullopt;
    } else if (auto type = updater::bundle_type_from_name(*kind)) {
      context.bundle_type = type;
    } else {
      return std::unexpected(
          "--bundle-type: expected deb, rpm, appimage, msi, nsis or unknown, got " + *kind);
    }
  }
  return context;
}

updater::UpdaterBuilder builder_for(const Context& context) {
  updater::UpdaterBuilder builder(context.app_name, context.current_version, context.config);
  builder.bundle_type(context.bundle_type);
  return builder;
}

std::expected<FeedAnswer, int> ask_feed(const Options& options) {
  auto context = load_context(options);
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return std::unexpected(kFailed);
  }
  auto updater = builder_for(*context).build();
  if (!updater) {
    std::fprintf(stderr, "%s\n", updater.error().to_string().c_str());
    return std::unexpected(kFailed);
  }
  // An empty optional is a success meaning no update; only an error becomes kFailed.
  auto offered = updater->check();
  if (!offered) {
    std::fprintf(stderr, "%s\n", offered.error().to_string().c_str());
    return std::unexpected(kFailed);
  }
  return FeedAnswer{std::move(*context), std::move(*offered)};
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string as_carried(std::string text) {
  // A minisign file is known by its opening words and encoded whole, line breaks included. Other
  // text is taken as base64 already, without a check here.
  if (text.starts_with("untrusted comment:")) return updater::encode_base64(text);
  // Tested before the plain "\n", which would also match and leave the "\r" behind. Only one break
  // goes: "abc\n\n" becomes "abc\n".
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  return text;
}

std::expected<std::string, std::string> embedded_pubkey() {
  auto shell_config = config::build_shell_config();
  if (!shell_config)
    return std::unexpected("the embedded configuration does not build: " + shell_config.error());
  const auto block = shell_config->service_settings_for("updater");
  const auto it = block.find("pubkey");
  // find on a JSON value that is not an object gives end(), so a missing block is caught here too.
  if (it == block.end() || !it->is_string()) {
    return std::unexpected(std::string("the embedded updater settings have no public key"));
  }
  return it->get<std::string>();
}

std::expected<std::string, std::string> pubkey_for(const Options& options) {
  const auto key_file = options.get("pubkey");
  if (!key_file) return embedded_pubkey();
  const auto key_text = read_file(*key_file);
  // An unreadable key file is an error and never falls back to the embedded key.
  if (!key_text) return std::unexpected("cannot read " + *key_file);
  return as_carried(*key_text);
}

std::expected<void, std::string> write_atomically(const std::filesystem::path& path,
                                                  std::string_view bytes) {
  // A bare "latest.json" has an empty parent, so the temporary file becomes
  // "./.latest.json.XXXXXX". It shares the target's directory because rename cannot cross file
  // systems.
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkstemp writes the real name over the X's in tmpl, which the later unlink and rename calls
  // rely on.
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(tmpl + ": " + std::strerror(errno));
  auto fail = [&](const char* what) {
    // The message is built first, since close and unlink may change errno.
    const std::string text = std::string(what) + " " + path.string() + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(text);
  };
  std::size_t done = 0;
  // write may accept only part of the data: of 10 bytes it may take 4, and the next round sends
  // the other 6. Empty input skips the loop and gives an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write");
    done += static_cast<std::size_t>(n);
  }
  // mkstemp makes the file private; a release artifact is an ordinary file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // A umask of 022 gives mode 0644. Syncing before the rename keeps the final name from pointing
  // at data not yet on disk after a crash.
  if (::fchmod(fd, 0666 & ~mask) != 0 || ::fsync(fd) != 0) return fail("cannot write");
  // close can still report a write error. The fail helper is not used here because it would close
  // the descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return std::unexpected("cannot write " + path.string() + ": " + std::strerror(errno));
  }
  // An existing target is replaced in one step, so readers see either the old file or the new one.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const std::string text = "cannot write " + path.string() + ": " + std::strerror(errno);
    ::unlink(tmpl.c_str());
    return std::unexpected(text);
  }
  return {};
}

}  // namespace orvia::release
