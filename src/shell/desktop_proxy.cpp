/*
 * Asks GIO's default resolver for a URL's proxies and copies the answer into C++ strings, so a
 * failed lookup becomes an empty list plus a debug line.
 */
#include "shell/desktop_proxy.hpp"

#include <gio/gio.h>

#include "base/log.hpp"
#include "config/contracts.hpp"
#include "shell/glib_ptr.hpp"

namespace orvia::shell {

std::vector<std::string> desktop_proxies(const std::string& url) {
  // Not owned: GIO keeps the default resolver for the life of the process.
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  glib::Error error;
  // The temporary from glib::out fills error when this declaration ends, so error is readable
  // below.
  glib::Strv found(g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, glib::out(error)));
  std::vector<std::string> proxies;
  if (!found) {
    log::target(contracts::log_target::shell)
        ->debug("the desktop's proxy settings gave no answer: {}",
                error ? error->message : "unknown error");
    return proxies;
  }
  for (gchar** p = found.get(); *p != nullptr; ++p) proxies.emplace_back(*p);
  return proxies;
}

}  // namespace orvia::shell
