#pragma once
// The context-building thread: named, with exactly 8 MiB of stack, joined at once.
#include <cstddef>
#include <string_view>

#include "context/application_context.hpp"
#include "context/embedded_asset_set.hpp"

namespace pk::context {

// 32 characters; Linux keeps only the first 15 as the system thread name, the failure
// report carries all of it.
inline constexpr std::string_view context_thread_name = "generated-context-creator-thread";
inline constexpr std::size_t context_thread_stack_size = 8 * 1024 * 1024;

// run's one-line message when the build failed on its thread.
inline constexpr std::string_view context_failure_message =
    "the generated application context failed during its creation";
inline constexpr int context_failure_exit_status = 101;

// Builds the context on its own thread and waits for it. Ends the process with status
// 101 when the thread cannot be started ("unable to create thread with 8MiB stack: ...")
// or when the build failed on it (the thread's report, then context_failure_message).
// Memory exhaustion on that thread writes "memory allocation of N bytes failed" and aborts.
ApplicationContext build_context_on_thread(EmbeddedAssetSet assets);

// The thread machinery itself: runs fn(arg) on a new context-building thread and joins
// it. Returns false when the work ended the thread without finishing (fail_context_build);
// a thread that cannot be started ends the process as above.
bool run_on_context_thread(void (*fn)(void*), void* arg);

}  // namespace pk::context
