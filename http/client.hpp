#pragma once
// HTTP client on libcurl. Defaults: Accept "*/*", redirects followed up to 10 in a row,
// proxies from the environment, certificates and host names verified against the system's
// trust, a connect time limit and a low-speed limit. Every client's requests are driven by
// one transfer thread of the process, which sleeps until something happens, so an awaiting
// task holds no worker of the async runtime.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pk::http {

enum class ErrorKind {
  builder,   // the request cannot be formed
  request,   // connecting, the secure connection, sending, or receiving the head failed
  redirect,  // a redirect cannot be followed (the 11th in a row among them)
  body,      // the body broke off
};

struct Error {
  ErrorKind kind;
  std::optional<std::string> url;  // the address concerned, when there is one
  // Set when a limit of the client ended the request: a time limit, a size cap, a
  // redirect to another scheme than https.
  std::string cause;
  // One line: "error sending request for url (…)", "error following redirect for url (…)",
  // "builder error", "error reading a body from connection for url (…)".
  std::string to_string() const;
  // to_string(), then ": " and the cause when there is one.
  std::string detailed() const;
};

// The reason phrase of a status code, "<unknown status code>" for codes without one.
std::string_view reason_phrase(unsigned status) noexcept;
// "404 Not Found": the code in three digits, a blank, the phrase.
std::string status_text(unsigned status);

// What keeps a hostile or dead peer from holding a request, or memory, for ever.
struct Limits {
  std::chrono::milliseconds connect{30000};  // the connection and its secure handshake
  // Ends a request that moves fewer than `low_speed_bytes` per second for `low_speed_time`,
  // also while it waits for the answer's head.
  std::chrono::seconds low_speed_time{60};
  long low_speed_bytes = 1;
  std::uint64_t max_body = 0;  // bytes of one answer's body; 0: no cap
};

struct ClientOptions {
  std::string user_agent;     // none sent when empty
  std::string extra_ca_file;  // trusted besides the system's (tests only)
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  bool https_only = false;  // neither the request nor a redirect may leave https
  Limits limits;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;

  static Request get(std::string url) { return Request{"GET", std::move(url), {}, {}}; }
  static Request post(std::string url) { return Request{"POST", std::move(url), {}, {}}; }
  Request& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // The JSON body: `serialize(value, buffer)` (found by argument-dependent lookup) writes
  // the whole body; Content-Type becomes "application/json" unless one was set.
  template <class T>
  Request& json(const T& value) {
    std::string buf;
    serialize(value, buf);
    return json_text(std::move(buf));
  }
  Request& json_text(std::string text);
};

struct Transfer;
struct ClientCore;

class Response {
 public:
  Response(std::shared_ptr<ClientCore> core, std::shared_ptr<Transfer> transfer);
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept = default;
  ~Response();  // abandons a body not read to its end

  unsigned status() const;
  // Content-Length as an unsigned decimal number; none when missing or not one.
  std::optional<std::uint64_t> content_length() const;
  std::optional<std::string> header(std::string_view name) const;  // first, case-insensitive
  const std::string& url() const;                                  // the address that answered (after redirects)

  // The next chunk of the body as it arrives; none at its end.
  asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, Error>> chunk();
  // The rest of the body, whole.
  asio::awaitable<std::expected<std::string, Error>> text();

 private:
  std::shared_ptr<ClientCore> core_;
  std::shared_ptr<Transfer> transfer_;
};

class Client {
 public:
  // "builder error" when the process's transfer thread cannot be set up.
  static std::expected<Client, Error> create(ClientOptions options = {});

  // Completes once the head of the final answer has arrived, or with the failure.
  asio::awaitable<std::expected<Response, Error>> send(Request request) const;

 private:
  explicit Client(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
  std::shared_ptr<ClientCore> core_;
};

}  // namespace pk::http
