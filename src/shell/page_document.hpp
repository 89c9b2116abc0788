#pragma once
// Which document of a view may call native code, and by which address it is
// judged. The view's own address is not enough: during a server redirect it
// already reads the next address while the old document still runs, and a
// document shown again from the back/forward cache may have committed at
// another address than the history entry the view now reads. So the address
// is taken when the main frame commits a document, and the web process names
// each document (a number it gives the document when the document's window
// object is made) and marks every call with that name.
//
// Order: every commit of the main frame reaches the view before anything the
// web process says about the document it committed (both travel in order on
// one connection), and the web process says one of two things:
//  - a new document: its number is announced when its window object is made,
//    right after the commit, so the first name after a commit is the
//    committed document's, and it is judged by the commit's address;
//  - a document shown again from the back/forward cache: no window object is
//    made; its number is announced again when it is shown (its trusted
//    `pageshow`), after the commit. It is judged by the address at which it
//    first committed, and only when that commit was seen and bound here: a
//    document never bound to a commit stays refused.
// A call is judged only when it carries the name bound to the last commit;
// every other call, from a document being replaced, one left in the cache or
// one never bound to a commit, is refused.
//
// Pure C++, GUI thread only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvia::shell {

using DocumentId = std::uint32_t;

class PageDocument {
 public:
  // How many bound documents are remembered for a return from the
  // back/forward cache, which itself keeps only a few pages.
  static constexpr std::size_t k_remembered = 16;

  // The main frame committed a document at `url`: calls wait for its name.
  void committed(std::string url) {
    pending_url_ = std::move(url);
    id_.reset();
    awaiting_name_ = true;
  }

  // The web process named a new main-frame document. Only the first name
  // after a commit binds; a name with no commit before it binds nothing.
  // A new document's number is never one the page gave before, so an
  // address remembered under it belongs to an older page of a lost web
  // process and is forgotten.
  void named(DocumentId id) {
    forget(id);
    if (!awaiting_name_) return;
    awaiting_name_ = false;
    bind(id, pending_url_);
  }

  // The web process shows again document `id`, left earlier, from the
  // back/forward cache. It binds only as the first name after a commit,
  // and with the address it was bound at before; one never bound is refused.
  void restored(DocumentId id) {
    if (!awaiting_name_) return;
    awaiting_name_ = false;
    auto it = find(id);
    if (it == bound_.end()) return;
    std::string url = it->second;
    bind(id, std::move(url));
  }

  // The document is gone with its web process: nothing may call until the
  // next commit, and no document of that process comes back.
  void lost() {
    pending_url_.clear();
    id_.reset();
    awaiting_name_ = false;
    bound_.clear();
  }

  // The address a call from `id` is judged by, or nullopt when `id` is not
  // the committed document.
  std::optional<std::string> judge(DocumentId id) const {
    if (!id_ || *id_ != id) return std::nullopt;
    auto it = find(id);
    if (it == bound_.end()) return std::nullopt;
    return it->second;
  }

  // The committed document's name, when it is known.
  std::optional<DocumentId> current() const { return id_; }

 private:
  using Bound = std::vector<std::pair<DocumentId, std::string>>;

  Bound::const_iterator find(DocumentId id) const {
    return std::ranges::find(bound_, id, &Bound::value_type::first);
  }
  Bound::iterator find(DocumentId id) {
    return std::ranges::find(bound_, id, &Bound::value_type::first);
  }

  void forget(DocumentId id) {
    if (auto it = find(id); it != bound_.end()) bound_.erase(it);
  }

  // `id` is the committed document, judged by `url`; it becomes the most
  // recently bound, and the oldest one beyond the limit is forgotten.
  void bind(DocumentId id, std::string url) {
    forget(id);
    bound_.emplace_back(id, std::move(url));
    if (bound_.size() > k_remembered) bound_.erase(bound_.begin());
    id_ = id;
  }

  std::string pending_url_;
  std::optional<DocumentId> id_;
  bool awaiting_name_ = false;
  Bound bound_;  // documents bound to a commit, oldest first, with their addresses
};

}  // namespace orvia::shell
