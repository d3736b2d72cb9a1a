// The dialog, process and opener facilities, called as pages call them.
#include "desktop/facilities.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "context/application_context.hpp"
#include "desktop/memory/memory_backend.hpp"

namespace pk::desktop {
namespace {

using memory::MemoryBackend;
using Strings = std::vector<std::string>;

// A page call as the loop takes it: handed on from the queue.
template <class... Args>
std::shared_ptr<const memory::PageCall> called(memory::MemoryBackend& backend, Args&&... args) {
  // Pumping once after invoking lets the backend hand the queued call on, so the returned call
  // already holds its answer.
  auto call = backend.invoke(std::forward<Args>(args)...);
  backend.pump();
  return call;
}

constexpr const char* remote = "https://app.pebblekin.example/home";

struct Facilities : ::testing::Test {
  void SetUp() override {
    AppBuilder builder;
    // Passing true to opener_facility gives it the link-handling page script, as the last test
    // checks.
    builder.plugin(dialog_facility()).plugin(process_facility()).plugin(opener_facility(true));
    backend = MemoryBackend::create(context::build_application_context(context::EmbeddedAssetSet{}), builder);
    for (const char* label : {"main", "floating"}) {
      WindowConfig c;
      c.label = label;
      ASSERT_TRUE(backend->create_window(c));
    }
    ASSERT_TRUE(backend->start());
    // Drops start-up log entries so each test sees only what its own calls did.
    backend->take_log();
  }
  // Calls go from the floating window without a page address.
  std::shared_ptr<const memory::PageCall> local(std::string command, Json args) {
    return called(*backend, "floating", std::move(command), std::move(args));
  }
  std::shared_ptr<MemoryBackend> backend;
};

TEST_F(Facilities, OpenUrlOpensOnlyWhatTheScopeAllows) {
  auto opened = local("opener.open_url", {{"url", "https://example.com/a"}});
  EXPECT_TRUE(opened->ok()) << opened->value();
  EXPECT_EQ(opened->value(), Json());
  auto mail = local("opener.open_url", {{"url", "mailto:office@school.example"}});
  EXPECT_TRUE(mail->ok());

  // A file URL is refused with a text naming it, and an upper-case "HTTPS" is refused too, so the
  // scope does not fold scheme case.
  auto file = local("opener.open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_FALSE(file->ok());
  EXPECT_EQ(file->value(), "Not allowed to open url file:///etc/passwd");
  auto shouting = local("opener.open_url", {{"url", "HTTPS://example.com/"}});
  EXPECT_FALSE(shouting->ok());

  // A missing argument yields a text naming the key and the command.
  auto missing = local("opener.open_url", Json::object());
  EXPECT_EQ(missing->value(),
            "invalid args `url` for command `opener.open_url`: command opener.open_url missing required key url");

  // Only the two allowed URLs reached the backend, in the order they were opened.
  EXPECT_EQ(backend->opened_urls(), (Strings{"https://example.com/a", "mailto:office@school.example"}));
}

TEST_F(Facilities, RemotePagesCannotReachTheOpenerOrProcessControl) {
  for (const char* command : {"opener.open_url", "opener.reveal_item_in_dir", "process.restart"}) {
    SCOPED_TRACE(command);
    // The fifth argument is the page address, making the call come from the remote origin; the
    // access check refuses all three commands before any runs.
    auto call = called(*backend, "main", command, Json{{"url", "https://example.com/"}, {"path", "/tmp"}}, remote);
    EXPECT_EQ(call->value(), std::string("Command ") + command + " not allowed by ACL");
  }
  EXPECT_TRUE(backend->opened_urls().empty());
  EXPECT_EQ(backend->restart_count(), 0);
}

TEST_F(Facilities, OpeningFailureReachesThePage) {
  // Makes the backend's open_url fail with this text, which the page must receive unchanged.
  backend->fail("open_url", "unable to start xdg-open: No such file or directory");
  auto call = local("opener.open_url", {{"url", "https://example.com/"}});
  EXPECT_FALSE(call->ok());
  EXPECT_EQ(call->value(), "unable to start xdg-open: No such file or directory");
}

TEST_F(Facilities, RevealOpensTheItemsFolder) {
  // The process id in the name keeps test runs that share a temporary directory apart.
  const auto dir = std::filesystem::temp_directory_path() / ("pk-reveal-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "report.txt") << "x";

  struct Case {
    std::string path;
    std::optional<std::string> opens;  // absent: refused
  };
  // The parent folder of the item is opened: a file's folder, a trailing-slash directory's parent,
  // and a path with ".." resolved first; "/" opens itself; relative, missing and empty paths are
  // refused without opening anything.
  const std::vector<Case> cases = {
      {(dir / "report.txt").string(), dir.string()},
      {(dir / "sub").string() + "/", dir.string()},
      {(dir / "sub" / ".." / "report.txt").string(), dir.string()},
      {"/", "/"},
      {"relative/report.txt", std::nullopt},
      {(dir / "missing.txt").string(), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    backend->take_log();
    auto call = local("opener.reveal_item_in_dir", {{"path", c.path}});
    EXPECT_EQ(call->ok(), c.opens.has_value()) << call->value();
    if (c.opens) {
      EXPECT_EQ(backend->log(), Strings{"app.open_url(" + *c.opens + ")"});
    } else {
      EXPECT_TRUE(backend->log().empty());
    }
  }
  std::filesystem::remove_all(dir);
}

// The restart is answered and counted once.
TEST_F(Facilities, ProcessRestartAnswersThenRestarts) {
  auto call = local("process.restart", Json::object());
  EXPECT_TRUE(call->ok());
  EXPECT_EQ(backend->restart_count(), 1);
  // `exit` has no grant in the table, so no page reaches it.
  EXPECT_EQ(local("process.exit", {{"code", 0}})->value(), "Command process.exit not allowed by ACL");
  // An exit code of 0 comes from the restart ending the run, not from the refused exit call.
  EXPECT_EQ(backend->exit_code(), 0) << "the restart's own end";
  for (const auto& entry : backend->log()) EXPECT_FALSE(entry.starts_with("app.exit")) << entry;
}

// The facility is called directly, with no access check, on a fresh backend per case so no exit
// code carries over. Only integers within int are taken: 1.5, the text "0", 4294967296 and a
// missing code leave no exit code.
TEST_F(Facilities, ProcessExitReadsItsCode) {
  Facility process = process_facility();
  struct Case {
    Json args;
    std::optional<int> code;
  };
  const std::vector<Case> cases = {
      {{{"code", 3}}, 3},
      {{{"code", -1}}, -1},
      {{{"code", 1.5}}, std::nullopt},
      {{{"code", "0"}}, std::nullopt},
      {{{"code", 4294967296LL}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto fresh = MemoryBackend::create(context::ApplicationContext{});
    Invocation inv;
    inv.command = "process.exit";
    inv.body = c.args;
    inv.app = fresh->handle();
    // The facility claims the command even when its code is refused, so the call is true in every
    // case.
    ASSERT_TRUE(process.command("exit", inv));
    EXPECT_EQ(fresh->exit_code(), c.code);
  }
}

// dialog.message is granted but the dialog facility offers no page command, and no dialog is
// shown.
TEST_F(Facilities, DialogModuleOffersNoPageCommand) {
  auto call = local("dialog.message", {{"message", "hi"}});
  EXPECT_FALSE(call->ok());
  EXPECT_EQ(call->value(), "Command dialog.message is allowed but this framework does not offer it");
  EXPECT_TRUE(backend->dialogs().empty());
}

TEST(FacilityMakers, NamesOrderAndLinkHandlingScript) {
  EXPECT_EQ(dialog_facility().name, "dialog");
  EXPECT_EQ(process_facility().name, "process");
  EXPECT_EQ(opener_facility(true).name, "opener");
  // With false the opener carries no page script; with true it carries one that calls
  // opener.open_url.
  EXPECT_TRUE(opener_facility(false).page_scripts.empty());
  const Facility opener = opener_facility(true);
  ASSERT_EQ(opener.page_scripts.size(), 1u);
  EXPECT_NE(opener.page_scripts.front().find("opener.open_url"), std::string::npos);
}

}  // namespace
}  // namespace pk::desktop
