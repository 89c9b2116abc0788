// bundle-marker FILE [KIND]
//
// Shows (without KIND) or rewrites in place (with KIND: deb, rpm, appimage,
// msi, nsis) the bundle kind marker stored in a built executable. The
// packaging step runs it on the binary it is about to package, so that the
// installed copy knows how it was installed.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "updater/bundle_type.hpp"

namespace {

constexpr const char* kUsage =
    "usage: bundle-marker FILE [deb|rpm|appimage|msi|nsis]\n"
    "  Without a kind, prints the kind the marker in FILE names.\n"
    "  With a kind, rewrites the marker in FILE in place.\n";

int fail(const std::string& text) {
  std::fprintf(stderr, "bundle-marker: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvia::updater;
  if (argc < 2 || argc > 3 || std::string_view(argv[1]) == "--help" ||
      std::string_view(argv[1]) == "-h") {
    std::fputs(kUsage, argc == 2 ? stdout : stderr);
    return argc == 2 ? 0 : 2;
  }
  const std::string path = argv[1];
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();

  if (argc == 2) {
    const auto offsets = find_bundle_markers(image);
    if (offsets.size() != 1) {
      return fail(path + ": expected one bundle type marker, found " +
                  std::to_string(offsets.size()));
    }
    const auto marker = std::string_view(image).substr(offsets[0], kBundleMarkerLength);
    std::printf("%s\n", std::string(bundle_type_name(bundle_type_from_marker(marker))).c_str());
    return 0;
  }

  const auto type = bundle_type_from_name(argv[2]);
  if (!type) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto offset = rewrite_bundle_marker(image, *type);
  if (!offset) return fail(path + ": " + offset.error());

  // Only the three letters change: write them over the file in place, which
  // keeps its mode, owner and links.
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!out) return fail("cannot write " + path);
  out.seekp(static_cast<std::streamoff>(*offset + kBundleMarkerPrefix.size()));
  out.write(image.data() + *offset + kBundleMarkerPrefix.size(), 3);
  out.flush();
  if (!out) return fail("cannot write " + path);
  return 0;
}
