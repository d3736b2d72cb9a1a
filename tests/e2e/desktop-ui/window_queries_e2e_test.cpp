// A window's queries read GTK state, which only the main thread may touch: asked from any
// other thread they refuse rather than race the loop.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "desktop/gtk/gtk_backend.hpp"
#include "tests/support/backend_contract.hpp"

namespace pk::desktop::gtk {
namespace {

constexpr const char* off_main_text = "window queries run on the main thread";

// The error a query answered with, or "" when it answered.
template <class T>
std::string error_of(const Query<T>& q) {
  return q ? std::string() : q.error();
}

TEST(WindowQueries, AskedOffTheMainThreadTheyRefuse) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto backend = GtkBackend::create(AppBuilder{}, contract::contract_context());
  auto made = backend->create_window(contract::hidden_window("asked"));
  ASSERT_TRUE(made) << made.error();
  const WindowRef w = *made;

  const struct {
    const char* name;
    std::function<std::string()> ask;
  } cases[] = {
      {"outer_position", [&] { return error_of(w->outer_position()); }},
      {"inner_size", [&] { return error_of(w->inner_size()); }},
      {"scale_factor", [&] { return error_of(w->scale_factor()); }},
      {"current_monitor", [&] { return error_of(w->current_monitor()); }},
      {"is_visible", [&] { return error_of(w->is_visible()); }},
      {"is_minimizable", [&] { return error_of(w->is_minimizable()); }},
      {"title", [&] { return error_of(w->title()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ask(), "") << "answers on the main thread";
    std::string off_main;
    std::thread([&] { off_main = c.ask(); }).join();
    EXPECT_EQ(off_main, off_main_text);
  }
}

}  // namespace
}  // namespace pk::desktop::gtk
