// The access check against the compiled-in table, as one table of calls.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <random>

#include "context/command_authority.hpp"
#include "context/context_build.hpp"
#include "fuzz/command_tables.hpp"
#include "sanitizers.hpp"

namespace pk::context {
namespace {

// Test variant origins (see CMakeLists.txt).
constexpr std::string_view app = "https://app.school.test";
// A second remote origin, for grants given to the web service rather than the app page.
constexpr std::string_view service = "https://api.school.test";

// The table is resolved once from the build manifests and the compiled capabilities; if resolving
// fails, ASSERT stops the setup and authority_ stays null.
class Authority : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto t = resolve_permission_table(build_manifests(), compiled_capabilities());
    ASSERT_TRUE(t);
    authority_ = new CommandAuthority(build_manifests(), std::move(*t));
  }
  static void TearDownTestSuite() { delete authority_; }
  static inline CommandAuthority* authority_ = nullptr;
};

// Helpers that build the two PageOrigin alternatives: a local page, or a remote page at a given
// URL.
PageOrigin local() { return LocalPage{}; }
PageOrigin remote(std::string url) { return RemotePage{std::move(url)}; }

// For each case, the window label is passed as both the window and the web-view label; grants is
// the number of grants expected back, and 0 expects no value at all.
TEST_F(Authority, DecidesEachCallByOriginAndWindow) {
  struct Case {
    std::string_view what;
    std::string_view module, command, window;
    PageOrigin origin;
    std::size_t grants;  // 0: refused
  };
  // The path, query and fragment must not affect matching for the app origin.
  const std::string app_page = std::string(app) + "/class/3?tab=seats#top";
  const Case cases[] = {
      // The bubble and summons pages move their windows.
      {"bubble reads its position", "window", "outer_position", "floating", local(), 4},
      {"bubble starts a drag", "window", "start_dragging", "floating", local(), 2},
      {"bubble sets its position", "window", "set_position", "floating", local(), 1},
      {"bubble reads its scale", "window", "scale_factor", "floating", local(), 4},
      {"summons page reads its position", "window", "outer_position", "summon", local(), 4},
      {"summons page sets its position", "window", "set_position", "summon", local(), 1},
      // The remote page in main.
      {"remote outer_position", "window", "outer_position", "main", remote(app_page), 4},
      {"remote start_dragging", "window", "start_dragging", "main", remote(app_page), 2},
      {"remote hide", "window", "hide", "main", remote(app_page), 2},
      {"remote show", "window", "show", "main", remote(app_page), 2},
      {"remote set_position", "window", "set_position", "main", remote(app_page), 0},
      {"remote set_size", "window", "set_size", "main", remote(app_page), 0},
      {"remote emit", "event", "emit", "main", remote(app_page), 2},
      // Facilities: local pages only.
      {"remote dialog", "dialog", "message", "main", remote(app_page), 0},
      {"remote opener", "opener", "open_url", "main", remote(app_page), 0},
      {"remote restart", "process", "restart", "main", remote(app_page), 0},
      {"remote updater", "updater", "check", "main", remote(app_page), 0},
      {"local dialog", "dialog", "message", "main", local(), 3},
      {"local opener in control", "opener", "open_url", "control", local(), 1},
      {"local restart in quold", "process", "restart", "quold", local(), 1},
      {"local updater in summon-x", "updater", "download_and_install", "summon-x", local(), 2},
      // Labels.
      {"local in control", "window", "set_size", "control", local(), 1},
      {"local in quold", "window", "outer_position", "quold", local(), 2},
      {"local in summon-", "window", "hide", "summon-", local(), 2},
      {"local in summon-abc", "window", "theme", "summon-abc", local(), 4},
      {"remote in control", "window", "outer_position", "control", remote(app_page), 0},
      {"remote in quold", "window", "show", "quold", remote(app_page), 0},
      {"remote in summon-2", "window", "show", "summon-2", remote(app_page), 2},
      {"summonx matches nothing", "window", "outer_position", "summonx", local(), 0},
      {"summonx remote", "window", "outer_position", "summonx", remote(app_page), 0},
      {"Summon is another label", "window", "outer_position", "Summon", local(), 0},
      // The web service origin, anywhere on it.
      {"service root", "window", "hide", "main", remote(std::string(service)), 2},
      {"service path, query, fragment", "window", "hide", "main", remote(std::string(service) + "/a/b?c=d#e"), 2},
      {"service over http", "window", "hide", "main", remote("http://api.school.test/"), 0},
      {"service host as a prefix", "window", "hide", "main", remote("https://api.school.test.evil.test/"), 0},
      {"service host as a suffix", "window", "hide", "main", remote("https://evilapi.school.test/"), 0},
      {"user-info trick", "window", "hide", "main", remote("https://api.school.test@evil.test/"), 0},
      {"user-info in path", "window", "hide", "main", remote("https://evil.test/@api.school.test"), 0},
      {"another port", "window", "hide", "main", remote("https://api.school.test:8443/"), 0},
      {"default port written out", "window", "hide", "main", remote("https://api.school.test:443/x"), 2},
      {"upper-case host", "window", "hide", "main", remote("https://API.school.test/"), 2},
      {"development origin", "window", "hide", "main", remote("http://localhost:3000/index.html"), 2},
      {"development address is not an origin", "window", "hide", "main", remote("http://localhost:1420/"), 0},
      {"unparsable page URL", "window", "hide", "main", remote("not a url"), 0},
      {"another origin", "window", "hide", "main", remote("https://evil.test/"), 0},
      // Never granted to anybody.
      {"exit", "process", "exit", "main", local(), 0},
      {"minimize", "window", "minimize", "floating", local(), 0},
      {"set_title", "window", "set_title", "main", local(), 0},
      {"open_path", "opener", "open_path", "control", local(), 0},
      {"unknown module", "shell", "restore_main", "main", local(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The two label arguments get the same value here; WebviewPatternsAreTriedBeforeWindowPatterns
    // covers them differing.
    const auto r = authority_->check_command_access(c.module, c.command, c.window, c.window, c.origin);
    if (c.grants == 0) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->size(), c.grants);
    }
  }
}

TEST_F(Authority, AdmittingGrantsComeInTableOrder) {
  const auto r = authority_->check_command_access("window", "theme", "main", "main", remote(std::string(app) + "/"));
  ASSERT_TRUE(r);
  // The returned pointers point into this vector, so comparing addresses checks both which grants
  // admitted the call and their order.
  const auto& list = authority_->table().allowed_commands.find(CommandRef{"window", "theme"})->second;
  // Grants 3 and 4 of each seven-grant run (the two app origin patterns): indices 3,4 and 10,11.
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0], &list[3]);
  EXPECT_EQ((*r)[1], &list[4]);
  EXPECT_EQ((*r)[2], &list[10]);
  EXPECT_EQ((*r)[3], &list[11]);
}

TEST_F(Authority, WebviewPatternsAreTriedBeforeWindowPatterns) {
  // A grant whose only web-view pattern admits a web view labelled differently from its window.
  std::vector<Capability> caps{Capability{"views", {"local"}, {"main"}, {"inner-*"}, {"core:window:allow-show"}}};
  auto t = resolve_permission_table(build_manifests(), caps);
  ASSERT_TRUE(t);
  const CommandAuthority a(build_manifests(), std::move(*t));
  EXPECT_TRUE(a.check_command_access("window", "show", "other", "inner-1", local()));
  EXPECT_TRUE(a.check_command_access("window", "show", "main", "x", local()));
  EXPECT_FALSE(a.check_command_access("window", "show", "other", "x", local()));
}

// Answers for a page URL are kept from call to call: they must follow the URL and the table
// they were found for, whatever came before.
TEST_F(Authority, EachCallIsDecidedForItsOwnURLAndTable) {
  const std::string app_page = std::string(app) + "/class/3";
  std::vector<Capability> caps{
      Capability{"service only", {std::string(service)}, {"main"}, {}, {"core:window:allow-hide"}}};
  auto t = resolve_permission_table(build_manifests(), caps);
  ASSERT_TRUE(t);
  const CommandAuthority service_only(build_manifests(), std::move(*t));
  struct Call {
    const CommandAuthority* authority;
    std::string url;
    bool admitted;
  };
  // The calls alternate authorities and URLs, so an answer kept from the call before would give a
  // wrong result at the next step.
  const Call calls[] = {
      {authority_, app_page, true},
      {authority_, "https://evil.test/class/3", false},
      {authority_, app_page, true},
      {&service_only, app_page, false},
      {authority_, app_page, true},
      {&service_only, std::string(service) + "/", true},
      {&service_only, app_page, false},
      {authority_, "https://app.school.test.evil.test/class/3", false},
      {authority_, std::string(service) + "/", true},
      {&service_only, std::string(service) + "/", true},
  };
  // The second round repeats every call after each URL has already been asked once, when any kept
  // answers exist.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(calls); ++i) {
      SCOPED_TRACE(testing::Message() << "call " << i << " of round " << round << ": " << calls[i].url);
      EXPECT_EQ(
          calls[i].authority->check_command_access("window", "hide", "main", "main", remote(calls[i].url)).has_value(),
          calls[i].admitted);
    }
  }
  // A table made where an earlier one stood is asked afresh.
  for (int i = 0; i < 3; ++i) {
    // Odd rounds use the compiled capabilities, which admit the app page; even rounds use the
    // service-only list, which refuses it. Each authority is freed at the end of its round, so the
    // next one may take the same address.
    auto again = resolve_permission_table(build_manifests(), i % 2 ? compiled_capabilities() : caps);
    ASSERT_TRUE(again);
    const auto made = std::make_unique<CommandAuthority>(build_manifests(), std::move(*again));
    EXPECT_EQ(made->check_command_access("window", "hide", "main", "main", remote(app_page)).has_value(), i % 2 == 1);
  }
}

// Tables made by hand, as any caller of the authority may: grants built from patterns made
// every way a pattern can be made.
CommandGrant grant(GrantOrigin origin, std::string_view window) {
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
  auto label = LabelPattern::parse(window);
  EXPECT_TRUE(label);
  // A grant with the given origin and a single window label, with no web-view labels.
  return CommandGrant{std::move(origin), {std::move(*label)}, {}, std::nullopt};
}
GrantOrigin remote_grant(std::expected<UrlPattern, UrlPatternError> pattern) {
  EXPECT_TRUE(pattern);
  return RemoteGrantOrigin{std::move(*pattern)};
}
GrantOrigin made_from_components(std::string host) {
  // A pattern built only from protocol and hostname components, so it has no pattern text of its
  // own.
  UrlPatternInit init;
  init[UrlComponent::protocol] = "https";
  init[UrlComponent::hostname] = std::move(host);
  return remote_grant(UrlPattern::create(std::move(init)));
}
// Command keys for the tables built by hand below.
const CommandKey hide{"window", "hide"};
const CommandKey show{"window", "show"};

// A pattern's answer for a page URL may be kept, but only for patterns that match the same
// URLs: not for two patterns that share a text (or have none).
TEST_F(Authority, EachPatternAnswersForItself) {
  struct Call {
    CommandKey command;
    std::string url;
    std::size_t grants;  // 0: refused
  };
  struct Case {
    std::string_view what;
    PermissionTable table;
    std::vector<Call> calls;
  };
  const auto exact_root = [] { return remote_grant(UrlPattern::parse("https://a.test/")); };
  const auto any_path = [] { return remote_grant(parse_origin_pattern("https://a.test/")); };
  std::vector<Case> cases;
  {
    Case& c = cases.emplace_back(Case{"patterns made from components have no text", {}, {}});
    // Two patterns without text must still answer separately: a.test and b.test are admitted once
    // each, and c.test by neither.
    c.table.allowed_commands[hide].push_back(grant(made_from_components("a.test"), "main"));
    c.table.allowed_commands[hide].push_back(grant(made_from_components("b.test"), "main"));
    c.calls = {{hide, "https://a.test/", 1}, {hide, "https://b.test/", 1}, {hide, "https://c.test/", 0}};
  }
  {
    Case& c = cases.emplace_back(Case{"one text parsed as a pattern and as a grant origin", {}, {}});
    c.table.allowed_commands[hide].push_back(grant(exact_root(), "main"));
    c.table.allowed_commands[hide].push_back(grant(any_path(), "main"));
    // "/" matches both grants; "/x" and "/y" match only any_path, and come just after the shared
    // text was asked.
    c.calls = {{hide, "https://a.test/x", 1}, {hide, "https://a.test/", 2}, {hide, "https://a.test/y", 1}};
  }
  {
    Case& c = cases.emplace_back(Case{"a denial and a grant of one text", {}, {}});
    // The denial matches only "/", where it refuses the call despite the grant; the other paths
    // are granted.
    c.table.denied_commands[hide].push_back(grant(exact_root(), "main"));
    c.table.allowed_commands[hide].push_back(grant(any_path(), "main"));
    c.calls = {{hide, "https://a.test/x", 1}, {hide, "https://a.test/", 0}, {hide, "https://a.test/y", 1}};
  }
  {
    Case& c = cases.emplace_back(Case{"one text in two commands, one page", {}, {}});
    // hide's grant admits only the root, so "/x" is refused for hide both before and after show
    // admits it.
    c.table.allowed_commands[hide].push_back(grant(exact_root(), "main"));
    c.table.allowed_commands[show].push_back(grant(any_path(), "main"));
    c.calls = {{hide, "https://a.test/x", 0}, {show, "https://a.test/x", 1}, {hide, "https://a.test/x", 0}};
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // c is const, so the authority is built from a copy of its table.
    const CommandAuthority a(build_manifests(), c.table);
    for (const Call& call : c.calls) {
      SCOPED_TRACE(call.command.command + " from " + call.url);
      const auto r =
          a.check_command_access(call.command.module, call.command.command, "main", "main", remote(call.url));
      // A refusal is counted as 0 grants so one comparison covers both outcomes.
      EXPECT_EQ(r ? r->size() : 0, call.grants);
    }
  }
}

// Grants of one capability share their labels; a grant of another kind between two of
// them must not carry the labels' answer of the grant before it.
TEST_F(Authority, LabelsAreTestedForEachGrant) {
  const std::string app_page = std::string(app) + "/class/3";
  // hide: [app, window "x"], [local, window "main"], [app, window "main"]
  std::vector<Capability> caps{
      Capability{"x", {std::string(app)}, {"x"}, {}, {"core:window:allow-hide"}},
      Capability{"main", {"local", std::string(app)}, {"main"}, {}, {"core:window:allow-hide"}}};
  auto t = resolve_permission_table(build_manifests(), caps);
  ASSERT_TRUE(t);
  const CommandAuthority a(build_manifests(), std::move(*t));
  // The "x" capability resolves first and "main" second, with one grant for each origin, giving
  // the order in the comment above.
  const auto& list = a.table().allowed_commands.find(CommandRef{"window", "hide"})->second;
  ASSERT_EQ(list.size(), 3u);
  struct Case {
    std::string_view window;
    PageOrigin origin;
    std::vector<const CommandGrant*> admitted;
  };
  // A local page in window "x" comes to list[1] just after list[0], whose window "x" matched, so a
  // label answer carried over would wrongly admit it.
  const Case cases[] = {
      {"main", remote(app_page), {&list[2]}},
      {"x", remote(app_page), {&list[0]}},
      {"main", local(), {&list[1]}},
      {"x", local(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.window
                                    << (std::holds_alternative<LocalPage>(c.origin) ? " local" : " remote"));
    const auto r = a.check_command_access("window", "hide", c.window, c.window, c.origin);
    // value_or turns a refusal into an empty list, which is the expected value for the last case.
    EXPECT_EQ(r.value_or(std::vector<const CommandGrant*>{}), c.admitted);
  }
}

// A check that runs out of memory part way leaves nothing behind that a later check reads.
TEST_F(Authority, ACheckThatRunsOutOfMemoryLeavesNoTrace) {
#if defined(PK_UNDER_ASAN) || defined(PK_UNDER_TSAN)
  GTEST_SKIP() << "address space limits do not combine with the sanitizer's shadow memory";
#else
  std::vector<Capability> caps{
      Capability{"service only", {std::string(service)}, {"main"}, {}, {"core:window:allow-hide"}}};
  auto t = resolve_permission_table(build_manifests(), caps);
  ASSERT_TRUE(t);
  const CommandAuthority service_only(build_manifests(), std::move(*t));
  // EXPECT_EXIT runs run() in a child process, so the address-space limit never reaches the test
  // process; exit codes 2 to 6 tell which step went wrong.
  const auto run = [&] {
    const auto hides = [](const CommandAuthority& a, const PageOrigin& page) {
      return a.check_command_access("window", "hide", "main", "main", page).has_value();
    };
    const PageOrigin app_page = remote(std::string(app) + "/class/3");
    // Asking authority_ about the app page first gives the later step an earlier answer that must
    // still hold.
    if (!hides(*authority_, app_page)) std::_Exit(2);
    // A long page URL on the service origin, with room left for less than one more copy of it.
    const PageOrigin long_page = remote(std::string(service) + "/" + std::string(std::size_t{64} << 20, 'a'));
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    // The first field of /proc/self/statm is the total program size in pages; times the page size
    // it gives the current address-space size in bytes.
    const rlim_t now = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    // The limit allows 32 MiB more than is in use now, less than one further copy of the 64 MiB
    // URL, so a check that copies it throws bad_alloc.
    const rlimit r{now + (std::size_t{32} << 20), now + (std::size_t{32} << 20)};
    if (setrlimit(RLIMIT_AS, &r) != 0) std::_Exit(3);
    try {
      // Either outcome is accepted: the check may admit the page or run out of memory part way.
      if (!hides(service_only, long_page)) std::_Exit(4);
    } catch (const std::bad_alloc&) {}
    // After that, service_only must still refuse the app page and authority_ must still admit it.
    if (hides(service_only, app_page)) std::_Exit(5);
    if (!hides(*authority_, app_page)) std::_Exit(6);
    std::_Exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
#endif
}

// Tables of every shape, two authorities asked in turn: each answer is the plain check's.
TEST(GeneratedTables, TwoAuthoritiesAskedInTurnAnswerAsThePlainCheck) {
  // Seed 19 makes the 400 rounds repeatable; each round fills 240 random bytes that fuzz::Choices
  // turns into tables and calls, and -1 is the result expected when no answer differs from the
  // plain check.
  std::mt19937 random(19);
  std::vector<std::uint8_t> bytes(240);
  for (int round = 0; round < 400; ++round) {
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    fuzz::Choices in(bytes.data(), bytes.size());
    ASSERT_EQ(fuzz::tables::alternating_calls_differ(in), -1) << "round " << round;
  }
}

TEST_F(Authority, DeniedCommandsWinOverGrants) {
  std::vector<Capability> caps{
      Capability{"allow", {"local", std::string(app)}, {"main"}, {}, {"core:window:allow-show"}},
      Capability{"deny", {std::string(app)}, {"main"}, {}, {"core:window:deny-show"}}};
  auto t = resolve_permission_table(build_manifests(), caps);
  ASSERT_TRUE(t);
  // The denial is held in its own map, one entry for window.show.
  EXPECT_EQ(t->denied_commands.size(), 1u);
  const CommandAuthority a(build_manifests(), std::move(*t));
  // The denial wins for the app page, while the local page keeps its grant.
  EXPECT_FALSE(a.check_command_access("window", "show", "main", "main", remote(std::string(app) + "/")));
  EXPECT_TRUE(a.check_command_access("window", "show", "main", "main", local()));
}

TEST_F(Authority, GlobalScopeAndRefusalText) {
  // Scopes are looked up by module name; "core:window" is not such a name, so nullptr comes back.
  const ScopeLists* opener = authority_->global_scope("opener");
  ASSERT_NE(opener, nullptr);
  EXPECT_EQ(opener->allow.size(), 4u);
  EXPECT_EQ(authority_->global_scope("core:window"), nullptr);
  // The refusal text puts the dotted command name into a fixed sentence.
  EXPECT_EQ(refusal_text("window.set_position"), "Command window.set_position not allowed by ACL");
  EXPECT_EQ(authority_->manifests().size(), 14u);
}

}  // namespace
}  // namespace pk::context
