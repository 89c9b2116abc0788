// The desktop's proxy settings as GIO reads them: GNOME's, from a GSettings
// keyfile. GIO picks its proxy resolver and settings backend once per
// process, so this test sets them up before anything of GIO's runs (ctest
// runs each test in a process of its own).
#include "shell/desktop_proxy.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "unit/support/scoped_env.hpp"

namespace orvia::shell {
namespace {

using test::ScopedEnv;
namespace fs = std::filesystem;

TEST(DesktopProxies, FollowGnomesSettings) {
  char pattern[] = "/tmp/orvia-desktop-proxy-XXXXXX";
  const fs::path home = ::mkdtemp(pattern);
  fs::create_directories(home / "glib-2.0/settings");
  std::ofstream(home / "glib-2.0/settings/keyfile")
      << "[system/proxy]\nmode='manual'\n"
         "ignore-hosts=['localhost', '*.corp.example']\n\n"
         "[system/proxy/https]\nhost='proxy.corp.example'\nport=3128\n";
  ScopedEnv config("XDG_CONFIG_HOME", home.c_str());
  ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
  ScopedEnv resolver("GIO_USE_PROXY_RESOLVER", nullptr);

  EXPECT_EQ(desktop_proxies("https://releases.example/orvia/latest.json"),
            std::vector<std::string>{"http://proxy.corp.example:3128"});
  // No http proxy is set, and ignored hosts go direct.
  EXPECT_EQ(desktop_proxies("http://releases.example/"), std::vector<std::string>{"direct://"});
  EXPECT_EQ(desktop_proxies("https://files.corp.example/a.deb"),
            std::vector<std::string>{"direct://"});
  fs::remove_all(home);
}

}  // namespace
}  // namespace orvia::shell
