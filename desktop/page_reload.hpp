#pragma once
// When a remote page that could not be had is loaded again, without GTK: the server's
// answers that mean "not yet", how long a load waits for an answer, and the growing wait
// between tries.
#include <chrono>

namespace pk::desktop {

// 502, 503 and 504: what a gateway answers while the server behind it restarts. Any other
// answer is the page, to be shown as it is.
bool is_gateway_status(unsigned status);

// How long a load waits for the server to begin its answer before it is stopped and
// counts as failed: a server that took the connection and sends nothing would otherwise
// leave the page blank for good. Half a minute is far beyond what the page takes on a
// school's network, and a gateway in front of the server answers 504 by itself later.
inline constexpr std::chrono::seconds answer_timeout{30};

// The wait before the next try after `failures` failed tries in a row (1 for the first):
// 2 s, doubling, at most a minute.
std::chrono::milliseconds reload_delay(unsigned failures);

}  // namespace pk::desktop
