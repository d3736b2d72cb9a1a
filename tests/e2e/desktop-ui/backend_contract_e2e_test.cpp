// The start-up and exit contract on the GTK backend: each case is a whole run() in a child
// process, which ends with the case's status and, for a failed start-up, its message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/run.hpp"
#include "tests/support/backend_contract.hpp"

namespace pk::desktop::contract {
namespace {

class Contract : public ::testing::TestWithParam<Case> {};

TEST_P(Contract, OnTheGtkBackend) {
  // The child runs the loop on its main thread, as the application does.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Case& c = GetParam();
  EXPECT_EXIT(run(c.builder(), contract_context()), ::testing::ExitedWithCode(c.status),
              ::testing::HasSubstr(c.message));
}

INSTANTIATE_TEST_SUITE_P(Table, Contract, ::testing::ValuesIn(cases()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace pk::desktop::contract
