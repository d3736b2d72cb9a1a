/*
 * Builds the install report record and posts it to the web service on a fixed period.
 * report_active gathers the device identity, the OS type, a normalised OS version, the
 * architecture and the app version once. It then loops for good, posting that same record as JSON
 * and sleeping `period` after each attempt. The OS version comes from SystemVersion.plist or
 * sw_vers on macOS and from an os-release file elsewhere. serialize replaces ill-formed UTF-8 so
 * that bytes read from those files never make the writer throw.
 */
#include <charconv>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "context/application_context.hpp"
#include "context/settings.hpp"
#include "desktop/app_paths.hpp"
#include "http/client.hpp"
#include "shell/reporting/reporting.hpp"
#include "shell/reporting/text.hpp"
#include "updater/target.hpp"

namespace pk::shell::reporting {

namespace {

// One part of a product version: an optional "+" and decimal digits that fit 64 bits.
std::optional<std::uint64_t> version_part(std::string_view part) {
  // A leading '+' is dropped before the digits, so "+5" gives 5; the empty text left by "" or "+"
  // is refused.
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  // Overflow past 64 bits or any trailing character, as in "3a", refuses the whole part.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return n;
}

// macOS: SystemVersion.plist first, then sw_vers.
std::optional<std::string> macos_product_version() {
  std::ifstream in("/System/Library/CoreServices/SystemVersion.plist");
  std::string plist((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A plain text search, not an XML parse: the first <string> after the key supplies the value.
  auto key = plist.find("<key>ProductVersion</key>");
  if (key != std::string::npos) {
    auto open = plist.find("<string>", key);
    auto close = plist.find("</string>", open);
    // When `open` is npos the search for `close` starts past the end and yields npos too, so this
    // check covers both. 8 is the length of "<string>".
    if (open != std::string::npos && close != std::string::npos) return plist.substr(open + 8, close - open - 8);
  }
  // Reached only when the plist cannot be read or holds no such key and value.
  if (FILE* p = ::popen("/usr/bin/sw_vers", "r")) {
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    auto at = out.find("ProductVersion:");
    if (at != std::string::npos) {
      // 15 is the length of "ProductVersion:"; the value is the run of non-blank characters after
      // it, up to the end of the output when nothing follows.
      auto begin = out.find_first_not_of(" \t", at + 15);
      auto end = out.find_first_of(" \t\r\n", begin);
      if (begin != std::string::npos) return out.substr(begin, end - begin);
    }
  }
  return std::nullopt;
}

std::optional<std::string> system_product_version() {
  if (desktop::this_target == desktop::BuildTarget::macos) return macos_product_version();
  return read_os_release_version();
}

}  // namespace

void serialize(const ClientInstallReportDto& dto, std::string& out) {
  // The library's compact form is the exact bytes the report needs: only the quotation
  // mark, the reverse solidus and U+0000..U+001F escaped, the rest as UTF-8. Ill-formed
  // bytes (a product version read from a file may hold any) become U+FFFD instead of
  // throwing, so the writer never fails and the text stays UTF-8.
  nlohmann::ordered_json record;
  // ordered_json keeps keys in insertion order, so the fields appear in the text in the order they
  // are assigned here.
  record["machineId"] = dto.machine_id;
  record["osType"] = dto.os_type;
  record["osVersion"] = dto.os_version;
  record["arch"] = dto.arch;
  record["appVersion"] = dto.app_version;
  // An absent user id is written as JSON null, never left out.
  record["userId"] = dto.user_id ? nlohmann::ordered_json(*dto.user_id) : nlohmann::ordered_json(nullptr);
  out += record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_json(const ClientInstallReportDto& dto) {
  std::string out;
  serialize(dto, out);
  return out;
}

std::string normalize_os_version(const std::optional<std::string>& product_version) {
  // An empty string is treated the same as no version at all.
  if (!product_version || product_version->empty()) return "Unknown";
  std::string_view t = trim_white_space(*product_version);
  // One trailing dot is dropped, so "14." reads as "14".
  if (t.ends_with('.')) t.remove_suffix(1);
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t count = 0;
  for (;;) {
    auto dot = t.find('.');
    auto n = version_part(t.substr(0, dot));
    // On failure the caller's text comes back whole, untrimmed, not the trimmed view.
    if (!n || count == 3) return *product_version;
    parts[count++] = *n;
    if (dot == std::string_view::npos) break;
    t.remove_prefix(dot + 1);
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::optional<std::string> read_os_release_version(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  for (std::string line; std::getline(in, line);) {
    // The key must start the line exactly, and the first such line wins.
    if (!line.starts_with("VERSION_ID=")) continue;
    // 11 is the length of "VERSION_ID=". One pair of matching quotes is then removed, so
    // VERSION_ID="22.04" gives 22.04.
    std::string v = line.substr(11);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::nullopt;
}

// Every target other than macOS reports "linux".
std::string_view os_type() noexcept { return desktop::this_target == desktop::BuildTarget::macos ? "macos" : "linux"; }

std::string_view arch() noexcept { return updater::target_arch; }

std::string report_url() { return std::string(pk::settings::web_service_origin()) + std::string(report_path); }

asio::awaitable<void> report_active(desktop::AppHandle app) {
  return report_active(std::move(app), report_url(), report_period);
}

asio::awaitable<void> report_active(desktop::AppHandle app, std::chrono::steady_clock::duration period) {
  return report_active(std::move(app), report_url(), period);
}

asio::awaitable<void> report_active(desktop::AppHandle app, std::string url,
                                    std::chrono::steady_clock::duration period) {
  std::string id = co_await machine_id(app);
  const ClientInstallReportDto dto{
      .machine_id = std::move(id),
      .os_type = std::string(os_type()),
      .os_version = normalize_os_version(system_product_version()),
      .arch = std::string(arch()),
      .app_version = context::to_string(app.context().package_info.version),
      .user_id = std::nullopt,
  };
  // The loop needs nothing more of the application: held for good, it could never be freed.
  app = {};
  // A client that cannot be created ends the task at once, and no report is ever sent.
  http::ClientOptions options;
  options.extra_ca_file = std::string(pk::settings::extra_ca_file());
  auto client = http::Client::create(options);
  if (!client) co_return;
  for (;;) {
    async::print_line("开始上报装机状态到: " + url);
    {
      // The record built once above is posted on every pass; none of its fields is refreshed.
      auto resp = co_await client->send(http::Request::post(url).json(dto));
      if (!resp) {
        async::print_line("装机状态上报请求异常: " + resp.error().to_string());
      } else if (resp->status() >= 200 && resp->status() <= 299) {
        async::print_line("装机状态上报成功!");
      } else {
        async::print_line("装机状态上报失败，HTTP状态码: " + http::status_text(resp->status()));
      }
    }  // the answer is let go unread
    // The sleep starts after the attempt has ended, so posts are `period` plus the request's own
    // duration apart.
    co_await async::sleep_for(period);
  }
}

}  // namespace pk::shell::reporting
