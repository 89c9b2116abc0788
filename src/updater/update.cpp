/*
 * Derives an offer's request settings from the context it carries, and the JSON object shown to
 * page script, where an absent date or body becomes null.
 */
#include "updater/update.hpp"

#include "updater/updater.hpp"

namespace orvia::updater {

http::ClientSettings Update::client_settings() const {
  auto settings =
      client_settings_for(context.config, timeout, context.proxy, context.proxy_disabled);
  // Set separately, because client_settings_for takes no parameter for this lookup.
  settings.desktop_proxies = context.desktop_proxies;
  return settings;
}

nlohmann::json Update::metadata() const {
  using nlohmann::json;
  return json{
      {"currentVersion", current_version},
      {"version", version},
      {"date", date ? json(date->to_string()) : json(nullptr)},
      {"body", body ? json(*body) : json(nullptr)},
      {"rawJson", raw_json},
  };
}

}  // namespace orvia::updater
