// The backends' contract on the in-memory backend; the GTK backend runs the same table as
// whole processes (tests/e2e/desktop-ui/backend_contract_e2e_test.cpp). The test's thread is
// the loop: it runs what the case queued once the setup routine has returned.
#include <gtest/gtest.h>

#include "desktop/memory/memory_backend.hpp"
#include "tests/support/backend_contract.hpp"

namespace pk::desktop::contract {
namespace {

class Contract : public ::testing::TestWithParam<Case> {};

struct Outcome {
  Result started;
  std::optional<int> status;
  int restarts;
};

Outcome run_on_memory(AppBuilder builder) {
  auto backend = memory::MemoryBackend::create(contract_context(), std::move(builder));
  auto started = backend->start();
  backend->pump();
  return {started, backend->exit_code(), backend->restart_count()};
}

TEST_P(Contract, OnTheMemoryBackend) {
  const Case& c = GetParam();
  Outcome outcome = run_on_memory(c.builder());
  if (outcome.restarts > 0) {
    // The restart ended this process: with 0, whatever was asked for after it.
    ASSERT_EQ(outcome.status, 0) << "the loop goes on after a restart";
    ASSERT_TRUE(c.after_relaunch) << "the case restarted";
    outcome = run_on_memory(c.after_relaunch());
  }
  EXPECT_EQ(outcome.status, c.status);
  if (c.message.empty()) {
    EXPECT_TRUE(outcome.started) << outcome.started.error();
  } else {
    ASSERT_FALSE(outcome.started) << "start-up goes on";
    EXPECT_EQ(outcome.started.error(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Contract, ::testing::ValuesIn(cases()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace pk::desktop::contract
