/*
 * Checks the Responder, which delivers the answer to an invoked command through a Channel. The
 * first resolve or reject is the only one delivered, and every copy of a Responder shares that one
 * answer. When the last copy is dropped without an answer, the call is rejected with
 * unanswered_text. The file also checks how arg_string and arg_json pull a key out of an
 * Invocation's body and the error text they build when they cannot, and the text of
 * command_not_found_text.
 */
#include "desktop/invocation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pk::desktop {
namespace {

// Records every delivered answer with its ok flag; the mutex is needed because some tests deliver
// from other threads.
struct RecordingChannel : Responder::Channel {
  std::mutex mutex;
  std::vector<std::pair<bool, Json>> answers;
  void deliver(bool ok, Json value) override {
    std::lock_guard lock(mutex);
    answers.emplace_back(ok, std::move(value));
  }
};

// Builds an Invocation in which only the command and the body are set.
Invocation call(std::string command, InvokeBody body) {
  Invocation inv;
  inv.command = std::move(command);
  inv.body = std::move(body);
  return inv;
}

TEST(Responder, FirstAnswerIsTheOnlyOneDelivered) {
  auto channel = std::make_shared<RecordingChannel>();
  Responder responder(channel);
  EXPECT_FALSE(responder.answered());
  responder.resolve("first");
  // Once resolve has answered, this reject and the following resolve are dropped.
  responder.reject("second");
  responder.resolve("third");
  EXPECT_TRUE(responder.answered());
  ASSERT_EQ(channel->answers.size(), 1u);
  EXPECT_TRUE(channel->answers[0].first);
  EXPECT_EQ(channel->answers[0].second, "first");
}

TEST(Responder, CopiesShareTheOneAnswer) {
  auto channel = std::make_shared<RecordingChannel>();
  Responder a(channel);
  Responder b = a;
  // b's reject is the shared first answer, so a's resolve is dropped even though a itself never
  // answered.
  b.reject("no");
  a.resolve(nullptr);
  EXPECT_TRUE(a.answered());
  ASSERT_EQ(channel->answers.size(), 1u);
  EXPECT_FALSE(channel->answers[0].first);
}

TEST(Responder, RacingThreadsDeliverExactlyOnce) {
  // 200 rounds give the race many chances; all 8 threads spin on go so that they start together,
  // even ones resolving and odd ones rejecting.
  for (int round = 0; round < 200; ++round) {
    auto channel = std::make_shared<RecordingChannel>();
    Responder responder(channel);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        if (t % 2 == 0) responder.resolve(t);
        else responder.reject(t);
      });
    }
    go = true;
    for (auto& th : threads) th.join();
    // Exactly one delivery in each round, whatever the interleaving.
    ASSERT_EQ(channel->answers.size(), 1u) << "round " << round;
  }
}

// A call whose handler lets every copy go without answering would keep the page's promise
// and its pending entry until the page navigates.
TEST(Responder, TheLastCopyGoingUnansweredRejectsTheCall) {
  using Answers = std::vector<std::pair<bool, Json>>;
  // The rejection value that is sent when the last copy goes unanswered.
  const Json unanswered(std::string{unanswered_text});
  const struct {
    const char* name;
    std::function<void(Responder)> use;  // gets the only copy
    Answers answers;
  } cases[] = {
      {"dropped at once", [](Responder) {}, {{false, unanswered}}},
      {"resolved, then dropped", [](Responder r) { r.resolve(1); }, {{true, 1}}},
      {"rejected, then dropped", [](Responder r) { r.reject("no"); }, {{false, "no"}}},
      {"copies dropped one by one",
       [](Responder r) {
         // Four copies exist (r and the three); pop_back drops one, and the rest go when the
         // lambda returns, which gives a single rejection after the last one.
         std::vector<Responder> copies(3, r);
         copies.pop_back();
       },
       {{false, unanswered}}},
      {"the last copy dropped on another thread",
       [](Responder r) { std::thread([held = std::move(r)] {}).join(); },
       {{false, unanswered}}},
      {"answered on another thread",
       [](Responder r) { std::thread([r] { r.resolve("late"); }).join(); },
       {{true, "late"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = std::make_shared<RecordingChannel>();
    // The temporary Responder is the only copy, handed by value to use.
    c.use(Responder(channel));
    EXPECT_EQ(channel->answers, c.answers);
  }
}

TEST(Responder, NothingIsSaidWhileACopyLives) {
  auto channel = std::make_shared<RecordingChannel>();
  std::optional<Responder> kept;
  {
    Responder first(channel);
    kept = first;
  }
  EXPECT_TRUE(channel->answers.empty()) << "a copy still holds the call";
  // The rejection waits until the last of the copies is gone.
  kept.reset();
  ASSERT_EQ(channel->answers.size(), 1u);
  EXPECT_EQ(channel->answers[0], std::make_pair(false, Json(std::string{unanswered_text})));
}

TEST(Responder, WithoutChannelAnswersAreDropped) {
  // A default-constructed Responder has no channel: its answers go nowhere, and answered stays
  // false.
  Responder none;
  none.resolve(1);
  EXPECT_FALSE(none.answered());
}

struct ArgCase {
  const char* name;
  InvokeBody body;
  // Each error begins with a prefix naming the key and the command, followed by the reason.
  std::optional<std::string> value;  // absent: a failure with `error`
  std::string error;
};

TEST(ArgString, ExtractsOrNamesKeyCommandAndReason) {
  // Key lookup is case-sensitive ("Payload" does not match), and a body that is not an object
  // reads as a missing key. Raw bytes have a reason of their own, and every non-string value is
  // named by its JSON kind, floats included as "a number".
  const std::string prefix = "invalid args `payload` for command `trigger_summon`: ";
  const std::string missing = prefix + "command trigger_summon missing required key payload";
  const std::vector<ArgCase> cases = {
      {"string", Json{{"payload", "[{\"studentName\":\"A\"}]"}}, "[{\"studentName\":\"A\"}]", ""},
      {"empty string", Json{{"payload", ""}}, "", ""},
      {"extra keys ignored", Json{{"payload", "x"}, {"app", 1}, {"window", "main"}}, "x", ""},
      {"missing key", Json::object(), std::nullopt, missing},
      {"other key only", Json{{"Payload", "x"}}, std::nullopt, missing},
      {"body is an array", Json::array({"payload"}), std::nullopt, missing},
      {"body is a string", Json("payload"), std::nullopt, missing},
      {"body is null", Json(), std::nullopt, missing},
      {"raw bytes", std::vector<std::uint8_t>{'{', '}'}, std::nullopt,
       prefix +
           "command trigger_summon expected a value for key payload but the call carried raw bytes instead of JSON"},
      {"null", Json{{"payload", nullptr}}, std::nullopt, prefix + "expected a string, found null"},
      {"number", Json{{"payload", 3}}, std::nullopt, prefix + "expected a string, found a number"},
      {"float", Json{{"payload", 0.5}}, std::nullopt, prefix + "expected a string, found a number"},
      {"boolean", Json{{"payload", true}}, std::nullopt, prefix + "expected a string, found a boolean"},
      {"array", Json{{"payload", Json::array()}}, std::nullopt, prefix + "expected a string, found an array"},
      {"object", Json{{"payload", Json::object()}}, std::nullopt, prefix + "expected a string, found an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = arg_string(call("trigger_summon", c.body), "payload");
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.value);
    } else {
      // If the call succeeded anyway, the message shows the string it returned.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(ArgJson, AnyValueUnderTheKeyIncludingNull) {
  EXPECT_EQ(arg_json(call("window.set_position", Json{{"value", {{"Logical", {{"x", 1}, {"y", 2}}}}}}), "value"),
            (Json{{"Logical", {{"x", 1}, {"y", 2}}}}));
  // A null under the key is a value and is returned, not treated as missing.
  EXPECT_EQ(arg_json(call("c", Json{{"value", nullptr}}), "value"), Json());

  auto missing = arg_json(call("window.set_position", Json{{"label", "floating"}}), "value");
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error(),
      "invalid args `value` for command `window.set_position`: command window.set_position missing required key value");
  // Even an empty byte body fails with the raw-bytes reason.
  auto bytes = arg_json(call("c", std::vector<std::uint8_t>{}), "value");
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().find("raw bytes"), std::string::npos);
}

TEST(CommandNotFound, NamesTheCommandAsSent) {
  // The name is kept exactly as sent: a trailing space stays, and an empty name leaves two spaces.
  EXPECT_EQ(command_not_found_text("hide_summon "), "command hide_summon  not found");
  EXPECT_EQ(command_not_found_text(""), "command  not found");
}

}  // namespace
}  // namespace pk::desktop
