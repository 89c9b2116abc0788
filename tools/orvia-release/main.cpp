// orvia-release: release-engineering checks of a published update feed,
// done with the same code the installed app runs.
//
//   orvia-release check [--settings FILE] [--current-version V] [--bundle-type KIND]
//   orvia-release manifest --version V --base-url URL ... ARTIFACT...
//   orvia-release install-check FILE --bundle-type deb|rpm|appimage
//
// Subcommands live in the table below, one function each.
#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "release_tool.hpp"

namespace {

using orvia::release::Subcommand;

// Both the dispatch in main and the help text read this table, so an entry here is enough to make
// a subcommand callable and listed. Its order is the order of the help. The array's size is
// deduced from the entries. Lookup takes the first exact match, so a second entry with the same
// name would be listed but never run.
constexpr std::array kSubcommands{
    Subcommand{"check", "[--settings FILE] [--current-version V] [--bundle-type KIND]",
               "print the update the feed offers to this build (JSON), or that it offers none",
               &orvia::release::run_check},
    Subcommand{
        "verify", "FILE SIGFILE [--pubkey FILE]",
        "verify FILE against its minisign signature with the app's public key (or the one given)",
        &orvia::release::run_verify},
    Subcommand{
        "download",
        "--output PATH [--settings FILE] [--current-version V] [--bundle-type KIND] [--timeout MS]",
        "check, download and verify as the app does; write the verified file, events as JSON lines",
        &orvia::release::run_download},
    Subcommand{
        "manifest",
        "--version V --base-url URL [--notes TEXT | --notes-file FILE] [--pub-date DATE] [--pubkey "
        "FILE] "
        "[--output FILE] [--partial] ARTIFACT...",
        "verify the artifacts' signatures and write the feed's latest.json (default ./latest.json)",
        &orvia::release::run_manifest},
    Subcommand{"install-check", "FILE --bundle-type deb|rpm|appimage",
               "say how the installed app would install FILE, or why it would refuse it",
               &orvia::release::run_install_check},
};

void usage(std::FILE* to) {
  std::fprintf(to, "usage: orvia-release <command> [options]\n\ncommands:\n");
  for (const auto& sub : kSubcommands) {
    // The fields are string_views, which carry no promise of a closing NUL, so each is printed by
    // length; "%.*s" takes that length as an int, hence the casts.
    std::fprintf(to, "  %.*s %.*s\n      %.*s\n", static_cast<int>(sub.name.size()),
                 sub.name.data(), static_cast<int>(sub.usage.size()), sub.usage.data(),
                 static_cast<int>(sub.summary.size()), sub.summary.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // This must come before argv[1] is read. A missing command prints the usage on stderr with
  // status 2, while help that was asked for goes to stdout with status 0.
  if (argc < 2) {
    usage(stderr);
    return orvia::release::kUsage;
  }
  const std::string_view name = argv[1];
  if (name == "help" || name == "--help" || name == "-h") {
    usage(stdout);
    return orvia::release::kOk;
  }
  // Drops the program and command names: "orvia-release verify a b" leaves "a" and "b", and a bare
  // command leaves an empty list. The subcommand gets only a span over this vector, which lives
  // until it returns.
  const std::vector<std::string> args(argv + 2, argv + argc);
  for (const auto& sub : kSubcommands) {
    if (sub.name == name) return sub.run(args);
  }
  std::fprintf(stderr, "orvia-release: unknown command %s\n", argv[1]);
  usage(stderr);
  return orvia::release::kUsage;
}
