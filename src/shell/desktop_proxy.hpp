#pragma once
// The desktop's proxy settings, as GIO's default proxy resolver reads them
// (GNOME's org.gnome.system.proxy through glib-networking, or libproxy): the
// road WebKit's network process takes, offered to other clients of ours.
#include <string>
#include <vector>

namespace orvia::shell {

// The proxies for `url` in order of preference ("http://host:3128",
// "socks://host:1080", "direct://" for none). Without a desktop resolver
// installed GIO answers "direct://"; a failed lookup answers nothing.
// Blocks while a PAC script is fetched or run: call it off the GTK thread.
// Safe from any thread.
std::vector<std::string> desktop_proxies(const std::string& url);

}  // namespace orvia::shell
