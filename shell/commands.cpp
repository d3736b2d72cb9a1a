#include "shell/commands.hpp"

#include <asio/awaitable.hpp>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <utility>

#include "async/runtime.hpp"
#include "shell/reporting/reporting.hpp"
#include "shell/summon_script.hpp"
#include "shell/updating/updating.hpp"

namespace pk::shell {
namespace {

using desktop::Json;

constexpr std::string_view main_label = "main";
constexpr std::string_view floating_label = "floating";
constexpr std::string_view summon_label = "summon";

void place_and_show_bubble(const desktop::AppHandle& app) {
  auto floating = app.get_window(floating_label);
  if (!floating) return;
  // A failed query counts as "no monitor": the bubble stays where it stands.
  if (auto monitor = floating->current_monitor(); monitor && *monitor) {
    floating->set_position(bubble_position((*monitor)->size.width));
  }
  floating->show();
  floating->set_always_on_top(true);
}

void answer_null(const desktop::Invocation& inv) { inv.responder.resolve(Json(nullptr)); }

}  // namespace

desktop::PhysicalPosition bubble_position(std::uint32_t monitor_width) {
  const std::uint32_t x = monitor_width > 200 ? monitor_width - 200 : 0;
  constexpr auto max_x = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  return {static_cast<std::int32_t>(x > max_x ? max_x : x), 100};
}

void show_bubble(const desktop::AppHandle& app) {
  if (auto main = app.get_window(main_label)) main->hide();
  place_and_show_bubble(app);
}

void show_bubble(const desktop::AppHandle& app, const desktop::Window& main) {
  main.hide();
  place_and_show_bubble(app);
}

void restore_main_window(const desktop::AppHandle& app) {
  if (auto main = app.get_window(main_label)) {
    main->show();
    main->unminimize();
    main->set_focus();
  }
  if (auto floating = app.get_window(floating_label)) floating->hide();
}

namespace {

// Where the summons commands stand, kept with the application: a show that waits for its
// page is not made once an acknowledgement has come after its summons.
struct SummonSequence {
  std::uint64_t acknowledged = 0;  // hide_summon calls so far
};

SummonSequence& summon_sequence(const desktop::AppHandle& app) {
  auto sequence = app.try_state<SummonSequence>();
  if (!sequence) {
    sequence = std::make_shared<SummonSequence>();
    app.manage(sequence);
  }
  return *sequence;
}

void bring_up_summon(const desktop::AppHandle& app) {
  if (auto popup = app.get_window(summon_label)) {
    popup->show();
    popup->set_always_on_top(true);
    popup->set_focus();
  }
}

}  // namespace

void hide_summon(const desktop::AppHandle& app) {
  ++summon_sequence(app).acknowledged;
  if (auto summon = app.get_window(summon_label)) summon->hide();
}

void trigger_summon(const desktop::AppHandle& app, std::string_view payload, std::chrono::milliseconds show_limit) {
  auto summon = app.get_window(summon_label);
  if (!summon) return;
  // The card comes up once its page has the text, so its first frame never shows the
  // previous summons; a page that never finishes taking it holds the card back only
  // `show_limit`. Whichever comes first shows it (main thread), unless an acknowledgement
  // came in between: that one hides the card with this summons in it.
  struct PendingShow {
    std::weak_ptr<const desktop::Window> window;
    std::uint64_t acknowledged;
    bool done = false;
  };
  auto pending = std::make_shared<PendingShow>(PendingShow{summon, summon_sequence(app).acknowledged});
  auto show = [pending] {
    auto window = pending->window.lock();
    if (pending->done || !window) return;
    pending->done = true;
    const auto handle = window->app();
    if (handle && summon_sequence(handle).acknowledged == pending->acknowledged) bring_up_summon(handle);
  };
  // Taken or not, the card comes up; a summons the page could not take is told, not lost
  // without a trace.
  auto handed = [show](std::expected<void, std::string> outcome) {
    if (!outcome) std::fprintf(stderr, "the summons page did not take a summons: %s\n", outcome.error().c_str());
    show();
  };
  if (auto sent = summon->eval_then(summon_script(payload), handed); !sent) return handed(sent);
  app.runtime().spawn(
      [](std::weak_ptr<const desktop::Window> window, std::chrono::milliseconds limit,
         std::function<void()> at_limit) -> asio::awaitable<void> {
        co_await async::sleep_for(limit);
        // Nothing to show once the window or the application has gone.
        if (auto w = window.lock()) {
          if (auto handle = w->app()) handle.post_to_main(std::move(at_limit));
        }
      }(summon, show_limit, show),
      [](const std::string& failure) {
        std::fprintf(stderr, "the summons card's time limit failed: %s\n", failure.c_str());
      });
}

desktop::Menu bubble_menu() {
  return desktop::Menu{{
      desktop::MenuItem{"show", "显示主界面", true, std::nullopt},
      desktop::MenuItem{"quit", "完全退出", true, std::nullopt},
  }};
}

void show_floating_menu(const desktop::AppHandle&, const desktop::Window& window, std::function<void()> closed) {
  if (!window.popup_menu(bubble_menu(), closed) && closed) closed();
}

namespace {

// The shell's page commands by name; each answers its call.
const std::pair<std::string_view, void (*)(desktop::Invocation)> shell_commands[] = {
    {"hide_summon",
     [](desktop::Invocation inv) {
       hide_summon(inv.app);
       answer_null(inv);
     }},
    {"restore_main",
     [](desktop::Invocation inv) {
       restore_main_window(inv.app);
       answer_null(inv);
     }},
    {"trigger_summon",
     [](desktop::Invocation inv) {
       auto payload = desktop::arg_string(inv, "payload");
       if (!payload) {
         inv.responder.reject(std::move(payload.error()));
         return;
       }
       // Answered at once: only the card waits for its page to have the text.
       trigger_summon(inv.app, *payload);
       answer_null(inv);
     }},
    {"check_for_updates", [](desktop::Invocation inv) { updating::check_for_updates(std::move(inv)); }},
    {"get_machine_id_cmd", [](desktop::Invocation inv) { reporting::get_machine_id_cmd(inv); }},
    {"show_floating_menu",
     [](desktop::Invocation inv) {
       // Answered once the menu has closed; the loop runs on meanwhile.
       if (!inv.window) return answer_null(inv);
       show_floating_menu(inv.app, *inv.window, [responder = inv.responder] { responder.resolve(Json(nullptr)); });
     }},
    {"hide_main_show_floating",
     [](desktop::Invocation inv) {
       show_bubble(inv.app);
       answer_null(inv);
     }},
};

}  // namespace

bool handle_command(desktop::Invocation inv) {
  for (const auto& [name, run] : shell_commands) {
    if (name != inv.command) continue;
    run(std::move(inv));
    return true;
  }
  return false;
}

}  // namespace pk::shell
