#pragma once
// The window and app modules' framework commands: argument forms and the mapping onto
// Window and application operations, independent of any backend. The access check has
// been made before these run (framework_commands.hpp).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/geometry.hpp"
#include "desktop/invocation.hpp"

namespace pk::desktop {

// A tagged position {"Logical": {x, y}} or {"Physical": {x, y}} in physical pixels of a
// window with `scale_factor`; the failure is the reason, for the invalid-argument text.
std::expected<PhysicalPosition, std::string> parse_tagged_position(const Json& value, double scale_factor);
// A tagged size {"Logical": {width, height}} or {"Physical": {width, height}}.
std::expected<PhysicalSize, std::string> parse_tagged_size(const Json& value, double scale_factor);

Json position_json(PhysicalPosition p);
Json size_json(PhysicalSize s);
Json monitor_json(const std::optional<Monitor>& m);

// The monitor whose rectangle holds the physical point, if any.
std::optional<Monitor> monitor_at(const std::vector<Monitor>& monitors, PhysicalPosition point);

// Run one command of the module for the page call and answer it; false when the module
// does not offer the command (nothing answered then).
bool run_window_command(std::string_view command, Invocation& inv);
bool run_app_command(std::string_view command, Invocation& inv);

}  // namespace pk::desktop
