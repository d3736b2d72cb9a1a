#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http/client.hpp"
#include "tests/support/loopback_https.hpp"
#include "tests/support/wait_until.hpp"

namespace {

using pk::http::Client;
using pk::http::ClientOptions;
using pk::http::Request;
using pk::http::Response;
using pk::testing::HttpsServer;
using pk::testing::run_on;
using pk::testing::wait_until;

struct Outcome {
  unsigned status = 0;
  std::string error;  // the one-line failure text, empty on a response
  std::vector<std::size_t> chunks;
  std::optional<std::uint64_t> length;
  std::string body_error;
};

ClientOptions trusting() {
  ClientOptions o;
  o.extra_ca_file = pk::testing::test_ca().ca.string();
  return o;
}

asio::awaitable<Outcome> fetch(ClientOptions options, Request req, bool read_body) {
  Outcome o;
  auto client = Client::create(std::move(options));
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
  while (read_body) {
    auto c = co_await resp->chunk();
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
  Outcome get(const std::string& path, bool read_body = false, ClientOptions opts = trusting()) {
    return run_on(pool_, fetch(std::move(opts), Request::get(server_.url(path)), read_body));
  }
  asio::thread_pool pool_{2};
  HttpsServer server_;
};

TEST_F(HttpClient, StatusOnlyAnswersAndRedirectLimits) {
  struct Case {
    std::string path;
    unsigned status;
  };
  server_.put("/hello.txt", "hello");
  const std::vector<Case> cases = {
      {"/_/status/204", 204}, {"/_/status/404", 404},        {"/_/status/599", 599},
      {"/hello.txt", 200},    {"/_/hops/10/hello.txt", 200},  // ten redirects in a row are followed
      {"/_/status/500", 500},
  };
  for (const auto& c : cases) {
    Outcome o = get(c.path);
    EXPECT_EQ(o.error, "") << c.path;
    EXPECT_EQ(o.status, c.status) << c.path;
  }
}

TEST_F(HttpClient, FailureTextsNameTheAddress) {
  const std::string refused = "https://127.0.0.1:" + std::to_string(pk::testing::refused_port()) + "/x";
  struct Case {
    std::string url;
    ClientOptions opts;
    std::string text;
  };
  const std::vector<Case> cases = {
      {refused, trusting(), "error sending request for url (" + refused + ")"},
      // The eleventh redirect in a row is not followed.
      {server_.url("/_/loop/0"), trusting(), "error following redirect for url (" + server_.url("/_/loop/10") + ")"},
      {server_.url("/_/hops/11/x"), trusting(),
       "error following redirect for url (" + server_.url("/_/hops/1/x") + ")"},
      // A redirect to a scheme that is not followed names where it pointed.
      {server_.url("/_/goto?to=ftp://127.0.0.1/x"), trusting(), "error following redirect for url (ftp://127.0.0.1/x)"},
      // A redirect followed to where nothing answers: the failure names the new address.
      {server_.url("/_/goto?to=" + refused), trusting(), "error sending request for url (" + refused + ")"},
      // The throwaway CA is not trusted by the system alone.
      {server_.url("/_/status/200"), ClientOptions{},
       "error sending request for url (" + server_.url("/_/status/200") + ")"},
      {"not a url", trusting(), "builder error"},
      {"ftp://127.0.0.1/x", trusting(), "builder error for url (ftp://127.0.0.1/x)"},
  };
  for (const auto& c : cases) {
    Outcome o = run_on(pool_, fetch(c.opts, Request::get(c.url), false));
    EXPECT_EQ(o.error, c.text) << c.url;
  }
}

TEST_F(HttpClient, DefaultHeadersAndJsonBody) {
  auto req = Request::post(server_.url("/_/status/204")).json_text(R"({"a":"\u00e9"})");
  Outcome o = run_on(pool_, fetch(trusting(), std::move(req), false));
  ASSERT_EQ(o.status, 204u);
  ClientOptions named = trusting();
  named.user_agent = "probe/1.0";
  ASSERT_EQ(run_on(pool_, fetch(named, Request::get(server_.url("/_/status/204")), false)).status, 204u);

  auto log = server_.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["headers"]["accept"], "*/*");
  EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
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
    EXPECT_EQ(!o.body_error.empty(), c.broken) << c.query << ": " << o.body_error;
  }
}

TEST_F(HttpClient, AWaitingRequestHoldsNoWorker) {
  // One worker: a stalled request must leave it free for another task.
  asio::thread_pool one(1);
  std::promise<Outcome> stalled;
  asio::co_spawn(one, fetch(trusting(), Request::get(server_.url("/_/stall?s=2")), false),
                 [&](std::exception_ptr, Outcome o) { stalled.set_value(o); });
  ASSERT_TRUE(wait_until([&] { return !server_.requests().empty(); })) << "the stalled request never left";
  Outcome o = run_on(one, fetch(trusting(), Request::get(server_.url("/_/status/204")), false));
  EXPECT_EQ(o.status, 204u);
  auto late = stalled.get_future();
  EXPECT_EQ(late.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_NE(late.get().error, "");  // the server gives up without an answer
  one.stop();
  one.join();
}

// A pool destroyed while one of its tasks waits on a transfer (an application freed with
// its install report in flight): the transfer's end must not reach the gone pool.
TEST_F(HttpClient, ATransferOutlivingItsTasksPoolEndsHarmlessly) {
  {
    asio::thread_pool gone(1);
    asio::co_spawn(gone, fetch(trusting(), Request::get(server_.url("/_/stall?s=1")), false), asio::detached);
    ASSERT_TRUE(wait_until([&] { return !server_.requests().empty(); })) << "the request never reached the server";
    ASSERT_EQ(server_.requests().size(), 1u);
  }
  // Stalled as long and asked later, it ends after the first one has.
  const Outcome later = get("/_/stall?s=1");
  EXPECT_NE(later.error, "");
}

// A port where the kernel completes the connection but nobody ever speaks TLS.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  SilentListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

TEST_F(HttpClient, LimitsEndHostilePeers) {
  SilentListener silent;
  const std::string silent_url = "https://127.0.0.1:" + std::to_string(silent.port) + "/x";
  ClientOptions quick = trusting();
  quick.limits.connect = std::chrono::milliseconds(800);
  quick.limits.low_speed_time = std::chrono::seconds(1);
  quick.limits.max_body = 100000;
  ClientOptions https_only = trusting();
  https_only.https_only = true;
  struct Case {
    std::string name;
    std::string url;
    ClientOptions opts;
    std::string error;       // start of the failure of the request, or empty
    std::string body_error;  // start of the failure of the body, or empty
    std::string cause;       // part of the cause
  };
  const std::vector<Case> cases = {
      {"no TLS handshake", silent_url, quick, "error sending request for url (" + silent_url + ")", "", "timeout"},
      {"no head", server_.url("/_/stall?s=20"), quick, "error sending request", "", "too slow"},
      {"a stalled body", server_.url("/_/chunks?sizes=10,10&length=20&gap=20"), quick, "", "error reading a body",
       "too slow"},
      {"a stated length over the cap", server_.url("/_/chunks?sizes=10&length=100001"), quick, "error sending request",
       "", "larger than 100000 bytes"},
      {"an endless body", server_.url("/_/endless"), quick, "", "error reading a body", "larger than 100000 bytes"},
      {"a redirect to http", server_.url("/_/goto?to=http://127.0.0.1:1/x"), https_only,
       "error following redirect for url (http://127.0.0.1:1/x)", "", "https only"},
      {"an http address", "http://127.0.0.1:1/x", https_only, "builder error", "", "only https"},
  };
  for (const auto& c : cases) {
    std::string error, body_error, cause;
    run_on(pool_, [&]() -> asio::awaitable<void> {
      auto client = Client::create(c.opts);
      auto resp = co_await client->send(Request::get(c.url));
      if (!resp) {
        error = resp.error().to_string();
        cause = resp.error().detailed();
        co_return;
      }
      for (;;) {
        auto chunk = co_await resp->chunk();
        if (!chunk) {
          body_error = chunk.error().to_string();
          cause = chunk.error().detailed();
          co_return;
        }
        if (!*chunk) co_return;
      }
    }());
    EXPECT_TRUE(error.starts_with(c.error) && error.empty() == c.error.empty()) << c.name << ": " << error;
    EXPECT_TRUE(body_error.starts_with(c.body_error) && body_error.empty() == c.body_error.empty())
        << c.name << ": " << body_error;
    EXPECT_NE(cause.find(c.cause), std::string::npos) << c.name << ": " << cause;
  }
}

// The transfer threads of this process: their ids.
std::vector<std::string> transfer_threads() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "pk-http") out.push_back(e.path().filename().string());
  }
  return out;
}

// Whether the thread is blocked in poll(2) with no deadline: asleep until a socket or a
// new request wakes it, with no timer of its own.
bool polls_without_deadline(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/syscall");
  long number = -1;
  std::string fds, count, timeout;
  in >> number >> fds >> count >> timeout;
  return number == SYS_poll && (timeout == "0x7fffffff" || timeout == "0xffffffffffffffff");
}

TEST_F(HttpClient, OneTransferThreadThatSleepsWhenIdle) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/_/status/204").status, 204u);
  const auto threads = transfer_threads();
  ASSERT_EQ(threads.size(), 1u) << "every client shares one transfer thread";
  // Idle (once it has gone back to sleep after the last answer), it waits without a timeout.
  EXPECT_TRUE(wait_until([&] { return polls_without_deadline(threads[0]); }));
  EXPECT_EQ(get("/_/status/204").status, 204u) << "and it still answers afterwards";
}

TEST_F(HttpClient, DroppedResponseAbandonsTheBody) {
  // A response let go before its body ends must not keep the client from going away.
  Outcome o = get("/_/chunks?sizes=10,10,10&length=30&gap=2", false);
  EXPECT_EQ(o.status, 200u);
}

}  // namespace
