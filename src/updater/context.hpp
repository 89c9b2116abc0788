#pragma once
// What the builder gathers, the updater keeps and every offered update
// carries on to its download and install: one struct handed on whole.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/url.hpp"
#include "updater/bundle_type.hpp"
#include "updater/http.hpp"
#include "updater/process.hpp"
#include "updater/settings.hpp"

namespace orvia::updater {

struct UpdaterContext {
  Config config;  // pubkey, certificate flags, Windows options
  std::string app_name;
  // The running executable (the AppImage an AppImage update replaces).
  std::filesystem::path executable_path;
  std::vector<std::string> installer_args;    // from the Windows options
  std::vector<std::string> current_exe_args;  // given to the new copy
  http::HeaderMap headers;                    // extra request headers (no Accept of their own)
  std::optional<base::Url> proxy;
  bool proxy_disabled = false;
  // The desktop's proxy settings, asked when neither `proxy` nor the
  // environment names one (http::ClientSettings::desktop_proxies).
  http::ProxyLookup desktop_proxies;
  http::ClientCustomizer client_customizer;
  // Set only for a check that was asked to allow downgrades: a package's own
  // version is then not required to be newer than the running one.
  bool allow_downgrades = false;
  // Where the package tools and the password prompts are looked up: the
  // system's directories (a test build may put its stand-ins first).
  std::vector<std::string> program_dirs = process::system_program_dirs();
  // How the running copy was installed (from its marker unless the builder
  // overrode it); chooses how an update is installed.
  std::optional<BundleType> bundle_type = current_bundle_type();
};

}  // namespace orvia::updater
