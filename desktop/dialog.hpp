#pragma once
#include <functional>
#include <optional>
#include <string>

namespace pk::desktop {

enum class DialogKind { info, warning, error };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::info;
  // Absent: the single button "OK". Both present: custom OK and Cancel labels.
  std::optional<std::string> ok_label{};
  std::optional<std::string> cancel_label{};
};

// Called on the dialog's own short-lived thread; true only when the pressed button's
// label equals the OK label.
using DialogAnswerHandler = std::function<void(bool)>;

// "OK" unless a custom OK label was given.
inline std::string ok_label_of(const MessageDialog& d) { return d.ok_label.value_or("OK"); }
inline bool dialog_answer(const MessageDialog& d, const std::optional<std::string>& pressed) {
  return pressed && *pressed == ok_label_of(d);
}

}  // namespace pk::desktop
