/*
 * Reads a package's own version from its bytes in memory and ranks it against an application
 * version. A Debian package is followed from the ar archive to its control member, through
 * decompression and tar to the control file, and on to the Version field, which is split into
 * epoch, upstream and revision. In an RPM package two header structures are walked by their binary
 * layout, and tags of the second give the same three parts. Ranking looks at the epoch, then sets
 * the upstream part against the text from package_version_text.
 */
#include "updater/package_version.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "base/ascii.hpp"
#include "base/expected.hpp"
#include "updater/archive_ptr.hpp"

namespace orvia::updater {

namespace {

// Bounds on what is read from a package that has not been installed yet:
// the control member and its control file are small in every real package.
constexpr std::size_t kMaxControlMember = std::size_t{16} << 20;
// Counts decompressed bytes, whereas kMaxControlMember counts the member as stored, so a small
// member cannot expand into a string of any size.
constexpr std::size_t kMaxControlFile = std::size_t{1} << 20;

using ascii::iequals;
using ascii::is_alpha;
using ascii::is_digit;

// The comparers take '\0' as the end of the text, so their digit and segment loops stop there
// without a bounds check.
char at(std::string_view s, std::size_t i) { return i < s.size() ? s[i] : '\0'; }

// A control file's lines are split at '\n'; a field's value ends before a '\r'.
std::string_view trim(std::string_view s) { return ascii::trim(s, " \t\r"); }

// Reads the current entry's data, failing beyond `limit` bytes.
std::expected<std::string, std::string> read_entry(archive* reader, std::size_t limit) {
  std::string data;
  std::array<char, 16 * 1024> block;
  for (;;) {
    const la_ssize_t n = archive_read_data(reader, block.data(), block.size());
    if (n == 0) return data;
    if (n < 0) {
      const char* text = archive_error_string(reader);
      return std::unexpected(std::string(text != nullptr ? text : "the archive cannot be read"));
    }
    // data never exceeds limit, so the subtraction cannot wrap. With a limit of 1 MiB, 64 full
    // blocks fit exactly and one byte more fails.
    if (static_cast<std::size_t>(n) > limit - data.size())
      return std::unexpected(std::string("a member is too large"));
    data.append(block.data(), static_cast<std::size_t>(n));
  }
}

// Returns the first ar member whose name starts with "control.tar", still compressed; control_file
// works out the compression from the bytes.
std::expected<std::string, std::string> control_member(std::span<const std::uint8_t> bytes) {
  ArchivePtr reader(archive_read_new());
  if (!reader) return std::unexpected(std::string("cannot read archives"));
  archive_read_support_format_ar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(std::string("not an ar archive"));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) return std::unexpected(std::string("the package has no control member"));
    // A warning still leaves a usable entry, so the walk goes on.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return std::unexpected(std::string("the package cannot be read"));
    const char* name = archive_entry_pathname(entry);
    if (name != nullptr && std::string_view(name).starts_with("control.tar")) {
      return read_entry(reader.get(), kMaxControlMember);
    }
  }
}

std::expected<std::string, std::string> control_file(const std::string& member) {
  ArchivePtr reader(archive_read_new());
  if (!reader) return std::unexpected(std::string("cannot read archives"));
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_filter_xz(reader.get());
  archive_read_support_filter_zstd(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), member.data(), member.size()) != ARCHIVE_OK) {
    return std::unexpected(std::string("the control member is not a tar archive"));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) return std::unexpected(std::string("the package has no control file"));
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return std::unexpected(std::string("the control member cannot be read"));
    const char* name = archive_entry_pathname(entry);
    // A directory or symbolic link named control is not taken for the file.
    if (name == nullptr || archive_entry_filetype(entry) != AE_IFREG) continue;
    const std::string_view path(name);
    if (path == "control" || path == "./control") return read_entry(reader.get(), kMaxControlFile);
  }
}

// The first matching line wins, whatever the case of the field name. The result is a view into
// text, and it is empty when the field is present without a value.
std::optional<std::string_view> control_field(std::string_view text, std::string_view field) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;  // continuation
    // Only the first colon splits, so "Version: 1:2.0-3" keeps its epoch and yields "1:2.0-3".
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), field)) {
      return trim(line.substr(colon + 1));
    }
  }
  return std::nullopt;
}

// ------------------------------------------------------------------ rpm --

constexpr std::size_t kRpmLeadSize = 96;
constexpr std::array<std::uint8_t, 4> kHeaderMagic{0x8E, 0xAD, 0xE8, 0x01};
// string_tag puts these numbers in its messages: an error about tag 1001 concerns the version, one
// about 1002 the release.
constexpr std::uint32_t kTagVersion = 1001;
constexpr std::uint32_t kTagRelease = 1002;
constexpr std::uint32_t kTagEpoch = 1003;
constexpr std::uint32_t kTypeInt32 = 4;
constexpr std::uint32_t kTypeString = 6;

// Big-endian, as RPM headers store numbers. The caller must have checked that four bytes are
// there.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

// The fields stand in file order, which the brace initialiser in read_header relies on. offset
// counts from the start of the store.
struct IndexEntry {
  std::uint32_t tag, type, offset, count;
};

// One header structure at `at`: its index entries and data store.
struct Header {
  std::vector<IndexEntry> entries;
  // A view into the package bytes, so a Header must not outlive them.
  std::span<const std::uint8_t> store;
  std::size_t end = 0;  // first byte after it
};

// From `at` come 16 bytes of preamble, `count` index records of 16 bytes each, then the store.
// With `at` 96, a count of 5 and a store of 100 bytes, the index starts at 112, the store at 192,
// and end is 292.
std::expected<Header, std::string> read_header(std::span<const std::uint8_t> bytes,
                                               std::size_t at) {
  if (bytes.size() < at || bytes.size() - at < 16)
    return std::unexpected(std::string("the RPM header is cut short"));
  if (!std::equal(kHeaderMagic.begin(), kHeaderMagic.end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at))) {
    return std::unexpected(std::string("no RPM header where one belongs"));
  }
  // Held in 64 bits because the count comes from the file: 0x10000000 times 16 would wrap to 0 in
  // 32 bits and pass the check below.
  const std::uint64_t count = be32(bytes, at + 8);
  const std::uint64_t store_size = be32(bytes, at + 12);
  const std::uint64_t index_start = at + 16;
  const std::uint64_t store_start = index_start + 16 * count;
  const std::uint64_t end = store_start + store_size;
  // Must come before the reserve and the loop, as it bounds count by the package size and covers
  // the reads that follow.
  if (end > bytes.size()) return std::unexpected(std::string("the RPM header is cut short"));
  Header header;
  header.entries.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto p = static_cast<std::size_t>(index_start + 16 * i);
    header.entries.push_back(
        {be32(bytes, p), be32(bytes, p + 4), be32(bytes, p + 8), be32(bytes, p + 12)});
  }
  header.store =
      bytes.subspan(static_cast<std::size_t>(store_start), static_cast<std::size_t>(store_size));
  header.end = static_cast<std::size_t>(end);
  return header;
}

const IndexEntry* find_tag(const Header& header, std::uint32_t tag) {
  for (const auto& e : header.entries) {
    if (e.tag == tag) return &e;
  }
  return nullptr;
}

std::expected<std::string, std::string> string_tag(const Header& header, std::uint32_t tag) {
  const IndexEntry* e = find_tag(header, tag);
  if (e == nullptr) return std::unexpected("the RPM header has no tag " + std::to_string(tag));
  if (e->type != kTypeString || e->offset >= header.store.size()) {
    return std::unexpected("the RPM header's tag " + std::to_string(tag) + " is not a string");
  }
  const auto rest = header.store.subspan(e->offset);
  // The search stays inside the store, so a string without its NUL is an error instead of running
  // on into later bytes.
  const auto nul = std::find(rest.begin(), rest.end(), std::uint8_t{0});
  if (nul == rest.end())
    return std::unexpected("the RPM header's tag " + std::to_string(tag) + " is not terminated");
  return std::string(rest.begin(), nul);
}

}  // namespace

std::string PackageVersion::to_string() const {
  std::string out;
  if (epoch != 0) out = std::to_string(epoch) + ":";
  out += upstream;
  if (!revision.empty()) out += "-" + revision;
  return out;
}

// Takes the epoch up to the first colon, then the revision after the last dash: "1:2.0-rc-3" gives
// 1, "2.0-rc" and "3".
std::expected<PackageVersion, std::string> parse_deb_version(std::string_view text) {
  text = trim(text);
  PackageVersion v;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    const std::string_view epoch = text.substr(0, colon);
    const auto [end, ec] = std::from_chars(epoch.data(), epoch.data() + epoch.size(), v.epoch);
    // The comparison with end rejects "1a:", and ec catches a number too large for 64 bits.
    if (epoch.empty() || ec != std::errc() || end != epoch.data() + epoch.size()) {
      return std::unexpected("the version " + std::string(text) +
                             " has an epoch that is not a number");
    }
    text.remove_prefix(colon + 1);
  }
  if (const auto dash = text.rfind('-'); dash != std::string_view::npos) {
    v.revision = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  if (text.empty() || !is_digit(text.front())) {
    return std::unexpected(std::string("the version has no upstream part starting with a digit"));
  }
  v.upstream = std::string(text);
  return v;
}

std::expected<PackageVersion, std::string> deb_package_version(
    std::span<const std::uint8_t> bytes) {
  const auto member = ORVIA_TRY(control_member(bytes));
  const auto control = ORVIA_TRY(control_file(member));
  // field points into control, which therefore has to live until parse_deb_version has copied the
  // parts.
  const auto field = control_field(control, "Version");
  if (!field || field->empty())
    return std::unexpected(std::string("the control file has no Version field"));
  return parse_deb_version(*field);
}

std::expected<PackageVersion, std::string> rpm_package_version(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kRpmLeadSize) return std::unexpected(std::string("not an RPM package"));
  const auto signature = ORVIA_TRY(read_header(bytes, kRpmLeadSize));
  // Rounds up, so an end of 292 gives 296, while a multiple of 8 stays as it is.
  const std::size_t main_at =
      (signature.end + 7) / 8 * 8;  // the signature header is padded to 8 bytes
  const auto main = ORVIA_TRY(read_header(bytes, main_at));
  PackageVersion v;
  v.upstream = ORVIA_TRY(string_tag(main, kTagVersion));
  v.revision = ORVIA_TRY(string_tag(main, kTagRelease));
  // The tag is optional; without it the epoch stays 0.
  if (const IndexEntry* e = find_tag(main, kTagEpoch)) {
    // The offset is compared with the size before the subtraction, which could otherwise wrap. In
    // a store of 20 bytes, 16 is the last offset accepted.
    if (e->type != kTypeInt32 || e->count < 1 || e->offset > main.store.size() ||
        main.store.size() - e->offset < 4) {
      return std::unexpected(std::string("the RPM header's epoch is not a number"));
    }
    v.epoch = be32(main.store, e->offset);
  }
  if (v.upstream.empty()) return std::unexpected(std::string("the RPM header's version is empty"));
  return v;
}

// Alternates between runs of non-digits, compared by character, and runs of digits, compared by
// value. "1.10" ranks above "1.9" because "10" still has a digit left when "9" is used up.
int compare_deb_parts(std::string_view a, std::string_view b) {
  // A digit and the end of the text both weigh 0, which puts them above "~" and below letters.
  // Adding 256 moves other characters behind the letters, so "1.0+x" ranks above "1.0a".
  const auto order = [](char c) -> int {
    if (is_digit(c)) return 0;
    if (is_alpha(c)) return static_cast<unsigned char>(c);
    if (c == '~') return -1;
    if (c != '\0') return static_cast<unsigned char>(c) + 256;
    return 0;
  };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !is_digit(a[i])) || (j < b.size() && !is_digit(b[j]))) {
      const int ac = order(at(a, i));
      const int bc = order(at(b, j));
      if (ac != bc) return ac - bc;
      ++i;
      ++j;
    }
    while (at(a, i) == '0') ++i;
    while (at(b, j) == '0') ++j;
    // With leading zeros skipped, the longer run is the larger number, and this difference decides
    // only between equal lengths. Nothing is converted to an integer, so long runs cannot
    // overflow.
    int first_diff = 0;
    while (is_digit(at(a, i)) && is_digit(at(b, j))) {
      if (first_diff == 0) first_diff = at(a, i) - at(b, j);
      ++i;
      ++j;
    }
    if (is_digit(at(a, i))) return 1;
    if (is_digit(at(b, j))) return -1;
    if (first_diff != 0) return first_diff;
  }
  return 0;
}

// Compares segments made up of only digits or only letters. Texts that differ can still be equal:
// "1.0" and "1_0" give 0.
int compare_rpm_parts(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  std::size_t i = 0;
  std::size_t j = 0;
  const auto separator = [](char c) {
    return c != '\0' && !is_digit(c) && !is_alpha(c) && c != '~' && c != '^';
  };
  while (i < a.size() || j < b.size()) {
    while (separator(at(a, i))) ++i;
    while (separator(at(b, j))) ++j;
    const char x = at(a, i);
    const char y = at(b, j);
    // Tested before the end of the text, so "1.0~rc" against "1.0" gives -1.
    if (x == '~' || y == '~') {
      if (x != '~') return 1;
      if (y != '~') return -1;
      ++i;
      ++j;
      continue;
    }
    // The end is tested before other characters, so "1.0^a" ranks above "1.0" but below "1.0.1".
    if (x == '^' || y == '^') {
      if (x == '\0') return -1;
      if (y == '\0') return 1;
      if (x != '^') return 1;
      if (y != '^') return -1;
      ++i;
      ++j;
      continue;
    }
    if (x == '\0' || y == '\0') break;
    std::size_t ie = i;
    std::size_t je = j;
    // The class is taken from a's segment, so an empty segment in b means that b continues with
    // the other class.
    const bool numeric = is_digit(x);
    const auto same_class = [numeric](char c) { return numeric ? is_digit(c) : is_alpha(c); };
    while (same_class(at(a, ie))) ++ie;
    while (same_class(at(b, je))) ++je;
    // A numeric segment ranks above an alphabetic one.
    if (je == j) return numeric ? 1 : -1;
    std::string_view sa = a.substr(i, ie - i);
    std::string_view sb = b.substr(j, je - j);
    if (numeric) {
      while (sa.size() > 1 && sa.front() == '0') sa.remove_prefix(1);
      while (sb.size() > 1 && sb.front() == '0') sb.remove_prefix(1);
      // More digits mean a larger number once zeros are stripped; for equal lengths the text
      // comparison below gives the numeric order.
      if (sa.size() != sb.size()) return sa.size() > sb.size() ? 1 : -1;
    }
    if (const int c = sa.compare(sb); c != 0) return c < 0 ? -1 : 1;
    i = ie;
    j = je;
  }
  // Separators at the end were skipped, so "1.0." equals "1.0". Otherwise the text with something
  // left is newer, as "1.0.1" is over "1.0".
  if (at(a, i) == '\0' && at(b, j) == '\0') return 0;
  return at(a, i) == '\0' ? -1 : 1;
}

// With no dash left in it, this text survives parse_deb_version whole: "0.2.0~rc.1-3" splits into
// "0.2.0~rc.1" and "3".
std::string package_version_text(const base::SemVer& version) {
  std::string text = version.to_string();
  std::replace(text.begin(), text.end(), '-', '~');
  return text;
}

namespace {

// The sign tells how the package ranks against running. Its revision is not looked at.
int compare_upstream(PackageKind kind, const PackageVersion& package, const base::SemVer& running) {
  if (package.epoch != 0) return 1;  // the running copy's packages carry no epoch
  const std::string ours = package_version_text(running);
  return kind == PackageKind::Deb ? compare_deb_parts(package.upstream, ours)
                                  : compare_rpm_parts(package.upstream, ours);
}

}  // namespace

bool package_is_newer(PackageKind kind, const PackageVersion& package,
                      const base::SemVer& running) {
  return compare_upstream(kind, package, running) > 0;
}

// Equality follows the tool's order, not the spelling: an upstream part "0.2.00" matches version
// 0.2.0.
bool package_matches(PackageKind kind, const PackageVersion& package, const base::SemVer& version) {
  return package.epoch == 0 && compare_upstream(kind, package, version) == 0;
}

}  // namespace orvia::updater
