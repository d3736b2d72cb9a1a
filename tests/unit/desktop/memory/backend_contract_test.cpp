// The start-up and exit contract on the in-memory backend; the GTK backend runs the same
// table as whole processes (tests/e2e/desktop-ui/backend_contract_e2e_test.cpp).
#include <gtest/gtest.h>

#include "desktop/memory/memory_backend.hpp"
#include "tests/support/backend_contract.hpp"

namespace pk::desktop::contract {
namespace {

class Contract : public ::testing::TestWithParam<Case> {};

TEST_P(Contract, OnTheMemoryBackend) {
  const Case& c = GetParam();
  auto backend = memory::MemoryBackend::create(contract_context(), c.builder());
  auto started = backend->start();
  if (!c.message.empty()) {
    ASSERT_FALSE(started) << "start-up goes on";
    EXPECT_EQ(started.error(), c.message);
    EXPECT_EQ(c.status, 101) << "run() ends a failed start-up with 101";
    return;
  }
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(backend->exit_code(), c.status);
}

INSTANTIATE_TEST_SUITE_P(Table, Contract, ::testing::ValuesIn(cases()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace pk::desktop::contract
