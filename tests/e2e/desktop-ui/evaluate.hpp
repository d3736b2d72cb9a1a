#pragma once
// Evaluates a script in a web view from the loop and waits for its value.
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "desktop/gtk/glib/gobject.hpp"
#include "main_loop.hpp"

namespace pk::desktop::e2e {

// The script's value as JSON text; "error: ..." when it threw, "timeout" when no value came.
inline std::string evaluate(WebKitWebView* view, const std::string& script) {
  std::optional<std::string> result;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* out = static_cast<std::optional<std::string>*>(data);
        gtk::GErrorPtr error;
        auto value = gtk::Ref<JSCValue>::adopt(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, error.out()));
        *out = value ? gtk::take_string(jsc_value_to_json(value.get(), 0)) : "error: " + gtk::error_text(error);
      },
      &result);
  loop_until([&] { return result.has_value(); });
  return result.value_or("timeout");
}

}  // namespace pk::desktop::e2e
