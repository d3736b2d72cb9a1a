/*
 * Drives the HTTP client against a local HTTPS server and checks status codes, redirect limits,
 * one-line failure texts, default headers, streamed bodies, and that a waiting request does not
 * hold a pool worker. Every test runs the `fetch` coroutine, which creates a `Client`, sends one
 * request and folds each kind of failure into an `Outcome` as text instead of failing the test
 * there. The fixture runs `fetch` to completion on its two-worker pool through `run_on`, and it
 * owns the server whose request log some tests read back. `trusting()` adds the test CA, so the
 * server's certificate verifies.
 */
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <thread>

#include "desktop/http/client.hpp"
#include "tests/support/loopback_https.hpp"

namespace {

using pk::http::Client;
using pk::http::ClientOptions;
using pk::http::Request;
using pk::http::Response;
using pk::testing::HttpsServer;
using pk::testing::run_on;

struct Outcome {
  unsigned status = 0;
  std::string error;  // the one-line failure text, empty on a response
  // Sizes of the body chunks in the order they arrived, filled only when the body is read.
  std::vector<std::size_t> chunks;
  // The declared content length, or nullopt when the response declared none.
  std::optional<std::uint64_t> length;
  // Set only when reading a chunk failed; the chunks read before the failure stay recorded.
  std::string body_error;
};

// Without the test CA, sending fails on the certificate, as the `ClientOptions{}` case in
// FailureTextsNameTheAddress expects.
ClientOptions trusting() {
  ClientOptions o;
  o.extra_ca_file = pk::testing::test_ca().ca.string();
  return o;
}

// Options and request are taken by value, so the coroutine frame owns them across its suspensions.
asio::awaitable<Outcome> fetch(ClientOptions options, Request req, bool read_body) {
  Outcome o;
  auto client = Client::create(std::move(options));
  // A client that cannot be built ends the fetch with its text and leaves status at 0.
  if (!client) {
    o.error = client.error().to_string();
    co_return o;
  }
  auto resp = co_await client->send(std::move(req));
  if (!resp) {
    o.error = resp.error().to_string();
    co_return o;
  }
  o.status = resp->status();
  o.length = resp->content_length();
  // With `read_body` false the response goes out of scope with its body unread, which
  // DroppedResponseAbandonsTheBody relies on.
  while (read_body) {
    auto c = co_await resp->chunk();
    // A chunk is an expected of an optional: an error is a broken body, and an empty optional is
    // the end. For example, sizes=400,400,200 records 400, 400 and 200 and then ends.
    if (!c) {
      o.body_error = c.error().to_string();
      break;
    }
    if (!*c) break;
    o.chunks.push_back((*c)->size());
  }
  co_return o;
}

class HttpClient : public ::testing::Test {
 protected:
  // Defaults to trusting options, so only tests that need other options build their own.
  Outcome get(const std::string& path, bool read_body = false, ClientOptions opts = trusting()) {
    return run_on(pool_, fetch(std::move(opts), Request::get(server_.url(path)), read_body));
  }
  asio::thread_pool pool_{2};
  HttpsServer server_;
};

// Any status the server answers with, 599 included, comes back as a status with no error text.
TEST_F(HttpClient, StatusOnlyAnswersAndRedirectLimits) {
  struct Case { std::string path; unsigned status; };
  server_.put("/hello.txt", "hello");
  const std::vector<Case> cases = {
      {"/_/status/204", 204}, {"/_/status/404", 404}, {"/_/status/599", 599},
      {"/hello.txt", 200},
      {"/_/hops/10/hello.txt", 200},  // ten redirects in a row are followed
      {"/_/status/500", 500},
  };
  for (const auto& c : cases) {
    Outcome o = get(c.path);
    EXPECT_EQ(o.error, "") << c.path;
    EXPECT_EQ(o.status, c.status) << c.path;
  }
}

// Redirects are followed at most ten in a row. From /_/loop/0 the tenth redirect reaches
// /_/loop/10, and its redirect is the eleventh, so that URL is named. From /_/hops/11/x, ten hops
// reach /_/hops/1/x, which is named.
TEST_F(HttpClient, FailureTextsNameTheAddress) {
  const std::string refused = "https://127.0.0.1:" + std::to_string(pk::testing::refused_port()) + "/x";
  struct Case { std::string url; ClientOptions opts; std::string text; };
  const std::vector<Case> cases = {
      {refused, trusting(), "error sending request for url (" + refused + ")"},
      // The eleventh redirect in a row is not followed.
      {server_.url("/_/loop/0"), trusting(), "error following redirect for url (" + server_.url("/_/loop/10") + ")"},
      {server_.url("/_/hops/11/x"), trusting(), "error following redirect for url (" + server_.url("/_/hops/1/x") + ")"},
      // A redirect to a scheme that is not followed names where it pointed.
      {server_.url("/_/goto?to=ftp://127.0.0.1/x"), trusting(), "error following redirect for url (ftp://127.0.0.1/x)"},
      // A redirect followed to where nothing answers: the failure names the new address.
      {server_.url("/_/goto?to=" + refused), trusting(), "error sending request for url (" + refused + ")"},
      // The throwaway CA is not trusted by the system alone.
      {server_.url("/_/status/200"), ClientOptions{}, "error sending request for url (" + server_.url("/_/status/200") + ")"},
      {"not a url", trusting(), "builder error"},
      {"ftp://127.0.0.1/x", trusting(), "builder error for url (ftp://127.0.0.1/x)"},
  };
  for (const auto& c : cases) {
    // Each case carries its own options, so this calls fetch directly rather than going through
    // `get`.
    Outcome o = run_on(pool_, fetch(c.opts, Request::get(c.url), false));
    EXPECT_EQ(o.error, c.text) << c.url;
  }
}

TEST_F(HttpClient, DefaultHeadersAndJsonBody) {
  // `json_text` sends the text as the body unchanged and marks it as JSON.
  auto req = Request::post(server_.url("/_/status/204")).json_text(R"({"a":"\u00e9"})");
  Outcome o = run_on(pool_, fetch(trusting(), std::move(req), false));
  ASSERT_EQ(o.status, 204u);
  // A second request from a client with a configured user agent, so the log can show the header is
  // sent only when set.
  ClientOptions named = trusting();
  named.user_agent = "probe/1.0";
  ASSERT_EQ(run_on(pool_, fetch(named, Request::get(server_.url("/_/status/204")), false)).status, 204u);

  // The server logs requests in arrival order: the POST, then the GET.
  auto log = server_.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["headers"]["accept"], "*/*");
  EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
  // No user-agent header is added by default.
  EXPECT_FALSE(log[0]["headers"].contains("user-agent"));
  EXPECT_EQ(log[0]["body"], "eyJhIjoiXHUwMGU5In0=");  // the bytes exactly as given
  EXPECT_EQ(log[1]["headers"]["user-agent"], "probe/1.0");
}

TEST_F(HttpClient, StreamsChunksAsTheyArrive) {
  struct Case {
    std::string query;
    std::vector<std::size_t> chunks;
    std::optional<std::uint64_t> length;
    bool broken;
  };
  // "length=none" declares no length, so the outcome is nullopt. Declaring 2000 but sending only
  // 500 breaks the body after one recorded chunk.
  const std::vector<Case> cases = {
      {"sizes=400,400,200&length=1000", {400, 400, 200}, 1000, false},
      {"sizes=300,100&length=none", {300, 100}, std::nullopt, false},
      {"sizes=&length=0", {}, 0, false},
      {"sizes=500&length=2000", {500}, 2000, true},  // the body breaks off
  };
  for (const auto& c : cases) {
    Outcome o = get("/_/chunks?" + c.query, true);
    EXPECT_EQ(o.status, 200u) << c.query;
    EXPECT_EQ(o.chunks, c.chunks) << c.query;
    EXPECT_EQ(o.length, c.length) << c.query;
    // Only the presence of a body error is compared; its text is printed when the check fails.
    EXPECT_EQ(!o.body_error.empty(), c.broken) << c.query << ": " << o.body_error;
  }
}

// With a single worker, the second request can finish only if the stalled one is suspended rather
// than blocking that thread.
TEST_F(HttpClient, AWaitingRequestHoldsNoWorker) {
  // One worker: a stalled request must leave it free for another task.
  asio::thread_pool one(1);
  std::promise<Outcome> stalled;
  // The completion handler hands the stalled request's outcome to the promise once it ends.
  asio::co_spawn(one, fetch(trusting(), Request::get(server_.url("/_/stall?s=2")), false),
                 [&](std::exception_ptr, Outcome o) { stalled.set_value(o); });
  // Gives the stalled request time to be sent and start waiting before the second one is queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Outcome o = run_on(one, fetch(trusting(), Request::get(server_.url("/_/status/204")), false));
  EXPECT_EQ(o.status, 204u);
  auto late = stalled.get_future();
  // A zero wait shows the stalled request had not finished when the second one returned.
  EXPECT_EQ(late.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // `get()` blocks until the stalled request ends, which it does with error text rather than a
  // status.
  EXPECT_NE(late.get().error, "");  // the server gives up without an answer
  // The worker is stopped and joined before the pool and the promise go out of scope.
  one.stop();
  one.join();
}

TEST_F(HttpClient, DroppedResponseAbandonsTheBody) {
  // A response let go before its body ends must not keep the client from going away.
  Outcome o = get("/_/chunks?sizes=10,10,10&length=30&gap=2", false);
  EXPECT_EQ(o.status, 200u);
}

}  // namespace
