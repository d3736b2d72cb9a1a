#include "context/context_thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "context/context_build.hpp"
#include "context/fatal.hpp"
#include "context/strcat.hpp"

namespace pk::context {
namespace {

thread_local bool t_context_thread = false;

[[noreturn]] void exit_failed(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

struct Start {
  void (*fn)(void*);
  void* arg;
  bool finished = false;
};

extern "C" void* context_thread_main(void* p) {
  auto* start = static_cast<Start*>(p);
  t_context_thread = true;
  name_current_thread(context_thread_name);
  // The system keeps 15 bytes of a thread name.
  const std::string short_name(context_thread_name.substr(0, 15));
  pthread_setname_np(pthread_self(), short_name.c_str());
  start->fn(start->arg);
  start->finished = true;
  return nullptr;
}

[[noreturn]] void out_of_memory(std::size_t size) {
  char line[80];
  const int n = std::snprintf(line, sizeof line, "memory allocation of %zu bytes failed\n", size);
  if (n > 0) {
    [[maybe_unused]] const auto w = ::write(STDERR_FILENO, line, static_cast<std::size_t>(n));
  }
  std::abort();
}

}  // namespace

bool run_on_context_thread(void (*fn)(void*), void* arg) {
  Start start{fn, arg};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Exactly this size, whatever the process default is.
  int rc = pthread_attr_setstacksize(&attr, context_thread_stack_size);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    write_failure_report(cat("unable to create thread with 8MiB stack: ", std::strerror(rc)));
    exit_failed(context_failure_exit_status);
  }
  pthread_join(thread, nullptr);
  return start.finished;
}

ApplicationContext build_context_on_thread(EmbeddedAssetSet assets, const ContextInputs& inputs) {
  struct Job {
    EmbeddedAssetSet assets;
    const ContextInputs* inputs;
    std::optional<ApplicationContext> result;
  } job{std::move(assets), &inputs, std::nullopt};
  run_on_context_thread(
      [](void* p) {
        auto* j = static_cast<Job*>(p);
        j->result.emplace(build_application_context_from(std::move(j->assets), *j->inputs));
      },
      &job);
  if (!job.result) {
    const std::string line = cat(context_failure_message, "\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
    exit_failed(context_failure_exit_status);
  }
  return std::move(*job.result);
}

ApplicationContext build_context_on_thread(EmbeddedAssetSet assets) {
  return build_context_on_thread(std::move(assets), compiled_context_inputs());
}

namespace detail {

// Off the context-building thread an allocation failure behaves as usual (new handler,
// then std::bad_alloc); on it, the process reports the size and aborts.
void* allocate(std::size_t size, std::size_t alignment) {
  if (size == 0) size = 1;
  while (true) {
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
      p = std::malloc(size);
    } else if (posix_memalign(&p, alignment, size) != 0) {
      p = nullptr;
    }
    if (p) return p;
    if (t_context_thread) out_of_memory(size);
    const std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* allocate_nothrow(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace detail
}  // namespace pk::context

// The replaceable allocation functions, so that a failure on the context-building
// thread can name its size.
void* operator new(std::size_t n) { return pk::context::detail::allocate(n, 0); }
void* operator new[](std::size_t n) { return pk::context::detail::allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return pk::context::detail::allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return pk::context::detail::allocate(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return pk::context::detail::allocate_nothrow(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return pk::context::detail::allocate_nothrow(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return pk::context::detail::allocate_nothrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return pk::context::detail::allocate_nothrow(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
