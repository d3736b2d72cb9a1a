#pragma once
// A shell on the in-memory backend: the real handlers, the real window definitions.
#include <gtest/gtest.h>

#include <unistd.h>
#include <array>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "context/application_context.hpp"
#include "desktop/memory/memory_backend.hpp"
#include "shell/commands.hpp"
#include "shell/handlers.hpp"
#include "shell/setup.hpp"
#include "tests/support/wait_until.hpp"

namespace pk::shell::testing {

using desktop::Json;
using desktop::memory::MemoryBackend;
using Log = std::vector<std::string>;

using pk::testing::wait_until;

// A 32 x 32 icon whose bytes differ, so a copy can be told from a fresh buffer.
inline const std::array<std::uint8_t, 32 * 32 * 4>& test_icon() {
  static const auto pixels = [] {
    std::array<std::uint8_t, 32 * 32 * 4> p{};
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return p;
  }();
  return pixels;
}

inline context::ApplicationContext test_context() {
  context::ApplicationContext ctx;
  ctx.default_window_icon = context::IconImage{test_icon(), 32, 32};
  return ctx;
}

inline desktop::AppBuilder shell_builder() {
  desktop::AppBuilder b;
  b.invoke_handler(handle_command)
      .on_menu_event(handle_menu_event)
      .setup_routine(shell_setup)
      .on_window_event(handle_main_window_event);
  return b;
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = MemoryBackend::create(test_context(), shell_builder());
    app = backend->handle();
    // The identity file goes here, never into the working directory.
    data_dir = std::filesystem::path(::testing::TempDir()) /
               ("shell-data-" + std::to_string(::getpid()) + "-" + std::to_string(++serial()));
    std::filesystem::remove_all(data_dir);
    backend->set_app_data_dir(data_dir);
    make_window("page");  // the calling page's window, whichever shell windows exist
  }

  // A detached task may still hold the application (an update check that just answered);
  // the backend must not be released last on one of its own workers. Tasks that run for
  // good (the install report) hold nothing of it, so it is always freed here.
  void TearDown() override {
    std::filesystem::remove_all(data_dir);
    app = {};
    wait_until([&] { return backend.use_count() == 1; });
    ASSERT_EQ(backend.use_count(), 1) << "a task still holds the application";
  }

  // The windows shell_setup makes, by their real definitions; the log starts empty.
  void make_windows(std::initializer_list<std::string_view> labels = {"main", "floating", "summon"}) {
    for (auto& config : window_definitions("http://127.0.0.1:9/")) {
      for (auto label : labels) {
        if (config.label == label) {
          ASSERT_TRUE(backend->create_window(config).has_value());
        }
      }
    }
    backend->take_log();
  }

  // A window with any label, for the label-matching cases.
  void make_window(std::string label) {
    desktop::WindowConfig config;
    config.label = std::move(label);
    ASSERT_TRUE(backend->create_window(std::move(config)).has_value());
    backend->take_log();
  }

  std::shared_ptr<const desktop::memory::PageCall> call(std::string command, desktop::InvokeBody body = Json::object(),
                                                        std::string_view from = "page") {
    // As the loop takes it: after what was queued before it, and nothing queued after.
    const auto ahead = backend->pending();
    auto made = backend->invoke(from, std::move(command), std::move(body));
    backend->pump(ahead + 1);
    return made;
  }

  std::shared_ptr<MemoryBackend> backend;
  desktop::AppHandle app;
  std::filesystem::path data_dir;

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }
};

// The operations of show_bubble when the bubble goes to (x, y).
inline Log bubble_ops(int x, int y = 100) {
  return {"main.hide", "floating.set_position(" + std::to_string(x) + "," + std::to_string(y) + ")", "floating.show",
          "floating.set_always_on_top(true)"};
}

inline const Log restore_ops{"main.show", "main.unminimize", "main.set_focus", "floating.hide"};

}  // namespace pk::shell::testing
