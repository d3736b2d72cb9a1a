// The framework-command path every backend shares, on the in-memory backend with the
// real application context: access check, window and app modules, facilities.
#include "desktop/framework_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "context/application_context.hpp"
#include "context/settings.hpp"
#include "desktop/memory/memory_backend.hpp"
#include "web/assets.hpp"

namespace d = pk::desktop;
using d::Json;

namespace {

// Records the single answer delivered through the responder, so tests can check both that one came
// and what it held.
struct Answer : d::Responder::Channel {
  bool given = false, ok = false;
  Json value;
  void deliver(bool o, Json v) override {
    given = true;
    ok = o;
    value = std::move(v);
  }
};

class FrameworkCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    d::Facility process;
    process.name = "process";
    // Handles only "restart": it records the command and the number of grants it received, then
    // resolves with null; returning false leaves any other command unhandled.
    process.command = [this](const std::string& command, d::Invocation& inv) {
      if (command != "restart") return false;
      facility_calls.push_back(command + " with " + std::to_string(inv.grants.size()) + " grant(s)");
      inv.responder.resolve(nullptr);
      return true;
    };
    facilities.push_back(process);
    // The real application context with embedded assets, so access checks use the shipped
    // permission table.
    backend = d::memory::MemoryBackend::create(pk::context::build_application_context(pk::web::embedded_assets()));
    // "summon-2" is granted and "summonx" refused, as the rows below show.
    for (const char* label : {"main", "floating", "summon-2", "summonx"}) {
      d::WindowConfig c;
      c.label = label;
      ASSERT_TRUE(backend->create_window(c));
    }
    // A scale factor of 2 makes logical and physical pixels differ; the position is the value
    // outer_position must return.
    backend->window("floating")->update([](d::memory::WindowState& s) {
      s.scale_factor = 2.0;
      s.position = {1720, 100};
    });
    // Clears creation and set-up entries so the log shows only what calls change.
    backend->take_log();
  }

  // Sends one page call; nullopt when it is not a framework command.
  std::optional<std::shared_ptr<Answer>> call(const std::string& window, const std::string& url,
                                              const std::string& command, Json args) {
    auto answer = std::make_shared<Answer>();
    d::Invocation inv;
    inv.command = command;
    inv.body = std::move(args);
    inv.window = backend->get_window(window);
    inv.webview_label = window;
    inv.url = url;
    inv.app = backend->handle();
    inv.responder = d::Responder(answer);
    // nullopt means the dispatcher did not take the command; a taken command must have answered.
    if (!d::dispatch_framework_command(inv, facilities)) return std::nullopt;
    EXPECT_TRUE(answer->given) << command;
    return answer;
  }

  std::shared_ptr<d::memory::MemoryBackend> backend;
  std::vector<d::Facility> facilities;
  std::vector<std::string> facility_calls;
};

const std::string local = "pebblekin://localhost/floating";
// The remote address carries a path, query and fragment, which the access check must look past to
// reach the origin.
const std::string remote = std::string(pk::settings::web_app_origin()) + "/lesson?x=1#top";

// A local page reads its own position; the remote page may read but not move or resize; an unknown
// origin and the label "summonx" are refused; minimize and process.exit have no grant;
// window.create and dialog.message are granted but not offered, which gives a different text.
TEST_F(FrameworkCommands, AccessCheckComesFirst) {
  const struct {
    const char* window;
    std::string url;
    const char* command;
    Json args;
    bool ok;
    Json value;  // expected answer, or null to skip comparing a resolved value
  } cases[] = {
      {"floating", local, "window.outer_position", {{"label", "floating"}}, true, {{"x", 1720}, {"y", 100}}},
      {"main", remote, "window.outer_position", {{"label", "main"}}, true, nullptr},
      {"main",
       remote,
       "window.set_position",
       {{"label", "main"}, {"value", {{"Physical", {{"x", 0}, {"y", 0}}}}}},
       false,
       "Command window.set_position not allowed by ACL"},
      {"main", remote, "window.set_size", {{"label", "main"}}, false, "Command window.set_size not allowed by ACL"},
      {"main",
       "https://elsewhere.example/",
       "window.outer_position",
       {{"label", "main"}},
       false,
       "Command window.outer_position not allowed by ACL"},
      {"summonx",
       local,
       "window.outer_position",
       {{"label", "summonx"}},
       false,
       "Command window.outer_position not allowed by ACL"},
      {"summon-2", local, "window.scale_factor", {{"label", "summon-2"}}, true, 1.0},
      {"floating",
       local,
       "window.minimize",
       {{"label", "floating"}},
       false,
       "Command window.minimize not allowed by ACL"},
      {"floating", local, "process.exit", Json::object(), false, "Command process.exit not allowed by ACL"},
      {"main", remote, "process.restart", Json::object(), false, "Command process.restart not allowed by ACL"},
      {"floating", local, "window.create", Json::object(), false,
       "Command window.create is allowed but this framework does not offer it"},
      {"floating", local, "dialog.message", Json::object(), false,
       "Command dialog.message is allowed but this framework does not offer it"},
      {"floating", local, "app.version", Json::object(), true, "1.0.42"},
      {"main", remote, "app.name", Json::object(), true, "Pebblekin"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.window, c.url, c.command, c.args);
    ASSERT_TRUE(answer) << c.command;
    EXPECT_EQ((*answer)->ok, c.ok) << c.command << " from " << c.window << " " << c.url << ": " << (*answer)->value;
    if (!c.value.is_null()) {
      EXPECT_EQ((*answer)->value, c.value) << c.command << " from " << c.window;
    }
  }
  // Neither a refused call nor a read-only one may leave an entry in the window log.
  EXPECT_TRUE(backend->log().empty()) << "a refused or read-only call changed a window";
}

// The floating page moves itself and hides main by naming it in "label".
TEST_F(FrameworkCommands, WindowOperationsReachTheNamedWindowInPhysicalPixels) {
  auto moved = call("floating", local, "window.set_position",
                    {{"label", "floating"}, {"value", {{"Logical", {{"x", 10.5}, {"y", 20}}}}}});
  ASSERT_TRUE(moved && (*moved)->ok) << (*moved)->value;
  auto dragged = call("floating", local, "window.start_dragging", {{"label", "floating"}});
  ASSERT_TRUE(dragged && (*dragged)->ok);
  auto hidden = call("floating", local, "window.hide", {{"label", "main"}});
  ASSERT_TRUE(hidden && (*hidden)->ok);
  const auto log = backend->log();
  // Logical (10.5, 20) at scale 2 gives physical (21, 40).
  EXPECT_NE(std::find(log.begin(), log.end(), "floating.set_position(21,40)"), log.end())
      << testing::PrintToString(log);
  EXPECT_NE(std::find(log.begin(), log.end(), "main.hide"), log.end()) << testing::PrintToString(log);
}

// Each failing call's text names the missing or bad key with the command, and an unknown label is
// reported as not found.
TEST_F(FrameworkCommands, ArgumentFailuresNameKeyAndCommand) {
  const struct {
    Json args;
    const char* needle;
  } cases[] = {
      {Json::object(), "invalid args `label` for command `window.set_always_on_top`"},
      {{{"label", "floating"}}, "invalid args `value` for command `window.set_always_on_top`"},
      {{{"label", "floating"}, {"value", "yes"}},
       "invalid args `value` for command `window.set_always_on_top`: expected a boolean"},
      {{{"label", "nowhere"}, {"value", true}}, "window nowhere not found"},
  };
  for (const auto& c : cases) {
    auto answer = call("floating", local, "window.set_always_on_top", c.args);
    ASSERT_TRUE(answer);
    EXPECT_FALSE((*answer)->ok);
    EXPECT_NE((*answer)->value.get<std::string>().find(c.needle), std::string::npos) << (*answer)->value;
  }
  // Physical coordinates must be integers, so x = 1.5 is refused.
  auto tagged = call("floating", local, "window.set_position",
                     {{"label", "floating"}, {"value", {{"Physical", {{"x", 1.5}, {"y", 0}}}}}});
  EXPECT_NE((*tagged)->value.get<std::string>().find(
                "invalid args `value` for command `window.set_position`: field `x` must be an integer"),
            std::string::npos)
      << (*tagged)->value;
  // No call with bad arguments reached a window.
  EXPECT_TRUE(backend->log().empty());
}

TEST_F(FrameworkCommands, FacilitiesGetTheirModuleWithTheGrants) {
  auto restarted = call("floating", local, "process.restart", Json::object());
  ASSERT_TRUE(restarted && (*restarted)->ok);
  // The facility got the command without its "process." prefix, and the single grant matching it.
  EXPECT_EQ(facility_calls, std::vector<std::string>{"restart with 1 grant(s)"});
}

// A name without a module prefix is left to other handlers.
TEST_F(FrameworkCommands, NamesWithoutModuleAreNotFrameworkCommands) {
  EXPECT_FALSE(call("main", remote, "restore_main", Json::object()));
}

TEST(PageCallPath, UnhandledNamesAreRejectedWithTheNotFoundText) {
  auto backend = d::memory::MemoryBackend::create(pk::context::build_application_context(pk::web::embedded_assets()));
  d::WindowConfig c;
  c.label = "main";
  ASSERT_TRUE(backend->create_window(c));
  for (const bool handles : {false, true}) {
    auto answer = std::make_shared<Answer>();
    d::Invocation inv;
    inv.command = "hide_summon";
    inv.window = backend->get_window("main");
    inv.app = backend->handle();
    inv.responder = d::Responder(answer);
    // The handler given to dispatch_page_call decides, and when it declines the responder gets the
    // not-found text.
    const bool handled = d::dispatch_page_call(inv, {}, [handles](d::Invocation i) {
      if (handles) i.responder.resolve(nullptr);
      return handles;
    });
    EXPECT_EQ(handled, handles);
    ASSERT_TRUE(answer->given);
    EXPECT_EQ(answer->ok, handles);
    if (!handles) {
      EXPECT_EQ(answer->value, "command hide_summon not found");
    }
  }
}

TEST(PageOrigin, LocalOnlyForTheOwnScheme) {
  EXPECT_TRUE(std::holds_alternative<pk::context::LocalPage>(d::page_origin("pebblekin://localhost/floating")));
  // Every other address, even an empty one, is remote and keeps the URL as given.
  for (const char* url : {"https://app.example/", "pebblekinx://localhost/", "pebblekin", "http://pebblekin/", ""}) {
    const auto origin = d::page_origin(url);
    ASSERT_TRUE(std::holds_alternative<pk::context::RemotePage>(origin)) << url;
    EXPECT_EQ(std::get<pk::context::RemotePage>(origin).url, url);
  }
}

}  // namespace
