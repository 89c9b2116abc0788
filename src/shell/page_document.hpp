#pragma once
// Which document of a view may call native code, and by which address it is
// judged. The view's own address is not enough: during a server redirect it
// already reads the next address while the old document still runs. So the
// address is taken when the main frame commits a document, and the web
// process names each document (a number it gives the document when the
// document's window object is made) and marks every call with that name.
//
// The web process names a document right after the commit reaches the view
// (both travel in order on one connection), so the first name announced
// after a commit is the committed document's. A call is judged only when it
// carries that name; every other call, from a document being replaced or
// one never bound to a commit, is refused.
//
// Pure C++, GUI thread only.
#include <cstdint>
#include <optional>
#include <string>

namespace orvia::shell {

using DocumentId = std::uint32_t;

class PageDocument {
 public:
  // The main frame committed a document at `url`: calls wait for its name.
  void committed(std::string url) {
    url_ = std::move(url);
    id_.reset();
    awaiting_name_ = true;
  }

  // The web process named a new main-frame document. Only the first name
  // after a commit binds; a name with no commit before it binds nothing.
  void named(DocumentId id) {
    if (!awaiting_name_) return;
    id_ = id;
    awaiting_name_ = false;
  }

  // The document is gone with its web process: nothing may call until the
  // next commit.
  void lost() {
    url_.clear();
    id_.reset();
    awaiting_name_ = false;
  }

  // The address a call from `id` is judged by, or nullopt when `id` is not
  // the committed document.
  std::optional<std::string> judge(DocumentId id) const {
    if (!id_ || *id_ != id) return std::nullopt;
    return url_;
  }

  // The committed document's name, when it is known.
  std::optional<DocumentId> current() const { return id_; }

 private:
  std::string url_;
  std::optional<DocumentId> id_;
  bool awaiting_name_ = false;
};

}  // namespace orvia::shell
