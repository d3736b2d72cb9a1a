#pragma once
// When a remote page that could not be had is loaded again, without GTK: the server's
// answers that mean "not yet" and the growing wait between tries.
#include <chrono>

namespace pk::desktop {

// 502, 503 and 504: what a gateway answers while the server behind it restarts. Any other
// answer is the page, to be shown as it is.
bool is_gateway_status(unsigned status);

// The wait before the next try after `failures` failed tries in a row (1 for the first):
// 2 s, doubling, at most a minute.
std::chrono::milliseconds reload_delay(unsigned failures);

}  // namespace pk::desktop
