// The install report task against a real loopback server.
#include <gtest/gtest.h>

#include "desktop/memory/memory_backend.hpp"
#include "shell/reporting/reporting.hpp"
#include "tests/support/signing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pk::desktop::memory::MemoryBackend;
using pk::testing::HttpsServer;
using pk::testing::StdoutCapture;

struct Line {
  std::string text;
  std::chrono::steady_clock::time_point seen;
};

class InstallReport : public ::testing::Test {
 protected:
  void SetUp() override {
    pk::context::ApplicationContext ctx;
    ctx.package_info.version = pk::context::SemVer{1, 0, 42, {}, {}};
    backend_ = MemoryBackend::create(std::move(ctx));
    data_ = pk::testing::make_temp_dir("pk-report");
    backend_->set_app_data_dir(data_ / "com.nerb.school.app");
  }
  void TearDown() override { fs::remove_all(data_); }

  // Runs the task until `count` lines were printed, noting when each one appeared.
  std::vector<Line> run_until(const std::string& url, std::size_t count, std::chrono::milliseconds period = 1h) {
    std::vector<Line> lines;
    StdoutCapture cap;
    {
      pk::async::Runtime runtime(2);
      runtime.spawn(pk::shell::reporting::report_active(backend_->handle(), url, period),
                    pk::async::report_as("the task failed: "));
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      std::size_t consumed = 0;
      while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::string text = cap.peek();
        for (std::size_t nl; (nl = text.find('\n', consumed)) != std::string::npos; consumed = nl + 1)
          lines.push_back({text.substr(consumed, nl - consumed), std::chrono::steady_clock::now()});
        std::this_thread::sleep_for(5ms);
      }
    }  // the runtime goes, and the task with it
    cap.stop();
    return lines;
  }

  std::shared_ptr<MemoryBackend> backend_;
  fs::path data_;
  HttpsServer server_;
};

TEST_F(InstallReport, OneOutcomeLinePerAttempt) {
  const std::string refused = "https://127.0.0.1:" + std::to_string(pk::testing::refused_port()) +
                              std::string(pk::shell::reporting::report_path);
  struct Case {
    std::string url;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {server_.url("/_/status/204"), "装机状态上报成功!"},
      {server_.url("/_/status/200"), "装机状态上报成功!"},
      {server_.url("/_/status/404"), "装机状态上报失败，HTTP状态码: 404 Not Found"},
      {server_.url("/_/status/599"), "装机状态上报失败，HTTP状态码: 599 <unknown status code>"},
      {server_.url("/_/status/302"), "装机状态上报失败，HTTP状态码: 302 Found"},  // no Location to follow
      {refused, "装机状态上报请求异常: error sending request for url (" + refused + ")"},
      {server_.url("/_/loop/0"),
       "装机状态上报请求异常: error following redirect for url (" + server_.url("/_/loop/10") + ")"},
  };
  for (const auto& c : cases) {
    auto lines = run_until(c.url, 2);
    ASSERT_EQ(lines.size(), 2u) << c.url;
    EXPECT_EQ(lines[0].text, "开始上报装机状态到: " + c.url);
    EXPECT_EQ(lines[1].text, c.outcome);
  }
}

TEST_F(InstallReport, PostsTheSameRecordAfterEachPeriod) {
  constexpr auto short_period = 300ms;
  // Each attempt waits 400 ms and gets no answer, so a period counted from the attempt's
  // start would begin the next one 100 ms after its outcome line.
  const std::string url = server_.url("/_/stall?s=0.4");
  auto lines = run_until(url, 6, short_period);
  ASSERT_EQ(lines.size(), 6u);
  for (std::size_t i = 0; i < 6; i += 2) {
    EXPECT_EQ(lines[i].text, "开始上报装机状态到: " + url);
    EXPECT_EQ(lines[i + 1].text, "装机状态上报请求异常: error sending request for url (" + url + ")");
  }
  // The lines are seen by polling, late by as much as a loaded machine delays the poller,
  // so the gap is held against the midpoint of the two readings (300 ms and 100 ms).
  EXPECT_GE(lines[2].seen - lines[1].seen, short_period - 100ms);
  EXPECT_GE(lines[4].seen - lines[3].seen, short_period - 100ms);

  const std::string id = pk::testing::read_file(data_ / "com.nerb.school.app" / "machine_id.txt");
  const std::string expected = pk::shell::reporting::to_json(
      {id, "linux", pk::shell::reporting::normalize_os_version(pk::shell::reporting::read_os_release_version()),
       "x86_64", "1.0.42", std::nullopt});
  auto log = server_.requests();
  ASSERT_GE(log.size(), 3u);
  for (const auto& req : log) {
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(req["headers"]["content-type"], "application/json");
    EXPECT_EQ(req["headers"]["accept"], "*/*");
    EXPECT_EQ(req["body"], pk::testing::base64(expected));
  }
}

}  // namespace
