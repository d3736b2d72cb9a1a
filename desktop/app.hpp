#pragma once
// The application: builder, handle and the facilities registered with it.
#include <any>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "desktop/dialog.hpp"
#include "desktop/menu.hpp"
#include "desktop/tray.hpp"
#include "desktop/window.hpp"

namespace pk::context {
struct ApplicationContext;
}
namespace pk::async {
class Runtime;
}

namespace pk::desktop {

struct Invocation;
struct Facility;

// The states facilities keep with the application, one value per type. The first value of
// a type stays: one already handed out is never replaced under its holders.
class AppStates {
 public:
  std::shared_ptr<void> get(std::type_index type) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(type);
    return it == values_.end() ? nullptr : it->second;
  }
  void manage(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(mutex_);
    values_.emplace(type, std::move(value));
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

// The first exit request decides the status the process ends with; later ones, made
// while the loop winds down, change nothing.
class ExitRequest {
 public:
  // True for the first request.
  bool request(int code) {
    std::lock_guard lock(mutex_);
    if (code_) return false;
    code_ = code;
    return true;
  }
  std::optional<int> code() const {
    std::lock_guard lock(mutex_);
    return code_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<int> code_;
};

// What a backend (GTK, or the in-memory one for tests) provides behind AppHandle.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual const context::ApplicationContext& context() const = 0;
  virtual async::Runtime& runtime() = 0;
  virtual WindowRef get_window(std::string_view label) const = 0;
  virtual std::vector<WindowRef> windows() const = 0;
  virtual std::expected<WindowRef, std::string> create_window(WindowConfig config) = 0;
  virtual std::expected<void, std::string> set_menu(Menu menu) = 0;
  virtual std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray(TrayIconConfig config) = 0;
  virtual void show_message_dialog(MessageDialog dialog, DialogAnswerHandler on_answer) = 0;
  virtual std::expected<void, std::string> open_url(std::string url) = 0;
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
  virtual void post_to_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
  virtual std::shared_ptr<void> state(std::type_index type) const = 0;
  virtual void manage(std::type_index type, std::shared_ptr<void> value) = 0;

  // Display queries of the window module's commands; a backend that cannot answer says so.
  virtual std::expected<std::vector<Monitor>, std::string> available_monitors() const {
    return std::unexpected(std::string("not supported by this backend"));
  }
  virtual std::expected<std::optional<Monitor>, std::string> primary_monitor() const {
    return std::unexpected(std::string("not supported by this backend"));
  }
  virtual std::expected<PhysicalPosition, std::string> cursor_position() const {
    return std::unexpected(std::string("not supported by this backend"));
  }
};

// Cheap to copy, usable from any thread. UI operations are marshalled to the main
// thread by the backend where needed.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

  const context::ApplicationContext& context() const { return backend_->context(); }
  async::Runtime& runtime() const { return backend_->runtime(); }
  WindowRef get_window(std::string_view label) const { return backend_->get_window(label); }
  std::vector<WindowRef> windows() const { return backend_->windows(); }
  std::expected<WindowRef, std::string> create_window(WindowConfig c) const {
    return backend_->create_window(std::move(c));
  }
  std::expected<void, std::string> set_menu(Menu m) const { return backend_->set_menu(std::move(m)); }
  std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray(TrayIconConfig c) const {
    return backend_->create_tray(std::move(c));
  }
  void show_message_dialog(MessageDialog d, DialogAnswerHandler h) const {
    backend_->show_message_dialog(std::move(d), std::move(h));
  }
  std::expected<void, std::string> open_url(std::string url) const { return backend_->open_url(std::move(url)); }
  // Asks the loop to end the process with `code` once the current handler returns; the
  // first request's code is the one (ExitRequest).
  void exit(int code) const { backend_->exit(code); }
  // Starts the running executable again with its arguments, then exits.
  void restart() const { backend_->restart(); }
  // Queues `fn` for the main thread, from any thread (the main one too): it runs after the
  // current handler has returned.
  void post_to_main(std::function<void()> fn) const { backend_->post_to_main(std::move(fn)); }
  bool on_main_thread() const { return backend_->on_main_thread(); }
  std::expected<std::filesystem::path, std::string> app_data_dir() const { return backend_->app_data_dir(); }

  // State that facilities keep with the application, one value per type (AppStates).
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(backend_->state(std::type_index(typeid(T))));
  }
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    backend_->manage(std::type_index(typeid(T)), std::move(value));
  }

  Backend& backend() const { return *backend_; }
  explicit operator bool() const { return backend_ != nullptr; }

 private:
  std::shared_ptr<Backend> backend_;
};

// A facility of the framework (message dialogs, process control, the update client, the
// URL opener): initialised in registration order with its section of the plugin settings
// (null when absent); it may answer the page commands of its own module.
struct Facility {
  std::string name;
  std::function<std::expected<void, std::string>(const AppHandle&, const nlohmann::json& settings)> init;
  // Framework commands "<name>.<command>": returns false for an unknown command.
  std::function<bool(const std::string& command, Invocation& inv)> command;
  // Scripts the framework adds to every page a window loads: at document start, in the
  // top frame only, after the page bridge's own script.
  std::vector<std::string> page_scripts{};
};

using MenuEventHandler = std::function<void(const AppHandle&, const MenuEvent&)>;
using SetupRoutine = std::function<std::expected<void, std::string>(const AppHandle&)>;

struct AppBuilder {
  std::vector<Facility> facilities;
  // Empty: the default dispatcher, which handles no command. (Invocation is incomplete
  // here, so a default lambda taking it cannot be written in this header.)
  std::function<bool(Invocation)> command_handler;
  std::vector<MenuEventHandler> menu_event_handlers;
  SetupRoutine setup = [](const AppHandle&) -> std::expected<void, std::string> { return {}; };
  std::vector<WindowEventHandler> window_event_handlers;
  // Set: one application per user session. A later launch ends at once, and this runs in
  // the running process instead (main thread).
  std::function<void(const AppHandle&)> second_launch_handler;

  AppBuilder& plugin(Facility f) {
    facilities.push_back(std::move(f));
    return *this;
  }
  AppBuilder& invoke_handler(std::function<bool(Invocation)> h) {
    command_handler = std::move(h);
    return *this;
  }
  AppBuilder& on_menu_event(MenuEventHandler h) {
    menu_event_handlers.push_back(std::move(h));
    return *this;
  }
  AppBuilder& setup_routine(SetupRoutine s) {
    setup = std::move(s);
    return *this;
  }
  AppBuilder& on_window_event(WindowEventHandler h) {
    window_event_handlers.push_back(std::move(h));
    return *this;
  }
  AppBuilder& on_second_launch(std::function<void(const AppHandle&)> h) {
    second_launch_handler = std::move(h);
    return *this;
  }
};

}  // namespace pk::desktop
