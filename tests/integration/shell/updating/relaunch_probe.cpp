// A program that installs one update into its own bundle (the folder holding it) and,
// when the application asks for a restart, starts its executable path again the way
// the application handle does. Lines and notices go to standard output.
//   PK_PROBE_URL, PK_PROBE_SIGNATURE, PK_PROBE_PUBKEY, PK_PROBE_CA: the update.
//   PK_PROBE_KERNEL=without-close-range: the restart runs as on a kernel that lacks
//   close_range (it fails with ENOSYS).
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <csignal>

#include <asio/co_spawn.hpp>
#include <cstdlib>
#include <future>

#include "async/runtime.hpp"
#include "desktop/memory/memory_backend.hpp"
#include "desktop/process.hpp"
#include "shell/updating/updating.hpp"

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// From here on close_range fails as an older kernel's does.
bool without_close_range() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // A descriptor that a library left inheritable, as curl's sockets or a file of the
  // toolkit's can be: the restart must not hand it on.
  const int inheritable = ::open("/dev/null", O_RDONLY);
  if (inheritable < 0) return 126;
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  pk::context::ApplicationContext ctx;
  ctx.package_info.version = pk::context::SemVer{1, 0, 42, {}, {}};
  auto backend = pk::desktop::memory::MemoryBackend::create(std::move(ctx));

  pk::updater::Update u;
  u.version = "1.0.43";
  u.download_url = env("PK_PROBE_URL");
  u.signature = env("PK_PROBE_SIGNATURE");
  u.target.pubkey = env("PK_PROBE_PUBKEY");
  u.target.client.extra_ca_file = env("PK_PROBE_CA");
  u.target.bundle = exe.parent_path();
  u.target.executable = exe;
  // PK_PROBE_KILL_AT: the install step at which the process is killed.
  const std::string kill_at = env("PK_PROBE_KILL_AT");
  u.target.steps.reached = [kill_at](pk::updater::InstallStep step) {
    static constexpr const char* names[] = {"unpacking", "staged", "swapped", "removing"};
    if (kill_at == names[static_cast<int>(step)]) ::raise(SIGKILL);
  };

  std::promise<void> done;
  asio::co_spawn(
      backend->runtime().executor(),
      pk::shell::updating::run_update_install(pk::shell::updating::UpdateTurn::take(), backend->handle(), std::move(u)),
      [&](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
  for (const auto& d : backend->dialogs()) pk::async::print_line("NOTICE " + d.dialog.title + "|" + d.dialog.message);
  if (backend->restart_count() > 0) {
    if (env("PK_PROBE_KERNEL") == "without-close-range" && !without_close_range()) return 125;
    pk::desktop::exec_in_place(exe, std::vector<std::string>(argv, argv + argc));
    return 127;
  }
  return 0;
}
