#include "context/fatal.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "context/fd.hpp"
#include "context/strcat.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define PK_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PK_LEAK_CHECKED 1
#endif
#endif
#ifdef PK_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace pk::context {
namespace {
thread_local std::string_view t_name;
}

std::string_view current_thread_name() noexcept {
  if (!t_name.empty()) return t_name;
  return gettid() == getpid() ? "main" : "<unnamed>";
}

void name_current_thread(std::string_view name) noexcept { t_name = name; }

void write_failure_report(std::string_view message, SourcePosition where) {
  const std::string report = cat("thread '", current_thread_name(), "' failed at ", where.file, ":", where.line, ":",
                                 where.column, ":\n", message, "\n");
  std::fflush(stdout);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

void end_process(int status) noexcept {
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef PK_LEAK_CHECKED
  // _Exit skips the sanitizer's check at exit; without this no run of the application
  // would ever be checked for leaks.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

void abort_process(std::string_view line) noexcept {
  std::fflush(stdout);
  std::fflush(stderr);
  if (write_all(STDERR_FILENO, line)) write_all(STDERR_FILENO, "\n");
  std::abort();
}

void fail_process(std::string_view message, int status, std::source_location where) {
  write_failure_report(message, {where.file_name(), where.line(), where.column()});
  end_process(status);
}

void fail_context_build(std::string_view description) {
  write_failure_report(cat(build_failure_sentence, ": ", description));
  // Ending the thread unwinds its stack, which releases everything built so far.
  if (gettid() != getpid()) pthread_exit(nullptr);
  // Never built off its thread in the application; end the process as run would.
  end_process(101);
}

}  // namespace pk::context
