/*
 * Checks the in-memory backend. It logs each window, menu, tray and dialog operation as a string
 * in call order, while queries change nothing and appear only in log_with_queries. Window queries
 * answer from the WindowState that operations and update() change. Events, reveals, popup choices
 * and work sent from other threads wait in a main-thread queue that pump() runs, returning the
 * number of items run. fail() scripts an error for a named operation, and destroyed windows,
 * dialogs, exits and restarts are recorded so tests can check them.
 */
#include "desktop/memory/memory_backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "context/application_context.hpp"
#include "desktop/run_support.hpp"

namespace pk::desktop::memory {
namespace {

using Strings = std::vector<std::string>;

// Window, menu, tray and dialog recording needs no permission table.
std::shared_ptr<MemoryBackend> make_backend(AppBuilder builder = {}) {
  // A default ApplicationContext is enough, since these tests need no permission table.
  return MemoryBackend::create(context::ApplicationContext{}, std::move(builder));
}

// Every test starts from a hidden, undecorated, always-on-top window of 160 by 160 on the
// /floating page.
WindowConfig config(std::string label) {
  WindowConfig c;
  c.label = std::move(label);
  c.content = AppPage{"/floating"};
  c.title = "悬浮窗";
  c.inner_size = {160, 160};
  c.visible = false;
  c.decorations = false;
  c.always_on_top = true;
  return c;
}

TEST(MemoryWindow, OperationsAreLoggedInOrderAndChangeWhatQueriesAnswer) {
  auto backend = make_backend();
  // Succeeds with a pointer to the window, so the Window itself is **made.
  auto made = backend->create_window(config("floating"));
  ASSERT_TRUE(made);
  Window& w = **made;

  EXPECT_EQ(w.is_visible(), false);
  EXPECT_EQ(w.is_decorated(), false);
  EXPECT_EQ(w.is_always_on_top(), true);
  EXPECT_EQ(w.title(), "悬浮窗");

  w.hide();
  ASSERT_TRUE(w.current_monitor());
  w.set_position({1720, 100});
  w.show();
  w.set_always_on_top(true);
  ASSERT_TRUE(w.eval("window.x = 1"));

  // The four queries and the current_monitor query are absent from this log: only operations are
  // recorded, in the order they were called.
  EXPECT_EQ(backend->log(),
            (Strings{"app.create_window(floating)", "floating.hide", "floating.set_position(1720,100)", "floating.show",
                     "floating.set_always_on_top(true)", "floating.eval(window.x = 1)"}));
  // Entry 0 is create_window, entries 1 to 4 are the four queries, entry 5 is the hide, and entry
  // 6 is the current_monitor query, marked with a trailing "?".
  EXPECT_EQ(backend->log_with_queries()[6], "floating.current_monitor?") << "after the four queries and the hide";
  auto pos = w.outer_position();
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->x, 1720);
  EXPECT_EQ(pos->y, 100);
  EXPECT_EQ(w.is_visible(), true);
  EXPECT_EQ(backend->window("floating")->evaluated_scripts(), Strings{"window.x = 1"});

  // take_log hands the log over and clears it.
  backend->take_log();
  EXPECT_TRUE(backend->log().empty());
}

TEST(MemoryWindow, FocusTakesOnlyOnAVisibleUnminimisedWindow) {
  auto backend = make_backend();
  ASSERT_TRUE(backend->create_window(config("main")));
  auto w = backend->window("main");

  // Focus takes only on a window that is visible and not minimised; hiding clears it again.
  w->set_focus();
  EXPECT_EQ(w->is_focused(), false) << "hidden";
  w->show();
  // update writes the state directly without logging an operation, which is how the test sets
  // minimized.
  w->update([](WindowState& s) { s.minimized = true; });
  w->set_focus();
  EXPECT_EQ(w->is_focused(), false) << "minimised";
  w->unminimize();
  w->set_focus();
  EXPECT_EQ(w->is_focused(), true);
  w->hide();
  EXPECT_EQ(w->is_focused(), false);
}

// A window that waits for its page to draw: shown unrevealed while its page has not drawn
// since it changed, revealed on the loop once the show's script has finished (or by its
// limit); a focus asked for meanwhile takes then, and those waiting for the reveal are told.
// An unchanged page shows at once.
TEST(MemoryWindow, ARevealWaitsForThePageToDraw) {
  auto backend = make_backend();
  WindowConfig c = config("summon");
  c.reveal = Reveal::when_drawn;
  ASSERT_TRUE(backend->create_window(c));
  auto w = backend->window("summon");
  // Asks for focus and then reports whether the window is revealed and whether it is focused.
  auto shown_and_focused = [&] {
    w->set_focus();
    return std::pair{w->state().revealed, w->state().focused};
  };

  // A when_drawn window's first show stays unrevealed until the loop runs.
  w->show();
  EXPECT_EQ(shown_and_focused(), std::pair(false, false)) << "its page has never drawn";
  backend->pump();
  EXPECT_EQ(shown_and_focused(), std::pair(true, true));

  w->hide();
  // Showing again after a hide with nothing changed reveals at once.
  w->show();
  EXPECT_EQ(shown_and_focused(), std::pair(true, true)) << "nothing changed while hidden";

  w->hide();
  // A script run while the window is hidden counts as a change to its page.
  ASSERT_TRUE(w->eval("change()"));
  w->show();
  EXPECT_EQ(shown_and_focused(), std::pair(false, false)) << "a script ran while it was hidden";
  backend->pump();
  EXPECT_EQ(w->state().revealed, true);

  int told = 0;
  w->hide();
  // Held evaluations never finish, so a reveal waiting on its script cannot happen yet.
  w->hold_evaluations(true);
  w->reveal("change()", [&] { ++told; });
  backend->pump();
  EXPECT_EQ(shown_and_focused(), std::pair(false, false)) << "its script has not finished";
  EXPECT_EQ(told, 0);
  w->hold_evaluations(false);
  backend->pump();
  EXPECT_EQ(w->state().revealed, true);
  EXPECT_EQ(w->state().focused, true) << "the focus asked for meanwhile";
  EXPECT_EQ(told, 1);
  // Reveal on a window that is already revealed still tells its callback on the next pump, and the
  // window stays revealed.
  w->reveal("again()", [&] { ++told; });
  backend->pump();
  EXPECT_EQ(std::pair(w->state().revealed, told), std::pair(true, 2)) << "shown already, it stays in sight";

  w->hide();
  w->hold_evaluations(true);
  w->reveal("hang()", [&] { ++told; });
  backend->pump();
  EXPECT_EQ(shown_and_focused(), std::pair(false, false));
  // Passing the limit does not reveal at once; the reveal, the pending focus and the callback wait
  // for the next pump, and told reaches 3.
  w->pass_reveal_limit();
  EXPECT_EQ(shown_and_focused(), std::pair(false, false)) << "at the limit, not yet drawn in the window";
  backend->pump();
  EXPECT_EQ(w->state().revealed, true);
  EXPECT_EQ(w->state().focused, true);
  EXPECT_EQ(told, 3);
  w->hide();
  w->hold_evaluations(false);
  // The reveal at the limit happened before the page drew, so the page still counts as changed and
  // this show waits again.
  w->show();
  EXPECT_EQ(shown_and_focused(), std::pair(false, false)) << "shown at the limit, its page had not drawn";
  w->hide();
  backend->pump();
  w->reveal("cut_short()", [&] { ++told; });
  // Hidden before the pump ran its reveal, the callback is never called, and told stays at 3.
  w->hide();
  backend->pump();
  EXPECT_EQ(told, 3) << "hidden before its reveal";

  WindowConfig plain = config("main");
  ASSERT_TRUE(backend->create_window(plain));
  // Without Reveal::when_drawn, a show reveals at once.
  backend->window("main")->show();
  EXPECT_EQ(backend->window("main")->state().revealed, true) << "a window that does not ask is shown as it stands";
}

TEST(MemoryWindow, ScriptedAnswersAndFailures) {
  auto backend = make_backend();
  ASSERT_TRUE(backend->create_window(config("floating")));
  auto w = backend->window("floating");

  // With no monitor, the query succeeds but holds an empty optional.
  w->update([](WindowState& s) { s.monitor.reset(); });
  ASSERT_TRUE(w->current_monitor());
  EXPECT_FALSE(w->current_monitor()->has_value());

  // fail(name, text) makes the named operation or query return that error; a failed eval records
  // no script.
  w->fail("is_minimized", "no such window");
  w->fail("eval", "the page is gone");
  w->fail("popup_menu", "no view");
  EXPECT_EQ(w->is_minimized(), Query<bool>(std::unexpected("no such window")));
  EXPECT_EQ(w->eval("1"), (std::expected<void, std::string>(std::unexpected("the page is gone"))));
  EXPECT_FALSE(w->popup_menu(Menu{}, nullptr));
  EXPECT_TRUE(w->evaluated_scripts().empty());

  // nullopt clears the scripted failure, and the query answers from the state again.
  w->fail("is_minimized", std::nullopt);
  EXPECT_EQ(w->is_minimized(), false);

  // A failure scripted on the backend refuses create_window, and no window is registered under the
  // label.
  backend->fail("create_window", "refused");
  EXPECT_EQ(backend->create_window(config("summon")).error(), "refused");
  EXPECT_EQ(backend->window("summon"), nullptr);
}

TEST(MemoryWindow, DuplicateLabelIsRefused) {
  auto backend = make_backend();
  ASSERT_TRUE(backend->create_window(config("main")));
  // A second window with the same label is refused, and only the first stays registered.
  auto again = backend->create_window(config("main"));
  ASSERT_FALSE(again);
  EXPECT_EQ(backend->windows().size(), 1u);
}

TEST(MemoryWindow, CloseAsksTheHandlersThroughTheQueue) {
  AppBuilder builder;
  int asked = 0;
  bool refuse = true;
  std::vector<std::string> seen;
  // The handler counts close requests, refuses them while refuse is set, and notes each Destroyed
  // event.
  builder.on_window_event([&](const Window& w, const WindowEvent& e) {
    if (const auto* close = std::get_if<CloseRequested>(&e)) {
      ++asked;
      if (refuse) close->prevent_close();
    }
    if (std::holds_alternative<Destroyed>(e)) seen.push_back(w.label() + " destroyed");
  });
  auto backend = make_backend(std::move(builder));
  ASSERT_TRUE(backend->create_window(config("main")));

  // close only queues the request; the handler first sees it when pump runs it, and pump reports
  // the one item.
  backend->window("main")->close();
  EXPECT_EQ(asked, 0) << "delivered through the loop";
  EXPECT_EQ(backend->pump(), 1u);
  EXPECT_EQ(asked, 1);
  EXPECT_NE(backend->window("main"), nullptr) << "refused";

  refuse = false;
  // send_window_event delivers at once, so the window, now allowed to close, is already gone and
  // its Destroyed event has been seen.
  EXPECT_TRUE(backend->send_window_event("main", CloseRequested{}));
  EXPECT_EQ(backend->window("main"), nullptr);
  EXPECT_EQ(seen, Strings{"main destroyed"});
}

TEST(MemoryBackend, MainThreadQueueRunsWhatIsQueuedMeanwhile) {
  auto backend = make_backend();
  Strings order;
  backend->post_to_main([&] {
    order.push_back("a");
    // Queued while the pump runs, so it still runs in this pump, after b, which was queued
    // earlier.
    backend->post_to_main([&] { order.push_back("c"); });
  });
  backend->post_to_main([&] { order.push_back("b"); });
  EXPECT_EQ(backend->pending(), 2u);
  // The pump runs 3 items: the 2 pending ones plus c, which was added during the pump.
  EXPECT_EQ(backend->pump(), 3u);
  EXPECT_EQ(order, (Strings{"a", "b", "c"}));
  EXPECT_EQ(backend->pump(), 0u);
}

// As on GTK: asked for on a worker, an operation waits for the loop, and a query is refused.
TEST(MemoryBackend, WorkAskedOffTheMainThreadIsPostedThereOrRefused) {
  auto backend = make_backend();
  ASSERT_TRUE(backend->create_window(config("main")));
  backend->take_log();
  EXPECT_TRUE(backend->on_main_thread());
  std::promise<std::string> asked;
  // The task runs on one of the runtime's workers: the show is posted to the main queue, and the
  // query is refused with an error text.
  backend->runtime().spawn(async::as_task([&] {
                             backend->window("main")->show();
                             auto visible = backend->window("main")->is_visible();
                             asked.set_value(visible ? "answered" : visible.error());
                           }),
                           async::report_as("the task failed: "));
  // Blocks until the worker has answered.
  EXPECT_EQ(asked.get_future().get(), "window queries run on the main thread");
  // The show only takes effect when pump runs it, and only then is it logged.
  EXPECT_FALSE(backend->window("main")->state().visible) << "the show waits for the loop";
  EXPECT_TRUE(backend->log().empty());
  EXPECT_EQ(backend->pump(), 1u);
  EXPECT_TRUE(backend->window("main")->state().visible);
  EXPECT_EQ(backend->log(), Strings{"main.show"});
  // Operations asked for off the main thread are also recorded on their own.
  EXPECT_EQ(backend->off_main_operations(), Strings{"main.show"});
}

TEST(MemoryBackend, TheDefaultQuitItemExitsWithoutTheHandlers) {
  Strings events;
  AppBuilder b;
  b.on_menu_event([&](const AppHandle&, const MenuEvent& e) { events.push_back(e.id); });
  auto backend = MemoryBackend::create(context::ApplicationContext{}, b);
  // The default quit item exits with status 0 without calling the menu handler.
  backend->send_menu_event(std::string(default_quit_id));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(backend->exit_code(), 0);
}

TEST(MemoryBackend, AGoneWindowAnswersNothingAndDoesNothing) {
  auto backend = make_backend();
  ASSERT_TRUE(backend->create_window(config("main")));
  auto main = backend->window("main");
  bool finished = false;
  // Leaves an evaluation pending, with its callback, before the window is destroyed.
  ASSERT_TRUE(main->eval_then("1", [&](std::expected<void, std::string>) { finished = true; }));
  backend->destroy_window("main");
  backend->take_log();
  // After destruction, operations do nothing and log nothing, queries and evals fail with the same
  // text, and the pending callback never runs.
  main->show();
  EXPECT_EQ(main->is_visible().error(), "the window has been destroyed");
  EXPECT_EQ(main->eval("2").error(), "the window has been destroyed");
  backend->pump();
  EXPECT_FALSE(finished) << "a gone page never answers";
  EXPECT_TRUE(backend->log().empty());
  EXPECT_EQ(backend->get_window("main"), nullptr);
}

TEST(MemoryBackend, LastHandleDroppedInsideARuntimeTask) {
  auto backend = make_backend();
  std::promise<void> test_let_go;
  std::promise<void> done;
  // The AppHandle keeps the backend alive after the test drops its own pointer.
  AppHandle app = backend->handle();
  backend->runtime().spawn(
      async::as_task([app = std::move(app), let_go = test_let_go.get_future().share(), &done]() mutable {
        let_go.wait();
        app = AppHandle();  // the backend ends here, on one of its own workers
        done.set_value();
      }),
      async::report_as("the task failed: "));
  auto ended = done.get_future();
  // Dropping the test's pointer first makes the task's handle the last one, so the backend ends on
  // a worker of its own runtime.
  backend.reset();
  test_let_go.set_value();
  // A backend that joined its own worker would end the process here, or wait for ever.
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the backend did not end on its own worker";
}

TEST(MemoryBackend, DialogHandlersRunOnTheirOwnThreadOnce) {
  auto backend = make_backend();
  std::thread::id ran_on;
  std::vector<bool> answers;
  // The fields are given in order: title, message, kind, OK label and cancel label.
  MessageDialog consent{"发现新版本", "1.0.43", DialogKind::info, "更新", "稍后"};
  backend->show_message_dialog(consent, [&](bool yes) {
    ran_on = std::this_thread::get_id();
    answers.push_back(yes);
  });
  backend->show_message_dialog(MessageDialog{.title = "t", .message = "m"}, [&](bool yes) { answers.push_back(yes); });

  ASSERT_EQ(backend->dialogs().size(), 2u);
  EXPECT_EQ(backend->dialogs()[0].dialog.ok_label, "更新");
  // answer_dialog(index, label) runs that dialog's handler on another thread and returns that
  // thread's id.
  auto thread = backend->answer_dialog(0, "更新");
  ASSERT_TRUE(thread);
  EXPECT_EQ(ran_on, *thread);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // A dialog that has been answered once refuses a second answer, and an index past the end is
  // refused as well.
  EXPECT_FALSE(backend->answer_dialog(0, "更新")) << "answered already";
  // nullopt stands for a close without a button, which the handler receives as false.
  EXPECT_TRUE(backend->answer_dialog(1, std::nullopt));
  EXPECT_FALSE(backend->answer_dialog(2, "OK"));
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
  EXPECT_EQ(backend->log(), (Strings{"app.dialog(发现新版本)", "app.dialog(t)"}));
}

TEST(MemoryBackend, PopupChoiceArrivesAsQueuedMenuEvent) {
  AppBuilder builder;
  Strings events;
  builder.on_menu_event([&](const AppHandle& app, const MenuEvent& e) {
    EXPECT_TRUE(app);
    events.push_back(e.id);
  });
  auto backend = make_backend(std::move(builder));
  ASSERT_TRUE(backend->create_window(config("floating")));
  Menu bubble{{MenuItem{.id = "show", .text = "显示主界面"}, MenuItem{.id = "quit", .text = "完全退出"}}};

  // Scripts the choice for the next popup only.
  backend->choose_in_next_popup("quit");
  Strings closed_after;  // the events seen when the menu's close was reported
  auto closed = [&] { closed_after.push_back(events.empty() ? "" : events.back()); };
  // The choice arrives as a queued menu event, and the close callback is queued after it, so at
  // close time it sees "quit".
  ASSERT_TRUE(backend->window("floating")->popup_menu(bubble, closed));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(closed_after.empty()) << "the close is reported through the loop";
  backend->pump();
  EXPECT_EQ(events, Strings{"quit"});
  EXPECT_EQ(closed_after, Strings{"quit"}) << "after the choice's event";

  // The scripted choice was used by the first popup, so this one closes without a choice, and with
  // no close callback nothing is queued.
  ASSERT_TRUE(backend->window("floating")->popup_menu(bubble, nullptr));  // closed without a choice
  EXPECT_EQ(backend->pump(), 0u);
  ASSERT_EQ(backend->popups().size(), 2u);
  EXPECT_EQ(backend->popups()[1].window, "floating");
  // A popup is logged with its item ids in order.
  EXPECT_EQ(backend->log().back(), "floating.popup_menu(show,quit)");

  // send_menu_event calls the menu handler at once, without the queue.
  backend->send_menu_event("show");
  EXPECT_EQ(events, (Strings{"quit", "show"}));
}

TEST(MemoryBackend, MenuBarTrayExitRestartAndDataDir) {
  auto backend = make_backend();
  Menu bar{{Submenu{"app", "Pebblekin", true, {MenuItem{"hide", "隐藏应用", true, "Command+H"}, MenuSeparator{}}}}};
  // The log entry writes the submenu as its id with its item ids in brackets, and a separator as
  // "-".
  ASSERT_TRUE(backend->set_menu(bar));
  ASSERT_TRUE(backend->menu_bar());

  std::vector<TrayEvent> tray_events;
  TrayIconConfig tray;
  tray.tooltip = "Pebblekin";
  tray.on_event = [&](const TrayIcon& icon, const TrayEvent& e) {
    EXPECT_EQ(icon.id(), "main");
    tray_events.push_back(e);
  };
  ASSERT_TRUE(backend->create_tray(std::move(tray)));
  // A tray click calls the tray's handler at once, for the icon whose default id is "main".
  backend->trays().at(0)->click(MouseButton::left, MouseButtonState::up);
  ASSERT_EQ(tray_events.size(), 1u);
  EXPECT_EQ(std::get<TrayClick>(tray_events[0].kind).button_state, MouseButtonState::up);

  // There is no data directory until one is set.
  EXPECT_FALSE(backend->app_data_dir());
  backend->set_app_data_dir(std::filesystem::path("/tmp/x"));
  EXPECT_EQ(backend->app_data_dir(), std::filesystem::path("/tmp/x"));

  AppHandle app = backend->handle();
  // Every exit and restart is logged, but the first request sets the code: exit(0) wins over
  // exit(3), and the restart is counted without changing the code.
  app.exit(0);
  app.exit(3);
  app.restart();
  EXPECT_EQ(backend->exit_code(), 0) << "the first request wins";
  EXPECT_EQ(backend->restart_count(), 1);
  auto restarted = make_backend();
  // A restart ends the process with status 0, so a later exit(3) does not change it.
  restarted->handle().restart();
  restarted->handle().exit(3);
  EXPECT_EQ(restarted->exit_code(), 0) << "a restart ends the process";
  EXPECT_EQ(backend->log(), (Strings{"app.set_menu(app[hide,-])", "app.create_tray(main)", "app.exit(0)", "app.exit(3)",
                                     "app.restart"}));
}

TEST(MemoryBackend, StateIsOnePerType) {
  auto backend = make_backend();
  AppHandle app = backend->handle();
  EXPECT_EQ(app.try_state<int>(), nullptr);
  // State is kept once per type: the second int is ignored, and the first one stays.
  app.manage(std::make_shared<int>(1));
  app.manage(std::make_shared<int>(2));
  EXPECT_EQ(*app.try_state<int>(), 1);
}

}  // namespace
}  // namespace pk::desktop::memory
