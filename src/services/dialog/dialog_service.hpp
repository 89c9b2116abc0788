#pragma once
// The dialog service: native message dialogs for page script (command
// `message`) and the page script that replaces alert and confirm.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/dialog.hpp"
#include "shell/service.hpp"

namespace orvia::services {

// Decodes the arguments of `message`: `message` (required string), then the
// optional `title`, `kind` and `buttons`, with the bridge's error texts.
std::expected<shell::MessageDialogOptions, std::string> decode_message_args(
    const shell::Json& args);

// Shows a dialog for a call and hands over the answer, once, from any thread.
using DialogPresenter =
    std::function<void(const shell::ServiceCall& call, shell::MessageDialogOptions options,
                       std::function<void(std::string answer)> on_answer)>;

// The default presenter shows the dialog through the call's shell.
std::shared_ptr<shell::Service> make_dialog_service(DialogPresenter present = {});

}  // namespace orvia::services
