/*
 * Checks the shell configuration a build produces: its identity texts, icons, updater settings,
 * command grants and embedded page, and the patterns that grants match window labels with. Tests
 * that only read it share one configuration, built on first use by config(). Tests that need other
 * input pass their own updater text to build_shell_config or fill an empty ShellConfig with
 * assets. The icon tests compare against files under ORVIA_SOURCE_DIR, so the source tree has to
 * be present when they run.
 */
#include "config/shell_config.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/build_settings.hpp"

namespace orvia::config {
namespace {

// The embedded page after decompression. Asset tests compare whole bodies with it, so it has to
// change together with the page.
const std::string k_document = "<!doctype html><title>placeholder</title>\n";

// Built on the first call and kept until the program ends, so references into it stay valid across
// tests. If the build fails, the failure is recorded in whichever test called first, and later
// tests see a default ShellConfig.
const ShellConfig& config() {
  static const ShellConfig built = [] {
    auto c = build_shell_config();
    if (!c) {
      // ADD_FAILURE rather than an ASSERT macro, because those return void and this lambda has to
      // return a ShellConfig.
      ADD_FAILURE() << "build_shell_config failed: " << c.error();
      return ShellConfig{};
    }
    // Dereferencing gives an lvalue, so without the move the whole configuration would be copied.
    return std::move(*c);
  }();
  return built;
}

// Drops the one reference the loader hands over. unique_ptr skips its deleter for a null pointer,
// so a failed load never reaches g_object_unref.
struct PixbufUnref {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// Returns null after recording a failure that does not stop the test, so callers must assert the
// result before using it.
Pixbuf load_pixbuf(const std::string& path) {
  GError* error = nullptr;
  // GdkPixbuf fills in the error only when it returns null, and the caller then owns it and has to
  // free it.
  Pixbuf pixbuf(gdk_pixbuf_new_from_file(path.c_str(), &error));
  if (!pixbuf) {
    ADD_FAILURE() << path << ": " << (error ? error->message : "unknown error");
    if (error) g_error_free(error);
  }
  return pixbuf;
}

// --- Identity and packaging -------------------------------------------------

struct TextField {
  const char* name;
  std::string actual;
  std::string expected;
};

// The version, identifier and origin are compared with the build settings and follow them when the
// build is configured differently. The other rows are fixed texts that must be edited here when
// the product's wording changes.
TEST(ShellConfig, IdentityTexts) {
  const ShellConfig& c = config();
  const std::vector<TextField> rows = {
      {"product_name", c.product_name, "Orvia Business Workspace"},
      {"version_text", c.version_text, std::string(build::version)},
      {"package_name", c.package_name, "orvia-desktop"},
      {"authors", c.authors, "Orvia Network"},
      {"description", c.description,
       "Orvia Business Workspace -- installable desktop wrapper around the existing web app. "
       "No new features: same Business Workspace (orgs, departments, projects, documents, "
       "workflow, permissions, sharing, AI Assistant), rendered from the same URL, with native "
       "OS integration (tray, notifications, menu, auto-update) around it."},
      {"asset_dir", c.asset_dir, "../dist"},
      {"identifier", c.identifier, std::string(build::identifier)},
      {"workspace_origin", c.workspace_origin, std::string(build::workspace_origin)},
  };
  for (const TextField& row : rows) EXPECT_EQ(row.actual, row.expected) << row.name;
}

// The expected text above is joined from several literals with no line break between them; this
// states that as a rule of its own.
TEST(ShellConfig, DescriptionIsOneLine) {
  EXPECT_EQ(config().description.find('\n'), std::string::npos);
}

// Checks the form rather than the value, so it holds for each identifier and origin a build may be
// configured with.
TEST(ShellConfig, BuildSettingsHaveTheirShape) {
  const ShellConfig& c = config();
  EXPECT_TRUE(c.identifier.ends_with(".desktop")) << c.identifier;
  EXPECT_EQ(c.identifier.find('/'), std::string::npos) << c.identifier;
  EXPECT_TRUE(c.workspace_origin.starts_with("https://") ||
              c.workspace_origin.starts_with("http://"))
      << c.workspace_origin;
  EXPECT_FALSE(c.workspace_origin.ends_with("/")) << c.workspace_origin;
}

// The product's build polls once a minute, even when the build directory was
// configured with a test interval.
TEST(ShellConfig, ProductPollsForApprovalsOnceAMinute) {
  EXPECT_EQ(build::approvals_poll_ms, 60000u);
}

// The version the build was configured with (CMakeLists.txt's project
// version unless ORVIA_VERSION says otherwise), parsed, and shown as given.
TEST(ShellConfig, VersionIsTheBuildsOwn) {
  const base::SemVer& v = config().version;
  EXPECT_EQ(v, base::SemVer::parse(build::version).value());
  // Printing the parsed version has to give back the configured text exactly, so parsing may
  // neither drop nor normalise a part of it.
  EXPECT_EQ(v.to_string(), config().version_text);
}

TEST(ShellConfig, PackagingAndShellFlags) {
  const ShellConfig& c = config();
  // Vector equality also fixes the order of the icons, not just which ones are listed.
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.ico"}));
  EXPECT_FALSE(c.toolkit_app_id);
  // The policy has to be absent; an empty string would count as a value and fail.
  EXPECT_FALSE(c.content_security_policy.has_value());
}

// --- Icons -------------------------------------------------------------------

TEST(ShellConfig, DefaultWindowIconIs32x32Rgba) {
  // Reading an empty optional is undefined, so this must stop the test before the next line.
  ASSERT_TRUE(config().default_window_icon.has_value());
  const Icon& icon = *config().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 * 32 pixels of 4 bytes each make 4096, with no padding between rows.
  EXPECT_EQ(icon.rgba.size(), 4096u);
}

// Compares the embedded icon byte for byte with the PNG. The asserts on size, alpha, channels and
// bit depth come first because the loop relies on both sides holding four 8-bit channels per
// pixel.
TEST(ShellConfig, DefaultWindowIconIsTheDecodedArtwork) {
  ASSERT_TRUE(config().default_window_icon.has_value());
  const Icon& icon = *config().default_window_icon;
  Pixbuf art = load_pixbuf(std::string(ORVIA_SOURCE_DIR) + "/icons/32x32.png");
  ASSERT_TRUE(art);
  ASSERT_EQ(gdk_pixbuf_get_width(art.get()), 32);
  ASSERT_EQ(gdk_pixbuf_get_height(art.get()), 32);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(art.get()));
  ASSERT_EQ(gdk_pixbuf_get_n_channels(art.get()), 4);
  ASSERT_EQ(gdk_pixbuf_get_bits_per_sample(art.get()), 8);
  // GdkPixbuf may pad its rows, so its row length is asked for rather than taken as 128 bytes.
  const int stride = gdk_pixbuf_get_rowstride(art.get());
  // The pointer belongs to the pixbuf, so art has to live until the loop is done.
  const guint8* pixels = gdk_pixbuf_read_pixels(art.get());
  ASSERT_EQ(icon.rgba.size(), 4096u);
  for (int y = 0; y < 32; ++y) {
    // x counts bytes, not pixels: x = 5 is channel 1 of pixel 1. In row 1 that is byte 1 * 128 + 5
    // = 133 of the icon, but stride + 5 of the pixbuf.
    for (int x = 0; x < 32 * 4; ++x) {
      // An assert ends the test at the first difference; otherwise a wrong icon could report
      // thousands of them.
      ASSERT_EQ(icon.rgba[static_cast<std::size_t>(y * 32 * 4 + x)], pixels[y * stride + x])
          << "pixel (" << x / 4 << ", " << y << ") channel " << x % 4;
    }
  }
}

// Looks at the picture itself, with no file to compare with, so a blank icon fails even if the
// artwork on disk were blank too.
TEST(ShellConfig, DefaultWindowIconIsARoundedMarkNotABlank) {
  const Icon& icon = config().default_window_icon.value();
  // Alpha is the last of a pixel's four bytes: for (16, 16) that is (16 * 32 + 16) * 4 + 3 = 2115.
  auto alpha = [&](std::size_t x, std::size_t y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0) << "rounded corner";
  EXPECT_EQ(alpha(31, 31), 0) << "rounded corner";
  EXPECT_EQ(alpha(16, 16), 255) << "opaque middle";
  std::set<std::uint32_t> colours;
  // Steps from pixel to pixel and packs red, green and blue into one number, so 1, 2, 3 becomes
  // 0x010203. Alpha is left out, so pixels that differ only in opacity count as one colour.
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    colours.insert(
        static_cast<std::uint32_t>(icon.rgba[i] << 16 | icon.rgba[i + 1] << 8 | icon.rgba[i + 2]));
  }
  EXPECT_GT(colours.size(), 50u) << "a gradient, not a flat square";
}

struct BundleIconRow {
  std::string path;
  // The height is expected to be the same. 0 skips the size and alpha checks, so such a file only
  // has to exist and load.
  int width;
};

// The "@2x" file holds twice the size in its name, 256 pixels for 128x128. The paths are relative
// to the source directory and repeat the bundle_icons list checked above.
TEST(ShellConfig, BundleIconFilesExistWithTheirSizes) {
  const std::vector<BundleIconRow> rows = {{"icons/32x32.png", 32},
                                           {"icons/128x128.png", 128},
                                           {"icons/128x128@2x.png", 256},
                                           {"icons/icon.ico", 0}};
  for (const BundleIconRow& row : rows) {
    const std::string path = std::string(ORVIA_SOURCE_DIR) + "/" + row.path;
    ASSERT_TRUE(std::filesystem::exists(path)) << row.path;
    Pixbuf pixbuf = load_pixbuf(path);
    ASSERT_TRUE(pixbuf) << row.path;
    if (row.width != 0) {
      EXPECT_EQ(gdk_pixbuf_get_width(pixbuf.get()), row.width) << row.path;
      EXPECT_EQ(gdk_pixbuf_get_height(pixbuf.get()), row.width) << row.path;
      EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf.get())) << row.path;
    }
  }
}

// --- Service settings --------------------------------------------------------

TEST(ShellConfig, OnlyTheUpdaterHasSettings) {
  const ShellConfig& c = config();
  ASSERT_EQ(c.service_settings.size(), 1u);
  EXPECT_TRUE(c.service_settings.contains("updater"));
  // A service without settings gets an empty object, not null, so its reader can look up keys
  // without a check first. "Updater" shows that names are case-sensitive.
  for (const char* service : {"notification", "dialog", "window", "", "Updater"}) {
    const nlohmann::json settings = c.service_settings_for(service);
    EXPECT_TRUE(settings.is_object()) << service;
    EXPECT_TRUE(settings.empty()) << service;
  }
}

TEST(ShellConfig, UpdaterSettingsBlock) {
  const nlohmann::json updater = config().service_settings_for("updater");
  ASSERT_TRUE(updater.is_object());
  // A missing key falls back to false and fails here. value() throws on anything but an object,
  // hence the assert before it.
  EXPECT_EQ(updater.value("active", false), true);

  ASSERT_TRUE(updater.contains("endpoints"));
  // On a const json, operator[] requires the key to exist, so contains() has to come first. The
  // reference points into updater, which outlives it.
  const nlohmann::json& endpoints = updater["endpoints"];
  ASSERT_TRUE(endpoints.is_array());
  ASSERT_EQ(endpoints.size(), 1u);
  ASSERT_TRUE(endpoints[0].is_string());
  const std::string endpoint = endpoints[0].get<std::string>();
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/releases/latest/download/latest.json")) << endpoint;

  ASSERT_TRUE(updater.contains("pubkey"));
  ASSERT_TRUE(updater["pubkey"].is_string());
  const std::string pubkey = updater["pubkey"].get<std::string>();
  // The decoded file has 113 bytes: a 39-byte prefix, 16 key id characters, a newline and a
  // 57-byte key line. Base64 turns each started group of 3 into 4 characters, so 38 groups give
  // 152.
  EXPECT_EQ(pubkey.size(), 152u);
}

// Only one complete JSON object is accepted. Empty text, a trailing comma, a second value after
// the first and valid JSON of another type are each refused, while an object without keys is fine.
TEST(ShellConfig, UpdaterSettingsTextMustBeAJsonObject) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {R"({"active": true, "endpoints": [], "pubkey": "x"})", true},
      {"{}", true},
      {"", false},
      {"{", false},
      {R"({"active": true,})", false},
      {"[]", false},
      {"null", false},
      {"\"text\"", false},
      {"{} {}", false},
  };
  for (const auto& [text, accepted] : rows) {
    auto c = build_shell_config(text);
    EXPECT_EQ(c.has_value(), accepted) << text;
    if (c) {
      // The text is parsed again only on this branch, since json::parse throws on malformed text.
      // Equality means that no key was added or lost.
      EXPECT_EQ(c->service_settings_for("updater"), nlohmann::json::parse(text)) << text;
    } else {
      EXPECT_FALSE(c.error().empty()) << text;
    }
  }
}

// The default argument of build_shell_config has to lead to the same settings as the build's own
// text.
TEST(ShellConfig, EmbeddedUpdaterSettingsAreTheBuildSetting) {
  EXPECT_EQ(config().service_settings_for("updater"),
            nlohmann::json::parse(build::updater_settings));
}

TEST(ShellConfig, UpdaterPubkeyIsAMinisignPublicKeyFile) {
  const std::string pubkey = config().service_settings_for("updater").value("pubkey", "");
  gsize size = 0;
  // GLib allocates the decoded buffer and the caller frees it with g_free, which the unique_ptr
  // does even when an assert below returns early.
  std::unique_ptr<guchar, decltype(&g_free)> raw(g_base64_decode(pubkey.c_str(), &size), &g_free);
  // The length is passed along because decoded bytes are not a C string and a zero byte would
  // otherwise cut them short.
  const std::string text(reinterpret_cast<const char*>(raw.get()), size);
  const auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos) << text;
  const std::string comment = text.substr(0, newline);
  const std::string key = text.substr(newline + 1);
  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_TRUE(comment.starts_with(prefix)) << comment;
  // Only the length of the key id is checked: 8 bytes written as two hex digits each.
  EXPECT_EQ(comment.size() - prefix.size(), 16u) << "key id: " << comment;
  // The key line: base64 of "Ed", 8 key-id bytes and 32 public-key bytes.
  ASSERT_TRUE(key.ends_with("\n")) << key;
  // 2 + 8 + 32 = 42 bytes encode to 56 characters without padding, and the newline makes 57.
  EXPECT_EQ(key.size(), 57u) << key;
  // The bytes of "Ed", 0x45 and 0x64, fix the first two base64 characters as "R" and "W". The
  // third already depends on the key id.
  EXPECT_TRUE(key.starts_with("RW")) << key;
}

// --- Command grants ----------------------------------------------------------

struct ServiceCount {
  std::string service;
  std::size_t count;
};

// The page API's commands that no service here implements, by service (the
// services grant their own: see the app's grant tests).
TEST(ShellConfig, GrantCountsPerService) {
  // Adding a grant to the table, or moving one to a service, means changing a count here.
  const std::vector<ServiceCount> rows = {{"app", 8},           {"dialog", 2},   {"event", 4},
                                          {"image", 5},         {"menu", 22},    {"path", 8},
                                          {"notification", 13}, {"tray", 12},    {"webview", 4},
                                          {"window", 28},       {"resources", 1}};
  std::map<std::string, std::size_t> counted;
  for (const auto& [command, grants] : config().command_grants) {
    ASSERT_TRUE(command.starts_with("plugin:")) << command;
    const auto bar = command.find('|');
    ASSERT_NE(bar, std::string::npos) << command;
    // Skips the 7 characters of "plugin:" and stops before the bar. In "plugin:dialog|open" the
    // bar is at 13, so 6 characters from 7 on give "dialog".
    counted[command.substr(7, bar - 7)] += grants.size();
  }
  // Has to run before the loop below, where counted[...] inserts a zero for a service it does not
  // find and so would hide a missing one.
  EXPECT_EQ(counted.size(), rows.size());
  for (const ServiceCount& row : rows) EXPECT_EQ(counted[row.service], row.count) << row.service;
}

// Each command in the table has exactly one grant, for pages of the local context in the window
// labelled "main". "main2" must not match, so the pattern has to cover the whole label and not
// just its start.
TEST(ShellConfig, EveryGrantIsMainWindowLocalOnly) {
  for (const auto& [command, grants] : config().command_grants) {
    ASSERT_EQ(grants.size(), 1u) << command;
    const CommandGrant& grant = grants.front();
    EXPECT_EQ(grant.command, command);
    ASSERT_EQ(grant.windows.size(), 1u) << command;
    EXPECT_EQ(grant.windows.front().text(), "main") << command;
    EXPECT_TRUE(grant.windows.front().matches("main")) << command;
    EXPECT_FALSE(grant.windows.front().matches("main2")) << command;
    EXPECT_TRUE(grant.webviews.empty()) << command;
    EXPECT_EQ(grant.context, CommandGrant::Context::Local) << command;
    EXPECT_TRUE(grant.remote_origin.empty()) << command;
  }
}

struct GrantLookupRow {
  std::string command;
  bool granted;
};

TEST(ShellConfig, GrantLookup) {
  // Lookup goes by the exact text. A different letter case, a colon in place of the bar, a missing
  // "plugin:" or a trailing space each find no grant.
  const std::vector<GrantLookupRow> rows = {
      {"plugin:dialog|open", true},
      {"plugin:app|druvo_version", true},
      {"plugin:menu|set_as_windows_menu_for_nsapp", true},
      {"plugin:notification|permission_state", true},
      {"plugin:resources|close", true},
      // Implemented by services, which grant them from their own tables.
      {"plugin:dialog|message", false},
      {"plugin:notification|is_permission_granted", false},
      {"plugin:updater|download_and_install", false},
      {"plugin:window|scene_identifier", true},
      {"plugin:webview|internal_toggle_devtools", true},
      {"notify_pending_approvals", false},  // the application command has its own rule
      {"plugin:dialog|ask", false},
      {"plugin:dialog|confirm", false},
      {"plugin:shell|open", false},
      {"plugin:fs|read_file", false},
      {"dialog|message", false},
      {"plugin:dialog:message", false},
      {"plugin:Dialog|message", false},
      {"plugin:dialog|message ", false},
      {"", false},
  };
  for (const GrantLookupRow& row : rows) {
    EXPECT_EQ(!config().grants_for(row.command).empty(), row.granted) << row.command;
  }
}

TEST(ShellConfig, ServiceCommandText) {
  EXPECT_EQ(service_command("dialog", "message"), "plugin:dialog|message");
  EXPECT_EQ(service_command("updater", "download_and_install"),
            "plugin:updater|download_and_install");
  // The text is only put together here; empty names are not refused.
  EXPECT_EQ(service_command("", ""), "plugin:|");
}

// --- Assets ------------------------------------------------------------------

TEST(ShellConfig, OneCompressedAsset) {
  const ShellConfig& c = config();
  ASSERT_EQ(c.assets.size(), 1u);
  ASSERT_TRUE(c.assets.contains("/index.html"));
  // This is the compressed size, against 42 bytes once decoded. Editing the page or compressing it
  // differently can change it.
  EXPECT_EQ(c.assets.at("/index.html").size(), 35u);
  EXPECT_EQ(k_document.size(), 42u);
}

// A path that matches no asset falls back to the root page, so each of these gets the same body.
// That covers an empty path, a missing leading slash, a query, dot segments and broken escapes
// such as "/%4", which are not treated as errors.
TEST(ShellConfig, EveryLocalPathServesThePlaceholder) {
  for (const char* path : {"/",
                           "/index.html",
                           "/index",
                           "/other/path",
                           "/other/path/",
                           "/index.html/",
                           "/%69ndex.html",
                           "/index%2Ehtml",
                           "/index%2ehtml",
                           "%2Findex.html",
                           "/a%20b",
                           "/%E2%9C%93",
                           "/%zz",
                           "/%",
                           "/%4",
                           "/?query=1",
                           "",
                           "index.html",
                           "/../index.html",
                           "/%2e%2e/%2e%2e/etc/passwd"}) {
    const auto body = config().asset(path);
    ASSERT_TRUE(body.has_value()) << path;
    EXPECT_EQ(*body, k_document) << path;
  }
}

// A corrupt stream: only a lookup that reaches it fails, which shows which
// candidate each lookup picked.
const std::vector<std::uint8_t> k_corrupt = {0xff, 0xff, 0xff, 0xff};

struct LookupRow {
  // Entries marked false are filled with k_corrupt.
  std::map<std::string, bool> entries;  // path -> valid stream
  std::string path;
  bool served;
};

// The first candidate that exists decides the result; one that fails to decode does not pass the
// lookup on to the next. In the first row "/a" is corrupt and "/a.html" is good, so getting
// nothing proves that "/a" was picked.
TEST(ShellConfig, AssetLookupOrder) {
  const auto& good = config().assets.at("/index.html");
  const std::vector<LookupRow> rows = {
      // The exact path wins over path + ".html".
      {{{"/a", false}, {"/a.html", true}}, "/a", false},
      // path + ".html" wins over path + "/index.html".
      {{{"/a.html", true}, {"/a/index.html", false}}, "/a", true},
      {{{"/a.html", false}, {"/a/index.html", true}}, "/a", false},
      // path + "/index.html" wins over the root page.
      {{{"/a/index.html", true}, {"/index.html", false}}, "/a", true},
      {{{"/a/index.html", false}, {"/index.html", true}}, "/a", false},
      // Nothing matches: the root page.
      {{{"/a/index.html", false}, {"/index.html", true}}, "/b", true},
      {{{"/a/index.html", false}, {"/index.html", false}}, "/b", false},
      // Percent-decoding happens before the lookup.
      {{{"/a b.html", false}, {"/index.html", true}}, "/a%20b", false},
      // No root page and no match: nothing is served.
      {{{"/a.html", true}}, "/b", false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ShellConfig c;
    for (const auto& [path, valid] : rows[i].entries) {
      // The spans do not own their bytes. k_corrupt is at namespace scope and the good stream
      // comes from the shared configuration, so both outlive c.
      c.assets.emplace(path, valid ? good : std::span<const std::uint8_t>(k_corrupt));
    }
    const auto body = c.asset(rows[i].path);
    EXPECT_EQ(body.has_value(), rows[i].served) << "row " << i << ": " << rows[i].path;
    if (body) {
      EXPECT_EQ(*body, k_document) << "row " << i;
    }
  }
}

// With 34 of its 35 bytes the stream gives no body at all, not the part that could still be
// decoded.
TEST(ShellConfig, TruncatedStreamIsNotServed) {
  const auto& good = config().assets.at("/index.html");
  ShellConfig c;
  c.assets.emplace("/index.html", good.first(good.size() - 1));
  EXPECT_FALSE(c.asset("/").has_value());
}

// --- Patterns ----------------------------------------------------------------

struct MatchRow {
  std::string pattern;
  std::string subject;
  bool matches;
};

// A pattern has to cover the whole subject, and letter case counts. "*" takes any run, even an
// empty one, and "?" exactly one code point. In a class, "]" is a member when it comes first, and
// "-" when it is first or last. The pattern of many stars against a long run of "a" can be split
// in many ways with no match, which is slow for a matcher that tries them all.
TEST(Pattern, Matching) {
  const std::vector<MatchRow> rows = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", "", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"**", "x", true},
      {"win-*", "win-", true},
      {"win-*", "win-42", true},
      {"win-*", "window", false},
      {"*-main", "a-b-main", true},
      {"*-main", "a-b-mainx", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"a*b*c", "acb", false},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"win-?", "win-1", true},
      {"win-?", "win-", false},
      {"win-?", "win-12", false},
      {"?", "\xc3\xa9", true},  // one code point, two bytes
      {"??", "\xc3\xa9", false},
      {"[ab]*", "alpha", true},
      {"[ab]*", "beta", true},
      {"[ab]*", "gamma", false},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "b", false},
      {"[^a-c]", "d", true},
      {"[]]", "]", true},
      {"[]a]", "a", true},
      {"[!]]", "]", false},
      {"[!]]", "x", true},
      {"[a-]", "-", true},
      {"[-a]", "-", true},
      {"[*?]", "*", true},
      {"[*?]", "x", false},
      {"[[]", "[", true},
      {"a]", "a]", true},  // a "]" outside a class is an ordinary character
      {"]", "]", true},
      {"main[0-9]", "main7", true},
      {"main[0-9]", "main", false},
      {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", true},  // à-ÿ contains é
      {"[\xc3\xa0-\xc3\xbf]", "e", false},
  };
  for (const MatchRow& row : rows) {
    auto p = Pattern::compile(row.pattern);
    // The message after an assert is evaluated only when it fails, so error() is not called on a
    // compiled pattern.
    ASSERT_TRUE(p.has_value()) << row.pattern << ": " << p.error();
    EXPECT_EQ(p->text(), row.pattern);
    EXPECT_EQ(p->matches(row.subject), row.matches)
        << "\"" << row.pattern << "\" vs \"" << row.subject << "\"";
  }
}

// "[]" and "[!]" are unclosed classes, because a "]" in first place is a member and not the end.
// The ranges are refused for running backwards.
TEST(Pattern, MalformedPatternsDoNotCompile) {
  for (const char* text : {"[", "[ab", "main[", "[!", "[]", "[!]", "[z-a]", "[9-0]"}) {
    auto p = Pattern::compile(text);
    ASSERT_FALSE(p.has_value()) << "compiled \"" << text << "\"";
    // The error has to quote the pattern, so that a bad one can be found from the message alone.
    EXPECT_NE(p.error().find(text), std::string::npos) << p.error();
  }
}

}  // namespace
}  // namespace orvia::config
