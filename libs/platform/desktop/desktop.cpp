#include "velmorrith/platform/desktop.hpp"

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "velmorrith/platform/shell_assets.hpp"
#include "velmorrith/support/json.hpp"

namespace velmorrith::platform::shell {

namespace {

constexpr std::string_view kScheme = "velmorrith";
constexpr std::string_view kOrigin = "velmorrith://app";
constexpr std::size_t kDefaultBodyLimit = std::size_t{32} << 20;

// Runs `fn` on the GTK thread's context (queued; never inline).
void invoke(std::move_only_function<void()> fn) {
  auto* heap = new std::move_only_function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::move_only_function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::move_only_function<void()>*>(p); });
}

void finish_text(WebKitURISchemeRequest* request, int status, std::string_view type, std::string body,
                 const char* policy = nullptr) {
  auto* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  // WebKit takes the bare media type here; a charset goes in the header list below.
  std::string t(type.substr(0, type.find(';')));
  webkit_uri_scheme_response_set_content_type(response, t.c_str());
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (policy != nullptr) soup_message_headers_append(headers, "Content-Security-Policy", policy);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

bool on_scheme(std::string_view uri) {
  return uri == kOrigin || (uri.starts_with(kOrigin) && uri.size() > kOrigin.size() &&
                            (uri[kOrigin.size()] == '/' || uri[kOrigin.size()] == '?' || uri[kOrigin.size()] == '#'));
}

std::string json_string(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

}  // namespace

bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

struct DesktopBackend::Impl {
  DesktopOptions options;
  std::jthread thread;
  GMainLoop* loop = nullptr;          // GTK thread
  WebKitWebContext* web = nullptr;    // GTK thread
  std::weak_ptr<App> app;             // set before run(), read on the GTK thread afterwards
  std::mutex app_mutex;

  struct View {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::uint64_t generation = 0;
  };
  std::map<std::string, View, std::less<>> views;  // GTK thread only

  std::shared_ptr<App> lock_app() {
    std::lock_guard lk(app_mutex);
    return app.lock();
  }

  // Runs `fn` on the GTK thread and waits for its result.
  template <class F>
  auto call(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::promise<R> done;
    auto result = done.get_future();
    invoke([&] {
      if constexpr (std::is_void_v<R>) {
        fn();
        done.set_value();
      } else {
        done.set_value(fn());
      }
    });
    return result.get();
  }

  std::optional<std::string> label_of(WebKitWebView* view) const {
    for (const auto& [label, v] : views) {
      if (v.view == view) return label;
    }
    return std::nullopt;
  }

  // Every request of the scheme: pages from the assets, commands to the dispatcher.
  void on_request(WebKitURISchemeRequest* request) {
    auto app_ = lock_app();
    if (!app_) return finish_text(request, 503, "text/plain", "shutting down\n");
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    const char* method_c = webkit_uri_scheme_request_get_http_method(request);
    std::string_view method = method_c != nullptr ? method_c : "GET";
    std::string_view host;
    if (const char* uri = webkit_uri_scheme_request_get_uri(request); uri != nullptr) {
      std::string_view u = uri;
      if (u.starts_with("velmorrith://")) {
        u.remove_prefix(13);
        host = u.substr(0, u.find('/'));
      }
    }
    if (host != "app") return finish_text(request, 421, "text/plain", "host not allowed\n");

    if (path.starts_with("/ipc/")) return on_call(*app_, request, path.substr(5), method);
    if (method != "GET" && method != "HEAD") return finish_text(request, 405, "text/plain", "not allowed\n");
    const Context& ctx = app_->context();
    if (!ctx.assets) return finish_text(request, 404, "text/plain", "not found\n");
    auto asset = serve_asset(*ctx.assets, ctx.csp, path);
    if (!asset) return finish_text(request, 404, "text/plain", "not found\n");
    finish_text(request, 200, asset->content_type, std::move(asset->bytes), asset->csp ? asset->csp->c_str() : nullptr);
  }

  void on_call(App& app_, WebKitURISchemeRequest* request, std::string_view command_v, std::string_view method) {
    // The label is that of the view that sent the request; nothing the page writes names it.
    auto label = label_of(webkit_uri_scheme_request_get_web_view(request));
    if (!label) return finish_text(request, 403, "application/json", json_string("the calling window is unknown"));
    if (method != "POST") return finish_text(request, 405, "text/plain", "POST only\n");
    SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
    // Only the scheme's own pages may call. WebKit names an origin only on cross-origin
    // requests, so a named origin must be the scheme's, and the view must be showing one of the
    // scheme's pages; no frame of another origin can be inside it, as every navigation off the
    // scheme is refused (on_decide_policy).
    const char* origin = in != nullptr ? soup_message_headers_get_one(in, "Origin") : nullptr;
    const char* shown = webkit_web_view_get_uri(webkit_uri_scheme_request_get_web_view(request));
    if ((origin != nullptr && std::string_view(origin) != kOrigin) || shown == nullptr || !on_scheme(shown)) {
      return finish_text(request, 403, "text/plain", "origin not allowed\n");
    }
    std::string command(command_v);
    if (command.empty()) return finish_text(request, 404, "text/plain", "no command\n");
    if (auto refusal = app_.early_refusal(*label, command)) {
      return finish_text(request, refusal->status ? refusal->status : 400, "application/json", std::move(refusal->body));
    }
    std::optional<std::size_t> limit = options.body_limit ? options.body_limit(command) : kDefaultBodyLimit;
    if (!limit) return finish_text(request, 404, "application/json", json_string("Command " + command + " not found"));

    std::string body;
    if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request); stream != nullptr) {
      char chunk[64 * 1024];
      for (;;) {
        gssize n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
        if (n < 0) {
          g_object_unref(stream);
          return finish_text(request, 400, "text/plain", "the body could not be read\n");
        }
        if (n == 0) break;
        if (body.size() + static_cast<std::size_t>(n) > *limit) {
          g_object_unref(stream);
          return finish_text(request, 413, "text/plain", "body too large\n");
        }
        body.append(chunk, static_cast<std::size_t>(n));
      }
      g_object_unref(stream);
    }

    Headers headers;
    std::string ctype;
    if (in != nullptr) {
      SoupMessageHeadersIter it;
      soup_message_headers_iter_init(&it, in);
      const char* name = nullptr;
      const char* value = nullptr;
      while (soup_message_headers_iter_next(&it, &name, &value)) {
        if (g_ascii_strcasecmp(name, "Content-Type") == 0) ctype = value;
        headers.add(name, value);
      }
    }
    Payload payload;
    bool as_json = ctype.starts_with("application/json") || (ctype.empty() && !body.empty());
    if (body.empty() && !ctype.starts_with("application/octet-stream")) {
      payload = json::Value(json::Object{});
    } else if (as_json) {
      json::Options opts;
      opts.duplicate_keys = json::DuplicateKeys::keep;
      auto v = json::parse(body, opts);
      if (!v) return finish_text(request, 400, "application/json", json_string("invalid JSON body: " + v.error().text()));
      payload = std::move(*v);
    } else {
      payload = RawBytes{std::move(body)};
    }

    g_object_ref(request);
    Responder responder(command, [request](Reply r) {
      // Finished on the GTK thread; the request keeps itself alive until then.
      invoke([request, r = std::move(r)]() mutable {
        int status = 200;
        std::string type = "application/json";
        if (r.kind == Reply::Kind::bytes) type = "application/octet-stream";
        if (r.kind == Reply::Kind::error) status = r.status ? r.status : 400;
        finish_text(request, status, type, std::move(r.body));
        g_object_unref(request);
      });
    });
    app_.dispatch(*label, std::move(command), std::move(payload), std::move(headers), std::move(responder));
  }

  View& create(const WindowState& s) {
    View& v = views[s.label];
    v.generation = s.generation;
    v.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(v.window);
    v.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(v.view);
    // No GPU is promised (a virtual display, a remote session): draw in software.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(v.window), GTK_WIDGET(v.view));
    g_signal_connect(v.window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
    g_object_set_data_full(G_OBJECT(v.window), "velmorrith-label", g_strdup(s.label.c_str()), g_free);
    g_signal_connect(v.view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), nullptr);
    std::string uri = std::string(kOrigin) + (s.route.starts_with('/') ? s.route : "/" + s.route);
    webkit_web_view_load_uri(v.view, uri.c_str());
    gtk_widget_show(GTK_WIDGET(v.view));
    return v;
  }

  // A title-bar close is the shell's close request: the run-event handler decides, on the loop
  // (the window may only be hidden). GTK is told to keep the window meanwhile.
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "velmorrith-label"));
    if (auto app_ = self->lock_app(); app_ && label != nullptr) {
      app_->post([app_, l = std::string(label)] {
        if (auto w = app_->get_window(l)) (void)w->close();
      });
    }
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Pages open no windows of their own: the shell decides which windows exist.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string_view uri = webkit_uri_request_get_uri(req);
    // Nothing a window shows leaves the scheme (its frames included).
    if (!on_scheme(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  void apply(View& v, const WindowState& s, std::string_view op) {
    GtkWindow* w = GTK_WINDOW(v.window);
    gtk_window_set_title(w, s.title.c_str());
    if (s.min_width || s.min_height) {
      GdkGeometry g{};
      g.min_width = static_cast<int>(s.min_width.value_or(0));
      g.min_height = static_cast<int>(s.min_height.value_or(0));
      gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    if (op == "create") {
      gtk_window_set_default_size(w, static_cast<int>(s.width), static_cast<int>(s.height));
    } else {
      gtk_window_resize(w, static_cast<int>(s.width), static_cast<int>(s.height));
    }
    gtk_window_set_keep_above(w, s.always_on_top ? TRUE : FALSE);
    if (s.centred && (op == "center" || op == "create")) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    if (s.visible) {
      if (!gtk_widget_get_visible(v.window)) gtk_widget_show(v.window);
    } else if (gtk_widget_get_visible(v.window)) {
      gtk_widget_hide(v.window);
    }
    if (s.minimised) gtk_window_iconify(w);
    else if (op == "unminimize") gtk_window_deiconify(w);
    if (op == "set_focus" || (op == "create" && s.focused && s.visible)) gtk_window_present(w);
    // Click-through: an empty input shape lets every pointer event fall to what is below.
    if (GdkWindow* gw = gtk_widget_get_window(v.window); gw != nullptr) {
      if (s.ignore_mouse) {
        cairo_region_t* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(gw, empty, 0, 0);
        cairo_region_destroy(empty);
      } else {
        gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
      }
    }
  }

  void drop(const std::string& label) {
    auto it = views.find(label);
    if (it == views.end()) return;
    gtk_widget_destroy(it->second.window);
    g_object_unref(it->second.window);
    views.erase(it);
  }
};

DesktopBackend::DesktopBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<DesktopBackend>> DesktopBackend::start(DesktopOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  Impl* self = impl.get();
  std::promise<bool> opened;
  auto ready = opened.get_future();
  // GDK on X11 (XWayland under Wayland): the input shape and the stacking hints need it.
  gdk_set_allowed_backends("x11");
  impl->thread = std::jthread([self, &opened](std::stop_token) {
    GMainContext* ctx = g_main_context_default();
    g_main_context_acquire(ctx);
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
      g_main_context_release(ctx);
      opened.set_value(false);
      return;
    }
    self->web = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(
        self->web, std::string(kScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer p) { static_cast<Impl*>(p)->on_request(request); }, self, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(self->web);
    webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kScheme).c_str());
    self->loop = g_main_loop_new(ctx, FALSE);
    opened.set_value(true);
    g_main_loop_run(self->loop);
    for (auto& [label, v] : self->views) {
      gtk_widget_destroy(v.window);
      g_object_unref(v.window);
    }
    self->views.clear();
    g_object_unref(self->web);
    // Let the views' last work drain before the context goes.
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_loop_unref(self->loop);
    g_main_context_release(ctx);
  });
  if (!ready.get()) {
    impl->thread.join();
    return support::fail("no display could be opened for the desktop windows");
  }
  return std::unique_ptr<DesktopBackend>(new DesktopBackend(std::move(impl)));
}

DesktopBackend::~DesktopBackend() {
  if (impl_->loop != nullptr) {
    GMainLoop* loop = impl_->loop;
    invoke([loop] { g_main_loop_quit(loop); });
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

void DesktopBackend::attach(std::weak_ptr<App> app) {
  std::lock_guard lk(impl_->app_mutex);
  impl_->app = std::move(app);
}

Result<void> DesktopBackend::realise(const WindowState& state, std::string_view op) {
  std::string o(op);
  return impl_->call([this, state, o]() -> Result<void> {
    auto it = impl_->views.find(state.label);
    if (it != impl_->views.end() && it->second.generation != state.generation) {
      impl_->drop(state.label);
      it = impl_->views.end();
    }
    Impl::View& v = it == impl_->views.end() ? impl_->create(state) : it->second;
    impl_->apply(v, state, o);
    return {};
  });
}

void DesktopBackend::destroyed(const std::string& label) {
  impl_->call([this, label] { impl_->drop(label); });
}

std::optional<Monitor> DesktopBackend::monitor_for(const WindowState& state) {
  return impl_->call([this, label = state.label]() -> std::optional<Monitor> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkMonitor* m = nullptr;
    if (auto it = impl_->views.find(label); it != impl_->views.end()) {
      if (GdkWindow* gw = gtk_widget_get_window(it->second.window); gw != nullptr) {
        m = gdk_display_get_monitor_at_window(display, gw);
      }
    }
    if (m == nullptr) m = gdk_display_get_primary_monitor(display);
    if (m == nullptr && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (m == nullptr) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_workarea(m, &area);
    int scale = gdk_monitor_get_scale_factor(m);
    return Monitor{static_cast<double>(area.width) * scale, static_cast<double>(area.height) * scale,
                   static_cast<double>(scale)};
  });
}

Result<std::string> DesktopBackend::evaluate(std::string_view label, std::string script, std::chrono::milliseconds timeout) {
  auto done = std::make_shared<std::promise<Result<std::string>>>();
  auto result = done->get_future();
  std::string l(label);
  invoke([this, l, script = std::move(script), done] {
    auto it = impl_->views.find(l);
    if (it == impl_->views.end()) return done->set_value(support::fail("window `{}` not found", l));
    auto* holder = new std::shared_ptr<std::promise<Result<std::string>>>(done);
    webkit_web_view_evaluate_javascript(
        it->second.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::shared_ptr<std::promise<Result<std::string>>>> h(
              static_cast<std::shared_ptr<std::promise<Result<std::string>>>*>(p));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (value == nullptr) {
            std::string msg = error != nullptr ? error->message : "the script failed";
            if (error != nullptr) g_error_free(error);
            (*h)->set_value(support::fail("{}", msg));
            return;
          }
          char* text = jsc_value_to_string(value);
          std::string out = text != nullptr ? text : "";
          g_free(text);
          g_object_unref(value);
          (*h)->set_value(std::move(out));
        },
        holder);
  });
  if (result.wait_for(timeout) != std::future_status::ready) return support::fail("the script did not finish in time");
  return result.get();
}

std::optional<unsigned long> DesktopBackend::native_id(std::string_view label) {
  return impl_->call([this, l = std::string(label)]() -> std::optional<unsigned long> {
    auto it = impl_->views.find(l);
    if (it == impl_->views.end()) return std::nullopt;
    GdkWindow* gw = gtk_widget_get_window(it->second.window);
    if (gw == nullptr || !GDK_IS_X11_WINDOW(gw)) return std::nullopt;
    return static_cast<unsigned long>(gdk_x11_window_get_xid(gw));
  });
}

}  // namespace velmorrith::platform::shell
