#include "updater/update.hpp"

#include "updater/updater.hpp"

namespace orvia::updater {

http::ClientSettings Update::client_settings() const {
  return client_settings_for(context.config, timeout, context.proxy, context.proxy_disabled);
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
