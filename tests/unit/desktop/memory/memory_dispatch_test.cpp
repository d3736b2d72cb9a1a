// Page calls through the in-memory backend, with the real application context.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <utility>

#include "context/application_context.hpp"
#include "desktop/memory/memory_backend.hpp"

namespace pk::desktop::memory {
namespace {

using Strings = std::vector<std::string>;

// Builds a backend over the application context made from an empty embedded asset set, carrying
// the builder's handlers, facilities and setup routine.
std::shared_ptr<MemoryBackend> make_dispatch_backend(AppBuilder builder = {}) {
  return MemoryBackend::create(context::build_application_context(context::EmbeddedAssetSet{}), std::move(builder));
}

// Only the label is set; every other window field keeps its default.
WindowConfig bare_window_config(std::string label) {
  WindowConfig c;
  c.label = std::move(label);
  return c;
}

// --- page calls

// A page call as the loop takes it: handed on from the queue.
template <class... Args>
std::shared_ptr<const memory::PageCall> called(memory::MemoryBackend& backend, Args&&... args) {
  // invoke only queues the call and pump hands it on, so the call has reached its handler when
  // this returns. A test that wants the queued state calls invoke directly.
  auto call = backend.invoke(std::forward<Args>(args)...);
  backend.pump();
  return call;
}

// The handler answers restore_main at once, answers check_for_updates from a task, and returns
// false for any other name, which the tests expect to come back as "not found". The opener
// facility records each command it is given and answers only open_url. Every test starts with the
// windows main and floating.
struct Dispatch : ::testing::Test {
  void SetUp() override {
    builder.invoke_handler([this](Invocation inv) {
      if (inv.command == "restore_main") {
        inv.responder.resolve(nullptr);
        return true;
      }
      if (inv.command == "check_for_updates") {
        // The invocation is moved into the task, so the rejection is sent from the runtime's
        // thread rather than from the dispatcher.
        inv.app.runtime().spawn(async::as_task([inv = std::move(inv)] { inv.responder.reject("offline"); }),
                                async::report_as("the check failed: "));
        return true;
      }
      return false;
    });
    Facility opener;
    opener.name = "opener";
    opener.command = [this](const std::string& command, Invocation& inv) {
      // The record is made before the command is judged, so any command that reaches the facility
      // shows up here. An empty record after a refusal shows that the check stopped it first.
      facility_calls.push_back(command + " grants=" + std::to_string(inv.grants.size()));
      if (command != "open_url") return false;
      inv.responder.resolve(nullptr);
      return true;
    };
    // Registered before the backend is built, since make_dispatch_backend takes the builder as it
    // stands then.
    builder.plugin(opener);
    backend = make_dispatch_backend(builder);
    for (const char* label : {"main", "floating"}) ASSERT_TRUE(backend->create_window(bare_window_config(label)));
  }
  AppBuilder builder;
  Strings facility_calls;
  std::shared_ptr<MemoryBackend> backend;
};

TEST_F(Dispatch, AppCommandsGoToTheHandlerAndUnknownNamesAreNotFound) {
  auto known = called(*backend, "floating", "restore_main", Json::object());
  EXPECT_TRUE(known->handled());
  EXPECT_TRUE(known->ok());
  EXPECT_EQ(known->value(), Json());

  // The name differs from a handled one only by case, so matching is exact. Here the call comes
  // from main with a page origin, while the known call comes from floating with none.
  auto unknown = called(*backend, "main", "restore_Main", Json::object(), "https://app.pebblekin.example/");
  EXPECT_FALSE(unknown->handled());
  EXPECT_TRUE(unknown->answered());
  EXPECT_FALSE(unknown->ok());
  EXPECT_EQ(unknown->value(), "command restore_Main not found");
}

TEST_F(Dispatch, ACallIsHandedOnFromTheLoopNotInTheCallersTurn) {
  // Straight after invoke the call is neither handled nor answered; the caller's turn never runs
  // the handler.
  auto call = backend->invoke("floating", "restore_main", Json::object());
  EXPECT_FALSE(call->handled());
  EXPECT_FALSE(call->answered());
  // pump returns how many queued calls it handed on, one here.
  EXPECT_EQ(backend->pump(), 1u);
  EXPECT_TRUE(call->handled());
  EXPECT_TRUE(call->ok());
}

TEST_F(Dispatch, AnswerFromAWorkerThreadReachesTheCall) {
  auto call = called(*backend, "main", "check_for_updates", Json::object(), "https://app.pebblekin.example/");
  EXPECT_TRUE(call->handled());
  // wait blocks until the answer arrives. answered_on names the answering thread, which must not
  // be the test's thread.
  ASSERT_TRUE(call->wait());
  EXPECT_FALSE(call->ok());
  EXPECT_EQ(call->value(), "offline");
  EXPECT_NE(call->answered_on(), std::this_thread::get_id());
}

// A handler that took the call and let it go, on any thread, leaves no page waiting.
TEST(UnansweredCalls, AreRejectedOnceTheLastHoldGoes) {
  // The slot is shared so that the handler, once copied into the builder, and the test reach the
  // same function.
  std::shared_ptr<std::function<void()>> release = std::make_shared<std::function<void()>>();
  AppBuilder b;
  b.invoke_handler([release](Invocation inv) {
    // Returning true without answering lets inv be destroyed at the end of this call. The test
    // expects the page to be rejected at once with unanswered_text.
    if (inv.command == "dropped") return true;
    // "kept": held until the test lets a worker drop it
    *release = [held = std::make_shared<Invocation>(std::move(inv))]() mutable { held.reset(); };
    return true;
  });
  auto backend = make_dispatch_backend(b);
  ASSERT_TRUE(backend->create_window(bare_window_config("main")));

  auto dropped = called(*backend, "main", "dropped", Json::object());
  EXPECT_TRUE(dropped->handled());
  ASSERT_TRUE(dropped->answered());
  EXPECT_FALSE(dropped->ok());
  EXPECT_EQ(dropped->value(), Json(std::string(unanswered_text)));

  auto kept = called(*backend, "main", "kept", Json::object());
  EXPECT_FALSE(kept->answered()) << "the handler still holds it";
  // exchange empties the slot and moves the closure into a worker, so the last hold is released
  // there. The rejection is therefore answered on that worker, as checked below.
  std::thread([let_go = std::exchange(*release, nullptr)]() mutable { let_go(); }).join();
  ASSERT_TRUE(kept->wait());
  EXPECT_EQ(kept->value(), Json(std::string(unanswered_text)));
  EXPECT_NE(kept->answered_on(), std::this_thread::get_id());
}

TEST_F(Dispatch, FrameworkCommandsAreCheckedBeforeTheirModuleSeesThem) {
  // From main with a remote page origin, the command is refused by the access check before the
  // facility is asked.
  auto refused = called(*backend, "main", "opener.open_url", Json{{"url", "https://x.example/"}},
                        "https://app.pebblekin.example/page");
  EXPECT_EQ(refused->value(), "Command opener.open_url not allowed by ACL");
  EXPECT_TRUE(facility_calls.empty());

  auto allowed = called(*backend, "floating", "opener.open_url", Json{{"url", "https://x.example/"}});
  EXPECT_TRUE(allowed->ok());
  // "grants=1" shows that the one grant matched for floating is passed on to the facility with the
  // call.
  EXPECT_EQ(facility_calls, Strings{"open_url grants=1"});

  // Allowed through to the facility, which returns false for it; the error text names the full
  // command.
  auto not_offered = called(*backend, "floating", "opener.reveal_item_in_dir", Json{{"path", "/tmp"}});
  EXPECT_FALSE(not_offered->ok());
  EXPECT_NE(not_offered->value().get<std::string>().find("opener.reveal_item_in_dir"), std::string::npos);

  // No grant for this command from floating, so it is refused with the same ACL text.
  auto no_grant = called(*backend, "floating", "process.exit", Json::object());
  EXPECT_EQ(no_grant->value(), "Command process.exit not allowed by ACL");
}

TEST_F(Dispatch, WindowCommandsActOnTheRecordedWindows) {
  // update changes the recorded state directly; take_log below clears anything logged before the
  // call under test.
  backend->window("floating")->update([](WindowState& st) {
    st.position = {1720, 100};
    st.scale_factor = 2.0;
  });
  auto pos = called(*backend, "floating", "window.outer_position", Json{{"label", "floating"}});
  ASSERT_TRUE(pos->ok()) << pos->value();
  EXPECT_EQ(pos->value(), (Json{{"x", 1720}, {"y", 100}}));

  backend->take_log();
  auto moved = called(*backend, "floating", "window.set_position",
                      Json{{"label", "floating"}, {"value", {{"Logical", {{"x", 10.5}, {"y", 20}}}}}});
  EXPECT_TRUE(moved->ok()) << moved->value();
  EXPECT_EQ(backend->log(), Strings{"floating.set_position(21,40)"});

  // The same remote page is refused set_position but allowed outer_position, so grants differ by
  // command and not only by origin.
  auto remote = called(*backend, "main", "window.set_position",
                       Json{{"label", "main"}, {"value", {{"Physical", {{"x", 1}, {"y", 2}}}}}},
                       "https://app.pebblekin.example/");
  EXPECT_EQ(remote->value(), "Command window.set_position not allowed by ACL");
  auto allowed =
      called(*backend, "main", "window.outer_position", Json{{"label", "main"}}, "https://app.pebblekin.example/");
  EXPECT_TRUE(allowed->ok()) << allowed->value();
}

// Uses its own builder, not the fixture's. init runs in registration order and receives each
// facility's settings, null except for updater. opener fails last, so all three entries appear.
// Because a facility failed, start returns the error and the setup routine never runs.
TEST_F(Dispatch, StartInitialisesFacilitiesInOrderWithTheirSettings) {
  AppBuilder b;
  Strings seen;
  for (const char* name : {"dialog", "updater", "opener"}) {
    Facility f;
    f.name = name;
    f.init = [&seen, name](const AppHandle&, const nlohmann::json& settings) -> std::expected<void, std::string> {
      seen.push_back(std::string(name) + (settings.is_null() ? " null" : " settings"));
      if (std::string(name) == "opener") return std::unexpected("no handler");
      return {};
    };
    b.plugin(f);
  }
  bool setup_ran = false;
  b.setup_routine([&](const AppHandle&) -> std::expected<void, std::string> {
    setup_ran = true;
    return {};
  });
  auto started = make_dispatch_backend(b)->start();
  EXPECT_EQ(seen, (Strings{"dialog null", "updater settings", "opener null"}));
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("no handler"), std::string::npos);
  EXPECT_FALSE(setup_ran);

  AppBuilder failing_setup;
  failing_setup.setup_routine(
      [](const AppHandle&) -> std::expected<void, std::string> { return std::unexpected("menu bar refused"); });
  // The setup routine's text comes back under two prefixes, setup hook first and then app setup.
  EXPECT_EQ(make_dispatch_backend(failing_setup)->start().error(),
            "Failed to setup app: error encountered during setup hook: menu bar refused");
}

}  // namespace
}  // namespace pk::desktop::memory
