#pragma once
// The program's allocation functions: on the context-building thread an allocation that
// cannot be met writes "memory allocation of N bytes failed" and aborts; everywhere else
// they behave as the standard ones (new handler, then std::bad_alloc).

namespace pk::context::detail {

void mark_context_building_thread() noexcept;

}  // namespace pk::context::detail
