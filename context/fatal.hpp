#pragma once
// Fatal failures of start-up: a report on standard error that names the thread, the
// source position where the context is requested, and the message.
#include <source_location>
#include <string_view>

namespace pk::context {

struct SourcePosition {
  std::string_view file;
  unsigned line;
  unsigned column;
};

// Every fatal failure of the context build names this one position.
inline constexpr SourcePosition context_request_position{"src/lib", 500, 14};

// Put before the failing parser's description, with ": " between.
inline constexpr std::string_view build_failure_sentence =
    "building the application context met an unexpected error result";

// The name the calling thread was given by us ("main" on the main thread).
std::string_view current_thread_name() noexcept;
// Gives the calling thread the name its failure reports carry (kept as is, any length).
void name_current_thread(std::string_view name) noexcept;

// thread '<name>' failed at <file>:<line>:<column>:
// <message>
void write_failure_report(std::string_view message, SourcePosition where = context_request_position);

// Every end of the process goes through these two. No destructor runs on the way out.

// Ends the process at once with `status`, after flushing the standard streams. Running
// tasks are dropped, not joined: a worker may be waiting on the network.
[[noreturn]] void end_process(int status) noexcept;

// Writes `line` and a line end to standard error without allocating, then aborts: for a
// failure after which nothing may be relied on (memory exhausted, no randomness).
[[noreturn]] void abort_process(std::string_view line) noexcept;

// The failure report naming the caller's source position (relative to the project root),
// then end_process(status).
[[noreturn]] void fail_process(std::string_view message, int status = 101,
                               std::source_location where = std::source_location::current());

// Reports "<build_failure_sentence>: <description>" and ends the calling thread without a
// result; its stack is unwound, so everything built so far is released. Only for the
// context-building thread.
[[noreturn]] void fail_context_build(std::string_view description);

}  // namespace pk::context
