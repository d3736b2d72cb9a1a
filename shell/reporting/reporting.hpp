#pragma once
// The device identity and the install report.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "desktop/invocation.hpp"

namespace pk::shell::reporting {

// The identity kept in "machine_id.txt" in the application data directory ("." when that
// cannot be resolved; missing folders are made, their user's alone, as is a new file).
// Never fails: a missing, unreadable, non-UTF-8, blank, NUL-holding or over-long (past
// 1 KiB) file gets a new lower-case version-4 UUID. Racing calls end with one stored
// identity: a new one is written in place under the file's lock only while the file holds
// none, and every caller returns what the file then holds. The lock is waited for at most
// 2 s: then the file is read without it, and a new identity is answered but not stored.
// Waits on the calling thread.
std::string get_machine_id(const desktop::AppHandle& app);
// The same for a task: its wait for the lock is on the task's timer and holds no worker.
asio::awaitable<std::string> machine_id(desktop::AppHandle app);
// The page command: answers the identity as a JSON string, from a task on the async runtime.
void get_machine_id_cmd(desktop::Invocation inv);

struct ClientInstallReportDto {
  std::string machine_id;
  std::string os_type;
  std::string os_version;
  std::string arch;
  std::string app_version;
  std::optional<std::int32_t> user_id;
};

// Appends the record's compact JSON text; never fails and never touches what `out` held.
// Ill-formed UTF-8 in a text is written as U+FFFD.
void serialize(const ClientInstallReportDto& dto, std::string& out);
std::string to_json(const ClientInstallReportDto& dto);

// The osVersion text from the system's product version (nothing: "Unknown").
std::string normalize_os_version(const std::optional<std::string>& product_version);
// VERSION_ID of an os-release file; nothing when it cannot be read or has none.
std::optional<std::string> read_os_release_version(const std::string& path = "/etc/os-release");

// Constants of the build target (the macOS values are selected when building for macOS).
std::string_view os_type() noexcept;
std::string_view arch() noexcept;

inline constexpr std::string_view report_path = "/api/public/install/report";
inline constexpr std::chrono::seconds report_period{14400};

// The web service origin + report_path.
std::string report_url();

// The install report task: never returns. Posts the record at once and again `period`
// after each attempt has ended.
asio::awaitable<void> report_active(desktop::AppHandle app);
asio::awaitable<void> report_active(desktop::AppHandle app, std::chrono::steady_clock::duration period);
// Tests: another report address too.
asio::awaitable<void> report_active(desktop::AppHandle app, std::string url,
                                    std::chrono::steady_clock::duration period);

}  // namespace pk::shell::reporting
