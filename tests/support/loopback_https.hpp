/*
 * Starts a loopback web server for tests and supplies the small helpers around it. test_ca runs
 * make-test-ca once and hands back the CA, server certificate and key paths. HttpsServer gives
 * those files to https_server.py, along with a fresh temporary document root and request log, and
 * learns the port from the first line the script prints. Tests fill the root with put, build
 * addresses with url and read the logged requests back as JSON. The destructor ends the process
 * and deletes the directory. StdoutCapture swaps descriptor 1 for a temporary file between its
 * construction and stop, and run_on blocks the calling thread on an awaitable that runs on an asio
 * thread pool.
 */
#pragma once
// Test support: the loopback HTTPS server of https_server.py with a throwaway CA,
// standard-output capture, and running an awaitable to its end.
// Needs PK_TEST_SUPPORT_DIR and PK_TEST_CA_DIR defined (see tests/support/loopback.cmake).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Passed to posix_spawnp so that python3 inherits the test's environment, including the PATH used
// to find it.
extern char** environ;

namespace pk::testing {

namespace fs = std::filesystem;

// ca is the file a client is to trust; cert and key are what the spawned server presents.
struct TestCa {
  fs::path ca, cert, key;
};

// Made once per build tree by make-test-ca; the path is compiled into test variants.
inline const TestCa& test_ca() {
  // A function-local static is initialised once, even when several threads call at the same time;
  // if make-test-ca fails, the exception leaves the static uninitialised and the next call runs
  // the command again.
  static const TestCa ca = [] {
    fs::path dir = PK_TEST_CA_DIR;
    // The directory is wrapped in single quotes so that a build path with spaces stays one shell
    // argument.
    std::string cmd = std::string(PK_TEST_SUPPORT_DIR) + "/make-test-ca '" + dir.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make-test-ca failed");
    return TestCa{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  }();
  return ca;
}

inline fs::path make_temp_dir(const std::string& stem = "pk-test") {
  std::string templ = (fs::temp_directory_path() / (stem + ".XXXXXX")).string();
  // mkdtemp replaces the six X's inside templ's own buffer, so the returned string names the
  // created directory, e.g. /tmp/pk-https.a1B2c3.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  return templ;
}

inline std::string read_file(const fs::path& p) {
  // Reads the whole file as bytes; when the file cannot be opened, nothing is inserted and the
  // result is an empty string.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  // Missing parents are created first, so put can serve nested paths such as /a/b/c.json.
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A port on 127.0.0.1 where nothing listens (bound, then closed).
inline std::uint16_t refused_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0 from value-initialisation, which makes bind pick a free ephemeral port;
  // getsockname then reads that number back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// The stand-in servers speak TLS with the test CA, or, `plain`, HTTP without it.
enum class Transport { tls, plain };

class HttpsServer {
 public:
  // The steps run in a fixed order: the CA files must exist, then the temp root and log paths,
  // then the pipe, before the script is spawned with all of them as arguments.
  explicit HttpsServer(double max_seconds = 120, Transport transport = Transport::tls) : transport_(transport) {
    const TestCa& ca = test_ca();
    dir_ = make_temp_dir("pk-https");
    root_ = dir_ / "root";
    fs::create_directories(root_);
    log_ = dir_ / "requests.log";
    int fds[2];
    // The pipe carries the child's standard output, whose first line announces the port it listens
    // on.
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // In the child, standard output becomes the write end, and the read end is closed so that only
    // the parent reads.
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string script = std::string(PK_TEST_SUPPORT_DIR) + "/https_server.py";
    // std::to_string of a double prints six decimals, e.g. 120 becomes "120.000000".
    std::string secs = std::to_string(max_seconds);
    std::vector<std::string> args = {"python3", script,          "--cert",        ca.cert.string(),
                                     "--key",   ca.key.string(), "--root",        root_.string(),
                                     "--log",   log_.string(),   "--max-seconds", secs};
    if (transport == Transport::plain) args.push_back("--plain");
    std::vector<char*> argv;
    // argv points into the strings held by args, so args must stay alive until posix_spawnp
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp looks for python3 on PATH and returns an error number rather than setting
    // errno.
    int rc = ::posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent's write end is already closed in every case, so if the child dies without
    // printing, the read loop below sees end-of-file instead of waiting on the parent's own copy.
    if (rc != 0) throw std::runtime_error("cannot start python3");
    std::string line;
    // Reads one byte at a time up to the newline, so nothing beyond the first line is taken from
    // the pipe.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    // For example, "PORT 43817" gives port 43817; any other first line, including an empty one
    // from a script that exited, is thrown with its text.
    if (!line.starts_with("PORT ")) throw std::runtime_error("server did not start: " + line);
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
  ~HttpsServer() {
    // SIGTERM is followed by waitpid, so the child is reaped before the directory it writes to is
    // removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }
  // A copy would make two destructors signal the same process and remove the same directory.
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const {
    return std::string(transport_ == Transport::tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
  }
  // Serves `bytes` at `path`.
  void put(std::string_view path, std::string_view bytes) const {
    // The leading slash is stripped because appending an absolute path to root_ with / would
    // replace root_ entirely.
    write_file(root_ / std::string(path.substr(path.starts_with('/') ? 1 : 0)), bytes);
  }
  // Every request so far: method, path, headers (lower-case names), body (base64).
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    // The log is read afresh on each call, one JSON object per non-empty line; a line that is not
    // valid JSON makes parse throw.
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  Transport transport_;
  fs::path dir_, root_, log_;
  // Stays -1 until the spawn succeeds; the destructor signals only a positive pid.
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Redirects file descriptor 1 into a file until stop(), which returns what was written.
class StdoutCapture {
 public:
  StdoutCapture() {
    // Flushing first sends text already buffered in stdio to the real standard output rather than
    // into the capture file.
    std::fflush(stdout);
    path_ = make_temp_dir("pk-stdout") / "out";
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A duplicate of the original descriptor 1, kept so stop can put it back.
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  // The destructor calls stop so descriptor 1 is restored even when a test never calls it.
  ~StdoutCapture() { stop(); }
  // What was written so far, while still capturing.
  std::string peek() const { return saved_ >= 0 ? read_file(path_) : text_; }
  // Only the first call restores and reads; saved_ is then -1, and later calls return the stored
  // text.
  std::string stop() {
    if (saved_ >= 0) {
      // Flushing makes output still held by stdio reach the file before descriptor 1 is switched
      // back.
      std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
      text_ = read_file(path_);
      std::error_code ec;
      // Removes the temporary directory the constructor made, not just the file.
      fs::remove_all(path_.parent_path(), ec);
    }
    return text_;
  }

 private:
  fs::path path_;
  // A value of 0 or more means capturing is in progress.
  int saved_ = -1;
  std::string text_;
};

// Runs the awaitable on `pool` and blocks the (test) thread until it ends.
template <class T>
T run_on(asio::thread_pool& pool, asio::awaitable<T> aw) {
  // p is captured by reference in the handler; it outlives the handler's use because f.get returns
  // only after set_value or set_exception.
  std::promise<T> p;
  auto f = p.get_future();
  // The completion handler runs on a pool thread; an exception thrown by the coroutine is stored
  // in the promise and rethrown by f.get on the test thread.
  asio::co_spawn(pool, std::move(aw), [&p](std::exception_ptr e, T v) {
    if (e) p.set_exception(e);
    else p.set_value(std::move(v));
  });
  return f.get();
}

// A separate overload is needed because the completion of an awaitable<void> carries only the
// exception pointer.
inline void run_on(asio::thread_pool& pool, asio::awaitable<void> aw) {
  std::promise<void> p;
  auto f = p.get_future();
  asio::co_spawn(pool, std::move(aw), [&p](std::exception_ptr e) {
    if (e) p.set_exception(e);
    else p.set_value();
  });
  f.get();
}

}  // namespace pk::testing
