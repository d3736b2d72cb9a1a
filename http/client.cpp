#include "http/client.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "context/handle.hpp"

namespace pk::http {

namespace {

std::string too_large(std::uint64_t max) { return "the body is larger than " + std::to_string(max) + " bytes"; }

using Easy = Unique<CURL, curl_easy_cleanup>;
using HeaderList = Unique<curl_slist, curl_slist_free_all>;
using UrlHandle = Unique<CURLU, curl_url_cleanup>;
using CurlText = Unique<char, curl_free>;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The address normalised as the URL parser writes it, or nothing when it does not parse.
std::optional<std::string> normalise_url(const std::string& url, std::string* scheme) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  CurlText out;
  if (curl_url_get(u.get(), CURLUPART_URL, out.out(), 0) != CURLUE_OK || !out) return std::nullopt;
  CurlText sch;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, sch.out(), 0) == CURLUE_OK && sch) *scheme = sch.get();
  return std::string(out.get());
}

}  // namespace

// One request in flight. The transfer thread writes, awaiting tasks read; `mu` guards all.
struct Transfer {
  Easy easy;
  HeaderList header_list;
  std::string request_url;  // normalised
  std::string body;
  bool follow = true;
  std::uint64_t max_body = 0;
  char error_buffer[CURL_ERROR_SIZE] = {};

  std::mutex mu;
  // Head of the answer being received; reset by interim and followed redirect answers.
  Headers pending_headers;
  bool head_done = false;
  bool redirect_pending = false;  // the last head was a redirect being followed
  unsigned status = 0;
  Headers headers;
  std::string effective_url;
  std::deque<std::vector<std::uint8_t>> chunks;
  std::uint64_t queued = 0;  // bytes in `chunks`
  bool paused = false;       // the transfer thread waits for the reader to take chunks
  std::uint64_t received = 0;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string cause;             // set when a limit ended the transfer
  std::function<void()> waiter;  // at most one task waits at a time

  // Called with `mu` held; the waiter resumes its task on its own executor.
  void notify_locked() {
    if (waiter) std::exchange(waiter, nullptr)();
  }
  void finish_head_locked() {
    long code = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<unsigned>(code);
    char* eff = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) effective_url = eff;
    headers = std::move(pending_headers);
    pending_headers.clear();
    head_done = true;
  }
};

namespace {

// The process's one transfer thread and its curl multi handle (also the connection
// cache). It lives until the process ends, and sleeps in the poll until a socket, a
// timer of a running transfer or a posted command needs it.
struct Engine {
  CURLM* multi = nullptr;
  std::mutex mu;
  std::deque<std::function<void()>> commands;         // run on the transfer thread
  std::map<CURL*, std::shared_ptr<Transfer>> active;  // transfer thread only

  void post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu);
      commands.push_back(std::move(fn));
    }
    curl_multi_wakeup(multi);
  }

  void finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
    std::lock_guard lk(t->mu);
    if (code == CURLE_OK && !t->head_done) t->finish_head_locked();
    if (code == CURLE_OPERATION_TIMEDOUT && t->cause.empty()) t->cause = t->error_buffer;
    t->done = true;
    t->result = code;
    t->notify_locked();
  }

  [[noreturn]] void run() {
    for (;;) {
      std::deque<std::function<void()>> todo;
      {
        std::lock_guard lk(mu);
        todo.swap(commands);
      }
      for (auto& fn : todo) fn();
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active.find(msg->easy_handle);
        if (it == active.end()) continue;
        auto t = it->second;
        CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi, msg->easy_handle);
        active.erase(it);
        finish(t, code);
      }
      // Idle, only a command wakes the thread. While transfers run, curl shortens the
      // wait to its own next timer.
      curl_multi_poll(multi, nullptr, 0, active.empty() ? std::numeric_limits<int>::max() : 1000, nullptr);
    }
  }

  // Lets a transfer paused for its reader go on.
  void resume(std::shared_ptr<Transfer> t) {
    post([this, t = std::move(t)] {
      if (active.contains(t->easy.get())) curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
    });
  }

  void abandon(std::shared_ptr<Transfer> t) {
    post([this, t = std::move(t)] {
      auto it = active.find(t->easy.get());
      if (it == active.end()) return;
      curl_multi_remove_handle(multi, t->easy.get());
      active.erase(it);
    });
  }
};

// Made on first use and never torn down: requests may still be let go while the process
// ends. Null when the multi handle or the thread cannot be made.
Engine* engine() {
  static Engine* const shared = []() -> Engine* {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto e = std::make_unique<Engine>();
    e->multi = curl_multi_init();
    if (!e->multi) return nullptr;
    try {
      std::thread([p = e.get()] {
        pthread_setname_np(pthread_self(), "pk-http");
        p->run();
      }).detach();
    } catch (const std::system_error&) {
      curl_multi_cleanup(e->multi);
      return nullptr;
    }
    return e.release();
  }();
  return shared;
}

}  // namespace

struct ClientCore {
  ClientOptions options;
  Engine* engine = nullptr;
};

namespace {

// The most of a body held for a reader that is slower than the network: beyond it the
// transfer pauses until the reader has taken half of it, so memory stays flat however
// long the body is.
constexpr std::uint64_t max_queued_bytes = 1u << 20;

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  std::lock_guard lk(t->mu);
  if (t->head_done) return size * n;  // trailers
  if (trim(line).empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    bool interim = code >= 100 && code < 200;
    bool followed = false;
    if (t->follow && code >= 300 && code < 400 && code != 304) {
      followed = std::any_of(t->pending_headers.begin(), t->pending_headers.end(),
                             [](const auto& h) { return iequals(h.first, "location"); });
    }
    if (interim || followed) {
      if (followed) t->redirect_pending = true;
      t->pending_headers.clear();
    } else {
      t->finish_head_locked();
      t->notify_locked();
    }
    return size * n;
  }
  if (line.starts_with("HTTP/")) {
    t->pending_headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->pending_headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                    std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  std::lock_guard lk(t->mu);
  if (!t->head_done) t->finish_head_locked();
  if (t->max_body && size * n > t->max_body - t->received) {
    t->cause = too_large(t->max_body);
    return 0;  // ends the transfer
  }
  if (t->queued >= max_queued_bytes) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // the same bytes come again once resumed
  }
  t->received += size * n;
  t->queued += size * n;
  t->chunks.emplace_back(p, p + size * n);
  t->notify_locked();
  return size * n;
}

// The tasks of one execution context (an async runtime's pool) that wait for the transfer
// thread. A pool may be destroyed while one of its tasks waits (its application freed):
// its shutdown then drops the waiting tasks while the pool can still unwind them, and the
// transfer thread finds nothing left to post to the gone pool.
class WaitingTasks final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  struct Slot {
    std::mutex mu;
    std::function<void()> resume;  // posts the task to its pool; empty once used or dropped
  };

  explicit WaitingTasks(asio::execution_context& context) : service(context) {}

  std::shared_ptr<Slot> add(std::function<void()> resume) {
    auto slot = std::make_shared<Slot>();
    slot->resume = std::move(resume);
    std::lock_guard lk(mu_);
    std::erase_if(slots_, [](const auto& weak) { return weak.expired(); });
    slots_.push_back(slot);
    return slot;
  }

  // Under the slot's lock, so the pool's shutdown never overtakes a post.
  static void resume(const std::shared_ptr<Slot>& slot) {
    std::lock_guard lk(slot->mu);
    if (auto run = std::exchange(slot->resume, nullptr)) run();
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Slot>> live;
    {
      std::lock_guard lk(mu_);
      for (const auto& weak : slots_) {
        if (auto slot = weak.lock()) live.push_back(std::move(slot));
      }
      slots_.clear();
    }
    for (const auto& slot : live) {
      std::lock_guard lk(slot->mu);
      slot->resume = nullptr;  // the task's frame is unwound through the stopped pool
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Slot>> slots_;
};

// Suspends the calling task until the transfer thread reports a change.
asio::awaitable<void> wait_change(std::shared_ptr<Transfer> t, std::function<bool(const Transfer&)> ready) {
  auto ex = co_await asio::this_coro::executor;
  auto& waiting = asio::use_service<WaitingTasks>(asio::query(ex, asio::execution::context));
  for (;;) {
    {
      std::lock_guard lk(t->mu);
      if (ready(*t)) co_return;
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto slot = waiting.add([h, ex] { asio::post(ex, [h] { std::move (*h)(); }); });
          auto resume = [slot] { WaitingTasks::resume(slot); };
          std::unique_lock lk(t->mu);
          if (ready(*t)) {
            lk.unlock();
            resume();
            return;
          }
          t->waiter = resume;
        },
        asio::use_awaitable);
  }
}

}  // namespace

Request& Request::json_text(std::string text) {
  bool has_type =
      std::any_of(headers.begin(), headers.end(), [](const auto& h) { return iequals(h.first, "content-type"); });
  if (!has_type) header("Content-Type", "application/json");
  body = std::move(text);
  return *this;
}

std::expected<Client, Error> Client::create(ClientOptions options) {
  Engine* shared = engine();
  if (!shared) return std::unexpected(Error{ErrorKind::builder, std::nullopt, {}});
  auto core = std::make_shared<ClientCore>();
  core->options = std::move(options);
  core->engine = shared;
  return Client(std::move(core));
}

asio::awaitable<std::expected<Response, Error>> Client::send(Request request) const {
  std::string scheme;
  auto url = normalise_url(request.url, &scheme);
  if (!url) co_return std::unexpected(Error{ErrorKind::builder, std::nullopt, {}});
  const ClientOptions& o = core_->options;
  if (!iequals(scheme, "https") && (o.https_only || !iequals(scheme, "http")))
    co_return std::unexpected(Error{ErrorKind::builder, *url, o.https_only ? "only https is allowed" : ""});

  auto t = std::make_shared<Transfer>();
  t->easy.reset(curl_easy_init());
  if (!t->easy) co_return std::unexpected(Error{ErrorKind::builder, *url, {}});
  t->request_url = *url;
  CURL* e = t->easy.get();
  t->max_body = o.limits.max_body;
  curl_easy_setopt(e, CURLOPT_URL, t->request_url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  const char* protocols = o.https_only ? "https" : "http,https";
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
  if (o.limits.connect.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.limits.connect.count()));
  if (o.limits.low_speed_time.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.limits.low_speed_time.count()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, o.limits.low_speed_bytes);
  }
  if (o.limits.max_body) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.limits.max_body));
  if (!o.extra_ca_file.empty()) {
    // The extra file beside the system's hashed store, which stays trusted.
    curl_easy_setopt(e, CURLOPT_CAINFO, o.extra_ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  if (o.accept_invalid_certs) curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
  if (o.accept_invalid_hostnames) curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  if (!o.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());

  HeaderList list;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    // The list's head once appended to; on failure the list is left as it was.
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (!head) co_return std::unexpected(Error{ErrorKind::builder, *url, {}});
    (void)list.release();
    list.reset(head);
  }
  t->header_list = std::move(list);
  if (t->header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list.get());

  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    t->body = std::move(*request.body);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  } else if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  Engine* core = core_->engine;
  core->post([core, t] {
    if (curl_multi_add_handle(core->multi, t->easy.get()) != CURLM_OK) {
      core->finish(t, CURLE_FAILED_INIT);
      return;
    }
    core->active.emplace(t->easy.get(), t);
  });

  co_await wait_change(t, [](const Transfer& x) { return x.head_done || x.done; });
  {
    std::lock_guard lk(t->mu);
    if (!t->head_done) {
      // The address concerned: after followed redirects, the last one asked for.
      char* eff = nullptr;
      std::string at = t->request_url;
      if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) at = eff;
      const bool unfollowable =
          t->redirect_pending && (t->result == CURLE_UNSUPPORTED_PROTOCOL || t->result == CURLE_URL_MALFORMAT);
      if (t->result == CURLE_TOO_MANY_REDIRECTS || unfollowable) {
        std::string cause;
        if (unfollowable && o.https_only) cause = "a redirect may lead to https only";
        co_return std::unexpected(Error{ErrorKind::redirect, at, std::move(cause)});
      }
      if (t->result == CURLE_FAILED_INIT || t->result == CURLE_OUT_OF_MEMORY)
        co_return std::unexpected(Error{ErrorKind::builder, t->request_url, {}});
      std::string cause = t->cause;
      if (t->result == CURLE_FILESIZE_EXCEEDED) cause = too_large(o.limits.max_body);
      co_return std::unexpected(Error{ErrorKind::request, at, std::move(cause)});
    }
  }
  co_return Response(core_, std::move(t));
}

Response::Response(std::shared_ptr<ClientCore> core, std::shared_ptr<Transfer> transfer)
    : core_(std::move(core)), transfer_(std::move(transfer)) {}

Response::~Response() {
  if (!transfer_) return;
  bool done;
  {
    std::lock_guard lk(transfer_->mu);
    done = transfer_->done;
  }
  if (!done) core_->engine->abandon(std::move(transfer_));
}

unsigned Response::status() const { return transfer_->status; }
const std::string& Response::url() const { return transfer_->effective_url; }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : transfer_->headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
  auto v = header("content-length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, Error>> Response::chunk() {
  co_await wait_change(transfer_, [](const Transfer& x) { return !x.chunks.empty() || x.done; });
  std::unique_lock lk(transfer_->mu);
  if (!transfer_->chunks.empty()) {
    auto c = std::move(transfer_->chunks.front());
    transfer_->chunks.pop_front();
    transfer_->queued -= c.size();
    const bool resume = transfer_->paused && transfer_->queued <= max_queued_bytes / 2;
    if (resume) transfer_->paused = false;
    lk.unlock();
    if (resume) core_->engine->resume(transfer_);
    co_return std::optional<std::vector<std::uint8_t>>(std::move(c));
  }
  if (transfer_->result != CURLE_OK)
    co_return std::unexpected(Error{ErrorKind::body, transfer_->request_url, transfer_->cause});
  co_return std::optional<std::vector<std::uint8_t>>();
}

asio::awaitable<std::expected<std::string, Error>> Response::text() {
  std::string out;
  for (;;) {
    auto c = co_await chunk();
    if (!c) co_return std::unexpected(c.error());
    if (!*c) co_return out;
    out.append(reinterpret_cast<const char*>((*c)->data()), (*c)->size());
  }
}

}  // namespace pk::http
