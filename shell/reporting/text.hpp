#pragma once
// Text helpers of the install report and the device identity.
#include <string_view>

namespace pk::shell::reporting {

// Well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// `text` (valid UTF-8) without Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace pk::shell::reporting
