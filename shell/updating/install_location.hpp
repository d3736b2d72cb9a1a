#pragma once
// Whether the application runs from a place where it cannot be updated in place: a
// mounted disk image, or the system's quarantined (translocated) copy.
#include <string_view>

namespace pk::shell::updating {

// The rule on the executable path taken as text: contains "AppTranslocation", or begins
// with "/Volumes/". Both patterns are ASCII, so raw path bytes need no decoding.
bool is_transient_path(std::string_view path) noexcept;

// The rule on the path the running executable was started with, exactly as the system
// reports it (links not resolved, a relative path not joined to any directory); false
// when the path cannot be obtained. Reads it anew on every call.
bool is_in_transient_location() noexcept;

}  // namespace pk::shell::updating
