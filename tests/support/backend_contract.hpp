#pragma once
// What every backend does the same at start-up and on its way out: one table of cases, run
// against the in-memory backend (unit) and, as whole processes, the GTK backend (e2e). A
// case builds the application; its outcome is the status the process ends with and the
// message of a failed start-up (empty: none).
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "context/application_context.hpp"
#include "desktop/app.hpp"

namespace pk::desktop::contract {

struct Case {
  const char* name;
  std::function<AppBuilder()> builder;
  int status;
  std::string message;
};

// gtest names a case by its name, not its bytes.
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

using Result = std::expected<void, std::string>;

// The context every case runs with: a plugin section for the facility named "configured".
inline context::ApplicationContext contract_context() {
  context::ApplicationContext ctx;
  ctx.config.plugins["configured"] = nlohmann::json{{"key", 1}};
  return ctx;
}

inline AppBuilder with_setup(std::function<Result(const AppHandle&)> setup) {
  AppBuilder b;
  b.setup_routine(std::move(setup));
  return b;
}

// A facility that notes its name and its settings in `seen`, then fails when told to.
inline Facility noting_facility(std::string name, std::shared_ptr<std::string> seen, bool fails = false) {
  Facility f;
  f.name = name;
  f.init = [name, seen, fails](const AppHandle&, const nlohmann::json& settings) -> Result {
    *seen += name + "=" + settings.dump() + " ";
    if (fails) return std::unexpected("saw " + *seen);
    return {};
  };
  return f;
}

inline WindowConfig hidden_window(std::string label) {
  WindowConfig c;
  c.label = std::move(label);
  c.content = AppPage{"/"};
  c.visible = false;
  return c;
}

inline std::vector<Case> cases() {
  return {
      {"TheFirstExitCodeStands",
       [] {
         return with_setup([](const AppHandle& app) -> Result {
           app.exit(3);
           app.exit(4);
           return {};
         });
       },
       3, ""},
      {"AnExitAskedForBeforeTheLoopStands",
       [] {
         AppBuilder b = with_setup([](const AppHandle& app) -> Result {
           app.exit(6);
           return {};
         });
         Facility f;
         f.name = "leaving";
         f.init = [](const AppHandle& app, const nlohmann::json&) -> Result {
           app.exit(5);
           return {};
         };
         b.plugin(std::move(f));
         return b;
       },
       5, ""},
      {"TheFirstStateOfATypeStays",
       [] {
         return with_setup([](const AppHandle& app) -> Result {
           app.manage(std::make_shared<int>(7));
           app.manage(std::make_shared<int>(8));
           auto kept = app.try_state<int>();
           app.exit(kept ? *kept : 9);
           return {};
         });
       },
       7, ""},
      {"SetupRunsOnTheMainThreadAfterTheFacilities",
       [] {
         auto seen = std::make_shared<std::string>();
         AppBuilder b = with_setup([seen](const AppHandle& app) -> Result {
           app.exit(app.on_main_thread() && *seen == "first=null " ? 0 : 9);
           return {};
         });
         b.plugin(noting_facility("first", seen));
         return b;
       },
       0, ""},
      {"FacilitiesStartInOrderWithTheirSettingsAndTheFirstFailureEndsStartUp",
       [] {
         auto seen = std::make_shared<std::string>();
         AppBuilder b = with_setup([](const AppHandle& app) -> Result {
           app.exit(0);
           return {};
         });
         b.plugin(noting_facility("plain", seen))
             .plugin(noting_facility("configured", seen))
             .plugin(noting_facility("failing", seen, true))
             .plugin(noting_facility("never", seen));
         return b;
       },
       101,
       "error while running the application: failed to initialise the failing facility: "
       "saw plain=null configured={\"key\":1} failing=null "},
      {"AFailedSetupEndsStartUp",
       [] { return with_setup([](const AppHandle&) -> Result { return std::unexpected("no menu bar"); }); }, 101,
       "Failed to setup app: error encountered during setup hook: no menu bar"},
      {"AWindowLabelIsTakenOnce",
       [] {
         return with_setup([](const AppHandle& app) -> Result {
           if (!app.create_window(hidden_window("w"))) return std::unexpected("the first window failed");
           if (!app.get_window("w") || app.windows().size() != 1) return std::unexpected("the window is not listed");
           auto again = app.create_window(hidden_window("w"));
           return again ? Result{} : std::unexpected(again.error());
         });
       },
       101, "Failed to setup app: error encountered during setup hook: a window labelled w already exists"},
      {"AWindowNeedsALabel",
       [] {
         return with_setup([](const AppHandle& app) -> Result {
           auto made = app.create_window(hidden_window(""));
           return made ? Result{} : std::unexpected(made.error());
         });
       },
       101, "Failed to setup app: error encountered during setup hook: a window needs a label"},
  };
}

}  // namespace pk::desktop::contract
