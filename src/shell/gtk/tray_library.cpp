// Opening the AppIndicator library: the first candidate that loads with every
// entry point the tray uses wins; the error lists each attempt.
#include "shell/gtk/tray_library.hpp"

#include <dlfcn.h>

#include <span>
#include <string>

namespace orvia::shell::gtk {

namespace {

std::string last_dl_error(const std::string& fallback) {
  const char* e = dlerror();
  return e != nullptr ? std::string(e) : fallback;
}

// Resolves `symbol` into `fn`; on failure leaves the loader's error in `error`.
template <class Fn>
bool resolve(void* handle, const char* symbol, Fn& fn, std::string& error) {
  dlerror();  // clear a stale error
  void* address = dlsym(handle, symbol);
  if (address == nullptr) {
    error = last_dl_error(std::string("undefined symbol: ") + symbol);
    return false;
  }
  fn = reinterpret_cast<Fn>(address);
  return true;
}

std::expected<std::shared_ptr<const AppIndicatorLibrary>, std::string> open_one(const char* name) {
  auto library = std::make_shared<AppIndicatorLibrary>();
  library->name = name;
  dlerror();
  library->handle.reset(dlopen(name, RTLD_NOW | RTLD_LOCAL));
  if (!library->handle)
    return std::unexpected(last_dl_error(std::string(name) + ": cannot be opened"));
  std::string error;
  void* h = library->handle.get();
  if (!resolve(h, "app_indicator_new", library->new_indicator, error) ||
      !resolve(h, "app_indicator_set_menu", library->set_menu, error) ||
      !resolve(h, "app_indicator_set_icon_full", library->set_icon_full, error) ||
      !resolve(h, "app_indicator_set_status", library->set_status, error) ||
      !resolve(h, "app_indicator_set_title", library->set_title, error)) {
    return std::unexpected(error);
  }
  resolve(h, "app_indicator_get_type", library->get_type, error);
  return library;
}

}  // namespace

std::expected<std::shared_ptr<const AppIndicatorLibrary>, std::string> load_appindicator_library(
    std::span<const char* const> names) {
  std::string message = k_appindicator_load_failed;
  for (const char* name : names) {
    auto library = open_one(name);
    if (library) return library;
    message += "\n" + library.error();
  }
  return std::unexpected(message);
}

const std::string& library_name(const AppIndicatorLibrary& library) { return library.name; }

}  // namespace orvia::shell::gtk
