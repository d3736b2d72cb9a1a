#pragma once
// The script that hands one summons text to the summons page.
#include <string>
#include <string_view>

namespace pk::shell {

// `payload` as a script string literal whose value is exactly the payload: pure ASCII,
// every quote, backslash, control character, U+2028/U+2029 and non-ASCII character
// escaped. Bytes that are not UTF-8 become U+FFFD, except encoded lone surrogates
// (as a lenient JSON reader hands over "\ud800"), which stay those code units.
std::string script_string_literal(std::string_view payload);

// The body of an async function that calls window.dispatchSummonEvent(<literal>) once the
// page has it, waiting for the page's "summonReady" event until then. One line.
std::string summon_script(std::string_view payload);

}  // namespace pk::shell
