/*
 * Each `Case` pairs a function that builds a fresh `AppBuilder` with the exit status and start-up
 * message expected of it. The helpers build setup-only applications, facilities that record their
 * init settings in one shared string, hidden and reveal-on-draw windows, and calls made from a
 * side thread while the main thread is blocked. A failed setup ends with status 101 and the
 * `setup_failed` prefix, so many cases return what they observed as their setup error, and the
 * expected message checks it. Other cases report success or failure through the exit code they
 * pass to `app.exit`.
 */
#pragma once
// What every backend does the same: one table of cases, run against the in-memory backend
// (unit) and, as whole processes, the GTK backend (e2e). A case builds the application;
// its outcome is the status the process ends with and the message of a failed start-up
// (empty: none). A case whose setup fails on purpose reports what it saw as its message.
// After a restart the process starts again with `after_relaunch`.
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "context/application_context.hpp"
#include "desktop/app.hpp"

namespace pk::desktop::contract {

struct Case {
  const char* name;
  // A function rather than a builder, so each run gets a builder of its own.
  std::function<AppBuilder()> builder;
  int status;
  std::string message;
  // Left empty for cases that do not restart.
  std::function<AppBuilder()> after_relaunch{};
};

// gtest names a case by its name, not its bytes.
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

using Result = std::expected<void, std::string>;

// The context every case runs with: a plugin section for the facility named "configured".
inline context::ApplicationContext contract_context() {
  context::ApplicationContext ctx;
  // Only "configured" has a section. The other facilities see null, as the expected text
  // "plain=null configured={\"key\":1}" shows.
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
  // `seen` is shared, so every facility of a case appends to one string that the case reads later.
  // Each entry is "name=settings" followed by a space.
  f.init = [name, seen, fails](const AppHandle&, const nlohmann::json& settings) -> Result {
    *seen += name + "=" + settings.dump() + " ";
    // The failure text includes everything noted so far, this facility's own entry among it.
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

// A hidden window that comes into sight once its page has drawn, or `limit` after its show.
inline WindowConfig drawn_window(std::string label, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  WindowConfig c = hidden_window(std::move(label));
  c.reveal = Reveal::when_drawn;
  c.reveal_limit = limit;
  return c;
}

// The answer of a query, or its refusal.
template <class T>
std::string told(const std::expected<T, std::string>& answer) {
  // Any value counts as "answered"; only a refusal's text is kept.
  return answer ? std::string("answered") : answer.error();
}

// What `ask` tells from a thread of its own, while the main thread waits for it.
inline std::string asked_off_main(const std::function<std::string()>& ask) {
  std::string text;
  // Joined before returning, so `text` and `ask` outlive the thread, and the main thread stays
  // blocked while `ask` runs.
  std::thread([&] { text = ask(); }).join();
  return text;
}

inline constexpr const char* setup_failed = "Failed to setup app: error encountered during setup hook: ";

inline std::vector<Case> cases() {
  return {
      {"TheFirstExitCodeStands",
       [] {
         // The second exit is ignored, so the process ends with 3.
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
         // A facility's init runs before setup, so its exit(5) is the first one asked for and
         // setup's exit(6) is ignored.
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
           // The second `int` is not kept. The exit of 9 would show that no state was found at
           // all.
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
           // Exits with 0 only if setup runs on the main thread and the facility has already noted
           // "first=null ".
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
         // Facilities start in the order they were added. "never" does not appear in the message,
         // because start-up ends at the first failure, and that message does not carry the setup
         // prefix.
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
           // The label "w" is already taken, so the refusal text becomes the setup error.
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
      {"QueriesOffTheMainThreadAreRefused",
       [] {
         return with_setup([](const AppHandle& app) -> Result {
           auto w = app.create_window(hidden_window("w"));
           if (!w) return std::unexpected(w.error());
           // All four refusals are joined into one message, and "answered" in it would show a
           // query ran off the main thread.
           return std::unexpected(asked_off_main([&] {
             return told((*w)->is_visible()) + "; " + told((*w)->outer_position()) + "; " +
                    told(app.backend().available_monitors()) + "; " + told(app.backend().cursor_position());
           }));
         });
       },
       101,
       std::string(setup_failed) + "window queries run on the main thread; window queries run on the main thread; "
                                   "display queries run on the main thread; display queries run on the main thread"},
      {"WindowsMenusAndTraysAreMadeOnTheMainThreadOnly",
       [] {
         return with_setup([](const AppHandle& app) -> Result {
           return std::unexpected(asked_off_main([&] {
             return told(app.create_window(hidden_window("w"))) + "; " + told(app.set_menu(Menu{})) + "; " +
                    told(app.create_tray(TrayIconConfig{}));
           }));
         });
       },
       101,
       std::string(setup_failed) +
           "windows can only be created on the main thread; the menu bar is set on the main thread; "
           "tray icons are made on the main thread"},
      {"AnOperationOffTheMainThreadIsPostedThere",
       [] {
         return with_setup([](const AppHandle& app) -> Result {
           auto made = app.create_window(hidden_window("w"));
           if (!made) return std::unexpected(made.error());
           WindowRef w = *made;
           // A show from another thread is posted to the main thread instead of running at once.
           std::thread([w] { w->show(); }).join();
           // `value_or(true)` makes a failed query count as visible, which fails the check.
           const bool at_once = w->is_visible().value_or(true);
           // Behind the posted show in the queue: it has run by then.
           app.post_to_main([app, w, at_once] { app.exit(!at_once && w->is_visible().value_or(false) ? 0 : 9); });
           return {};
         });
       },
       0, ""},
      {"ARestartEndsTheLoopAndTheProcessStartsAgain",
       [] {
         return with_setup([](const AppHandle& app) -> Result {
           // The exit(5) is ignored. The second run uses `after_relaunch`, whose exit(4) is the
           // status expected.
           app.restart();
           app.exit(5);  // too late: the restart ends this process
           return {};
         });
       },
       4, "",
       [] {
         return with_setup([](const AppHandle& app) -> Result {
           app.exit(4);
           return {};
         });
       }},
      {"WindowsAreListedByLabel",
       [] {
         return with_setup([](const AppHandle& app) -> Result {
           // Created in the order b, c, a and listed as "abc", so windows are listed in label
           // order.
           for (const char* label : {"b", "c", "a"}) {
             if (auto made = app.create_window(hidden_window(label)); !made) return std::unexpected(made.error());
           }
           std::string labels;
           for (const auto& w : app.windows()) labels += w->label();
           return std::unexpected(labels);
         });
       },
       101, std::string(setup_failed) + "abc"},
      {"AnEmptyAddressIsNotOpened",
       [] {
         return with_setup([](const AppHandle& app) -> Result { return std::unexpected(told(app.open_url(""))); });
       },
       101, std::string(setup_failed) + "no address to open"},
      {"AGoneWindowAnswersNothingAndDropsTheOutcomeOfAScript",
       [] {
         AppBuilder b = with_setup([](const AppHandle& app) -> Result {
           auto made = app.create_window(hidden_window("w"));
           if (!made) return std::unexpected(made.error());
           (*made)->close();  // nobody refuses: the window goes
           return {};
         });
         // Runs when the closed window is destroyed. Both queries must be refused with the
         // destroyed text, and neither the script callback nor the reveal callback may run, or
         // else the process exits with 8.
         b.on_window_event([](Window& window, const WindowEvent& event) {
           if (!std::holds_alternative<Destroyed>(event)) return;
           const AppHandle app = window.app();
           const std::string seen =
               told(window.is_visible()) + "; " + told(window.eval_then("1", [app](std::expected<void, std::string>) {
                 app.exit(8);  // an outcome for a gone page
               }));
           window.reveal("1", [app] { app.exit(8); });  // a gone window never comes into sight
           // Posted so the check runs after this handler returns. It exits with 7 if either query
           // answered or failed with other text.
           app.post_to_main([app, seen] {
             app.exit(seen == "the window has been destroyed; the window has been destroyed" ? 0 : 7);
           });
         });
         return b;
       },
       0, ""},
      {"ARevealTellsOnceTheWindowIsInSight",
       [] {
         return with_setup([](const AppHandle& app) -> Result {
           auto drawn = app.create_window(drawn_window("drawn"));
           auto plain = app.create_window(hidden_window("plain"));
           if (!drawn || !plain) return std::unexpected(std::string("no window"));
           auto seen = std::make_shared<int>(0);
           // Both a reveal-on-draw window and a plain hidden window must be visible when their
           // callbacks run, or else the process exits with 9. The second callback to run exits
           // with 0.
           for (const WindowRef& w : {*drawn, *plain}) {
             w->reveal("document.body.dataset.shown = 'yes';", [app, w, seen] {
               if (!w->is_visible().value_or(false)) app.exit(9);
               if (++*seen == 2) app.exit(0);
             });
           }
           return {};
         });
       },
       0, ""},
      {"APageThatNeverSettlesItsScriptIsShownAtTheLimit",
       [] {
         return with_setup([](const AppHandle& app) -> Result {
           auto w = app.create_window(drawn_window("w", std::chrono::milliseconds(200)));
           if (!w) return std::unexpected(w.error());
           (*w)->reveal("await new Promise(() => {});", [app] { app.exit(0); });
           return {};
         });
       },
       0, ""},
      {"ARevealCutShortByAHideTellsNothingAndTheNextShowComesIntoSight",
       [] {
         return with_setup([](const AppHandle& app) -> Result {
           auto made_window = app.create_window(drawn_window("w"));
           if (!made_window) return std::unexpected(made_window.error());
           WindowRef w = *made_window;
           w->reveal("1", [app] { app.exit(8); });
           // The hide cuts the first reveal short, so its exit(8) never runs. The next reveal,
           // with no script, must still bring the window into sight.
           w->hide();
           w->reveal({}, [app] { app.exit(0); });
           return {};
         });
       },
       0, ""},
  };
}

}  // namespace pk::desktop::contract
