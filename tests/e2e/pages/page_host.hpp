#pragma once
// A small WebKitGTK host for the application's own pages: one transparent, undecorated
// window with one web view that loads the compiled-in asset set through the local page
// scheme, with a recording stand-in for the page bridge installed before any page script.
#include <cairo.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace pk::test {

class PageHost {
 public:
  // The shell's own window of that label ("floating", "summon"), by its definition's size;
  // `label` is also the window label the stand-in bridge reports to the page.
  explicit PageHost(std::string label);
  // A window of another size, for a page in a window it was not made for.
  PageHost(std::string label, int width, int height);
  ~PageHost();
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

  // Loads "pebblekin://localhost" + path and waits until the load has finished.
  void load(std::string_view path);
  // Runs `body` as the body of an async function in the page (with the helpers of the
  // test prelude in scope) and returns what it returns, as JSON.
  nlohmann::json run(std::string_view body);
  // Lets the main loop run for `ms` milliseconds.
  void pump(int ms);
  // The view as drawn, over a transparent background (ARGB32, premultiplied).
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> snapshot();
  // The X window id of the top-level window, for `import`.
  unsigned long xid() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pk::test
