// The backends' contract on the GTK backend: each case is a whole run() in a child process,
// which ends with the case's status and, for a failed start-up, its message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/run.hpp"
#include "tests/support/backend_contract.hpp"

namespace pk::desktop::contract {
namespace {

class Contract : public ::testing::TestWithParam<Case> {};

// A restart starts the child's executable again with its arguments: the same case, which
// goes on with its relaunch (told so by the environment, which the relaunch keeps).
[[noreturn]] void run_case(const Case& c) {
  constexpr const char* relaunched = "PK_CONTRACT_RELAUNCHED";
  if (std::getenv(relaunched)) {
    if (!c.after_relaunch) std::_Exit(77);
    run(c.after_relaunch(), contract_context());
  }
  ::setenv(relaunched, "1", 1);
  run(c.builder(), contract_context());
}

TEST_P(Contract, OnTheGtkBackend) {
  // The child runs the loop on its main thread, as the application does.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Case& c = GetParam();
  EXPECT_EXIT(run_case(c), ::testing::ExitedWithCode(c.status), ::testing::HasSubstr(c.message));
}

INSTANTIATE_TEST_SUITE_P(Table, Contract, ::testing::ValuesIn(cases()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace pk::desktop::contract
