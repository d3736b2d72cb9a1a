#pragma once
// An in-memory desktop::Backend for unit tests of code written against the framework.
// It makes no native window: it records what was asked of it and answers queries from
// a state the test can set.
//
// Threads, as on the GTK backend: the thread that creates the backend is its main thread,
// and the test, running the queue with pump() or run_until(), acts as its loop. post_to_main
// only queues. A window operation asked for on another thread is posted and runs on the main
// thread later, while window and display queries, start_dragging, popup_menu,
// create_window, set_menu and create_tray are refused there. Page calls (invoke) reach the
// handlers from the queue, as the GTK page bridge hands them from an idle. Events the test
// raises (menu, tray, window events) are delivered at once on the calling thread; the menu
// event of a pop-up choice is queued as the real loop queues it. A window that has gone
// answers its queries and eval with window_gone_text and does nothing else.
//
// Time is not modelled: a window is revealed when the test pumps (there are no frames and
// no reveal limit), a dialog is answered when the test answers it, and a page call's answer
// is recorded the moment it is given, on the answering thread, not when the loop would
// carry it to the page. A test of what depends on those times runs end to end on GTK.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include "async/runtime.hpp"
#include "context/application_context.hpp"
#include "desktop/app.hpp"
#include "desktop/invocation.hpp"

namespace pk::desktop::memory {

class MemoryBackend;

// What a window's queries answer; operations change it as the real window would.
struct WindowState {
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool always_on_top = false;
  bool decorated = true;
  bool resizable = true;
  std::string title;
  PhysicalPosition position;  // outer top-left
  PhysicalSize size;          // inner = outer (no frame is modelled)
  double scale_factor = 1.0;
  std::optional<Monitor> monitor;  // none: "no monitor"
  // False while a shown window waits for its page to draw (WindowConfig::reveal).
  bool revealed = true;
};

// The monitor every new window is on unless the test says otherwise.
Monitor default_monitor();

class MemoryWindow final : public Window, public std::enable_shared_from_this<MemoryWindow> {
 public:
  MemoryWindow(std::weak_ptr<MemoryBackend> backend, WindowConfig config);

  const std::string& label() const override { return config_.label; }
  AppHandle app() const override;

  void show() override;
  // Logged as "reveal(<script>)"; the script is recorded with the evaluated ones.
  void reveal(std::string script, std::function<void()> in_sight) override;
  void hide() override;
  void unminimize() override;
  void set_focus() override;
  void set_always_on_top(bool on) override;
  void set_position(PhysicalPosition p) override;
  void set_size(PhysicalSize s) override;
  void close() override;

  Query<PhysicalPosition> outer_position() const override;
  Query<PhysicalPosition> inner_position() const override;
  Query<PhysicalSize> outer_size() const override;
  Query<PhysicalSize> inner_size() const override;
  Query<double> scale_factor() const override;
  Query<std::optional<Monitor>> current_monitor() const override;
  Query<bool> is_minimized() const override;
  Query<bool> is_visible() const override;
  Query<bool> is_focused() const override;
  Query<bool> is_decorated() const override;
  Query<bool> is_resizable() const override;
  Query<bool> is_always_on_top() const override;
  Query<bool> is_maximized() const override;
  Query<std::string> title() const override;

  std::expected<void, std::string> start_dragging() override;
  std::expected<void, std::string> eval(std::string script) override;
  using EvalDone = std::function<void(std::expected<void, std::string>)>;
  // Logged as eval; `done` is queued for the main thread (see pump), as a page would finish,
  // with the failure set for "evaluation" as its outcome.
  std::expected<void, std::string> eval_then(std::string script, EvalDone done) override;
  // Logged as "run_editing_command(paste)".
  void run_editing_command(EditingCommand command) override;
  // `closed` is queued for the main thread after the chosen item's event.
  std::expected<void, std::string> popup_menu(const Menu& menu, std::function<void()> closed) override;

  // --- the test's side
  const WindowConfig& config() const { return config_; }
  WindowState state() const;
  void update(const std::function<void(WindowState&)>& change);
  // Makes the named query or operation fail with `error` until cleared (nullopt).
  // Names are the member names: "current_monitor", "is_minimized", "eval", "popup_menu", ...;
  // "evaluation" makes evaluations that were handed over finish with that error.
  void fail(std::string name, std::optional<std::string> error);
  std::vector<std::string> evaluated_scripts() const;
  // While held, evaluations do not finish, as in a page that hangs; releasing them queues
  // their `done` (see pump).
  void hold_evaluations(bool held);
  // A window of Reveal::when_drawn shown with a script, or with a page that has not drawn
  // since it changed, is shown unrevealed. Its page draws on the loop (pump) once the show's
  // script has finished (held by hold_evaluations as the others are); then it is revealed,
  // a focus asked for meanwhile takes, and those waiting for it are told. This reveals it
  // as its reveal_limit would, as it stands: its page has not drawn the show's change, and
  // the window takes input only once what it holds is drawn in it, on the loop.
  void pass_reveal_limit();
  bool gone() const { return gone_; }

 private:
  friend class MemoryBackend;
  // Why the window cannot be asked now, if it cannot.
  std::optional<std::string> refusal() const;
  template <class T>
  Query<T> query(std::string_view name, T WindowState::*field) const;
  std::optional<std::string> failure(std::string_view name) const;
  // Runs now on the main thread, posted from another; nothing once the window has gone.
  void operation(std::string text, std::function<void(WindowState&)> change);

  std::weak_ptr<MemoryBackend> backend_;
  WindowConfig config_;
  mutable std::mutex mutex_;
  WindowState state_;
  std::vector<std::string> scripts_;
  bool evaluations_held_ = false;
  std::vector<std::function<void()>> held_evaluations_;
  std::map<std::string, std::string, std::less<>> failures_;
  // The reveal: show() and reveal() log `text`; the rest is under mutex_.
  void show_with(std::string text, std::string script, std::function<void()> in_sight);
  void come_into_sight(unsigned serial, bool drawn);
  bool drawn_ = false;  // the page has drawn since its last change
  bool focus_on_reveal_ = false;
  unsigned shows_ = 0;  // counts shows and hides: a late reveal of an earlier show does nothing
  std::vector<std::function<void()>> in_sight_;
  std::atomic<bool> gone_{false};
};

class MemoryTray final : public TrayIcon {
 public:
  MemoryTray(std::weak_ptr<MemoryBackend> backend, TrayIconConfig config)
      : backend_(std::move(backend)), config_(std::move(config)) {}
  const std::string& id() const override { return config_.id; }
  AppHandle app() const override;
  const TrayIconConfig& config() const { return config_; }
  // Hands the event to the icon's handler at once (the caller acts as the loop).
  void emit(const TrayEvent& event) const;
  // A click event of this icon with the given button and state.
  void click(MouseButton button, MouseButtonState state) const;

 private:
  std::weak_ptr<MemoryBackend> backend_;
  TrayIconConfig config_;
};

// The outcome of one page call sent through dispatch.
class PageCall {
 public:
  bool handled() const;  // some handler knew the command
  bool answered() const;
  bool ok() const;     // resolved (true) or rejected (false); false while unanswered
  Json value() const;  // the answer; null while unanswered
  std::thread::id answered_on() const;
  // Waits for an answer given on another thread; false if none came in time.
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  friend class MemoryBackend;
  struct Channel;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool handled_ = false;
  bool answered_ = false;
  bool ok_ = false;
  Json value_;
  std::thread::id answered_on_;
};

struct RecordedDialog {
  MessageDialog dialog;
  bool answered = false;
};

struct RecordedPopup {
  std::string window;
  Menu menu;
};

class MemoryBackend final : public Backend, public std::enable_shared_from_this<MemoryBackend> {
 public:
  // `builder` supplies the facilities and handlers, as for run().
  static std::shared_ptr<MemoryBackend> create(context::ApplicationContext context, AppBuilder builder = {});
  ~MemoryBackend() override;

  AppHandle handle();

  // Backend
  const context::ApplicationContext& context() const override { return context_; }
  async::Runtime& runtime() override { return *runtime_; }
  WindowRef get_window(std::string_view label) const override;
  std::vector<WindowRef> windows() const override;
  std::expected<WindowRef, std::string> create_window(WindowConfig config) override;
  std::expected<void, std::string> set_menu(Menu menu) override;
  std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray(TrayIconConfig config) override;
  void show_message_dialog(MessageDialog dialog, DialogAnswerHandler on_answer) override;
  std::expected<void, std::string> open_url(std::string url) override;
  void exit(int code) override;
  void restart() override;
  void post_to_main(std::function<void()> fn) override;
  bool on_main_thread() const override;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  std::shared_ptr<void> state(std::type_index type) const override;
  void manage(std::type_index type, std::shared_ptr<void> value) override;
  std::expected<std::vector<Monitor>, std::string> available_monitors() const override;
  std::expected<std::optional<Monitor>, std::string> primary_monitor() const override;
  std::expected<PhysicalPosition, std::string> cursor_position() const override;

  // --- start-up as run() takes it (build_application, then run_setup): the default menu,
  // the facilities in order, then the setup routine at once. The first failure is returned
  // as the whole message run() ends the process with.
  std::expected<void, std::string> start();
  // Its two halves, for a test that changes the backend between them.
  std::expected<void, std::string> build();
  std::expected<void, std::string> ready();

  // --- the log: "main.show", "floating.set_position(1720,100)", "summon.eval(<script>)",
  // "app.exit(0)", ...; queries ("floating.current_monitor?") only in log_with_queries.
  // An operation is logged when it runs, on the main thread.
  std::vector<std::string> log() const;
  std::vector<std::string> log_with_queries() const;
  std::vector<std::string> take_log();  // log(), then forgets everything recorded so far
  // Operations asked for on another thread: each was posted and ran on the main thread.
  std::vector<std::string> off_main_operations() const;

  // --- windows
  std::shared_ptr<MemoryWindow> window(std::string_view label) const;
  // The window goes away as if destroyed: it is gone when the handlers see Destroyed, and
  // is taken off the list after them.
  void destroy_window(std::string_view label);
  // Hands the event to every window-event handler in order; true unless a close
  // request was refused. An unrefused close request destroys the window.
  bool send_window_event(std::string_view label, const WindowEvent& event);

  // --- menus and tray
  std::optional<Menu> menu_bar() const;
  std::vector<std::shared_ptr<MemoryTray>> trays() const;
  std::vector<RecordedPopup> popups() const;
  // The next popup_menu call "chooses" this id: its menu event is queued (see pump).
  void choose_in_next_popup(std::string id);
  // Hands a menu event to every menu-event handler at once; the default menu's quit item
  // (default_quit_id) exits with 0 instead.
  void send_menu_event(std::string id);

  // --- dialogs
  std::vector<RecordedDialog> dialogs() const;
  // Ends dialog `index` as if the button with that label was pressed (nullopt: closed
  // otherwise). Its handler runs on a thread of its own, which this joins; returns that
  // thread's id, or nullopt when there is no such unanswered dialog.
  std::optional<std::thread::id> answer_dialog(std::size_t index, std::optional<std::string> pressed_label);

  // --- application
  // The status the process would end with: the first exit asked for, or
  // start_failure_status once start-up has failed.
  std::optional<int> exit_code() const;
  // A restart asks for the exit with 0, as it ends this process; counted here.
  int restart_count() const;
  std::vector<std::string> opened_urls() const;
  void set_app_data_dir(std::expected<std::filesystem::path, std::string> dir);
  // The desktop's monitors (the first is the primary one; default: default_monitor())
  // and the pointer's place.
  void set_monitors(std::vector<Monitor> monitors);
  void set_cursor_position(PhysicalPosition p);
  // Makes an application operation or query ("create_window", "set_menu", "create_tray",
  // "open_url", "available_monitors", "primary_monitor", "cursor_position") fail with
  // `error` until cleared (nullopt).
  void fail(std::string name, std::optional<std::string> error);

  // --- the main-thread queue
  std::size_t pending() const;
  // Runs queued work, including work queued meanwhile, until the queue is empty or `most`
  // items have run; returns how many ran.
  std::size_t pump(std::size_t most = std::numeric_limits<std::size_t>::max());
  // Runs queued work as it comes, from any thread, until `done` holds (checked after each
  // item and while waiting) or `limit` has passed; returns whether it holds.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // --- page calls, through the path every backend shares (dispatch_page_call), from the
  // queue (see pump): the call's answer, and whether it was handled, come once it has run.
  // framework commands ("<module>.<command>") are checked with check_command_access and
  // run by their module (window, app, or a facility); other names go to the command
  // handler; an unhandled name is rejected with command_not_found_text. `url`
  // "pebblekin://localhost/..." is a local page, anything else a remote one.
  std::shared_ptr<const PageCall> invoke(std::string_view window_label, std::string command, InvokeBody body,
                                         std::string url = "pebblekin://localhost/");

  // Used by windows and trays.
  void record(std::string text, bool is_query = false, bool posted = false);
  const AppBuilder& builder() const { return builder_; }

 private:
  MemoryBackend(context::ApplicationContext context, AppBuilder builder);
  std::optional<std::string> failure(std::string_view name) const;
  // The failure set for `name`, or the refusal of main-thread work asked for elsewhere.
  std::optional<std::string> refusal(std::string_view name, std::string_view off_main_text) const;
  void popup_closed(std::optional<std::string> choice);
  friend class MemoryWindow;

  struct Entry {
    std::string text;
    bool query;
    bool posted;
  };

  context::ApplicationContext context_;
  AppBuilder builder_;
  std::thread::id main_thread_;
  std::unique_ptr<async::Runtime> runtime_;

  mutable std::mutex mutex_;
  std::vector<Entry> log_;
  std::map<std::string, std::shared_ptr<MemoryWindow>, std::less<>> windows_;
  std::optional<Menu> menu_bar_;
  std::vector<std::shared_ptr<MemoryTray>> trays_;
  std::vector<RecordedPopup> popups_;
  std::optional<std::string> next_popup_choice_;
  struct Dialog {
    MessageDialog dialog;
    DialogAnswerHandler handler;
    bool answered = false;
  };
  std::vector<Dialog> dialogs_;
  ExitRequest exit_;
  std::atomic<bool> start_failed_{false};
  int restarts_ = 0;
  std::vector<std::string> opened_urls_;
  std::expected<std::filesystem::path, std::string> app_data_dir_;
  std::map<std::string, std::string, std::less<>> failures_;
  std::deque<std::function<void()>> queue_;
  std::condition_variable queued_;
  std::vector<Monitor> monitors_{default_monitor()};
  PhysicalPosition cursor_{};
  AppStates states_;
};

}  // namespace pk::desktop::memory
