#pragma once
// Test support: a throwaway minisign key pair made with the real `minisign` tool, and
// packages built with tests/support/make_tar.py. Needs PK_TEST_SUPPORT_DIR and libsodium.
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/loopback_https.hpp"

namespace pk::testing {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

class SigningKey {
 public:
  SigningKey() : dir_(make_temp_dir("pk-key")) {
    run("minisign -G -W -p " + quote(pub().string()) + " -s " + quote(sec().string()));
  }
  ~SigningKey() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  std::filesystem::path pub() const { return dir_ / "key.pub"; }
  std::filesystem::path sec() const { return dir_ / "key.sec"; }
  // The "pubkey" setting: base64 of the whole public key file.
  std::string pubkey_setting() const { return base64(read_file(pub())); }
  // The signature text of a manifest: base64 of the whole .minisig file.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:1700000000\tfile:package") const {
    std::filesystem::path sig = dir_ / "last.minisig";
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quote(sec().string()) + " -x " +
        quote(sig.string()) + " -t " + quote(trusted_comment) + " -m " + quote(file.string()));
    return base64(read_file(sig));
  }

 private:
  std::filesystem::path dir_;
};

// Writes a .tar.gz at `out` with the entries of make_tar.py.
// A program this machine runs: the executable of packages that are to install (the install
// refuses one that is not a program of the running executable's kind). Packed as
// "copy+x:NAME=" + native_program().string().
inline std::filesystem::path native_program() { return "/bin/true"; }

inline void make_package(const std::filesystem::path& out, const std::vector<std::string>& entries) {
  std::string cmd = "python3 " + quote(std::string(PK_TEST_SUPPORT_DIR) + "/make_tar.py") + " " + quote(out.string());
  for (const auto& e : entries) cmd += " " + quote(e);
  run(cmd);
}

// Everything under a folder: relative path -> kind, mode and content or link target.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string rel = std::filesystem::relative(e.path(), root).string();
    std::string what = std::to_string(st.st_mode) + ":";
    if (e.is_symlink()) what += "->" + std::filesystem::read_symlink(e.path()).string();
    else if (e.is_regular_file()) what += read_file(e.path());
    out[rel] = what;
  }
  return out;
}

inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace pk::testing
