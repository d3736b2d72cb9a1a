/*
 * Implements a desktop backend whose windows, trays, menus, dialogs and monitors are plain state
 * guarded by mutexes, and appends each operation as text to a log that can be read back. Main-loop
 * work goes into a queue that runs only when pump or run_until is called, on the calling thread;
 * the thread that constructed the backend counts as main. Window operations called off that thread
 * are posted and logged as posted, while queries and some app calls off it are refused. fail()
 * makes a named operation report an error. Window reveal, held evaluations and popup choices are
 * simulated so their callbacks arrive through the queue.
 */
#include "desktop/memory/memory_backend.hpp"

#include <algorithm>
#include <asio/thread_pool.hpp>
#include <utility>

#include "desktop/run_support.hpp"

namespace pk::desktop::memory {

namespace {

// Items appear by id, submenus as id[children] and any other entry as '-'. So item a, then submenu
// s holding b and a separator, gives "a,s[b,-]".
std::string menu_ids(const std::vector<MenuEntry>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    if (!out.empty()) out += ',';
    if (const auto* item = std::get_if<MenuItem>(&entry)) out += item->id;
    else if (const auto* sub = std::get_if<Submenu>(&entry)) out += sub->id + "[" + menu_ids(sub->items) + "]";
    else out += '-';
  }
  return out;
}

}  // namespace

// The monitor every new window starts on: memory-0, 1920x1080.
Monitor default_monitor() {
  Monitor m;
  m.name = "memory-0";
  m.size = {1920, 1080};
  return m;
}

// ---------------------------------------------------------------------------------
// MemoryWindow

MemoryWindow::MemoryWindow(std::weak_ptr<MemoryBackend> backend, WindowConfig config)
    : backend_(std::move(backend)), config_(std::move(config)) {
  state_.visible = config_.visible;
  state_.decorated = config_.decorations;
  state_.always_on_top = config_.always_on_top;
  state_.resizable = config_.resizable;
  state_.title = config_.title;
  state_.size = {static_cast<std::uint32_t>(config_.inner_size.width),
                 static_cast<std::uint32_t>(config_.inner_size.height)};
  state_.monitor = default_monitor();
}

AppHandle MemoryWindow::app() const {
  auto backend = backend_.lock();
  return backend ? backend->handle() : AppHandle();
}

WindowState MemoryWindow::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Changes state directly under the lock, with no log entry and no thread or gone check, unlike
// operation.
void MemoryWindow::update(const std::function<void(WindowState&)>& change) {
  std::lock_guard lock(mutex_);
  change(state_);
}

// A present error makes later calls of the named operation fail with it; nullopt clears it.
void MemoryWindow::fail(std::string name, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  if (error) failures_[std::move(name)] = std::move(*error);
  else failures_.erase(name);
}

std::vector<std::string> MemoryWindow::evaluated_scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

std::optional<std::string> MemoryWindow::failure(std::string_view name) const {
  std::lock_guard lock(mutex_);
  if (auto it = failures_.find(name); it != failures_.end()) return it->second;
  return std::nullopt;
}

void MemoryWindow::operation(std::string text, std::function<void(WindowState&)> change) {
  auto backend = backend_.lock();
  if (!backend || gone_) return;
  if (!backend->on_main_thread()) {
    std::weak_ptr<MemoryWindow> weak = weak_from_this();
    backend->post_to_main([weak, text = std::move(text), change = std::move(change)] {
      auto self = weak.lock();
      auto b = self ? self->backend_.lock() : nullptr;
      // Checked again on the loop, since the window may have been destroyed between posting and
      // running.
      if (!b || self->gone_) return;
      b->record(self->label() + "." + text, false, true);
      std::lock_guard lock(self->mutex_);
      if (change) change(self->state_);
    });
    return;
  }
  backend->record(label() + "." + text);
  std::lock_guard lock(mutex_);
  if (change) change(state_);
}

std::optional<std::string> MemoryWindow::refusal() const {
  // A gone window gets the gone text even when it is also asked off the main thread.
  if (gone_) return std::string(window_gone_text);
  auto backend = backend_.lock();
  if (!backend || !backend->on_main_thread()) return std::string(window_query_off_main_text);
  return std::nullopt;
}

void MemoryWindow::show() { show_with("show", {}, nullptr); }

void MemoryWindow::reveal(std::string script, std::function<void()> in_sight) {
  show_with("reveal(" + script + ")", script, std::move(in_sight));
}

void MemoryWindow::show_with(std::string text, std::string script, std::function<void()> in_sight) {
  std::weak_ptr<MemoryWindow> weak = weak_from_this();
  operation(std::move(text), [this, weak, script = std::move(script), in_sight = std::move(in_sight)](WindowState& s) {
    auto backend = backend_.lock();
    if (!backend) return;
    // The script is recorded even when the window was already visible.
    if (!script.empty()) scripts_.push_back(script);
    if (s.visible) {
      // On screen already: the page takes the script where it stands.
      if (in_sight && s.revealed) backend->post_to_main(in_sight);
      else if (in_sight) in_sight_.push_back(in_sight);
      return;
    }
    s.visible = true;
    // Every show and hide bumps shows_, and a draw carries the serial it was made for. For
    // example, a show gives serial 1 and a hide makes shows_ 2, so the draw for serial 1 then does
    // nothing.
    const unsigned serial = ++shows_;
    in_sight_.clear();
    // Revealed at once when the config says so, or when the page had already drawn and this show
    // brings no script to wait for.
    s.revealed = config_.reveal == Reveal::at_once || (drawn_ && script.empty());
    if (s.revealed) {
      if (in_sight) backend->post_to_main(in_sight);
      return;
    }
    if (in_sight) in_sight_.push_back(in_sight);
    // Its page draws on the loop once the show's script has settled, as a page would finish.
    auto draw = [weak, serial] {
      if (auto self = weak.lock(); self && !self->gone_) self->come_into_sight(serial, true);
    };
    // A show with a script, made while evaluations are held, waits with them until
    // hold_evaluations(false) releases it.
    if (!script.empty() && evaluations_held_) {
      held_evaluations_.push_back(std::move(draw));
    } else {
      backend->post_to_main(std::move(draw));
    }
  });
}

void MemoryWindow::come_into_sight(unsigned serial, bool drawn) {
  std::vector<std::function<void()>> told;
  {
    std::lock_guard lock(mutex_);
    // A stale serial, a hidden window or an earlier reveal end it here, so only the first reveal
    // of a show counts.
    if (serial != shows_ || !state_.visible || state_.revealed) return;
    state_.revealed = true;
    // drawn_ tells whether the page really drew. A reveal forced by pass_reveal_limit leaves it
    // false, so the next plain show waits for a draw again.
    drawn_ = drawn;
    // Focus asked for before the reveal is granted now, unless the window was minimised meanwhile.
    // The request is spent either way.
    if (std::exchange(focus_on_reveal_, false) && !state_.minimized) state_.focused = true;
    told = std::exchange(in_sight_, {});
  }
  // The waiting callbacks are posted outside the window lock.
  if (auto backend = backend_.lock()) {
    for (auto& op : told) backend->post_to_main(std::move(op));
  }
}

void MemoryWindow::pass_reveal_limit() {
  unsigned serial = 0;
  {
    std::lock_guard lock(mutex_);
    // The serial is read now, so a hide or new show before the posted step runs turns it into a
    // no-op.
    serial = shows_;
  }
  // Shown as it stands, it takes input once the page has drawn in it: on the loop.
  auto backend = backend_.lock();
  if (!backend) return;
  std::weak_ptr<MemoryWindow> weak = weak_from_this();
  backend->post_to_main([weak, serial] {
    if (auto self = weak.lock(); self && !self->gone_) self->come_into_sight(serial, false);
  });
}

void MemoryWindow::hide() {
  operation("hide", [this](WindowState& s) {
    if (s.visible && !s.revealed) drawn_ = false;  // what it waited for has not been seen
    ++shows_;                                      // a reveal under way ends here
    in_sight_.clear();
    s.visible = false;
    s.focused = false;
    focus_on_reveal_ = false;
  });
}

void MemoryWindow::unminimize() {
  operation("unminimize", [](WindowState& s) { s.minimized = false; });
}

// Focus only takes on a visible window that is not minimised, as on the desktop.
void MemoryWindow::set_focus() {
  operation("set_focus", [this](WindowState& s) {
    if (!s.visible || s.minimized) return;
    if (s.revealed) {
      s.focused = true;
    } else {
      // Before the reveal, the request is stored and then applied by come_into_sight.
      focus_on_reveal_ = true;
    }
  });
}

void MemoryWindow::set_always_on_top(bool on) {
  operation(std::string("set_always_on_top(") + (on ? "true" : "false") + ")",
            [on](WindowState& s) { s.always_on_top = on; });
}

void MemoryWindow::set_position(PhysicalPosition p) {
  operation("set_position(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")",
            [p](WindowState& s) { s.position = p; });
}

void MemoryWindow::set_size(PhysicalSize sz) {
  operation("set_size(" + std::to_string(sz.width) + "," + std::to_string(sz.height) + ")",
            [sz](WindowState& s) { s.size = sz; });
}

// Like the window manager's close button: the request reaches the handlers through
// the loop, and the window goes only if none refused it.
void MemoryWindow::close() {
  // Logged like any operation but leaves the state alone. The window goes only through
  // send_window_event.
  operation("close", nullptr);
  auto backend = backend_.lock();
  if (!backend) return;
  std::weak_ptr<MemoryBackend> weak = backend;
  std::string name = label();
  // Posted by label, so the request finds whatever window holds that label when the loop runs it.
  backend->post_to_main([weak, name] {
    if (auto b = weak.lock()) b->send_window_event(name, CloseRequested{});
  });
}

template <class T>
Query<T> MemoryWindow::query(std::string_view name, T WindowState::*field) const {
  if (auto refused = refusal()) return std::unexpected(*refused);
  if (auto backend = backend_.lock()) backend->record(label() + "." + std::string(name) + "?", true);
  if (auto error = failure(name)) return std::unexpected(*error);
  std::lock_guard lock(mutex_);
  return state_.*field;
}

// Inner and outer share one position and one size, so both report the same values.
Query<PhysicalPosition> MemoryWindow::outer_position() const { return query("outer_position", &WindowState::position); }
Query<PhysicalPosition> MemoryWindow::inner_position() const { return query("inner_position", &WindowState::position); }
Query<PhysicalSize> MemoryWindow::outer_size() const { return query("outer_size", &WindowState::size); }
Query<PhysicalSize> MemoryWindow::inner_size() const { return query("inner_size", &WindowState::size); }
Query<double> MemoryWindow::scale_factor() const { return query("scale_factor", &WindowState::scale_factor); }
Query<std::optional<Monitor>> MemoryWindow::current_monitor() const {
  return query("current_monitor", &WindowState::monitor);
}
Query<bool> MemoryWindow::is_minimized() const { return query("is_minimized", &WindowState::minimized); }
Query<bool> MemoryWindow::is_visible() const { return query("is_visible", &WindowState::visible); }
Query<bool> MemoryWindow::is_focused() const { return query("is_focused", &WindowState::focused); }
Query<bool> MemoryWindow::is_decorated() const { return query("is_decorated", &WindowState::decorated); }
Query<bool> MemoryWindow::is_resizable() const { return query("is_resizable", &WindowState::resizable); }
Query<bool> MemoryWindow::is_always_on_top() const { return query("is_always_on_top", &WindowState::always_on_top); }
Query<bool> MemoryWindow::is_maximized() const { return query("is_maximized", &WindowState::maximized); }
Query<std::string> MemoryWindow::title() const { return query("title", &WindowState::title); }

std::expected<void, std::string> MemoryWindow::start_dragging() {
  // A refused call is not logged; an injected failure is logged first and then returned.
  if (auto refused = refusal()) return std::unexpected(*refused);
  operation("start_dragging", nullptr);
  if (auto error = failure("start_dragging")) return std::unexpected(*error);
  return {};
}

std::expected<void, std::string> MemoryWindow::eval(std::string script) {
  // A gone window refuses with no log entry. An injected eval failure is logged, but the script is
  // not kept.
  if (gone_) return std::unexpected(std::string(window_gone_text));
  if (auto error = failure("eval")) {
    operation("eval(" + script + ")", nullptr);  // asked for, and not handed over
    return std::unexpected(*error);
  }
  // Handed over now; the page gets it on the main thread, as on GTK.
  std::weak_ptr<MemoryWindow> weak = weak_from_this();
  // Goes through operation, so off the main thread the script is kept only when the queue runs.
  operation("eval(" + script + ")", [weak, script](WindowState& s) {
    auto self = weak.lock();
    if (!self) return;
    if (!s.visible) self->drawn_ = false;  // its last picture is out of date
    self->scripts_.push_back(script);
  });
  return {};
}

std::expected<void, std::string> MemoryWindow::eval_then(std::string script, EvalDone done) {
  // done runs only if eval accepted the script; otherwise the eval's error comes back and done is
  // never called.
  if (auto handed = eval(std::move(script)); !handed) return handed;
  std::expected<void, std::string> outcome;
  // The outcome is fixed here, from the "evaluation" failure as it stands now.
  if (auto error = failure("evaluation")) outcome = std::unexpected(*error);
  // Its outcome is dropped when the window goes first, as a gone page never answers.
  std::weak_ptr<MemoryWindow> weak = weak_from_this();
  auto finish = [weak, done = std::move(done), outcome] {
    auto self = weak.lock();
    if (!self || self->gone_) return;
    if (done) done(outcome);
  };
  {
    std::lock_guard lock(mutex_);
    // While evaluations are held, the finish waits in held_evaluations_ behind any held draws, in
    // order.
    if (evaluations_held_) {
      held_evaluations_.push_back(std::move(finish));
      return {};
    }
  }
  if (auto backend = backend_.lock()) backend->post_to_main(std::move(finish));
  return {};
}

void MemoryWindow::hold_evaluations(bool held) {
  std::vector<std::function<void()>> finished;
  {
    std::lock_guard lock(mutex_);
    evaluations_held_ = held;
    // Releasing posts every held step in the order it was held. Holding again only stops new ones.
    if (!held) finished = std::exchange(held_evaluations_, {});
  }
  if (auto backend = backend_.lock()) {
    for (auto& f : finished) backend->post_to_main(std::move(f));
  }
}

void MemoryWindow::run_editing_command(EditingCommand command) {
  static constexpr std::string_view names[] = {"undo", "redo", "cut", "copy", "paste"};
  operation("run_editing_command(" + std::string(names[static_cast<std::size_t>(command)]) + ")", nullptr);
}

std::expected<void, std::string> MemoryWindow::popup_menu(const Menu& menu, std::function<void()> closed) {
  if (auto refused = refusal()) return std::unexpected(*refused);
  // The menu shows in the log as its ids, for example popup_menu(a,s[b,-]).
  operation("popup_menu(" + menu_ids(menu.items) + ")", nullptr);
  auto backend = backend_.lock();
  if (!backend) return std::unexpected(std::string("the application has gone"));
  if (auto error = failure("popup_menu")) return std::unexpected(*error);
  std::optional<std::string> choice;
  {
    std::lock_guard lock(backend->mutex_);
    backend->popups_.push_back({label(), menu});
    // The choice set by choose_in_next_popup goes to this popup alone. Later popups close with no
    // choice until another is set.
    choice = std::exchange(backend->next_popup_choice_, std::nullopt);
  }
  // The choice's menu event is queued before closed, so a pump delivers the event first.
  backend->popup_closed(std::move(choice));
  if (closed) backend->post_to_main(std::move(closed));
  return {};
}

// ---------------------------------------------------------------------------------
// MemoryTray

AppHandle MemoryTray::app() const {
  auto backend = backend_.lock();
  return backend ? backend->handle() : AppHandle();
}

void MemoryTray::emit(const TrayEvent& event) const {
  // Runs the handler at once on the caller's thread, with no queue in between.
  if (config_.on_event) config_.on_event(*this, event);
}

void MemoryTray::click(MouseButton button, MouseButtonState state) const {
  TrayEvent event;
  event.id = config_.id;
  // Only id and kind are set; position and rect stay at their defaults.
  event.kind = TrayClick{button, state};
  emit(event);
}

// ---------------------------------------------------------------------------------
// PageCall

bool PageCall::handled() const {
  std::lock_guard lock(mutex_);
  return handled_;
}
bool PageCall::answered() const {
  std::lock_guard lock(mutex_);
  return answered_;
}
bool PageCall::ok() const {
  std::lock_guard lock(mutex_);
  // An unanswered call counts as not ok, whatever ok_ holds.
  return answered_ && ok_;
}
Json PageCall::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}
std::thread::id PageCall::answered_on() const {
  std::lock_guard lock(mutex_);
  return answered_on_;
}
bool PageCall::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // True only if an answer came within the timeout; the predicate also covers spurious wakeups.
  return cv_.wait_for(lock, timeout, [this] { return answered_; });
}

// ---------------------------------------------------------------------------------
// MemoryBackend

MemoryBackend::MemoryBackend(context::ApplicationContext context, AppBuilder builder)
    : context_(std::move(context)),
      builder_(std::move(builder)),
      main_thread_(std::this_thread::get_id()),
      runtime_(std::make_unique<async::Runtime>(2)),
      app_data_dir_(std::unexpected(std::string("no application data directory was set"))) {}

std::shared_ptr<MemoryBackend> MemoryBackend::create(context::ApplicationContext context, AppBuilder builder) {
  // Always hands out shared ownership, which handle() and the windows and trays it makes rely on
  // through shared_from_this and weak_from_this.
  return std::shared_ptr<MemoryBackend>(new MemoryBackend(std::move(context), std::move(builder)));
}

// The runtime goes first: its tasks may still reach the rest of the backend. When the
// last handle went inside one of its own tasks, the pool cannot be joined from there;
// another thread joins it once that task has returned.
MemoryBackend::~MemoryBackend() {
  auto executor = runtime_->executor();
  // Only a thread_pool executor can tell whether this thread is one of its own; any other runtime
  // is reset here directly.
  const auto* pool = executor.target<asio::thread_pool::executor_type>();
  if (pool && pool->running_in_this_thread()) {
    std::thread([runtime = std::move(runtime_)]() mutable { runtime.reset(); }).detach();
    return;
  }
  runtime_.reset();
}

// Works only while the backend is owned by a shared_ptr, as create ensures.
AppHandle MemoryBackend::handle() { return AppHandle(shared_from_this()); }

// is_query marks reads, which log() leaves out. posted marks steps run from the queue, listed by
// off_main_operations().
void MemoryBackend::record(std::string text, bool is_query, bool posted) {
  std::lock_guard lock(mutex_);
  log_.push_back({std::move(text), is_query, posted});
}

std::optional<std::string> MemoryBackend::failure(std::string_view name) const {
  std::lock_guard lock(mutex_);
  if (auto it = failures_.find(name); it != failures_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> MemoryBackend::refusal(std::string_view name, std::string_view off_main_text) const {
  // An injected failure comes before the thread check, so it is reported on any thread.
  if (auto error = failure(name)) return error;
  if (!on_main_thread()) return std::string(off_main_text);
  return std::nullopt;
}

void MemoryBackend::fail(std::string name, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  if (error) failures_[std::move(name)] = std::move(*error);
  else failures_.erase(name);
}

WindowRef MemoryBackend::get_window(std::string_view label) const { return window(label); }

std::shared_ptr<MemoryWindow> MemoryBackend::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  // Returns a shared owner, so the window stays alive while the caller holds it even after
  // destruction.
  if (auto it = windows_.find(label); it != windows_.end()) return it->second;
  return nullptr;
}

std::vector<WindowRef> MemoryBackend::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<WindowRef> out;
  for (const auto& [label, window] : windows_) out.push_back(window);  // by label, as on GTK
  return out;
}

std::expected<WindowRef, std::string> MemoryBackend::create_window(WindowConfig config) {
  // Logged before any check, so refused creations appear in the log too.
  record("app.create_window(" + config.label + ")");
  if (auto error = refusal("create_window", create_window_off_main_text)) return std::unexpected(*error);
  if (config.label.empty()) return std::unexpected(std::string("a window needs a label"));
  auto window = std::make_shared<MemoryWindow>(weak_from_this(), std::move(config));
  std::lock_guard lock(mutex_);
  // The check and the insertion happen under one lock, so two callers cannot both add the same
  // label.
  if (windows_.contains(window->label())) {
    return std::unexpected("a window labelled " + window->label() + " already exists");
  }
  windows_.emplace(window->label(), window);
  return window;
}

void MemoryBackend::destroy_window(std::string_view label) {
  auto gone = window(label);
  // The exchange makes destruction happen once; a repeat, or an unknown label, does nothing.
  if (!gone || gone->gone_.exchange(true)) return;
  // As on GTK: gone for the handlers, still listed while they run.
  for (const auto& handler : builder_.window_event_handlers) handler(*gone, Destroyed{});
  std::lock_guard lock(mutex_);
  // Only an entry still holding this same window is erased, so a new window that took the label
  // meanwhile stays.
  if (auto it = windows_.find(label); it != windows_.end() && it->second == gone) windows_.erase(it);
}

bool MemoryBackend::send_window_event(std::string_view label, const WindowEvent& event) {
  auto target = window(label);
  // An unknown label counts as delivered.
  if (!target) return true;
  for (const auto& handler : builder_.window_event_handlers) handler(*target, event);
  if (const auto* close = std::get_if<CloseRequested>(&event)) {
    // If a handler set the refusal the event carries, the window stays. Otherwise the close
    // destroys it once every handler has seen it.
    if (*close->refused) return false;
    destroy_window(label);
  }
  return true;
}

std::expected<void, std::string> MemoryBackend::set_menu(Menu menu) {
  record("app.set_menu(" + menu_ids(menu.items) + ")");
  if (auto error = refusal("set_menu", set_menu_off_main_text)) return std::unexpected(*error);
  std::lock_guard lock(mutex_);
  menu_bar_ = std::move(menu);
  return {};
}

std::optional<Menu> MemoryBackend::menu_bar() const {
  std::lock_guard lock(mutex_);
  return menu_bar_;
}

std::expected<std::shared_ptr<TrayIcon>, std::string> MemoryBackend::create_tray(TrayIconConfig config) {
  record("app.create_tray(" + config.id + ")");
  if (auto error = refusal("create_tray", create_tray_off_main_text)) return std::unexpected(*error);
  auto tray = std::make_shared<MemoryTray>(weak_from_this(), std::move(config));
  std::lock_guard lock(mutex_);
  // Trays are kept in creation order and never removed here.
  trays_.push_back(tray);
  return tray;
}

std::vector<std::shared_ptr<MemoryTray>> MemoryBackend::trays() const {
  std::lock_guard lock(mutex_);
  return trays_;
}

std::vector<RecordedPopup> MemoryBackend::popups() const {
  std::lock_guard lock(mutex_);
  return popups_;
}

void MemoryBackend::choose_in_next_popup(std::string id) {
  std::lock_guard lock(mutex_);
  next_popup_choice_ = std::move(id);
}

void MemoryBackend::popup_closed(std::optional<std::string> choice) {
  // No choice means the menu closed without one, so no event is sent.
  if (!choice) return;
  std::weak_ptr<MemoryBackend> weak = weak_from_this();
  post_to_main([weak, id = std::move(*choice)] {
    if (auto b = weak.lock()) b->send_menu_event(id);
  });
}

void MemoryBackend::send_menu_event(std::string id) {
  // The default quit item exits with 0 instead of reaching the menu handlers.
  if (id == default_quit_id) {
    exit(0);
    return;
  }
  MenuEvent event{std::move(id)};
  AppHandle app = handle();
  for (const auto& handler : builder_.menu_event_handlers) handler(app, event);
}

void MemoryBackend::show_message_dialog(MessageDialog dialog, DialogAnswerHandler on_answer) {
  record("app.dialog(" + dialog.title + ")");
  std::lock_guard lock(mutex_);
  // Stored unanswered; nothing more happens until answer_dialog is called for its index.
  dialogs_.push_back({std::move(dialog), std::move(on_answer), false});
}

std::vector<RecordedDialog> MemoryBackend::dialogs() const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedDialog> out;
  for (const auto& d : dialogs_) out.push_back({d.dialog, d.answered});
  return out;
}

std::optional<std::thread::id> MemoryBackend::answer_dialog(std::size_t index,
                                                            std::optional<std::string> pressed_label) {
  DialogAnswerHandler handler;
  bool answer = false;
  {
    std::lock_guard lock(mutex_);
    // An index out of range or already answered returns nothing, so each dialog's handler runs at
    // most once.
    if (index >= dialogs_.size() || dialogs_[index].answered) return std::nullopt;
    dialogs_[index].answered = true;
    handler = std::move(dialogs_[index].handler);
    answer = dialog_answer(dialogs_[index].dialog, pressed_label);
  }
  std::thread::id id;
  // The handler runs on a new thread that is joined before returning, so it runs off the caller's
  // thread yet finishes first. The returned id names that thread.
  std::thread waiter([&] {
    id = std::this_thread::get_id();
    if (handler) handler(answer);
  });
  waiter.join();
  return id;
}

std::expected<void, std::string> MemoryBackend::open_url(std::string url) {
  record("app.open_url(" + url + ")");
  // An injected failure comes before the empty-address check.
  if (auto error = failure("open_url")) return std::unexpected(*error);
  if (url.empty()) return std::unexpected(std::string(no_address_text));
  std::lock_guard lock(mutex_);
  opened_urls_.push_back(std::move(url));
  return {};
}

std::vector<std::string> MemoryBackend::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

void MemoryBackend::exit(int code) {
  record("app.exit(" + std::to_string(code) + ")");
  exit_.request(code);
}

std::optional<int> MemoryBackend::exit_code() const {
  // A failed start reports start_failure_status, whatever exit was requested.
  if (start_failed_) return start_failure_status;
  return exit_.code();
}

// The process ends here and the executable starts again: as far as this process goes, an
// exit with 0 that no later request changes.
void MemoryBackend::restart() {
  record("app.restart");
  {
    std::lock_guard lock(mutex_);
    ++restarts_;
  }
  exit_.request(0);
}

int MemoryBackend::restart_count() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

void MemoryBackend::post_to_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  // Notified after unlocking; this wakes run_until's wait as soon as work arrives.
  queued_.notify_all();
}

std::size_t MemoryBackend::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

// Runs at most `most` tasks in FIFO order on the calling thread. Each runs without the lock, so it
// can post more, which the same call may also run.
std::size_t MemoryBackend::pump(std::size_t most) {
  std::size_t ran = 0;
  while (ran < most) {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next();
    ++ran;
  }
  return ran;
}

bool MemoryBackend::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pump();
    // done is checked after each pump, so work that makes it true ends the loop on that pass.
    if (done()) return true;
    std::unique_lock lock(mutex_);
    // Woken by new work; checked again now and then for a condition that no work signals.
    const auto wake = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    queued_.wait_until(lock, wake, [this] { return !queue_.empty(); });
    // Gives up only when the deadline has passed with nothing queued, and then reports done() one
    // last time. With a 100 ms limit and an idle queue, that is about five 20 ms waits.
    if (queue_.empty() && std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return done();
    }
  }
}

// Main is the thread that constructed the backend.
bool MemoryBackend::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

std::expected<std::filesystem::path, std::string> MemoryBackend::app_data_dir() const {
  std::lock_guard lock(mutex_);
  // Holds an error text until set_app_data_dir supplies a path.
  return app_data_dir_;
}

void MemoryBackend::set_app_data_dir(std::expected<std::filesystem::path, std::string> dir) {
  std::lock_guard lock(mutex_);
  app_data_dir_ = std::move(dir);
}

void MemoryBackend::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void MemoryBackend::set_cursor_position(PhysicalPosition p) {
  std::lock_guard lock(mutex_);
  cursor_ = p;
}

std::expected<std::vector<Monitor>, std::string> MemoryBackend::available_monitors() const {
  if (auto error = refusal("available_monitors", display_query_off_main_text)) return std::unexpected(*error);
  std::lock_guard lock(mutex_);
  return monitors_;
}

std::expected<std::optional<Monitor>, std::string> MemoryBackend::primary_monitor() const {
  if (auto error = refusal("primary_monitor", display_query_off_main_text)) return std::unexpected(*error);
  std::lock_guard lock(mutex_);
  // No monitors means no primary one rather than an error; otherwise the first one given is
  // primary.
  if (monitors_.empty()) return std::optional<Monitor>();
  return std::optional<Monitor>(monitors_.front());
}

std::expected<PhysicalPosition, std::string> MemoryBackend::cursor_position() const {
  if (auto error = refusal("cursor_position", display_query_off_main_text)) return std::unexpected(*error);
  std::lock_guard lock(mutex_);
  return cursor_;
}

std::shared_ptr<void> MemoryBackend::state(std::type_index type) const { return states_.get(type); }

void MemoryBackend::manage(std::type_index type, std::shared_ptr<void> value) {
  states_.manage(type, std::move(value));
}

namespace {

// The texts of the log entries `keep` accepts, in order.
template <class Log, class Keep>
std::vector<std::string> texts_where(const Log& log, Keep keep) {
  std::vector<std::string> out;
  for (const auto& e : log) {
    if (keep(e)) out.push_back(e.text);
  }
  return out;
}

}  // namespace

std::vector<std::string> MemoryBackend::log() const {
  std::lock_guard lock(mutex_);
  // Queries are left out; log_with_queries keeps them.
  return texts_where(log_, [](const auto& e) { return !e.query; });
}

std::vector<std::string> MemoryBackend::log_with_queries() const {
  std::lock_guard lock(mutex_);
  return texts_where(log_, [](const auto&) { return true; });
}

std::vector<std::string> MemoryBackend::take_log() {
  // Returns only the non-query texts but clears every entry, queries included.
  auto out = log();
  std::lock_guard lock(mutex_);
  log_.clear();
  return out;
}

std::vector<std::string> MemoryBackend::off_main_operations() const {
  std::lock_guard lock(mutex_);
  // Only entries marked posted: operations called off the main thread and later run from the
  // queue.
  return texts_where(log_, [](const auto& e) { return e.posted; });
}

}  // namespace pk::desktop::memory
