#pragma once
// One application per user session: the first process of an application id owns that id
// as a name on the session bus; a later one hands its launch to the owner and ends. A
// session without a bus runs each process alone.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace pk::desktop::gtk {

class SessionInstance {
 public:
  enum class Role {
    first,        // this process owns the name: later launches arrive at `on_launch`
    alone,        // no bus, or it did not answer in time: this process runs on its own
    handed_over,  // another process owns the name: told of this launch, or `why` it was not
  };

  // Claims `app_id` (a valid bus name) on the session bus, in at most `deadline`, on the
  // main thread before its loop runs. For the first process, `on_launch` runs from the
  // main loop for each later launch. `why` explains a role of `alone`, and is set with
  // `handed_over` when the owner did not take the launch.
  struct Claim {
    Role role = Role::alone;
    std::string why;
    std::unique_ptr<SessionInstance> instance;  // held by the first process while it runs
  };
  [[nodiscard]] static Claim claim(const std::string& app_id, std::chrono::milliseconds deadline,
                                   std::function<void()> on_launch);

  ~SessionInstance();
  SessionInstance(const SessionInstance&) = delete;
  SessionInstance& operator=(const SessionInstance&) = delete;

  // Gives the name up, waiting at most `deadline` for the bus to confirm it: a process
  // that takes this one's place (a relaunch) then finds it free.
  void release(std::chrono::milliseconds deadline);

  struct Impl;

 private:
  explicit SessionInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pk::desktop::gtk
