// Reading the release manifest: steps 4 to 8 of a check.
#include <charconv>

#include "context/semver.hpp"
#include "context/url.hpp"
#include "updater/updater.hpp"

namespace pk::updater {

namespace {

using Json = nlohmann::json;

// Every structural complaint about the manifest goes through here, so each one is a
// manifest_format error prefixed "invalid release manifest: ". Text that is not JSON at all gets
// the decoding kind instead.
Error format(std::string what) { return Error{ErrorKind::manifest_format, "invalid release manifest: " + what}; }

// Reads exactly `n` ASCII digits from `pos` into `out`, so "0917" gives 917. It fails if the span
// runs past the end or meets a non-digit; `out` may already be partly written by then.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // This bound is checked first so the loop never indexes past the end of `s`.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "present but not an absolute URL" and "missing" differ only in the message.
std::expected<std::string, Error> read_url(const Json& obj, const char* where) {
  auto it = obj.find("url");
  if (it == obj.end() || it->is_null()) return std::unexpected(format(std::string(where) + " lacks `url`"));
  if (!it->is_string()) return std::unexpected(format(std::string(where) + " `url` must be a string"));
  std::string text = it->get<std::string>();
  if (!context::parse_url(text))
    return std::unexpected(format(std::string(where) + " `url` is not an absolute URL: " + text));
  return text;
}

// Unlike read_url, any string is accepted here; its content is only judged later by the signature
// verifier.
std::expected<std::string, Error> read_signature(const Json& obj, const char* where) {
  auto it = obj.find("signature");
  if (it == obj.end() || it->is_null()) return std::unexpected(format(std::string(where) + " lacks `signature`"));
  if (!it->is_string()) return std::unexpected(format(std::string(where) + " `signature` must be a string"));
  return it->get<std::string>();
}

struct Download {
  std::string url;
  std::string signature;
};

}  // namespace

// Reads fixed positions: year 0–3, month 5–6, day 8–9, 'T' or 't' at 10, then hour, minute and
// second up to index 18. The size check of 20 guarantees those indices plus one more character,
// the shortest possible zone 'Z', are readable.
std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ymd.ok() rejects a month of 13 or the 31st of a 30-day month. Second 60 is allowed for a leap
  // second; hour 24 is not.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t pos = 19;
  nanoseconds frac{0};
  // Digits beyond the ninth are read but dropped, and shorter fractions are padded: ".5" stores 5
  // with scale 8 left, then eight multiplications give 500000000 ns.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t ns = 0;
    int scale = 9;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        ns = ns * 10 + (s[pos] - '0');
        --scale;
      }
      ++pos;
    }
    // A dot with no digits after it is rejected.
    if (pos == start) return std::nullopt;
    while (scale-- > 0) ns *= 10;
    frac = nanoseconds(ns);
  }
  // A zone is required, so a date-time without 'Z' or an offset fails.
  if (pos >= s.size()) return std::nullopt;
  minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The offset must be exactly ±HH:MM. `pos + 3 >= s.size()` guards the read of s[pos + 3], and
    // digits() guards the rest.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // "+05:30" gives 330 minutes, and '-' negates it. It is subtracted below, so the local time
    // minus the offset yields UTC.
    offset = hours(oh) + minutes(om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone, such as a second offset or spaces, is rejected.
  if (pos != s.size()) return std::nullopt;
  // Four digits of year with any offset stay far inside the 64-bit seconds of sys_seconds.
  return UtcTime{sys_seconds(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(sec) - offset, frac};
}

// A manifest that is merely newer-looking is not enough: every field present is validated even
// when unused, and a malformed one fails the whole check. The result is an empty optional when the
// offered version is not newer than the current one, and an Update carrying its install target
// otherwise.
std::expected<std::optional<Update>, Error> evaluate_manifest(std::string_view body, const UpdaterConfig& config,
                                                              const std::filesystem::path& bundle) {
  // Parsing is done without exceptions; a parse failure shows up as a discarded value instead.
  Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded())
    return std::unexpected(
        Error{ErrorKind::decoding, "failed to decode the release manifest: the answer is not JSON text"});
  if (!doc.is_object()) return std::unexpected(format("expected a JSON object"));

  // The version, under "version" or "name" but not both.
  auto v = doc.find("version");
  auto n = doc.find("name");
  if (v != doc.end() && n != doc.end()) return std::unexpected(format("both `version` and `name` are given"));
  // Because having both keys is already refused, whichever one exists is taken with no precedence
  // to decide.
  auto ver = v != doc.end() ? v : n;
  if (ver == doc.end()) return std::unexpected(format("missing `version`"));
  if (!ver->is_string()) return std::unexpected(format("`version` must be a string"));
  std::string_view version_text = ver->get_ref<const std::string&>();
  while (version_text.starts_with('v')) version_text.remove_prefix(1);
  auto version = context::parse_semver(version_text);
  if (!version) return std::unexpected(format("`version` is not a semantic version: " + version.error().description));

  std::optional<std::string> notes;
  // A null value counts as absent, for notes and pub_date alike.
  if (auto it = doc.find("notes"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(format("`notes` must be a string"));
    notes = it->get<std::string>();
  }
  std::optional<UtcTime> pub_date;
  if (auto it = doc.find("pub_date"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(format("`pub_date` must be a string"));
    pub_date = parse_rfc3339(it->get_ref<const std::string&>());
    if (!pub_date) return std::unexpected(format("`pub_date` is not an RFC 3339 date-time"));
  }

  std::optional<Download> selected;
  auto platforms = doc.find("platforms");
  // In the platforms form, each entry needs its own url and signature. A top-level url must still
  // be an absolute URL, and a top-level signature must be a string.
  if (platforms != doc.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return std::unexpected(format("`platforms` must be an object"));
    // Top-level fields are unused in this form, but must still be well-formed.
    if (auto it = doc.find("url"); it != doc.end() && !it->is_null()) {
      auto u = read_url(doc, "the manifest's");
      if (!u) return std::unexpected(u.error());
    }
    if (auto it = doc.find("signature"); it != doc.end() && !it->is_null() && !it->is_string())
      return std::unexpected(format("the manifest's `signature` must be a string"));
    std::map<std::string, Download> table;
    // All entries are validated before any selection, so a malformed entry for some other platform
    // still fails the check.
    for (const auto& [key, entry] : platforms->items()) {
      if (!entry.is_object()) return std::unexpected(format("platform `" + key + "` must be an object"));
      std::string where = "platform `" + key + "`";
      auto u = read_url(entry, where.c_str());
      if (!u) return std::unexpected(u.error());
      auto sig = read_signature(entry, where.c_str());
      if (!sig) return std::unexpected(sig.error());
      table.emplace(key, Download{*u, *sig});
    }
    // platform_keys is ordered by preference, and the first key found wins: with keys "a" and "b"
    // and only "b" listed, "b" is chosen.
    for (const auto& key : config.platform_keys) {
      if (auto it = table.find(key); it != table.end()) {
        selected = it->second;
        break;
      }
    }
    if (!selected) {
      std::string names;
      // For keys a and b this builds "`a` or `b`".
      for (const auto& key : config.platform_keys) names += (names.empty() ? "`" : " or `") + key + "`";
      return std::unexpected(
          Error{ErrorKind::platform_not_found, "the platform " + names + " was not found in the release manifest"});
    }
  } else {
    auto u = read_url(doc, "the manifest");
    if (!u) return std::unexpected(u.error());
    auto sig = read_signature(doc, "the manifest");
    if (!sig) return std::unexpected(sig.error());
    selected = Download{*u, *sig};
  }

  auto current = context::parse_semver(config.current_version);
  // A bad configured version is reported as an executable error, not a manifest error.
  if (!current) return std::unexpected(Error{ErrorKind::executable, "the current version is not a semantic version"});
  // Only a strictly greater version, as compare_with_build orders them, is an update. An equal or
  // older one is no update and no error.
  if (context::compare_with_build(*version, *current) != std::strong_ordering::greater) return std::optional<Update>();

  Update u;
  // The version is stored from the parsed value, so a stripped 'v' does not come back.
  u.version = context::to_string(*version);
  u.notes = std::move(notes);
  u.pub_date = pub_date;
  u.download_url = std::move(selected->url);
  u.signature = std::move(selected->signature);
  // steps is left empty, so installs from a check use the default InstallSteps; the package limit
  // is max_package_bytes.
  u.target = InstallTarget{
      .pubkey = config.settings.pubkey,
      .bundle = bundle,
      .executable = config.executable,
      .bundle_id = config.bundle_id,
      .current_version = config.current_version,
      .client = client_options(config),
      .max_package = max_package_bytes,
      .steps = {},
  };
  return std::optional<Update>(std::move(u));
}

}  // namespace pk::updater
