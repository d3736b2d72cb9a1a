// The install report task against a real loopback server.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <atomic>
#include <future>

#include "desktop/memory/memory_backend.hpp"
#include "shell/reporting/reporting.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/signing.hpp"
#include "tests/support/wait_until.hpp"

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

// What a task on the runtime sees once its timer has fired.
struct Seen {
  bool holding;
  int answered;
  bool report_started;
};
struct Watch {
  const pk::testing::LockHolder* holder;
  const std::vector<std::shared_ptr<const pk::desktop::memory::PageCall>>* calls;
  const StdoutCapture* cap;
  std::string report_started;
  std::promise<Seen> seen;
};

asio::awaitable<void> look_after_a_tick(Watch& w) {
  co_await pk::async::sleep_for(1ms);
  const auto answered =
      std::count_if(w.calls->begin(), w.calls->end(), [](const auto& call) { return call->answered(); });
  w.seen.set_value(
      {w.holder->holding(), static_cast<int>(answered), w.cap->peek().find(w.report_started) != std::string::npos});
}

// A page that asks for the identity again and again, or the report's own start, while
// another process holds the identity file: each waits up to 2 s for the lock, and none of
// them may hold one of the runtime's two workers meanwhile, or the update check and the
// report would wait behind them. A timer's task started after them runs while they all
// still wait.
TEST(IdentityLockWait, HoldsNoWorkerOfTheRuntime) {
  struct Case {
    std::string name;
    int page_calls;
    bool report;
  };
  const std::vector<Case> cases = {
      {"the page asks twice", 2, false},
      {"the page asks four times", 4, false},
      {"the report starts and the page asks", 1, true},
  };
  const std::string stored = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
  HttpsServer server;
  const std::string url = server.url("/_/status/204");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pk::desktop::AppBuilder builder;
    builder.invoke_handler([](pk::desktop::Invocation inv) {
      pk::shell::reporting::get_machine_id_cmd(std::move(inv));
      return true;
    });
    auto backend = MemoryBackend::create(pk::context::ApplicationContext{}, std::move(builder));
    const fs::path root = pk::testing::make_temp_dir("pk-identity-wait");
    backend->set_app_data_dir(root);
    pk::testing::write_file(root / "machine_id.txt", stored);
    pk::desktop::WindowConfig page;
    page.label = "page";
    ASSERT_TRUE(backend->create_window(page).has_value());

    pk::testing::LockHolder holder(root / "machine_id.txt", LOCK_EX);
    StdoutCapture cap;
    const std::string started = "开始上报装机状态到: " + url;
    if (c.report)
      backend->runtime().spawn(pk::shell::reporting::report_active(backend->handle(), url, 1h),
                               pk::async::report_as("the task failed: "));
    std::vector<std::shared_ptr<const pk::desktop::memory::PageCall>> calls;
    for (int i = 0; i < c.page_calls; ++i) {
      calls.push_back(backend->invoke("page", "get_machine_id_cmd", pk::desktop::Json::object()));
      backend->pump();
    }
    Watch watch{&holder, &calls, &cap, started, {}};
    auto seen = watch.seen.get_future();
    backend->runtime().spawn(look_after_a_tick(watch), {});
    const bool looked = seen.wait_for(20s) == std::future_status::ready;
    // Each still ends within its bound, with the stored identity read without the lock.
    for (const auto& call : calls) call->wait(20s);
    const bool reported =
        !c.report || pk::testing::wait_until([&] { return cap.peek().find("装机状态上报成功!") != std::string::npos; });
    const bool still_held = holder.holding();
    backend.reset();  // its runtime goes, and a task still waiting with it
    cap.stop();       // what the test says goes to standard output again

    ASSERT_TRUE(looked) << "the timer's task never ran";
    const Seen got = seen.get();
    EXPECT_TRUE(got.holding) << "the lock was let go before the timer's task ran";
    EXPECT_EQ(got.answered, 0) << "the timer's task waited for an identity call";
    EXPECT_FALSE(got.report_started) << "the timer's task waited for the report's identity";
    for (const auto& call : calls) EXPECT_EQ(call->value(), pk::desktop::Json(stored));
    EXPECT_TRUE(reported);
    EXPECT_TRUE(still_held) << "the calls ended while the lock was held";
    fs::remove_all(root);
  }
}

}  // namespace
