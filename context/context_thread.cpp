/*
 * Runs the context build on its own thread with a fixed stack size and blocks on join until it
 * ends. The thread is marked so that allocation failures on it abort with a report, and it is
 * named. build_context_on_thread hands the build over in a Job. If the thread ends without leaving
 * a result, it prints the failure message and ends the process.
 */
#include "context/context_thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "context/allocation.hpp"
#include "context/context_build.hpp"
#include "context/fatal.hpp"
#include "context/strcat.hpp"

namespace pk::context {
namespace {

struct Start {
  void (*fn)(void*);
  void* arg;
  // Set only when fn returns normally; a build that ends its thread leaves it false.
  bool finished = false;
};

extern "C" void* context_thread_main(void* p) {
  auto* start = static_cast<Start*>(p);
  // The thread is marked first, so every allocation on it, including the thread naming below,
  // takes the aborting path.
  detail::mark_context_building_thread();
  name_current_thread(context_thread_name);
  // The system keeps 15 bytes of a thread name.
  const std::string short_name(context_thread_name.substr(0, 15));
  pthread_setname_np(pthread_self(), short_name.c_str());
  start->fn(start->arg);
  start->finished = true;
  return nullptr;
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
    end_process(context_failure_exit_status);
  }
  pthread_join(thread, nullptr);
  // This is read only after the join, which orders it after the thread's write.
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
  // A missing result means the build ended its thread before producing a context.
  if (!job.result) {
    const std::string line = cat(context_failure_message, "\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
    end_process(context_failure_exit_status);
  }
  return std::move(*job.result);
}

ApplicationContext build_context_on_thread(EmbeddedAssetSet assets) {
  return build_context_on_thread(std::move(assets), compiled_context_inputs());
}

}  // namespace pk::context
