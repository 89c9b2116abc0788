#pragma once
// Per-page table of native objects that page script addresses by unsigned
// 32-bit handles (an update offer, downloaded bytes, ...). One table per web
// view; safe to use from any thread.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace orvia::shell {

using ResourceId = std::uint32_t;

class ResourceTable {
 public:
  // Stores `resource` and returns its new handle (handles are never reused
  // within one table).
  template <class T>
  ResourceId add(std::shared_ptr<T> resource) {
    std::lock_guard lock(mutex_);
    const ResourceId rid = next_++;
    entries_.emplace(rid,
                     Entry{std::static_pointer_cast<void>(std::move(resource)), type_key<T>()});
    return rid;
  }

  // The resource under `rid` when it exists and has type T.
  template <class T>
  std::shared_ptr<T> get(ResourceId rid) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || it->second.type != type_key<T>()) return nullptr;
    return std::static_pointer_cast<T>(it->second.object);
  }

  // Removes and returns the resource under `rid` when it has type T.
  template <class T>
  std::shared_ptr<T> take(ResourceId rid) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || it->second.type != type_key<T>()) return nullptr;
    auto object = std::static_pointer_cast<T>(std::move(it->second.object));
    entries_.erase(it);
    return object;
  }

  // Drops the resource; false when there was none.
  bool close(ResourceId rid) {
    std::lock_guard lock(mutex_);
    return entries_.erase(rid) > 0;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::shared_ptr<void> object;
    const void* type;
  };
  template <class T>
  static const void* type_key() {
    static const char key = 0;
    return &key;
  }
  mutable std::mutex mutex_;
  std::map<ResourceId, Entry> entries_;
  ResourceId next_ = 1;
};

}  // namespace orvia::shell
