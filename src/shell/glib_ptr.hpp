#pragma once
// Ownership of GLib values in C++ scopes: one owning pointer per kind of GLib
// value, released the way GLib says, and signal handlers that go away with
// the C++ record they point to.
//
//   glib::Object<GDBusConnection> bus(g_bus_get_sync(...));   // g_object_unref
//   glib::Chars path(g_build_filename(...));                   // g_free
//   glib::Error error;                                        // g_error_free
//   if (!g_spawn_sync(..., glib::out(error))) return error->message;
//
// Header only, on GLib and GObject alone: the toolkit-free sources of the shell
// and the web process extension (built without the program's libraries) use
// it as the GTK sources do. Not for use outside src/shell.
#include <glib-object.h>

#include <memory>
#include <vector>

namespace orvia::shell::glib {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct Free {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct BytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
struct StrvFree {
  void operator()(gchar** strings) const { g_strfreev(strings); }
};

// One reference to a GObject, or to an instance of any GObject class.
template <class T>
using Object = std::unique_ptr<T, ObjectUnref>;
// A string (or any block) that GLib allocated.
using Chars = std::unique_ptr<gchar, Free>;
using Error = std::unique_ptr<GError, ErrorFree>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;
using Bytes = std::unique_ptr<GBytes, BytesUnref>;
// A NULL-terminated string array (g_strfreev).
using Strv = std::unique_ptr<gchar*, StrvFree>;

// Takes a new reference to `object`.
template <class T>
Object<T> ref(T* object) {
  return Object<T>(static_cast<T*>(g_object_ref(object)));
}

// Hands `record` to `instance`, which deletes it when it is disposed, after
// GLib has dropped its signal handlers: the record may then be the data of
// the instance's own handlers, connected plainly, for as long as they can
// run. Returns the record.
template <class T>
T* keep_with(gpointer instance, std::unique_ptr<T> record) {
  T* kept = record.release();
  g_object_weak_ref(
      G_OBJECT(instance), [](gpointer data, GObject*) { delete static_cast<T*>(data); }, kept);
  return kept;
}

// Hands a `T**` out-parameter of a GLib call to `owner`: whatever the call
// stores there is owned by `owner` once the full expression ends.
template <class T, class Deleter>
class OutParam {
 public:
  explicit OutParam(std::unique_ptr<T, Deleter>& owner) : owner_(owner) {}
  OutParam(const OutParam&) = delete;
  OutParam& operator=(const OutParam&) = delete;
  ~OutParam() { owner_.reset(raw_); }
  operator T**() { return &raw_; }

 private:
  std::unique_ptr<T, Deleter>& owner_;
  T* raw_ = nullptr;
};

template <class T, class Deleter>
OutParam<T, Deleter> out(std::unique_ptr<T, Deleter>& owner) {
  return OutParam<T, Deleter>(owner);
}

// Signal handlers whose data is a C++ record that the instance does not keep
// alive. Connected through a set the record owns, they are disconnected when
// the record (and so the set) goes, and the instance never calls into freed
// memory. An instance that goes first takes its handlers with it (GLib drops
// them when it is disposed); the set follows that through a weak pointer.
// Where the data is itself a GObject, g_signal_connect_object ties the
// handler to it instead. GUI thread only, like the instances it watches.
class SignalHandlers {
 public:
  SignalHandlers() = default;
  SignalHandlers(const SignalHandlers&) = delete;
  SignalHandlers& operator=(const SignalHandlers&) = delete;
  ~SignalHandlers() { disconnect_all(); }

  gulong connect(gpointer instance, const gchar* signal, GCallback handler, gpointer data) {
    Watched& watched = watch(G_OBJECT(instance));
    const gulong id = g_signal_connect(instance, signal, handler, data);
    if (id != 0) watched.ids.push_back(id);
    return id;
  }

  void disconnect_all() {
    for (const auto& watched : watched_) {
      if (watched->instance == nullptr) continue;  // disposed, handlers gone with it
      for (const gulong id : watched->ids) {
        if (g_signal_handler_is_connected(watched->instance, id))
          g_signal_handler_disconnect(watched->instance, id);
      }
      g_object_remove_weak_pointer(watched->instance,
                                   reinterpret_cast<gpointer*>(&watched->instance));
    }
    watched_.clear();
  }

 private:
  struct Watched {
    GObject* instance = nullptr;  // weak: cleared when the instance is disposed
    std::vector<gulong> ids;
  };

  Watched& watch(GObject* instance) {
    for (const auto& watched : watched_) {
      if (watched->instance == instance) return *watched;
    }
    // Held by pointer: the weak pointer's address must not move.
    auto watched = std::make_unique<Watched>();
    watched->instance = instance;
    g_object_add_weak_pointer(instance, reinterpret_cast<gpointer*>(&watched->instance));
    watched_.push_back(std::move(watched));
    return *watched_.back();
  }

  std::vector<std::unique_ptr<Watched>> watched_;
};

}  // namespace orvia::shell::glib
