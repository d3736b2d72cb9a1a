// The update check command, the consent answer and the install task against a real
// loopback server, real signatures and the in-memory application.
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/memory/memory_backend.hpp"
#include "shell/updating/updating.hpp"
#include "tests/support/signing.hpp"
#include "tests/support/wait_until.hpp"
#include "updater/updater.hpp"

namespace {

namespace fs = std::filesystem;
using pk::desktop::DialogKind;
using pk::desktop::memory::MemoryBackend;
using pk::testing::HttpsServer;
using pk::testing::StdoutCapture;
using pk::testing::wait_until;

// The manifest's path on the loopback server; SetUp points the application's only endpoint at it,
// and CheckOutcomes asserts that every request it logs went there.
constexpr std::string_view manifest_path = "/wispenhollow/app/latest.json";
// The entry of a package that names it the application's folder.
const std::string marker = "file:./bundle-identifier=com.nerb.school.app\n";

// Splits captured output at each line feed and drops the feeds: "a\nb\n" gives {"a", "b"} with
// start ending at 4, the text's size. A last fragment without a feed is left out and fails the
// check below: "a\nb" gives {"a"}, and start stops at 2 while the size is 3.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "every line ends with a line feed";
  return out;
}

// Each test gets its own server, signing key, application and two-thread pool; root_ stays empty
// until bundle() first creates it.
class UpdateFlow : public ::testing::Test {
 protected:
  // The manifest is not served yet, so the first check of a test finds nothing unless the test
  // serves one. CheckOutcomes relies on this for its 404 case.
  void SetUp() override { ASSERT_TRUE(start_app(server_.url(manifest_path)).has_value()); }
  void TearDown() override {
    // An open dialog's handler owns a handle of the application: close them all first.
    StdoutCapture quiet;
    // Each open dialog is answered with no button, which ConsentAnswers shows counts as closing
    // it; output stays inside the quiet capture.
    const auto open = backend_->dialogs();
    for (std::size_t i = 0; i < open.size(); ++i)
      if (!open[i].answered) backend_->answer_dialog(i, std::nullopt);
    backend_.reset();
    std::error_code ec;
    // The error_code overload keeps TearDown from throwing when removal fails; root_ is still
    // empty when no test called bundle().
    fs::remove_all(root_, ec);
  }

  // Builds and starts a new application on each call and replaces the previous one. The running
  // version is 1.0.42, the version every manifest is compared with. An empty endpoint gives an
  // empty endpoints array, which NoUpdateClientMeansOnlyTheRejection relies on. The result is
  // start()'s own, so a plain http endpoint fails here rather than at a check.
  std::expected<void, std::string> start_app(const std::string& endpoint) {
    pk::context::ApplicationContext ctx;
    ctx.package_info.version = pk::context::SemVer{1, 0, 42, {}, {}};
    ctx.config.identifier = "com.nerb.school.app";
    nlohmann::json updater = {{"pubkey", key_.pubkey_setting()}, {"dialog", true}};
    updater["endpoints"] = endpoint.empty() ? nlohmann::json::array() : nlohmann::json::array({endpoint});
    ctx.config.plugins["updater"] = updater;
    pk::desktop::AppBuilder builder;
    builder.plugin(pk::updater::updater_facility());
    backend_ = MemoryBackend::create(std::move(ctx), std::move(builder));
    return backend_->start();
  }

  // Serves a manifest with one linux-x86_64 entry. With nullopt the notes key is left out
  // entirely, so ConsentDialogShowsVersionAndNotesWhole can tell missing notes from empty notes.
  void serve_manifest(const std::string& version, const std::optional<std::string>& notes,
                      const std::string& package_path = "/pkg/app.tar.gz", const std::string& signature = "c2ln") {
    nlohmann::json m = {
        {"version", version},
        {"platforms", {{"linux-x86_64", {{"url", server_.url(package_path)}, {"signature", signature}}}}}};
    if (notes) m["notes"] = *notes;
    server_.put(manifest_path, m.dump());
  }

  // Runs the command; returns its lines and result.
  std::pair<std::vector<std::string>, std::expected<void, std::string>> check() {
    // The capture starts before the command runs so that every line it prints is caught; run_on
    // hands back the command's result, which check() returns next to the lines.
    StdoutCapture cap;
    auto r = pk::testing::run_on(pool_, pk::shell::updating::check_for_updates(backend_->handle()));
    return {lines_of(cap.stop()), r};
  }

  // Runs the install task on an update whose package is served at `path`, into a bundle
  // in a temporary folder; returns its lines.
  std::vector<std::string> install(const std::string& path, const std::string& signature,
                                   const std::function<void(pk::updater::Update&)>& adjust = {}) {
    // The task's own result is dropped: tests judge it only by its printed lines, its notices and
    // the bundle's files.
    StdoutCapture cap;
    pk::testing::run_on(pool_, install_task(path, signature, adjust));
    return lines_of(cap.stop());
  }

  // Builds an update to 1.0.43 aimed at bundle() and its pebblekin executable, trusting the test
  // CA. adjust runs last, so it can override any field; http_package uses this to swap the
  // download address. The task takes the update turn that WhileAnInstallRunsNoCheckOffersAnother
  // shows blocks new offers.
  asio::awaitable<void> install_task(const std::string& path, const std::string& signature,
                                     const std::function<void(pk::updater::Update&)>& adjust = {}) {
    pk::updater::Update u;
    u.version = "1.0.43";
    u.download_url = server_.url(path);
    u.signature = signature;
    u.target.pubkey = key_.pubkey_setting();
    u.target.bundle = bundle();
    u.target.executable = bundle() / "pebblekin";
    u.target.client.extra_ca_file = pk::testing::test_ca().ca.string();
    if (adjust) adjust(u);
    return pk::shell::updating::run_update_install(pk::shell::updating::UpdateTurn::take(), backend_->handle(),
                                                   std::move(u));
  }

  // Creates, once per test, a folder holding an executable with the content "old" and a
  // bundle-identifier naming the configured identifier. Tests compare pebblekin with "old" to show
  // that nothing was installed.
  fs::path bundle() {
    if (root_.empty()) {
      root_ = pk::testing::make_temp_dir("pk-flow");
      pk::testing::write_file(root_ / "Pebblekin" / "pebblekin", "old");
      pk::testing::write_file(root_ / "Pebblekin" / "bundle-identifier", "com.nerb.school.app\n");
    }
    return root_ / "Pebblekin";
  }

  void http_package(bool redirected);

  HttpsServer server_;
  pk::testing::SigningKey key_;
  std::shared_ptr<MemoryBackend> backend_;
  // Two threads, so that a detached install and a check can both run at once in
  // WhileAnInstallRunsNoCheckOffersAnother.
  asio::thread_pool pool_{2};
  fs::path root_;
};

// Cases run in order against one server and one application, so each arrange replaces the manifest
// served before it. "v1.0.3" is older than the running 1.0.42 despite its leading v.
TEST_F(UpdateFlow, CheckOutcomes) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> lines;
    bool ok;
  };
  const std::string not_found = "could not fetch a valid release manifest: the answer was 404 Not Found";
  const std::vector<Case> cases = {
      {"no manifest published", [] {}, {"检查更新失败: " + not_found}, false},
      {"same version", [&] { serve_manifest("1.0.42", "n"); }, {"当前已是最新版本"}, true},
      {"older version", [&] { serve_manifest("v1.0.3", std::nullopt); }, {"当前已是最新版本"}, true},
      {"newer version", [&] { serve_manifest("v1.0.43", "n"); }, {"发现新版本: 1.0.43"}, true},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto [lines, r] = check();
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // Only the failing case has an error; its printed line is the failure prefix followed by this
    // same text.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), not_found) << c.name;
    }
  }
  auto log = server_.requests();
  // One GET per case: four cases give four requests.
  ASSERT_EQ(log.size(), 4u);
  for (const auto& req : log) {
    EXPECT_EQ(req["method"], "GET");
    EXPECT_EQ(req["path"], manifest_path);
    EXPECT_EQ(req["headers"]["accept"], "application/json");
    EXPECT_EQ(req["headers"]["user-agent"], pk::updater::user_agent());
  }
  // Only the newer version opens a dialog, and that dialog stays unanswered.
  EXPECT_EQ(backend_->dialogs().size(), 1u) << "only the newer version asks";
}

// Each case restarts the application with a new endpoint. The 204 answers, direct or after three
// hops, mean no update. The loop case's error names /_/loop/10, the address reached when following
// stops. An endless body with no stated length fails while it is read; a stated length of
// 16777217, one byte over the 16777216 cap, fails at the request itself.
TEST_F(UpdateFlow, EndpointAnswersOtherThanAManifest) {
  const std::string refused = "https://127.0.0.1:" + std::to_string(pk::testing::refused_port()) + "/latest.json";
  struct Case {
    std::string endpoint;
    std::string line;
  };
  const std::vector<Case> cases = {
      {server_.url("/_/status/204"), "当前已是最新版本"},
      {server_.url("/_/hops/3/_/status/204"), "当前已是最新版本"},
      {server_.url("/_/status/200"),
       "检查更新失败: failed to decode the release manifest: the answer is not JSON text"},
      {refused, "检查更新失败: error sending request for url (" + refused + ")"},
      {server_.url("/_/loop/0"), "检查更新失败: error following redirect for url (" + server_.url("/_/loop/10") + ")"},
      // The manifest never travels in the clear, and never grows without end.
      {server_.url("/_/goto?to=http://127.0.0.1:1/latest.json"),
       "检查更新失败: error following redirect for url (http://127.0.0.1:1/latest.json): a redirect may lead to https "
       "only"},
      {server_.url("/_/endless"),
       "检查更新失败: failed to read the release manifest: error reading a body from connection "
       "for url (" +
           server_.url("/_/endless") + "): the body is larger than 16777216 bytes"},
      {server_.url("/_/endless?length=16777217"), "检查更新失败: error sending request for url (" +
                                                      server_.url("/_/endless?length=16777217") +
                                                      "): the body is larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(start_app(c.endpoint).has_value());
    auto [lines, r] = check();
    EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.endpoint;
    // Success goes with the no-update line only; every other case is a failure.
    EXPECT_EQ(r.has_value(), c.line == "当前已是最新版本") << c.endpoint;
    if (!r) {
      EXPECT_EQ("检查更新失败: " + r.error(), c.line);
    }
  }
}

// A plain http endpoint is refused when the application starts, before any check can run.
TEST_F(UpdateFlow, PlainHttpEndpointFailsStartUp) {
  auto started = start_app("http://127.0.0.1:1/wispenhollow/app/latest.json");
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().find("must use the `https` protocol"), std::string::npos) << started.error();
}

// With no endpoints the command prints nothing, returns only its error, opens no dialog and sends
// no request.
TEST_F(UpdateFlow, NoUpdateClientMeansOnlyTheRejection) {
  ASSERT_TRUE(start_app("").has_value());
  auto [lines, r] = check();
  EXPECT_TRUE(lines.empty());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the updater has no endpoints configured");
  EXPECT_TRUE(backend_->dialogs().empty());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdateFlow, ConsentDialogShowsVersionAndNotesWhole) {
  struct Case {
    std::optional<std::string> notes;
    std::string message;
  };
  // A 3000-character body shows that the notes are passed on whole; missing notes and empty notes
  // produce the same message.
  const std::vector<Case> cases = {
      {"第一行\n第二行\n\n" + std::string(3000, 'n'),
       "发现新版本 1.0.43，是否立即更新？\n\n更新说明:\n第一行\n第二行\n\n" + std::string(3000, 'n')},
      {std::nullopt, "发现新版本 1.0.43，是否立即更新？\n\n更新说明:\n"},
      {"", "发现新版本 1.0.43，是否立即更新？\n\n更新说明:\n"},
  };
  // Dialogs pile up across the cases, so case i's dialog sits at index i.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    serve_manifest("1.0.43", cases[i].notes);
    auto [lines, r] = check();
    EXPECT_TRUE(r.has_value());
    auto dialogs = backend_->dialogs();
    ASSERT_EQ(dialogs.size(), i + 1);
    const auto& d = dialogs[i].dialog;
    EXPECT_EQ(d.title, "发现新版本");
    EXPECT_EQ(d.message, cases[i].message);
    EXPECT_EQ(d.kind, DialogKind::info);
    EXPECT_EQ(d.ok_label, "更新");
    EXPECT_EQ(d.cancel_label, "稍后");
    EXPECT_FALSE(dialogs[i].answered) << "the command does not wait for the user";
    StdoutCapture quiet;  // closed, so that the next check may ask
    ASSERT_TRUE(backend_->answer_dialog(i, std::nullopt).has_value());
  }
}

TEST_F(UpdateFlow, ConsentAnswers) {
  // The package path answers 404, but the accepted case is refused before any download because the
  // build tree holds no bundle-identifier.
  serve_manifest("1.0.43", "n", "/_/status/404");
  struct Case {
    std::optional<std::string> pressed;
    std::vector<std::string> lines;
    std::size_t notices;
  };
  // The test runs from the build tree, which is no application folder: refused before the
  // download (the install task's other outcomes are below, on a marked folder).
  const std::string failure =
      "更新失败: " + fs::read_symlink("/proc/self/exe").parent_path().string() +
      " is not the application's own folder: it holds no `bundle-identifier` naming com.nerb.school.app, and an "
      "update replaces the whole folder. Install the application with its install step and update the installed copy";
  // Pressing the cancel label and closing the dialog any other way both end in the same cancel
  // line and no notice; only the OK label starts the install, which gives two lines and one error
  // notice.
  const std::vector<Case> cases = {
      {"稍后", {"用户取消了更新"}, 0},
      {std::nullopt, {"用户取消了更新"}, 0},  // closed another way
      {"更新", {"用户同意更新，开始下载...", failure}, 1},
  };
  for (const auto& c : cases) {
    // A fresh check opens a new dialog each time, since the previous one was answered; index is
    // that new dialog.
    check();
    const std::size_t index = backend_->dialogs().size() - 1;
    StdoutCapture cap;
    ASSERT_TRUE(backend_->answer_dialog(index, c.pressed).has_value());
    // The install task runs detached: wait for its lines and its notice.
    wait_until([&] {
      // Waits until enough line feeds have arrived for the expected lines, and until the case's
      // notices have been added after its dialog.
      return std::ranges::count(cap.peek(), '\n') >= std::ssize(c.lines) &&
             backend_->dialogs().size() >= index + 1 + c.notices;
    });
    EXPECT_EQ(lines_of(cap.stop()), c.lines) << c.pressed.value_or("<closed>");
    auto dialogs = backend_->dialogs();
    ASSERT_EQ(dialogs.size(), index + 1 + c.notices);
    if (c.notices) {
      EXPECT_EQ(dialogs.back().dialog.title, "更新失败");
      EXPECT_EQ(dialogs.back().dialog.message, failure);
      EXPECT_EQ(dialogs.back().dialog.kind, DialogKind::error);
      EXPECT_FALSE(dialogs.back().dialog.ok_label.has_value());
    }
  }
  // None of the answers led to a restart.
  EXPECT_EQ(backend_->restart_count(), 0);
}

// One progress line is printed per received chunk, as received/total: 400, 800 and then 1000 of
// 1000. With no stated length the total shows as 0. A zero-length body gives no progress line but
// still completes. A body that breaks off at 300 of 1000 has no completion line. The last line is
// always a failure, and its notice carries the same text.
TEST_F(UpdateFlow, InstallTaskLinesForEachDownload) {
  struct Case {
    std::string path;
    std::vector<std::string> progress;
    bool completed;
  };
  const std::vector<Case> cases = {
      {"/_/chunks?sizes=400,400,200&length=1000",
       {"下载进度: 400/1000", "下载进度: 800/1000", "下载进度: 1000/1000"},
       true},
      {"/_/chunks?sizes=16384&length=none", {"下载进度: 16384/0"}, true},
      {"/_/chunks?sizes=&length=0", {}, true},
      {"/_/chunks?sizes=300&length=1000", {"下载进度: 300/1000"}, false},  // breaks off
      {"/_/status/404", {}, false},
  };
  for (const auto& c : cases) {
    const std::size_t notices = backend_->dialogs().size();
    auto lines = install(c.path, "c2ln");
    ASSERT_GE(lines.size(), 2u) << c.path;
    EXPECT_EQ(lines.front(), "用户同意更新，开始下载...") << c.path;
    // Drops the opening consent line and the closing failure line, leaving the progress lines and
    // the completion line.
    std::vector<std::string> middle(lines.begin() + 1, lines.end() - 1);
    std::vector<std::string> want = c.progress;
    if (c.completed) want.push_back("下载完成");
    EXPECT_EQ(middle, want) << c.path;
    EXPECT_TRUE(lines.back().starts_with("更新失败: ")) << c.path;
    ASSERT_EQ(backend_->dialogs().size(), notices + 1) << c.path;
    EXPECT_EQ(backend_->dialogs().back().dialog.message, lines.back()) << c.path;
  }
  // No case reached the bundle: the executable still reads "old".
  EXPECT_EQ(pk::testing::read_file(bundle() / "pebblekin"), "old");
}

TEST_F(UpdateFlow, HostileDownloadsEndInTheFailureLineAndNotice) {
  // Lowers the slow-transfer window to one second and the package cap to 100000 bytes, so that
  // stalls and oversized bodies fail quickly.
  auto quick = [](pk::updater::Update& u) {
    u.target.client.limits.low_speed_time = std::chrono::seconds(1);
    u.target.max_package = 100000;
  };
  struct Case {
    std::string name;
    std::string path;
    std::function<void(pk::updater::Update&)> adjust;
    std::string says;  // part of the failure line
  };
  const std::vector<Case> cases = {
      {"a stalled answer", "/_/stall?s=30", quick, "too slow"},
      {"a stalled body", "/_/chunks?sizes=10,10&length=20&gap=30", quick, "too slow"},
      {"a stated length over the cap", "/_/endless?length=100001", quick, "larger than 100000 bytes"},
      {"an endless body", "/_/endless", quick, "larger than 100000 bytes"},
  };
  for (const auto& c : cases) {
    const std::size_t notices = backend_->dialogs().size();
    auto lines = install(c.path, "c2ln", c.adjust);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_TRUE(lines.back().starts_with("更新失败: ")) << c.name << ": " << lines.back();
    EXPECT_NE(lines.back().find(c.says), std::string::npos) << c.name << ": " << lines.back();
    ASSERT_EQ(backend_->dialogs().size(), notices + 1) << c.name;
    EXPECT_EQ(backend_->dialogs().back().dialog.message, lines.back()) << c.name;
    // After each failure only the bundle is left in root_; the package and the install lock are
    // both gone.
    EXPECT_EQ(pk::testing::names_in(root_), std::vector<std::string>{"Pebblekin"})
        << c.name << ": neither the package nor the lock is left beside the bundle";
  }
  // Each failure let the install lock go: the next install runs at once.
  EXPECT_EQ(install("/_/status/404", "c2ln").back(), "更新失败: `Download request failed with status: 404 Not Found`");
  EXPECT_EQ(pk::testing::read_file(bundle() / "pebblekin"), "old");
}

// The package is correctly signed, so the install reaches its step callback, and the callback
// throws.
TEST_F(UpdateFlow, AnExceptionInTheInstallEndsInTheFailureLine) {
  // A correctly signed package whose install throws: the task still ends in its line.
  const fs::path pkg = bundle().parent_path() / "new.tar.gz";
  pk::testing::make_package(pkg, {"file+x:pebblekin=new", marker});
  server_.put("/pkg/new.tar.gz", pk::testing::read_file(pkg));
  auto lines = install("/pkg/new.tar.gz", key_.sign(pkg), [](pk::updater::Update& u) {
    u.target.steps.reached = [](pk::updater::InstallStep) { throw std::bad_alloc(); };
  });
  ASSERT_GE(lines.size(), 2u);
  // The thrown exception ends in the usual failure line and notice, the bundle stays "old" and no
  // restart is asked for.
  EXPECT_EQ(lines.back(), "更新失败: out of memory");
  EXPECT_EQ(backend_->dialogs().back().dialog.message, "更新失败: out of memory");
  EXPECT_EQ(pk::testing::read_file(bundle() / "pebblekin"), "old");
  EXPECT_EQ(backend_->restart_count(), 0);
}

// Counts only unanswered offers, so answered dialogs and failure notices from earlier steps are
// left out.
TEST_F(UpdateFlow, OneConsentDialogAtATime) {
  serve_manifest("1.0.43", "n");
  auto open_dialogs = [&] {
    std::size_t n = 0;
    for (const auto& d : backend_->dialogs())
      if (d.dialog.title == "发现新版本" && !d.answered) ++n;
    return n;
  };
  // A page that asks many times at once, or reloads while the dialog is open: one dialog.
  {
    StdoutCapture quiet;
    // Fifty checks start at once on the pool, and each one's promise is set when it ends; the
    // scope ends only after all fifty have finished.
    std::vector<std::promise<void>> done(50);
    for (auto& d : done)
      asio::co_spawn(pool_, pk::shell::updating::check_for_updates(backend_->handle()),
                     [&d](std::exception_ptr, auto) { d.set_value(); });
    for (auto& d : done) d.get_future().wait();
  }
  EXPECT_EQ(open_dialogs(), 1u);
  // A check while the offer is still open adds no second offer.
  check();
  EXPECT_EQ(open_dialogs(), 1u);

  // Refused: the next check asks again.
  auto last_dialog = [&] { return backend_->dialogs().size() - 1; };
  {
    StdoutCapture quiet;
    // Pressing the cancel label closes the offer, so the following check opens a new one and the
    // count is again one.
    ASSERT_TRUE(backend_->answer_dialog(last_dialog(), "稍后").has_value());
  }
  check();
  EXPECT_EQ(open_dialogs(), 1u);

  // Accepted: once the install has ended (refused here, the build tree being no
  // application folder), a check asks again.
  {
    StdoutCapture quiet;
    ASSERT_TRUE(backend_->answer_dialog(last_dialog(), "更新").has_value());
    // The install ends with its failure notice, which returns the turn, so the next check may
    // offer again.
    ASSERT_TRUE(wait_until([&] { return backend_->dialogs().back().dialog.title == "更新失败"; }));
  }
  check();
  EXPECT_EQ(open_dialogs(), 1u);
}

TEST_F(UpdateFlow, ThePackageGoesToDiskBesideTheBundleAsItArrives) {
  // At each chunk: the install lock is held beside the bundle, and the bytes so far are in
  // one file there, in a folder of its own that only its owner may enter.
  std::vector<std::string> seen;
  // Records root_'s entries in order. The staging folder's changing suffix is replaced by *, and
  // each other folder gets its mode masked with 0777 and printed in decimal (448 is 0700),
  // followed by each file's name and size.
  auto staged = [&] {
    std::string out;
    for (const auto& name : pk::testing::names_in(root_)) {
      const fs::path p = root_ / name;
      out += name.starts_with(".Pebblekin.new-") ? ".Pebblekin.new-*" : name;
      if (fs::is_directory(p) && name != "Pebblekin") {
        out += " " + std::to_string(static_cast<unsigned>(fs::status(p).permissions()) & 0777);
        for (const auto& inner : pk::testing::names_in(p))
          out += " " + inner + "=" + std::to_string(fs::file_size(p / inner));
      }
      out += ";";
    }
    return out;
  };
  pk::updater::Update u;
  u.download_url = server_.url("/_/chunks?sizes=300,200&length=500&gap=0.05");
  u.signature = "c2ln";
  u.target.pubkey = key_.pubkey_setting();
  u.target.bundle = bundle();
  u.target.executable = bundle() / "pebblekin";
  u.target.client.extra_ca_file = pk::testing::test_ca().ca.string();
  // The progress callback records a snapshot after every chunk, and the second callback records
  // "downloaded" once the body is complete.
  auto r = pk::testing::run_on(pool_, u.download_and_install([&](std::uint64_t, auto) { seen.push_back(staged()); },
                                                             [&] { seen.push_back("downloaded"); }));
  ASSERT_FALSE(r.has_value()) << "the signature is no signature";
  // The package file grows to 300 bytes and then to 500 bytes, inside the staging folder, while
  // the lock file sits beside it.
  EXPECT_EQ(seen, (std::vector<std::string>{".Pebblekin.lock;.Pebblekin.new-* 448 package.tar.gz=300;Pebblekin;",
                                            ".Pebblekin.lock;.Pebblekin.new-* 448 package.tar.gz=500;Pebblekin;",
                                            "downloaded"}));
  // After the failed verification, the lock and the staging folder are both removed.
  EXPECT_EQ(pk::testing::names_in(root_), std::vector<std::string>{"Pebblekin"});
}

TEST_F(UpdateFlow, WhileAnInstallRunsNoCheckOffersAnother) {
  serve_manifest("1.0.43", "n");
  auto offers = [&] {
    return std::ranges::count_if(backend_->dialogs(), [](const auto& d) { return d.dialog.title == "发现新版本"; });
  };
  // The install holds the turn; its package comes slowly, so it still runs while the page
  // checks again.
  StdoutCapture cap;
  std::promise<void> ended;
  // Chunks arrive one second apart, so the install is still downloading when the check below runs.
  asio::co_spawn(pool_, install_task("/_/chunks?sizes=100,100,100&length=300&gap=1", "c2ln"),
                 [&](std::exception_ptr) { ended.set_value(); });
  ASSERT_TRUE(wait_until([&] { return cap.peek().find("下载进度: 100/300") != std::string::npos; }));
  // The check itself succeeds but opens no offer while the install holds the turn.
  EXPECT_TRUE(pk::testing::run_on(pool_, pk::shell::updating::check_for_updates(backend_->handle())).has_value());
  EXPECT_EQ(offers(), 0) << "no offer while the install runs";
  ended.get_future().wait();
  EXPECT_NE(cap.stop().find("更新失败: "), std::string::npos) << "the package is no package";
  // The failure gave the turn back: the next check offers the update.
  check();
  EXPECT_EQ(offers(), 1);
}

TEST_F(UpdateFlow, SignedPackageIsInstalledAndRelaunched) {
  const fs::path pkg = bundle().parent_path() / "new.tar.gz";
  const std::string program = pk::testing::native_program().string();
  pk::testing::make_package(pkg, {"copy+x:pebblekin=" + program, marker});
  server_.put("/pkg/new.tar.gz", pk::testing::read_file(pkg));

  // Forgeries first: each is refused after the download and nothing is installed.
  pk::testing::SigningKey stranger;
  const fs::path other = bundle().parent_path() / "other.tar.gz";
  pk::testing::make_package(other, {"file+x:pebblekin=other"});
  std::string tampered = pk::testing::read_file(pkg);
  // Flips a single bit of the middle byte; the signature made over the true file must then fail.
  tampered[tampered.size() / 2] ^= 0x20;
  server_.put("/pkg/tampered.tar.gz", tampered);
  const std::string good = key_.sign(pkg);
  struct Forgery {
    std::string name;
    std::string path;
    std::string signature;
  };
  const std::vector<Forgery> forgeries = {
      {"another key", "/pkg/new.tar.gz", stranger.sign(pkg)},
      {"a tampered byte", "/pkg/tampered.tar.gz", good},
      {"a truncated signature", "/pkg/new.tar.gz", good.substr(0, good.size() - 12)},
      {"a signature of another file", "/pkg/new.tar.gz", key_.sign(other)},
  };
  for (const auto& f : forgeries) {
    auto refused = install(f.path, f.signature);
    ASSERT_GE(refused.size(), 3u) << f.name;
    EXPECT_EQ(refused[refused.size() - 2], "下载完成") << f.name;
    EXPECT_TRUE(refused.back().starts_with("更新失败: ")) << f.name;
    EXPECT_EQ(pk::testing::read_file(bundle() / "pebblekin"), "old") << f.name;
    // Three entries remain: the bundle plus new.tar.gz and other.tar.gz, which the test wrote into
    // root_ itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 3) << f.name << ": no leftovers";
  }

  // Both kinds of signature, each verified from the downloaded file: hashed as the bytes
  // arrived, or over the whole file.
  const std::size_t notices = backend_->dialogs().size();
  // Checks both kinds of signature against the same package. The restart count accumulates across
  // the two installs, reaching 1 and then 2.
  for (const bool legacy : {false, true}) {
    // Resetting the executable shows that the second install really writes the new program again.
    pk::testing::write_file(bundle() / "pebblekin", "old");
    auto lines = install("/pkg/new.tar.gz", key_.sign(pkg, legacy));
    ASSERT_GE(lines.size(), 3u) << "legacy " << legacy;
    EXPECT_EQ(lines[lines.size() - 2], "下载完成") << "legacy " << legacy;
    EXPECT_EQ(lines.back(), "更新成功，准备重启...") << "legacy " << legacy;
    EXPECT_EQ(pk::testing::read_file(bundle() / "pebblekin"), pk::testing::read_file(program)) << "legacy " << legacy;
    EXPECT_EQ(backend_->restart_count(), legacy ? 2 : 1);
  }
  EXPECT_EQ(backend_->dialogs().size(), notices) << "no notice after a success";
}

// The package over plain http, by its address or by a redirect from https: the signature
// decides either way. One success per process: a successful install keeps the install lock.
void UpdateFlow::http_package(bool redirected) {
  // A second server that speaks plain http and holds the package.
  HttpsServer plain(120, pk::testing::Transport::plain);
  const fs::path pkg = bundle().parent_path() / "new.tar.gz";
  const std::string program = pk::testing::native_program().string();
  pk::testing::make_package(pkg, {"copy+x:pebblekin=" + program, marker});
  plain.put("/pkg/new.tar.gz", pk::testing::read_file(pkg));
  // The package address is either the plain server's own, or an https address on the main server
  // that redirects to it.
  const std::string url =
      redirected ? server_.url("/_/goto?to=" + plain.url("/pkg/new.tar.gz")) : plain.url("/pkg/new.tar.gz");
  pk::testing::SigningKey stranger;
  struct Case {
    std::string name;
    std::string signature;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"signed by another key", stranger.sign(pkg), false},
      {"signed by ours", key_.sign(pkg), true},
  };
  for (const auto& c : cases) {
    // The path argument is overridden, since adjust replaces download_url with the chosen address.
    auto lines = install("/pkg/new.tar.gz", c.signature, [&](pk::updater::Update& u) { u.download_url = url; });
    ASSERT_GE(lines.size(), 3u) << c.name;
    EXPECT_EQ(lines[lines.size() - 2], "下载完成") << c.name;
    EXPECT_EQ(lines.back().starts_with("更新成功"), c.installed) << c.name << ": " << lines.back();
    EXPECT_EQ(pk::testing::read_file(bundle() / "pebblekin") == "old", !c.installed) << c.name;
  }
  // The plain server was asked once per case, with or without the redirect.
  EXPECT_EQ(plain.requests().size(), cases.size());
  // Only the package signed by our own key was installed and restarted.
  EXPECT_EQ(backend_->restart_count(), 1);
}

// The package is fetched straight from the plain http address.
TEST_F(UpdateFlow, AnHttpPackageAddressIsDownloadedAndItsSignatureDecides) { http_package(false); }

// The package is reached through an https address that redirects to plain http.
TEST_F(UpdateFlow, ARedirectFromHttpsToHttpIsFollowedAndItsSignatureDecides) { http_package(true); }

}  // namespace
