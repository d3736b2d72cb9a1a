#pragma once
// Typed ownership for GLib/GObject handles, type-checked signal connections and closures,
// and the main loop's sources, so that no g_object_unref, g_free, g_source_remove or
// closure delete is ever written by hand. The GTK backend's lowest layer: it includes
// nothing of the backend.
#include <glib-object.h>
#include <unistd.h>

#include <concepts>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "context/handle.hpp"

namespace pk::desktop::gtk {

// ---------------------------------------------------------------------------------
// Ref<T>: one strong reference to a GObject (T is the C struct, e.g. WebKitWebView).
// The pointer is never taken implicitly: `adopt` takes over a reference the caller
// owns (transfer full), `borrow` adds one of its own (transfer none), `sink` takes a
// floating reference (freshly made GtkWidgets, GdkPixbufs are not floating).
template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}

  [[nodiscard]] static Ref adopt(T* p) noexcept { return Ref(p); }
  [[nodiscard]] static Ref borrow(T* p) noexcept {
    if (p) g_object_ref(p);
    return Ref(p);
  }
  [[nodiscard]] static Ref sink(T* p) noexcept {
    if (p) g_object_ref_sink(p);
    return Ref(p);
  }

  Ref(const Ref& o) noexcept : p_(o.p_) {
    if (p_) g_object_ref(p_);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) g_object_unref(p_);
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Gives the reference up to the caller (who must release it).
  [[nodiscard]] T* release() noexcept { return std::exchange(p_, nullptr); }
  void reset() noexcept {
    if (T* old = std::exchange(p_, nullptr)) g_object_unref(old);
  }

  friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.p_ == b.p_; }

 private:
  explicit Ref(T* p) noexcept : p_(p) {}
  T* p_ = nullptr;
};

// Plain C handles are owned by Unique<T, Release> (context/handle.hpp); the GLib ones:
using pk::Unique;

inline void free_gchar(gchar* p) noexcept { g_free(p); }

using GString_ = Unique<gchar, free_gchar>;  // a g_malloc'ed string (transfer full)
using GErrorPtr = Unique<GError, g_error_free>;
using GBytesPtr = Unique<GBytes, g_bytes_unref>;

// The text of a g_malloc'ed string the caller owns, freed here; "" for null.
inline std::string take_string(gchar* p) {
  GString_ owned(p);
  return p ? std::string(p) : std::string();
}

inline std::string error_text(const GErrorPtr& e) { return e ? std::string(e->message) : std::string("unknown error"); }

// ---------------------------------------------------------------------------------
// Signal connections. `connect<Sig>(instance, "signal", fn)` names the signal's C
// signature, e.g. `gboolean(GtkWidget*, GdkEvent*)` (instance first, without the
// trailing user-data pointer). The callable is checked against it at compile time and
// the signature's arity and return kind against the signal's registration at run time;
// the callable lives on the heap until the handler is disconnected or the instance is
// finalised (freed by the destroy-notify).
namespace detail {

template <class Sig>
struct SignalTraits;

template <class R, class... A>
struct SignalTraits<R(A...)> {
  static constexpr std::size_t arity = sizeof...(A);
  using Result = R;

  template <class Fn>
  static R call(A... args, gpointer data) {
    if constexpr (std::is_void_v<R>) {
      (*static_cast<Fn*>(data))(args...);
    } else {
      return static_cast<R>((*static_cast<Fn*>(data))(args...));
    }
  }

  template <class Fn>
  static constexpr bool accepts =
      std::is_void_v<R> ? std::is_invocable_v<Fn&, A...> : std::is_invocable_r_v<R, Fn&, A...>;
};

template <class Fn>
void destroy_closure(gpointer data, GClosure*) {
  delete static_cast<Fn*>(data);
}

// Whether `signal` exists on the instance's type with `arity - 1` parameters and a
// void/non-void return as the signature says ("notify::prop" details allowed).
inline bool signal_matches(gpointer instance, const char* signal, std::size_t arity, bool returns_void) {
  guint id = 0;
  GQuark detail = 0;
  if (!g_signal_parse_name(signal, G_TYPE_FROM_INSTANCE(instance), &id, &detail, TRUE)) return false;
  GSignalQuery q;
  g_signal_query(id, &q);
  if (q.n_params + 1 != arity) return false;
  const bool is_void = (q.return_type & ~G_SIGNAL_TYPE_STATIC_SCOPE) == G_TYPE_NONE;
  return is_void == returns_void;
}

}  // namespace detail

template <class Sig, class Fn>
gulong connect(gpointer instance, const char* signal, Fn&& fn, GConnectFlags flags = GConnectFlags(0)) {
  using Traits = detail::SignalTraits<Sig>;
  using Stored = std::decay_t<Fn>;
  static_assert(Traits::template accepts<Stored>, "handler does not match the signal's signature");
  if (!instance || !detail::signal_matches(instance, signal, Traits::arity, std::is_void_v<typename Traits::Result>)) {
    g_critical("signal %s does not match the handler's signature", signal);
    return 0;
  }
  auto* data = new Stored(std::forward<Fn>(fn));
  return g_signal_connect_data(instance, signal, G_CALLBACK(&Traits::template call<Stored>), data,
                               &detail::destroy_closure<Stored>, GConnectFlags(flags & ~G_CONNECT_SWAPPED));
}

// A closure for the calls that take one (accelerators), checked against `Sig` as for
// connect; the callable lives until the closure is finalised.
template <class Sig, class Fn>
GClosure* closure(Fn&& fn) {
  using Traits = detail::SignalTraits<Sig>;
  using Stored = std::decay_t<Fn>;
  static_assert(Traits::template accepts<Stored>, "handler does not match the closure's signature");
  return g_cclosure_new(G_CALLBACK(&Traits::template call<Stored>), new Stored(std::forward<Fn>(fn)),
                        &detail::destroy_closure<Stored>);
}

// Disconnects on destruction unless the instance has gone first.
class ScopedConnection {
 public:
  ScopedConnection() = default;
  ScopedConnection(gpointer instance, gulong id) : id_(id) { g_weak_ref_init(&instance_, instance); }
  ScopedConnection(const ScopedConnection&) = delete;
  ScopedConnection& operator=(const ScopedConnection&) = delete;
  ScopedConnection(ScopedConnection&& o) noexcept { *this = std::move(o); }
  ScopedConnection& operator=(ScopedConnection&& o) noexcept {
    if (this != &o) {
      disconnect();
      gpointer inst = g_weak_ref_get(&o.instance_);
      g_weak_ref_set(&instance_, inst);
      if (inst) g_object_unref(inst);
      id_ = std::exchange(o.id_, 0);
      g_weak_ref_set(&o.instance_, nullptr);
    }
    return *this;
  }
  ~ScopedConnection() {
    disconnect();
    g_weak_ref_clear(&instance_);
  }
  void disconnect() {
    if (!id_) return;
    if (gpointer inst = g_weak_ref_get(&instance_)) {
      g_signal_handler_disconnect(inst, id_);
      g_object_unref(inst);
    }
    id_ = 0;
    g_weak_ref_set(&instance_, nullptr);
  }

 private:
  GWeakRef instance_{};
  gulong id_ = 0;
};

// ---------------------------------------------------------------------------------
// The main loop: where code runs, and sources with heap closures freed by the
// destroy-notify.
namespace detail {
template <class Fn>
gboolean run_source(gpointer data) {
  auto& fn = *static_cast<Fn*>(data);
  if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
    fn();
    return G_SOURCE_REMOVE;
  } else {
    return fn() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;  // a repeating source: true keeps it
  }
}

template <class Fn>
GSource* attach(GSource* source, int priority, Fn&& fn) {
  using Stored = std::decay_t<Fn>;
  g_source_set_priority(source, priority);
  g_source_set_callback(source, &run_source<Stored>, new Stored(std::forward<Fn>(fn)), &delete_as<Stored>);
  g_source_attach(source, nullptr);
  return source;
}
}  // namespace detail

// The backend's one test of where code runs. GTK is initialised and its loop run on the
// process's first thread, the only one whose id is the process's.
inline bool on_main_thread() { return gettid() == getpid(); }

// A main-loop source its holder owns: taken off the loop when the holder lets go, unless it
// has ended by then. `fn` returning void runs once; returning bool, it runs again while it
// answers true.
class Source {
 public:
  Source() noexcept = default;
  template <class Fn>
  [[nodiscard]] static Source idle(Fn&& fn, int priority = G_PRIORITY_DEFAULT) {
    return Source(detail::attach(g_idle_source_new(), priority, std::forward<Fn>(fn)));
  }
  template <class Fn>
  [[nodiscard]] static Source timeout(guint milliseconds, Fn&& fn) {
    return Source(detail::attach(g_timeout_source_new(milliseconds), G_PRIORITY_DEFAULT, std::forward<Fn>(fn)));
  }
  Source(Source&&) noexcept = default;
  Source& operator=(Source&& o) noexcept {
    if (this != &o) {
      cancel();
      source_ = std::move(o.source_);
    }
    return *this;
  }
  ~Source() { cancel(); }

  // Still waiting to run, or to run again.
  bool pending() const { return source_ && !g_source_is_destroyed(source_.get()); }
  void cancel() {
    if (pending()) g_source_destroy(source_.get());
    source_.reset();
  }

 private:
  explicit Source(GSource* s) noexcept : source_(s) {}
  Unique<GSource, g_source_unref> source_;
};

// Posts `fn` to run once from the main loop; any thread may call this. Nothing takes it back.
template <class Fn>
void post_to_main(Fn&& fn, int priority = G_PRIORITY_DEFAULT) {
  g_source_unref(detail::attach(g_idle_source_new(), priority, std::forward<Fn>(fn)));
}

// Posts `fn` to run once, `milliseconds` from now, from the main loop.
template <class Fn>
void post_to_main_after(guint milliseconds, Fn&& fn) {
  g_source_unref(detail::attach(g_timeout_source_new(milliseconds), G_PRIORITY_DEFAULT, std::forward<Fn>(fn)));
}

// Runs `fn` now on the main thread, or posts it there from any other.
template <class Fn>
void run_or_post_to_main(Fn&& fn) {
  if (on_main_thread()) {
    fn();
  } else {
    post_to_main(std::forward<Fn>(fn));
  }
}

// Deletes an object that holds GTK objects on the main thread: its last owner may let go
// elsewhere, e.g. an invocation moved to a worker.
template <class T>
struct DeleteOnMainThread {
  void operator()(T* p) const {
    run_or_post_to_main([p] { delete p; });
  }
};

}  // namespace pk::desktop::gtk
