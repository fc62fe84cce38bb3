#include "velmorrith/platform/desktop.hpp"

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "desktop_facilities.hpp"
#include "gtk_thread.hpp"
#include "velmorrith/platform/shell_assets.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/random.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::platform::shell {

using desktop_detail::GtkThread;

namespace {

constexpr std::string_view kScheme = "velmorrith";
constexpr std::string_view kOrigin = "velmorrith://app";
constexpr std::string_view kBridgePath = "/__velmorrith/bridge.js";
constexpr std::size_t kDefaultBodyLimit = std::size_t{32} << 20;

// The page-side bridge of the desktop windows: the same calls as the loopback transport's
// (invoke, listen), commands through the scheme, and events handed in by the backend as one
// JSON text each. It is put into each window's top frame before any of the page's scripts, with
// a secret of that view: WebKit tells the scheme nothing of a request's origin, so the secret is
// what sets the window's own page apart from the frames inside it (another site's, or a
// sandboxed one), which never see it. The label is for display only.
constexpr std::string_view kBridgeHead = "(() => {\n  const secret = ";
constexpr std::string_view kBridgeMiddle = ";\n  const label = ";
constexpr std::string_view kBridgeTail = R"JS(;
  const send = window.fetch.bind(window);
  async function invoke(command, args = {}, options = {}) {
    const raw = args instanceof Blob || args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const headers = Object.assign({}, options.headers || {});
    headers["Content-Type"] = raw ? "application/octet-stream" : "application/json";
    headers["X-Velmorrith-View"] = secret;
    const res = await send(`/ipc/${encodeURIComponent(command)}`, {
      method: "POST", cache: "no-store", headers, body: raw ? args : JSON.stringify(args),
    });
    const type = res.headers.get("Content-Type") || "";
    const value = type.startsWith("application/json") ? await res.json() : await res.arrayBuffer();
    if (!res.ok) throw new Error(typeof value === "string" ? value : JSON.stringify(value));
    return value;
  }
  const listeners = new Set();
  function listen(onEvent) {
    const handle = { onopen: null, close() { listeners.delete(onEvent); } };
    listeners.add(onEvent);
    // As the loopback transport's socket does: open once the caller has set onopen.
    setTimeout(() => { if (typeof handle.onopen === "function") handle.onopen(); }, 0);
    return handle;
  }
  function receive(text) {
    const { event, payload } = JSON.parse(text);
    for (const onEvent of listeners) {
      try { onEvent(event, payload); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, "__velmorrithReceive", { value: receive });
  Object.defineProperty(window, "velmorrith", { value: Object.freeze({ invoke, listen, label }), enumerable: true });
})();
)JS";

// What a page asks for at the loopback transport's bridge address: here the bridge is in place
// before the page, so the script only has to exist.
constexpr std::string_view kBridgeStub = "// The desktop window set up this page's bridge before it loaded.\n";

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
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (policy != nullptr) soup_message_headers_append(headers, "Content-Security-Policy", policy);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

bool on_scheme(std::string_view uri) {
  return uri == kOrigin || (uri.starts_with(kOrigin) && uri.size() > kOrigin.size() &&
                            (uri[kOrigin.size()] == '/' || uri[kOrigin.size()] == '?' || uri[kOrigin.size()] == '#'));
}

// What a frame may show besides the scheme's pages: the policy's frame-src decides among these.
bool frame_scheme(std::string_view uri) {
  return uri.starts_with("https://") || uri.starts_with("blob:") || uri.starts_with("data:") || uri == "about:blank" ||
         uri == "about:srcdoc";
}

std::string json_string(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

std::string make_secret() {
  std::uint8_t bytes[32];
  support::fill_random(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string page_uri(const WindowState& s) {
  std::string route = s.route.starts_with('/') ? s.route : "/" + s.route;
  // The label rides along for the page to show; it never names the caller.
  std::string label;
  for (char c : s.label) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.') {
      label.push_back(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", u);
      label += buf;
    }
  }
  auto hash = route.find('#');
  std::string fragment = hash == std::string::npos ? "" : route.substr(hash);
  if (hash != std::string::npos) route.resize(hash);
  route += route.find('?') == std::string::npos ? "?window=" : "&window=";
  return std::string(kOrigin) + route + label + fragment;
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
  std::shared_ptr<GtkThread> gtk = std::make_shared<GtkThread>();
  WebKitWebContext* web = nullptr;  // GTK thread
  std::shared_ptr<desktop_detail::IndicatorTray> tray;
  std::shared_ptr<desktop_detail::KeyGrabs> keys;
  std::shared_ptr<desktop_detail::GtkDialogs> dialogs;

  struct View {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::uint64_t generation = 0;
    std::uint64_t listener = 0;  // the App's event listener for this window
    std::string secret;          // what the window's own page sends with its calls
  };
  std::map<std::string, View, std::less<>> views;  // GTK thread only

  std::optional<std::string> label_of(WebKitWebView* view) const {
    for (const auto& [label, v] : views) {
      if (v.view == view) return label;
    }
    return std::nullopt;
  }

  // Every request of the scheme: the bridge and pages from the assets, commands to the
  // dispatcher.
  void on_request(WebKitURISchemeRequest* request) {
    auto app = gtk->app();
    if (!app) return finish_text(request, 503, "text/plain", "shutting down\n");
    const char* path_c = webkit_uri_scheme_request_get_path(request);
    std::string_view path = path_c != nullptr ? path_c : "/";
    const char* method_c = webkit_uri_scheme_request_get_http_method(request);
    std::string_view method = method_c != nullptr ? method_c : "GET";
    std::string_view host;
    if (const char* uri = webkit_uri_scheme_request_get_uri(request); uri != nullptr) {
      std::string_view u = uri;
      if (u.starts_with("velmorrith://")) {
        u.remove_prefix(13);
        host = u.substr(0, u.find_first_of("/?#"));
      }
    }
    if (host != "app") return finish_text(request, 421, "text/plain", "host not allowed\n");

    if (path.starts_with("/ipc/")) return on_call(*app, request, path.substr(5), method);
    if (method != "GET" && method != "HEAD") return finish_text(request, 405, "text/plain", "not allowed\n");
    if (path == kBridgePath) return finish_text(request, 200, "text/javascript; charset=utf-8", std::string(kBridgeStub));
    const Context& ctx = app->context();
    if (!ctx.assets) return finish_text(request, 404, "text/plain", "not found\n");
    auto asset = serve_asset(*ctx.assets, ctx.csp, path);
    if (!asset) return finish_text(request, 404, "text/plain", "not found\n");
    finish_text(request, 200, asset->content_type, std::move(asset->bytes), asset->csp ? asset->csp->c_str() : nullptr);
  }

  void on_call(App& app, WebKitURISchemeRequest* request, std::string_view command_v, std::string_view method) {
    // The label is that of the view that sent the request; nothing the page writes names it.
    WebKitWebView* sender = webkit_uri_scheme_request_get_web_view(request);
    auto label = label_of(sender);
    if (!label) return finish_text(request, 403, "application/json", json_string("the calling window is unknown"));
    SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
    if (!from_own_page(sender, in, *label)) return finish_text(request, 403, "text/plain", "origin not allowed\n");
    if (method != "POST") return finish_text(request, 405, "text/plain", "POST only\n");
    std::string command(command_v);
    if (command.empty()) return finish_text(request, 404, "text/plain", "no command\n");
    if (auto refusal = app.early_refusal(*label, command)) {
      return finish_text(request, refusal->status ? refusal->status : 400, "application/json", std::move(refusal->body));
    }
    std::optional<std::size_t> limit = options.body_limit ? options.body_limit(command) : kDefaultBodyLimit;
    if (!limit) return finish_text(request, 404, "application/json", json_string("Command " + command + " not found"));

    std::string body;
    if (!read_body(request, *limit, body)) return;
    std::string ctype;
    Headers headers = handed_on_headers(in, ctype);
    Payload payload;
    bool raw = ctype.starts_with("application/octet-stream");
    if (!raw && body.empty()) {
      payload = json::Value(json::Object{});
    } else if (!raw) {
      json::Options opts;
      opts.duplicate_keys = json::DuplicateKeys::keep;
      auto v = json::parse(body, opts);
      if (!v) return finish_text(request, 400, "application/json", json_string("invalid JSON body: " + v.error().text()));
      payload = std::move(*v);
    } else {
      payload = RawBytes{std::move(body)};
    }
    Responder responder = responder_for(command, request);
    app.dispatch(*label, std::move(command), std::move(payload), std::move(headers), std::move(responder));
  }

  // Only the scheme's own pages may call, as the transport's Origin check has it: a request
  // that names another origin (a framed page of another site, a sandboxed frame's "null") is
  // refused before anything else, and so is a view whose page is not one of the scheme's.
  bool from_own_page(WebKitWebView* sender, SoupMessageHeaders* in, const std::string& label) {
    const char* origin = in != nullptr ? soup_message_headers_get_one(in, "Origin") : nullptr;
    const char* secret = in != nullptr ? soup_message_headers_get_one(in, "X-Velmorrith-View") : nullptr;
    const char* shown = webkit_web_view_get_uri(sender);
    const View& v = views.find(label)->second;
    return !((origin != nullptr && std::string_view(origin) != kOrigin) || shown == nullptr || !on_scheme(shown) ||
             secret == nullptr || !same_secret(secret, v.secret));
  }

  // The request's body, at most `limit` bytes; false when it was refused (and answered).
  static bool read_body(WebKitURISchemeRequest* request, std::size_t limit, std::string& body) {
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (stream == nullptr) return true;
    char chunk[64 * 1024];
    for (;;) {
      gssize n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
      if (n < 0) {
        g_object_unref(stream);
        finish_text(request, 400, "text/plain", "the body could not be read\n");
        return false;
      }
      if (n == 0) break;
      if (body.size() + static_cast<std::size_t>(n) > limit) {
        g_object_unref(stream);
        finish_text(request, 413, "text/plain", "body too large\n");
        return false;
      }
      body.append(chunk, static_cast<std::size_t>(n));
    }
    g_object_unref(stream);
    return true;
  }

  // The headers the command is given (the view's secret never is), and the Content-Type.
  static Headers handed_on_headers(SoupMessageHeaders* in, std::string& ctype) {
    Headers headers;
    if (in == nullptr) return headers;
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, in);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) {
      if (g_ascii_strcasecmp(name, "Content-Type") == 0) ctype = value;
      if (g_ascii_strcasecmp(name, "X-Velmorrith-View") == 0) continue;  // never handed on
      headers.add(name, value);
    }
    return headers;
  }

  // The reply channel of a call, which answers the request on the GTK thread.
  Responder responder_for(const std::string& command, WebKitURISchemeRequest* request) {
    g_object_ref(request);
    // The request keeps itself alive until its reply is written on the GTK thread, also when
    // its view is gone by then. WebKit's objects are let go only there: a reply channel the
    // program drops on another thread hands its reference back to the GTK thread.
    struct Pending {
      std::shared_ptr<GtkThread> gtk;
      WebKitURISchemeRequest* request = nullptr;
      Pending() = default;
      Pending(const Pending&) = delete;
      Pending& operator=(const Pending&) = delete;
      ~Pending() {
        if (request == nullptr) return;
        if (gtk->on_thread()) {
          g_object_unref(request);
        } else {
          // Once the thread has stopped the reference is left to the process's end.
          (void)gtk->post([r = request] { g_object_unref(r); });
        }
      }
    };
    auto pending = std::make_shared<Pending>();
    pending->gtk = gtk;
    pending->request = request;
    return Responder(command, [gtk = gtk, pending](Reply r) mutable {
      (void)gtk->post([pending, r = std::move(r)]() mutable {
        int status = 200;
        std::string type = "application/json";
        if (r.kind == Reply::Kind::bytes) type = "application/octet-stream";
        if (r.kind == Reply::Kind::error) status = r.status ? r.status : 400;
        else if (r.status != 0) status = r.status;
        finish_text(pending->request, status, type, std::move(r.body));
      });
    });
  }

  // An event for the window's page, handed to its bridge as one string argument.
  void deliver_event(const std::string& label, std::uint64_t generation, const std::string& message) {
    auto it = views.find(label);
    if (it == views.end() || it->second.generation != generation) return;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "message", g_variant_new_string(message.c_str()));
    webkit_web_view_call_async_javascript_function(
        it->second.view, "if (window.__velmorrithReceive) window.__velmorrithReceive(message);", -1,
        g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  View& create(const WindowState& s) {
    View& v = views[s.label];
    v.generation = s.generation;
    v.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(v.window);
    v.secret = make_secret();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string bridge = std::string(kBridgeHead) + json_string(v.secret) + std::string(kBridgeMiddle) +
                         json_string(s.label) + std::string(kBridgeTail);
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    v.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(v.view);
    // No GPU is promised (a virtual display, a remote session): draw in software.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(v.window), GTK_WIDGET(v.view));
    g_object_set_data_full(G_OBJECT(v.window), "velmorrith-label", g_strdup(s.label.c_str()), g_free);
    g_object_set_data_full(G_OBJECT(v.view), "velmorrith-label", g_strdup(s.label.c_str()), g_free);
    g_signal_connect(v.window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
    g_signal_connect(v.window, "window-state-event", G_CALLBACK(&Impl::on_window_state), this);
    g_signal_connect(v.window, "configure-event", G_CALLBACK(&Impl::on_configure), this);
    g_signal_connect(v.view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), nullptr);
    g_signal_connect(v.view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
    webkit_web_view_load_uri(v.view, page_uri(s).c_str());
    gtk_widget_show(GTK_WIDGET(v.view));
    if (auto app = gtk->app()) {
      // The sink runs on the emitting thread and only queues the event here.
      v.listener = app->listen(s.label, [this, label = s.label, gen = s.generation](const EventMessage& m) {
        std::string message = "{\"event\":" + json_string(m.name) + ",\"payload\":" + (m.payload.empty() ? "null" : m.payload) + "}";
        if (!g_utf8_validate(message.data(), static_cast<gssize>(message.size()), nullptr)) return;
        (void)gtk->post([this, label, gen, message = std::move(message)] { deliver_event(label, gen, message); });
      });
    }
    return v;
  }

  static const char* label_data(gpointer object) {
    return static_cast<const char*>(g_object_get_data(G_OBJECT(object), "velmorrith-label"));
  }

  // A title-bar close is the shell's close request: the run-event handler decides, on the loop
  // (the window may only be hidden). GTK is told to keep the window meanwhile.
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    if (const char* label = label_data(widget); label != nullptr) {
      std::weak_ptr<App> weak = self->gtk->app();
      (void)self->gtk->to_loop([weak, l = std::string(label)] {
        if (auto app = weak.lock()) {
          if (auto w = app->get_window(l)) (void)w->close();
        }
      });
    }
    return TRUE;
  }

  // What the user or the window manager did flows back into the window's state (GTK's reports
  // of our own changes too: they carry the size and state the window really has).
  void report(GtkWidget* widget, std::function<void(WindowState&)> change) {
    const char* label = label_data(widget);
    if (label == nullptr) return;
    auto it = views.find(label);
    if (it == views.end()) return;
    if (auto app = gtk->app()) app->window_changed_outside(label, it->second.generation, std::move(change));
  }

  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* e, gpointer p) {
    bool minimised = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    bool focused = (e->new_window_state & GDK_WINDOW_STATE_FOCUSED) != 0;
    auto changed = e->changed_mask;
    static_cast<Impl*>(p)->report(widget, [minimised, focused, changed](WindowState& s) {
      if (changed & GDK_WINDOW_STATE_ICONIFIED) s.minimised = minimised;
      if (changed & GDK_WINDOW_STATE_FOCUSED) s.focused = focused;
    });
    return FALSE;
  }

  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer p) {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
    static_cast<Impl*>(p)->report(widget, [w, h](WindowState& s) {
      s.width = w;
      s.height = h;
    });
    return FALSE;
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
    const char* uri_c = webkit_uri_request_get_uri(req);
    std::string_view uri = uri_c != nullptr ? uri_c : "";
    if (on_scheme(uri) || frame_scheme(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The window itself never leaves the scheme: a top-level page of anywhere else (frames may
  // show what the policy allows them) is replaced by the window's own route at once.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri != nullptr && on_scheme(uri)) return;
    auto* self = static_cast<Impl*>(p);
    const char* label = label_data(view);
    if (label == nullptr) return;
    auto app = self->gtk->app();
    if (!app) return;
    WindowState s;
    s.label = label;
    s.route = "/";
    for (const auto& w : app->windows()) {
      if (w.label == label) s = w;
    }
    webkit_web_view_stop_loading(view);
    webkit_web_view_load_uri(view, page_uri(s).c_str());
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
    } else if (op == "set_size") {
      gtk_window_resize(w, static_cast<int>(s.width), static_cast<int>(s.height));
    }
    gtk_window_set_keep_above(w, s.always_on_top ? TRUE : FALSE);
    if (s.centred && (op == "center" || op == "create")) {
      gtk_window_set_position(w, GTK_WIN_POS_CENTER);
      if (op == "center" && gtk_widget_get_visible(v.window)) {
        // An already mapped window is moved to the middle of its monitor's work area.
        GdkDisplay* display = gtk_widget_get_display(v.window);
        GdkWindow* gw = gtk_widget_get_window(v.window);
        GdkMonitor* m = gw != nullptr ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
        if (m != nullptr) {
          GdkRectangle area;
          gdk_monitor_get_workarea(m, &area);
          int ww = 0, wh = 0;
          gtk_window_get_size(w, &ww, &wh);
          gtk_window_move(w, area.x + (area.width - ww) / 2, area.y + (area.height - wh) / 2);
        }
      }
    }
    if (s.visible) {
      if (!gtk_widget_get_visible(v.window)) gtk_widget_show(v.window);
    } else if (gtk_widget_get_visible(v.window)) {
      gtk_widget_hide(v.window);
    }
    if (op == "minimize") gtk_window_iconify(w);
    else if (op == "unminimize") gtk_window_deiconify(w);
    if (op == "set_focus" || (op == "create" && s.focused && s.visible)) {
      GdkWindow* gw = gtk_widget_get_window(v.window);
      if (gw != nullptr && GDK_IS_X11_WINDOW(gw)) gtk_window_present_with_time(w, gdk_x11_get_server_time(gw));
      else gtk_window_present(w);
    }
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
    if (auto app = gtk->app(); app && it->second.listener != 0) app->unlisten(it->second.listener);
    gtk_widget_destroy(it->second.window);
    g_object_unref(it->second.window);
    views.erase(it);
  }

  void drop_all() {
    while (!views.empty()) drop(views.begin()->first);
  }
};

namespace {

// The pages' web context, with its site data and cache where the options put them.
WebKitWebContext* make_web_context(const DesktopOptions& options) {
  if (options.website_data_dir.empty() && options.website_cache_dir.empty()) return webkit_web_context_new();
  const std::string data = options.website_data_dir.string();
  const std::string cache = options.website_cache_dir.string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.empty() ? nullptr : data.c_str(), "base-cache-directory",
      cache.empty() ? nullptr : cache.c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return web;
}

}  // namespace

DesktopBackend::DesktopBackend(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<DesktopBackend>> DesktopBackend::start(DesktopOptions options) {
  // GTK opens its display once in a process's life and keeps it.
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return support::fail("the desktop windows can be started once in a process");
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  Impl* self = impl.get();
  auto up = self->gtk->start(self->options.display, [self] {
    self->web = make_web_context(self->options);
    webkit_web_context_register_uri_scheme(
        self->web, std::string(kScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer p) { static_cast<Impl*>(p)->on_request(request); }, self, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(self->web);
    webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kScheme).c_str());
  });
  VEL_TRY(up);
  impl->tray = std::make_shared<desktop_detail::IndicatorTray>(self->gtk, self->options.runtime_dir, self->options.indicator_id);
  impl->keys = std::make_shared<desktop_detail::KeyGrabs>(self->gtk);
  impl->dialogs = std::make_shared<desktop_detail::GtkDialogs>(self->gtk);
  return std::unique_ptr<DesktopBackend>(new DesktopBackend(std::move(impl)));
}

DesktopBackend::~DesktopBackend() { shutdown(); }

void DesktopBackend::shutdown() {
  Impl* self = impl_.get();
  // The facilities may outlive the backend in the App's hands: from here on they answer that
  // the desktop has stopped.
  impl_->gtk->stop([self] {
    self->tray->shutdown();
    self->keys->shutdown();
    self->dialogs->shutdown();
    self->drop_all();
    g_object_unref(self->web);
    self->web = nullptr;
  });
}

void DesktopBackend::attach(std::weak_ptr<App> app) { impl_->gtk->attach(std::move(app)); }

long DesktopBackend::thread_tid() const { return impl_->gtk->tid(); }

std::shared_ptr<tray::Tray> DesktopBackend::tray() { return impl_->tray; }
std::shared_ptr<shortcuts::GlobalShortcuts> DesktopBackend::shortcuts() { return impl_->keys; }
std::shared_ptr<dialog::Dialogs> DesktopBackend::dialogs() { return impl_->dialogs; }

Result<void> DesktopBackend::realise(const WindowState& state, std::string_view op) {
  std::string o(op);
  auto r = impl_->gtk->call([this, &state, &o]() -> Result<void> {
    auto it = impl_->views.find(state.label);
    if (it != impl_->views.end() && it->second.generation != state.generation) {
      impl_->drop(state.label);
      it = impl_->views.end();
    }
    Impl::View& v = it == impl_->views.end() ? impl_->create(state) : it->second;
    impl_->apply(v, state, o);
    return {};
  });
  if (!r) return support::fail("the desktop windows have stopped");
  return *r;
}

void DesktopBackend::destroyed(const std::string& label) {
  (void)impl_->gtk->call([this, &label] { impl_->drop(label); });
}

std::optional<Monitor> DesktopBackend::monitor_for(const WindowState& state) {
  auto r = impl_->gtk->call([this, &state]() -> std::optional<Monitor> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkMonitor* m = nullptr;
    if (auto it = impl_->views.find(state.label); it != impl_->views.end()) {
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
  return r ? *r : std::nullopt;
}

Result<std::string> DesktopBackend::evaluate(std::string_view label, std::string script, std::chrono::milliseconds timeout) {
  using Done = std::promise<Result<std::string>>;
  auto done = std::make_shared<Done>();
  auto result = done->get_future();
  std::string l(label);
  bool queued = impl_->gtk->post([this, l, script = std::move(script), done] {
    auto it = impl_->views.find(l);
    if (it == impl_->views.end()) return done->set_value(support::fail("window `{}` not found", l));
    auto* holder = new std::shared_ptr<Done>(done);
    webkit_web_view_evaluate_javascript(
        it->second.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::shared_ptr<Done>> h(static_cast<std::shared_ptr<Done>*>(p));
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
  if (!queued) return support::fail("the desktop windows have stopped");
  if (result.wait_for(timeout) != std::future_status::ready) return support::fail("the script did not finish in time");
  return result.get();
}

std::optional<unsigned long> DesktopBackend::native_id(std::string_view label) {
  auto r = impl_->gtk->call([this, l = std::string(label)]() -> std::optional<unsigned long> {
    auto it = impl_->views.find(l);
    if (it == impl_->views.end()) return std::nullopt;
    GdkWindow* gw = gtk_widget_get_window(it->second.window);
    if (gw == nullptr || !GDK_IS_X11_WINDOW(gw)) return std::nullopt;
    return static_cast<unsigned long>(gdk_x11_window_get_xid(gw));
  });
  return r ? *r : std::nullopt;
}

}  // namespace velmorrith::platform::shell
