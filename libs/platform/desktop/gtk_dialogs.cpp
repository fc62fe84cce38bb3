#include <gtk/gtk.h>

#include <algorithm>
#include <future>
#include <utility>

#include "desktop_facilities.hpp"

namespace velmorrith::platform::shell::desktop_detail {

namespace {

// What the GTK thread hands back for one dialog: the chosen location, none when the user
// cancelled, or that the desktop stopped before anyone answered.
struct Outcome {
  enum class Kind { chosen, cancelled, stopped } kind = Kind::stopped;
  std::string filename;  // save: the local file name, empty when the place is not local
  std::string uri;       // folder: the location as the dialog gave it
};

}  // namespace

struct GtkDialogs::Open {
  GtkFileChooserNative* chooser = nullptr;
  std::promise<Outcome> answer;
  bool answered = false;

  void finish(Outcome o) {
    if (answered) return;
    answered = true;
    answer.set_value(std::move(o));
  }
};

GtkDialogs::GtkDialogs(std::shared_ptr<GtkThread> gtk) : gtk_(std::move(gtk)) {}

GtkDialogs::~GtkDialogs() { (void)gtk_->call([this] { close_all(); }); }

void GtkDialogs::close_all() {
  // Each waiting caller hears that the desktop stopped, once; the dialogs go away.
  auto open = std::move(open_);
  open_.clear();
  for (auto& o : open) {
    o->finish({});
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(o->chooser));
    g_object_unref(o->chooser);
  }
}

void GtkDialogs::shutdown() {
  close_all();
  stopped_ = true;
}

std::optional<GtkDialogs::Answer> GtkDialogs::ask(bool save, const std::string& suggested_name) {
  std::future<Outcome> answer;
  // Shown from the GTK thread; the caller, a blocking worker, waits here for the answer. The
  // promise is kept by the open dialog, so a stop of the thread answers it too.
  auto shown = gtk_->call([&]() -> bool {
    if (stopped_) return false;
    auto o = std::make_unique<Open>();
    answer = o->answer.get_future();
    o->chooser = gtk_file_chooser_native_new(nullptr, nullptr,
                                             save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                             nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(o->chooser);
    gtk_file_chooser_set_select_multiple(fc, FALSE);
    if (save) {
      gtk_file_chooser_set_current_name(fc, suggested_name.c_str());
      // A file that is there already is only replaced when the user says so.
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    } else {
      // Opened on a folder, not on the list of recent files, where a folder typed in the
      // location bar cannot be chosen.
      gtk_file_chooser_set_current_folder(fc, g_get_home_dir());
    }
    g_object_set_data(G_OBJECT(o->chooser), "velmorrith-open", o.get());
    g_signal_connect(o->chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                       static_cast<GtkDialogs*>(p)->answered(d, response);
                     }),
                     this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(o->chooser));
    open_.push_back(std::move(o));
    return true;
  });
  if (!shown || !*shown) return std::nullopt;
  Outcome o = answer.get();
  switch (o.kind) {
    case Outcome::Kind::stopped:
      return std::nullopt;
    case Outcome::Kind::cancelled:
      return Answer{};
    case Outcome::Kind::chosen:
      break;
  }
  Answer a;
  a.chosen = true;
  a.filename = std::move(o.filename);
  a.uri = std::move(o.uri);
  return a;
}

void GtkDialogs::answered(GtkNativeDialog* dialog, int response) {
  auto it = std::find_if(open_.begin(), open_.end(), [&](const auto& o) { return GTK_NATIVE_DIALOG(o->chooser) == dialog; });
  if (it == open_.end()) return;
  std::unique_ptr<Open> o = std::move(*it);
  open_.erase(it);
  Outcome out;
  out.kind = Outcome::Kind::cancelled;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* fc = GTK_FILE_CHOOSER(o->chooser);
    out.kind = Outcome::Kind::chosen;
    if (gchar* f = gtk_file_chooser_get_filename(fc); f != nullptr) {
      out.filename = f;
      g_free(f);
    }
    if (gchar* u = gtk_file_chooser_get_uri(fc); u != nullptr) {
      out.uri = u;
      g_free(u);
    }
  }
  o->finish(std::move(out));
  gtk_native_dialog_destroy(dialog);
  g_object_unref(o->chooser);
}

dialog::SaveAnswer GtkDialogs::save_file(const std::string& suggested_name) {
  auto a = ask(true, suggested_name);
  if (!a) return std::unexpected(std::string(dialog::kNoFileDialog));
  if (!a->chosen) return std::optional<std::filesystem::path>();
  if (a->filename.empty()) return std::unexpected(std::string("the chosen location is not a file path"));
  return std::optional<std::filesystem::path>(std::filesystem::path(a->filename));
}

dialog::Choice GtkDialogs::choose_folder() {
  auto a = ask(false, {});
  if (!a) return std::unexpected(std::string(dialog::kNoFolderPicker));
  if (!a->chosen) return std::optional<std::string>();
  if (a->uri.empty()) return std::unexpected(std::string(dialog::kNotAPath));
  return std::optional<std::string>(std::move(a->uri));
}

}  // namespace velmorrith::platform::shell::desktop_detail
