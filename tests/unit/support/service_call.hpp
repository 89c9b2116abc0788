#pragma once
// A page call as the dispatcher hands it to a service: from the main window,
// with its replies collected in `replies`.
#include <string>
#include <vector>

#include "shell/service.hpp"

namespace orvia::test {

inline shell::ServiceCall call_of(const std::string& command, const std::string& args,
                                  std::vector<shell::Reply>& replies) {
  shell::ServiceCall call;
  call.command = command;
  call.args = shell::Json::parse(args);
  call.window_label = "main";
  call.webview_label = "main";
  call.respond = [&replies](shell::Reply r) { replies.push_back(std::move(r)); };
  return call;
}

}  // namespace orvia::test
