/* Preloaded into the program by the tray tests: the first g_bus_get() that goes
 * through the dynamic linker (a library's call, not GLib's own calls inside
 * libgio) starts one second late. The AppIndicator library then learns of the
 * status-notifier watcher before it has its bus connection, as happens on a
 * busy machine, and drops the item's registration. Only the first call is
 * late: the item made again afterwards gets its connection at once. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gio/gio.h>

typedef void (*BusGet)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);

struct Call {
  GBusType type;
  GCancellable* cancellable;
  GAsyncReadyCallback callback;
  gpointer data;
};

static gboolean start_now(gpointer data) {
  struct Call* call = data;
  BusGet real = (BusGet)dlsym(RTLD_NEXT, "g_bus_get");
  real(call->type, call->cancellable, call->callback, call->data);
  if (call->cancellable != NULL) g_object_unref(call->cancellable);
  g_free(call);
  return G_SOURCE_REMOVE;
}

void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback,
               gpointer data) {
  static gboolean delayed = FALSE;
  if (delayed) {
    BusGet real = (BusGet)dlsym(RTLD_NEXT, "g_bus_get");
    real(type, cancellable, callback, data);
    return;
  }
  delayed = TRUE;
  struct Call* call = g_new0(struct Call, 1);
  call->type = type;
  call->cancellable = cancellable != NULL ? g_object_ref(cancellable) : NULL;
  call->callback = callback;
  call->data = data;
  g_timeout_add(1000, start_now, call);
}
