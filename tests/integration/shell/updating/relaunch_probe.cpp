// A program that installs one update into its own bundle (the folder holding it) and,
// when the application asks for a restart, starts its executable path again the way
// the application handle does. Lines and notices go to standard output.
//   PK_PROBE_URL, PK_PROBE_SIGNATURE, PK_PROBE_PUBKEY, PK_PROBE_CA: the update.
#include <unistd.h>

#include <csignal>

#include <asio/co_spawn.hpp>
#include <cstdlib>
#include <future>

#include "async/runtime.hpp"
#include "desktop/memory/memory_backend.hpp"
#include "shell/updating/updating.hpp"

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

int main(int, char** argv) {
  namespace fs = std::filesystem;
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  pk::context::ApplicationContext ctx;
  ctx.package_info.version = pk::context::SemVer{1, 0, 42, {}, {}};
  auto backend = pk::desktop::memory::MemoryBackend::create(std::move(ctx));

  pk::updater::Update u;
  u.version = "1.0.43";
  u.download_url = env("PK_PROBE_URL");
  u.signature = env("PK_PROBE_SIGNATURE");
  u.target.pubkey = env("PK_PROBE_PUBKEY");
  u.target.extra_ca_file = env("PK_PROBE_CA");
  u.target.bundle = exe.parent_path();
  u.target.executable = exe;
  // PK_PROBE_KILL_AT: the install step at which the process is killed.
  const std::string kill_at = env("PK_PROBE_KILL_AT");
  u.target.steps.reached = [kill_at](pk::updater::InstallStep step) {
    static constexpr const char* names[] = {"unpacking", "staged", "swapped", "removing"};
    if (kill_at == names[static_cast<int>(step)]) ::raise(SIGKILL);
  };

  std::promise<void> done;
  asio::co_spawn(backend->runtime().executor(),
                 pk::shell::updating::run_update_install(backend->handle(), std::move(u)),
                 [&](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
  for (const auto& d : backend->dialogs()) pk::async::print_line("NOTICE " + d.dialog.title + "|" + d.dialog.message);
  if (backend->restart_count() > 0) {
    ::execv(exe.c_str(), argv);
    return 127;
  }
  return 0;
}
