/*
 * Checks the thread that builds the application context. run_on_context_thread must give its
 * callback an 8 MiB stack and a 32-character name, whatever the process default is. Broken build
 * inputs must end the process with status 101 and a three-part message. A thread that cannot be
 * created must also end it with status 101. On that thread, a failed allocation aborts instead of
 * throwing. The death tests run their statement in a child process, so limits and exits there
 * leave the test runner alone. The first test changes the process-wide default thread attributes
 * and restores them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>

#include "context/context_build.hpp"
#include "context/context_thread.hpp"
#include "context/fatal.hpp"
#include "sanitizers.hpp"
#include "test_assets.hpp"

namespace pk::context {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Lowers the process default stack to 256 KiB first, so a measured 8 MiB stack can only come from
// the context thread's own attributes and not from the inherited default.
TEST(ContextThread, HasItsNameAndExactly8MiBWhateverTheDefault) {
  pthread_attr_t saved, small;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 256 * 1024);
  // pthread_setattr_default_np affects every thread the process creates afterwards, so the saved
  // default is put back right after the call.
  ASSERT_EQ(pthread_setattr_default_np(&small), 0);

  // The callback takes no captures, so results travel back through the void* argument pointing at
  // this struct.
  struct Seen {
    std::size_t stack = 0;
    // Linux keeps at most 15 characters of a thread name plus the terminator, which is why the
    // system name is compared with only the first 15 characters below.
    char system_name[32] = {};
    std::string report_name;
  } seen;
  const bool finished = run_on_context_thread(
      [](void* p) {
        auto* s = static_cast<Seen*>(p);
        pthread_attr_t a;
        pthread_getattr_np(pthread_self(), &a);
        pthread_attr_getstacksize(&a, &s->stack);
        pthread_attr_destroy(&a);
        pthread_getname_np(pthread_self(), s->system_name, sizeof s->system_name);
        // current_thread_name is read on the thread itself, to show it reports the full
        // 32-character name rather than the truncated system one.
        s->report_name = std::string(current_thread_name());
      },
      &seen);
  // Restored as soon as the thread has finished and before any check runs, so a failed expectation
  // cannot leave the small default behind.
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&small);
  pthread_attr_destroy(&saved);

  EXPECT_TRUE(finished);
  EXPECT_EQ(seen.stack, 8u * 1024 * 1024);
  EXPECT_EQ(context_thread_name.size(), 32u);
  EXPECT_EQ(seen.report_name, context_thread_name);
  EXPECT_EQ(std::string(seen.system_name), context_thread_name.substr(0, 15));
  // Back on the test thread the reported name is "main", so the name is per thread and not
  // process-wide.
  EXPECT_EQ(current_thread_name(), "main");
}

// Every failing parse of the build ends it the same way, at the same position.
TEST(ContextThreadDeathTest, ParseFailuresEndTheBuildWithStatus101) {
  // Each case starts from the compiled inputs and breaks one field; description is the fragment
  // its failure message must contain.
  struct Case {
    std::string_view what;
    void (*breaks)(ContextInputs&);
    std::string_view description;
  };
  const Case cases[] = {
      {"development address", [](ContextInputs& in) { in.dev_url = "http://localhost:99999/"; }, "port out of range"},
      {"version", [](ContextInputs& in) { in.version = "1.0.042"; }, "leading zero in the patch number"},
      {"window label pattern", [](ContextInputs& in) { in.capabilities[1].window_patterns.back() = "summon-["; },
       "unclosed character class at position 7"},
      {"remote URL pattern",
       [](ContextInputs& in) { in.capabilities[1].origins[2] = "https://app.school.test/(\\d+)"; }, "is not supported"},
      {"last pattern of the last grant",
       [](ContextInputs& in) {
         // Appends a capability whose second window pattern "[!" is unclosed at position 0, so
         // patterns of the final grant must be parsed as well.
         in.capabilities.push_back(Capability{"last", {"local"}, {"main", "[!"}, {}, {"core:window:allow-title"}});
       },
       "unclosed character class at position 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ContextInputs inputs = compiled_context_inputs();
    c.breaks(inputs);
    // The message is checked in three parts: the fixed thread and location header, the case's own
    // reason, and a closing line. The exit status 101 is the same for every case.
    EXPECT_EXIT(build_context_on_thread(testing::empty_assets(), inputs), ::testing::ExitedWithCode(101),
                AllOf(HasSubstr("thread 'generated-context-creator-thread' failed at src/lib:500:14:\n"
                                "building the application context met an unexpected error result: "),
                      HasSubstr(std::string(c.description)),
                      HasSubstr("\nthe generated application context failed during its creation\n")));
  }
}

TEST(ContextThreadDeathTest, ThreadThatCannotStartEndsTheProcess) {
#ifdef PK_UNDER_ASAN
  GTEST_SKIP() << "address space limits do not combine with the sanitizer's shadow memory";
#else
  // Caps the address space at the current virtual size plus 2 MiB, so an 8 MiB stack cannot be
  // reserved. The size is pages from /proc/self/statm times the page size; 10000 pages of 4096
  // bytes gives a limit of 40960000 + 2097152 bytes.
  const auto limit_address_space = [] {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    const rlim_t now = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit r{now + 2 * 1024 * 1024, now + 2 * 1024 * 1024};
    setrlimit(RLIMIT_AS, &r);
  };
  // The limit is set inside the death-test statement, so only the forked child is constrained.
  EXPECT_EXIT(
      {
        limit_address_space();
        build_context_on_thread(testing::empty_assets());
      },
      ::testing::ExitedWithCode(101),
      AllOf(HasSubstr("thread 'main' failed at src/lib:500:14:\nunable to create thread with 8MiB stack: "),
            Not(HasSubstr("generated application context failed"))));
#endif
}

TEST(ContextThreadDeathTest, MemoryExhaustionOnTheThreadAborts) {
#ifdef PK_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer reports oversized allocations itself";
#else
  // 1 << 50 is 1125899906842624 bytes, the count the abort message must quote; the process is
  // killed by SIGABRT rather than seeing an exception.
  EXPECT_EXIT(run_on_context_thread(
                  [](void*) {
                    std::vector<char> huge(std::size_t{1} << 50);
                    huge[0] = 1;
                  },
                  nullptr),
              ::testing::KilledBySignal(SIGABRT), HasSubstr("memory allocation of 1125899906842624 bytes failed\n"));
  // Elsewhere an allocation failure stays the usual exception.
  EXPECT_THROW(std::vector<char>(std::size_t{1} << 50), std::bad_alloc);
#endif
}

}  // namespace
}  // namespace pk::context
