/*
 * Checks the GObject wrappers against GLib's own bookkeeping. Ref's adopt, borrow, sink, copy,
 * move, release and reset are measured by reading the object's ref_count, and a weak reference
 * flags when the object is finalised. GErrorPtr and take_string are checked for freeing and for
 * their text. connect and ScopedConnection are checked for when a handler's closure is freed, and
 * post_to_main for running once on the default main context. Each handler captures a shared_ptr as
 * a probe: its use_count is 2 while the closure lives and 1 once it is freed.
 */
#include "desktop/gtk/glib/gobject.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace gtk = pk::desktop::gtk;

namespace {

// Reads the public ref_count field directly, so the test sees the count GLib keeps and not one the
// wrapper reports.
guint refcount(gpointer obj) { return G_OBJECT(obj)->ref_count; }

// With no properties, g_object_new hands back a plain object whose single reference belongs to the
// caller.
GObject* new_object() { return static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr)); }

// Flags when the object is finalised.
struct Finalised {
  bool done = false;
  // GLib calls a weak-ref notify while the object is being finalised; the data pointer is the
  // Finalised that asked, so it must outlive the object.
  static void notify(gpointer data, GObject*) { static_cast<Finalised*>(data)->done = true; }
  // Registers this instance as the notify data; each test declares its Finalised before the object
  // it watches so the flag is still alive when finalisation writes it.
  void watch(GObject* o) { g_object_weak_ref(o, &Finalised::notify, this); }
};

TEST(GObjectRef, AdoptBorrowCopyMoveKeepTheCountRight) {
  Finalised fin;
  GObject* raw = new_object();
  fin.watch(raw);
  {
    // adopt takes over the caller's one reference without adding another, so the count stays at 1.
    auto owner = gtk::Ref<GObject>::adopt(raw);
    EXPECT_EQ(refcount(raw), 1u);
    {
      // borrow adds a reference of its own, taking the count from 1 to 2.
      auto second = gtk::Ref<GObject>::borrow(raw);
      EXPECT_EQ(refcount(raw), 2u);
      auto copy = second;
      EXPECT_EQ(refcount(raw), 3u);
      // A move hands the reference over, so the count stays at 3 and the moved-from Ref tests
      // false.
      auto moved = std::move(copy);
      EXPECT_EQ(refcount(raw), 3u);
      EXPECT_FALSE(copy);
    }
    // Leaving the inner scope drops second and moved (copy is empty), which brings the count from
    // 3 back to 1.
    EXPECT_EQ(refcount(raw), 1u);
    EXPECT_FALSE(fin.done);
  }
  // The owner was the last holder, so dropping it finalises the object.
  EXPECT_TRUE(fin.done);
}

TEST(GObjectRef, ResetReleaseAndSelfAssignment) {
  Finalised fin;
  auto a = gtk::Ref<GObject>::adopt(new_object());
  fin.watch(a.get());
  // An assignment that released before it added would finalise the object here; the count must
  // stay at 1.
  a = a;  // self-assignment keeps the object
  EXPECT_EQ(refcount(a.get()), 1u);
  // release gives out the raw pointer together with its reference, so the object lives on while a
  // is empty.
  GObject* given = a.release();
  EXPECT_FALSE(a);
  EXPECT_FALSE(fin.done);
  // Adopting the released pointer puts that same reference back under an owner, and reset drops
  // it, which finalises the object.
  auto back = gtk::Ref<GObject>::adopt(given);
  back.reset();
  EXPECT_TRUE(fin.done);
}

TEST(GObjectRef, SinkTakesAFloatingReference) {
  // Objects of G_TYPE_INITIALLY_UNOWNED start with a floating reference that nobody owns yet.
  GInitiallyUnowned* raw = static_cast<GInitiallyUnowned*>(g_object_new(G_TYPE_INITIALLY_UNOWNED, nullptr));
  ASSERT_TRUE(g_object_is_floating(raw));
  Finalised fin;
  fin.watch(G_OBJECT(raw));
  {
    // sink turns the floating reference into an owned one without adding a second, so the count is
    // 1 and the object is no longer floating.
    auto r = gtk::Ref<GInitiallyUnowned>::sink(raw);
    EXPECT_FALSE(g_object_is_floating(raw));
    EXPECT_EQ(refcount(raw), 1u);
  }
  EXPECT_TRUE(fin.done);
}

TEST(GUnique, FreesOnceAndHandsOutParameters) {
  gtk::GErrorPtr err;
  // g_set_error_literal expects an empty slot, and the second call reuses out() on an error that
  // is already set, so out() frees the held error before it hands out the slot.
  g_set_error_literal(err.out(), G_FILE_ERROR, G_FILE_ERROR_NOENT, "first");
  EXPECT_EQ(gtk::error_text(err), "first");
  g_set_error_literal(err.out(), G_FILE_ERROR, G_FILE_ERROR_NOENT, "second");  // first freed
  EXPECT_EQ(gtk::error_text(err), "second");
  gtk::GErrorPtr moved = std::move(err);
  EXPECT_FALSE(err);
  // An empty GErrorPtr still yields a fixed text instead of dereferencing null.
  EXPECT_EQ(gtk::error_text(err), "unknown error");
  // take_string owns the g_strdup result and returns it as a std::string; a null pointer gives an
  // empty string.
  EXPECT_EQ(gtk::take_string(g_strdup("text")), "text");
  EXPECT_EQ(gtk::take_string(nullptr), "");
}

TEST(SignalConnect, HandlerRunsAndItsClosureIsFreedWithTheInstance) {
  // The token's use_count is the probe: 2 while the lambda's captured copy lives inside the
  // closure, 1 once the closure is freed.
  auto token = std::make_shared<int>(0);
  GObject* obj = new_object();
  int calls = 0;
  // The template argument states the handler's signature; a nonzero id means the connection was
  // made.
  gulong id =
      gtk::connect<void(GObject*, GParamSpec*)>(obj, "notify", [token, &calls](GObject*, GParamSpec*) { ++calls; });
  ASSERT_NE(id, 0u);
  EXPECT_EQ(token.use_count(), 2);
  // Emits notify with a null GParamSpec, which is enough to run the handler once.
  g_signal_emit_by_name(obj, "notify", nullptr);
  EXPECT_EQ(calls, 1);
  // Dropping the only reference finalises the object, and the test expects the handler's closure
  // to be freed along with it.
  g_object_unref(obj);
  EXPECT_EQ(token.use_count(), 1);
}

TEST(SignalConnect, DisconnectFreesTheClosure) {
  auto token = std::make_shared<int>(0);
  auto obj = gtk::Ref<GObject>::adopt(new_object());
  {
    // The ScopedConnection holds the instance and the handler id; leaving this scope disconnects
    // while obj is still alive, which frees the closure.
    gtk::ScopedConnection c(
        obj.get(), gtk::connect<void(GObject*, GParamSpec*)>(obj.get(), "notify", [token](GObject*, GParamSpec*) {}));
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1);
}

// Counts what GObject reports as a misuse (a handler id unknown to its instance, a call on
// a freed instance) while it lives.
struct GObjectComplaints {
  // Number of GLib-GObject criticals and warnings logged while this helper lives.
  int count = 0;
  // A default member initialiser installs the handler as soon as the helper is constructed, with
  // this as its data.
  guint handler =
      g_log_set_handler("GLib-GObject", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                        &GObjectComplaints::note, this);
  // Only counts; the message, level and domain are not inspected.
  static void note(const gchar*, GLogLevelFlags, const gchar*, gpointer self) {
    ++static_cast<GObjectComplaints*>(self)->count;
  }
  // Removes the handler so that GLib never calls note on a helper that has been destroyed.
  ~GObjectComplaints() { g_log_remove_handler("GLib-GObject", handler); }
};

// A window's connections may outlive the widget they were made on: the handler goes with
// the instance, and the connection then neither touches the freed instance nor keeps the
// closure alive.
TEST(SignalConnect, AConnectionOutlivingItsInstanceLetsGoOfNothingTwice) {
  // Each entry is something that happens to a connection after its instance is already gone.
  const struct {
    const char* name;
    void (*after)(gtk::ScopedConnection&);
  } cases[] = {
      {"disconnected", [](gtk::ScopedConnection& c) { c.disconnect(); }},
      {"moved, then destroyed", [](gtk::ScopedConnection& c) { gtk::ScopedConnection moved = std::move(c); }},
      {"assigned over", [](gtk::ScopedConnection& c) { c = gtk::ScopedConnection(); }},
      {"destroyed", [](gtk::ScopedConnection&) {}},
  };
  // Each case gets its own complaints counter, object and token, so one case's misuse cannot be
  // charged to another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GObjectComplaints complaints;
    auto token = std::make_shared<int>(0);
    GObject* obj = new_object();
    Finalised fin;
    fin.watch(obj);
    {
      gtk::ScopedConnection connection(
          obj, gtk::connect<void(GObject*, GParamSpec*)>(obj, "notify", [token](GObject*, GParamSpec*) {}));
      // This drops the object's only reference, so the instance is finalised while the connection
      // still holds its pointer and handler id.
      g_object_unref(obj);
      EXPECT_TRUE(fin.done) << "the connection holds no reference of its own";
      EXPECT_EQ(token.use_count(), 1) << "the closure went with its instance";
      // Runs the case's action; closing the scope then destroys the connection, and with it any
      // copy the action moved out.
      c.after(connection);
    }
    // A disconnect aimed at the freed instance would log a GLib-GObject warning or critical and be
    // counted here.
    EXPECT_EQ(complaints.count, 0);
  }
}

// notify is declared as void(GObject*, GParamSpec*), so each of these handler signatures differs
// from it in the parameter count or in the return type.
TEST(SignalConnect, SignatureThatDoesNotMatchTheSignalIsRefused) {
  auto token = std::make_shared<int>(0);
  auto obj = gtk::Ref<GObject>::adopt(new_object());
  struct Case {
    const char* what;
    gulong id;
  };
  // Every connect call runs while the table is being built; a refused call returns id 0.
  const Case cases[] = {
      {"too few parameters", gtk::connect<void(GObject*)>(obj.get(), "notify", [token](GObject*) {})},
      {"return kind", gtk::connect<gboolean(GObject*, GParamSpec*)>(obj.get(), "notify",
                                                                    [token](GObject*, GParamSpec*) { return TRUE; })},
      {"unknown signal", gtk::connect<void(GObject*)>(obj.get(), "no-such-signal", [token](GObject*) {})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.id, 0u) << c.what;
  // A use_count of 1 shows that none of the three refused lambdas was kept anywhere.
  EXPECT_EQ(token.use_count(), 1);  // nothing was kept
}

TEST(MainLoopSources, IdleRunsOnceAndFreesItsClosure) {
  auto token = std::make_shared<int>(0);
  int runs = 0;
  // Queues the closure on the default main context; the closure holds the second token copy until
  // it has run.
  gtk::post_to_main([token, &runs] { ++runs; });
  EXPECT_EQ(token.use_count(), 2);
  // Dispatches without blocking until no source is ready, so the idle source runs and is removed.
  while (g_main_context_iteration(nullptr, FALSE)) {}
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
