// Downloads from pages of any window. Each one waits, paused, until the user
// has chosen where to save it in a native save dialog; its bytes go to a
// hidden temporary file beside the chosen one and take the chosen name only
// when complete; how it ended is told in a desktop notification.
//
// The engine is never given the user's path: asked not to overwrite, it
// deletes the file already there when it fails on it, and allowed to
// overwrite, it empties that file as the transfer starts. It is given a
// fresh temporary file of ours instead, which it may overwrite.
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "base/log.hpp"
#include "config/contracts.hpp"
#include "shell/download_file.hpp"
#include "shell/download_name.hpp"
#include "shell/gtk/shell_state.hpp"
#include "shell/notifications.hpp"

namespace orvia::shell::detail {

namespace {

constexpr const char* k_dialog_title = "Save File";

// What the notification calls the home folder; any other folder goes by its
// own name.
constexpr std::string_view k_home_folder_name = "Home";

std::string download_folder() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir != nullptr && g_file_test(dir, G_FILE_TEST_IS_DIR)) return dir;
  return g_get_home_dir();
}

bool path_taken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;  // a dangling link is taken too
}

std::string folder_of(const std::string& path) {
  glib::Chars dir(g_path_get_dirname(path.c_str()));
  return dir.get();
}

std::string name_of(const std::string& path) {
  glib::Chars name(g_filename_display_basename(path.c_str()));
  return name.get();
}

std::string folder_display_name(const std::string& folder) {
  glib::Chars canonical(g_canonicalize_filename(folder.c_str(), nullptr));
  glib::Chars home(g_canonicalize_filename(g_get_home_dir(), nullptr));
  if (g_strcmp0(canonical.get(), home.get()) == 0) return std::string(k_home_folder_name);
  return name_of(canonical.get());
}

GtkWindow* window_of(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (view == nullptr) return nullptr;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  return GTK_IS_WINDOW(top) && gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
}

std::string failure_reason(const GError* error) {
  if (error->domain == WEBKIT_DOWNLOAD_ERROR && error->code == WEBKIT_DOWNLOAD_ERROR_DESTINATION) {
    return "the file could not be written";
  }
  return network_failure_reason(error->message != nullptr ? error->message : "");
}

}  // namespace

// One download from its start to its notification.
struct DownloadRec {
  enum class Stage {
    Starting,  // the engine has not asked for a destination yet
    Waiting,   // it has; the dialog waits for another one to be answered
    Asking,    // the save dialog is open
    Answered,  // the transfer goes on to the temporary file, or is being stopped
    Over,      // finished or failed; the record goes on the next turn of the loop
  };

  std::weak_ptr<Shell> shell;
  glib::Object<WebKitDownload> download;
  Stage stage = Stage::Starting;
  std::string suggested;  // the server's name, as given
  std::string proposed;   // the name the dialog proposed
  std::string chosen;     // the path the user chose
  std::string temporary;  // our temporary file, once reserved
  Replace replace = Replace::Never;
  bool cancelled_by_user = false;
  std::optional<std::string> failure;  // why it failed, once known
  glib::Object<GtkFileChooserNative> dialog;
  // Last: handlers go before the values they read.
  glib::SignalHandlers handlers;

  // The name the user knows the download by: the one chosen or proposed,
  // else (it failed before it was named) the address's last part.
  std::string shown_name() const {
    if (!chosen.empty()) return name_of(chosen);
    if (!proposed.empty()) return proposed;
    WebKitURIRequest* request = webkit_download_get_request(download.get());
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri == nullptr) return std::string(k_fallback_download_name);
    std::string_view text(uri);
    text = text.substr(0, text.find_first_of("?#"));
    return proposed_download_name(text);
  }
};

namespace {

void close_dialog(DownloadRec* rec) {
  if (!rec->dialog) return;
  const auto dialog = std::move(rec->dialog);
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog.get()));
}

void tell(Shell& shell, std::string body) {
  notify::show({.title = shell.config.product_name,
                .body = std::move(body),
                .icon = std::nullopt,
                .sound = std::nullopt});
}

// A name free in `folder`, also of the downloads still under way there.
std::string free_proposal(const Shell& shell, const std::string& folder,
                          const std::string& proposed) {
  auto taken = [&](const std::string& name) {
    const std::string path = folder + "/" + name;
    if (path_taken(path)) return true;
    return std::ranges::any_of(shell.downloads, [&](const auto& other) {
      return other->stage != DownloadRec::Stage::Over && other->chosen == path;
    });
  };
  return free_name(proposed, taken).value_or(proposed);
}

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data);

void open_dialog(Shell& shell, DownloadRec* rec) {
  const std::string folder = download_folder();
  rec->proposed = free_proposal(shell, folder, proposed_download_name(rec->suggested));
  rec->dialog.reset(gtk_file_chooser_native_new(k_dialog_title, window_of(rec->download.get()),
                                                GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel"));
  GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(rec->dialog.get());
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(dialog, TRUE);
  // The chooser itself asks before a file of the user's is replaced.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  gtk_file_chooser_set_current_name(chooser, rec->proposed.c_str());
  rec->stage = DownloadRec::Stage::Asking;
  rec->handlers.connect(dialog, "response", G_CALLBACK(on_dialog_response), rec);
  gtk_native_dialog_show(dialog);
}

// One save dialog at a time: a page that starts many downloads gets its
// questions one after another rather than a pile of modal windows.
void ask_next(Shell& shell) {
  for (const auto& rec : shell.downloads) {
    if (rec->stage == DownloadRec::Stage::Asking) return;
  }
  for (const auto& rec : shell.downloads) {
    if (rec->stage == DownloadRec::Stage::Waiting) {
      open_dialog(shell, rec.get());
      return;
    }
  }
}

// The engine is done with the download: the record goes once the signal
// that said so has returned.
void forget(Shell& shell, DownloadRec* rec) {
  rec->stage = DownloadRec::Stage::Over;
  close_dialog(rec);
  shell.post([weak = rec->shell, rec] {
    if (auto owner = weak.lock()) {
      std::erase_if(owner->downloads, [rec](const auto& r) { return r.get() == rec; });
    }
  });
  ask_next(shell);
}

void fail(DownloadRec* rec, std::string reason) {
  if (!rec->failure) rec->failure = std::move(reason);
  webkit_download_cancel(rec->download.get());
}

void start_transfer(DownloadRec* rec, const std::string& chosen) {
  rec->chosen = chosen;
  // The chooser confirmed replacing whatever is there now.
  rec->replace = path_taken(chosen) ? Replace::Confirmed : Replace::Never;
  auto temporary = reserve_temporary(folder_of(chosen), name_of(chosen));
  if (!temporary) return fail(rec, std::move(temporary.error()));
  rec->temporary = *temporary;
  glib::Chars uri(g_filename_to_uri(rec->temporary.c_str(), nullptr, nullptr));
  if (!uri) return fail(rec, "the folder's name cannot be used");
  // The temporary file is ours; the engine replaces it with what it writes.
  webkit_download_set_allow_overwrite(rec->download.get(), TRUE);
  webkit_download_set_destination(rec->download.get(), uri.get());
}

void on_dialog_response(GtkNativeDialog*, gint response, gpointer data) {
  auto* rec = static_cast<DownloadRec*>(data);
  auto shell = rec->shell.lock();
  if (!shell || rec->stage != DownloadRec::Stage::Asking) return;
  std::string chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    glib::Chars file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(rec->dialog.get())));
    if (file) chosen = file.get();
  }
  close_dialog(rec);
  // Cancelling may end the download at once: the stage is set first.
  rec->stage = DownloadRec::Stage::Answered;
  if (chosen.empty()) {
    // Cancel, Escape or closing the dialog: nothing was written.
    rec->cancelled_by_user = true;
    webkit_download_cancel(rec->download.get());
  } else {
    start_transfer(rec, chosen);
  }
  ask_next(*shell);
}

gboolean on_decide_destination(WebKitDownload*, const gchar* suggested, gpointer data) {
  auto* rec = static_cast<DownloadRec*>(data);
  auto shell = rec->shell.lock();
  if (!shell) return FALSE;
  rec->suggested = suggested != nullptr ? suggested : "";
  rec->stage = DownloadRec::Stage::Waiting;
  ask_next(*shell);
  return TRUE;  // the transfer waits until the dialog is answered
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* rec = static_cast<DownloadRec*>(data);
  const bool cancelled = error->domain == WEBKIT_DOWNLOAD_ERROR &&
                         error->code == WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER;
  if (!rec->failure && !(cancelled && rec->cancelled_by_user)) {
    rec->failure = cancelled ? "it was cancelled" : failure_reason(error);
  }
}

void on_finished(WebKitDownload*, gpointer data) {
  auto* rec = static_cast<DownloadRec*>(data);
  auto shell = rec->shell.lock();
  if (!shell) return;
  if (rec->stage == DownloadRec::Stage::Over) return;
  const bool ended_well = !rec->failure && !rec->cancelled_by_user && !rec->temporary.empty();
  if (ended_well) {
    auto placed = commit_download(rec->temporary, rec->chosen, rec->replace);
    if (placed) {
      tell(*shell, download_saved_text(name_of(*placed), folder_display_name(folder_of(*placed))));
    } else {
      rec->failure = std::move(placed.error());
    }
  }
  if (!ended_well || rec->failure) {
    if (!rec->temporary.empty()) discard_temporary(rec->temporary);
    if (rec->failure) tell(*shell, download_failed_text(rec->shown_name(), *rec->failure));
  }
  forget(*shell, rec);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->exiting) {
    webkit_download_cancel(download);
    return;
  }
  DownloadOwner rec(new DownloadRec);
  rec->shell = shell->weak_from_this();
  rec->download = glib::ref(download);
  rec->handlers.connect(download, "decide-destination", G_CALLBACK(on_decide_destination),
                        rec.get());
  rec->handlers.connect(download, "failed", G_CALLBACK(on_failed), rec.get());
  rec->handlers.connect(download, "finished", G_CALLBACK(on_finished), rec.get());
  shell->downloads.push_back(std::move(rec));
}

// Responses the view cannot show, and those marked as attachments, are
// downloads, in every window and frame; everything else is shown.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* disposition =
      headers != nullptr ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (!webkit_response_policy_decision_is_mime_type_supported(response_decision) ||
      (disposition != nullptr && is_attachment_disposition(disposition))) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

void Shell::watch_downloads() {
  g_signal_connect(web_context, "download-started", G_CALLBACK(on_download_started), this);
}

void Shell::connect_download_policy(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

void Shell::stop_downloads() {
  auto all = std::move(downloads);
  for (auto& rec : all) {
    close_dialog(rec.get());
    rec->handlers.disconnect_all();
    if (rec->stage != DownloadRec::Stage::Over) webkit_download_cancel(rec->download.get());
    if (!rec->temporary.empty() && rec->stage != DownloadRec::Stage::Over) {
      discard_temporary(rec->temporary);
    }
  }
}

void DownloadRecDelete::operator()(DownloadRec* rec) const { delete rec; }

}  // namespace orvia::shell::detail
