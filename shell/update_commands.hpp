#pragma once
// The two commands that hand their work to the updates subsystem.
#include "desktop/invocation.hpp"

namespace pk::shell {

// Moves the whole invocation into a detached task on the async runtime, which answers
// null or rejects with the check's failure text once the check has ended.
void start_update_check(desktop::Invocation inv);

// Answers the device identity as a JSON string, on the calling thread.
void answer_machine_id(const desktop::Invocation& inv);

}  // namespace pk::shell
