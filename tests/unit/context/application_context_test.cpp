/*
 * Checks the ApplicationContext built from an empty asset set: configuration values, the single
 * updater plugin entry with the layout of its embedded public key, product information and the
 * default window icon, the authority table, the asset set, and that a second build gives an equal
 * record. One context is built per suite in SetUpTestSuite and shared by every test; the last test
 * builds another to compare.
 */
#include <gtest/gtest.h>

#include "context/application_context.hpp"
#include "context/context_build.hpp"
#include "context/context_thread.hpp"
#include "context/default_icon.hpp"
#include "context/settings.hpp"
#include "test_assets.hpp"

namespace pk::context {
namespace {

// Decodes standard base64 with no library: each character adds 6 bits to buf, and a byte is
// emitted whenever 8 or more are held. Decoding stops at the first '=', and any other character
// outside the alphabet gives "<invalid>", so a later comparison fails rather than throws. Example:
// "TWE=" gives 19, 22, 4, which yields the bytes 'M' (0x4D) and 'a' (0x61).
std::string base64_decode(std::string_view in) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (const char c : in) {
    if (c == '=') break;
    const auto v = alphabet.find(c);
    if (v == std::string_view::npos) return "<invalid>";
    // buf is unsigned, so bits shifted past its top simply wrap away; only the lowest bits+8 are
    // ever read.
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  return out;
}

class Context : public ::testing::Test {
 protected:
  // The context is built on its own thread via build_context_on_thread and kept on the heap until
  // teardown.
  static void SetUpTestSuite() { ctx_ = new ApplicationContext(build_context_on_thread(testing::empty_assets())); }
  static void TearDownTestSuite() { delete ctx_; }
  static inline ApplicationContext* ctx_ = nullptr;
};

TEST_F(Context, ConfigurationValues) {
  const AppConfiguration& c = ctx_->config;
  EXPECT_FALSE(c.schema);
  EXPECT_EQ(c.product_name, "Pebblekin");
  EXPECT_FALSE(c.main_binary_name);
  EXPECT_EQ(c.version, "1.0.42");
  EXPECT_EQ(c.identifier, "com.nerb.school.app");
  EXPECT_TRUE(c.app.windows.empty());
  EXPECT_FALSE(c.app.tray_icon);
  EXPECT_TRUE(c.app.macos_private_api);
  EXPECT_FALSE(c.app.with_global_api);
  EXPECT_FALSE(c.app.security.csp);
  EXPECT_FALSE(c.app.security.dev_csp);
  EXPECT_FALSE(c.app.security.freeze_prototype);
  EXPECT_FALSE(c.app.security.asset_protocol.enable);
  EXPECT_TRUE(std::holds_alternative<PlainPattern>(c.app.security.pattern));
  EXPECT_TRUE(c.app.security.capabilities.empty());
  ASSERT_TRUE(c.build.dev_url);
  EXPECT_EQ(c.build.dev_url->href(), "http://localhost:1420/");
  EXPECT_EQ(std::get<FrontendDirectory>(c.build.frontend_dist.value()).path, "../dist");
  EXPECT_TRUE(c.bundle.active);
  EXPECT_TRUE(std::holds_alternative<AllPackageFormats>(c.bundle.targets));
  EXPECT_EQ(c.bundle.icon, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                     "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c.bundle.macos_settings.minimum_system_version, "10.13");
  EXPECT_EQ(c.bundle.ios_settings.minimum_system_version, "14.0");
}

TEST_F(Context, UpdaterIsTheOnlyPluginEntry) {
  const auto& plugins = ctx_->config.plugins;
  ASSERT_EQ(plugins.size(), 1u);
  const nlohmann::json& u = plugins.at("updater");
  ASSERT_TRUE(u.is_object());
  EXPECT_EQ(u.size(), 2u);
  // nlohmann::json objects keep keys in a sorted map, so begin() is the smallest key, and
  // "endpoints" sorts before "pubkey".
  EXPECT_EQ(u.begin().key(), "endpoints");  // keys in byte order
  EXPECT_EQ(u.at("endpoints"), nlohmann::json::array({std::string(settings::release_manifest_url())}));
  const std::string endpoint = u.at("endpoints")[0];
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/wispenhollow/app/latest.json"));

  const std::string pubkey = u.at("pubkey");
  // The encoded public key file must have this exact length.
  EXPECT_EQ(pubkey.size(), 152u);
  const std::string file = base64_decode(pubkey);
  // Two lines, each ended by a line feed: the comment naming the key id, then the key.
  ASSERT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
  // Exactly two newlines with the last at the very end means exactly two lines.
  ASSERT_TRUE(file.ends_with('\n'));
  const std::string comment = file.substr(0, file.find('\n'));
  // The key line starts just after the first newline; its length is the total minus the comment
  // and both newlines.
  const std::string key = file.substr(comment.size() + 1, file.size() - comment.size() - 2);
  ASSERT_TRUE(comment.starts_with("untrusted comment: minisign public key "));
  // The last 16 characters of the comment line are the key id in upper-case hex.
  const std::string id = comment.substr(comment.size() - 16);
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char ch) { return std::isdigit(ch) || (ch >= 'A' && ch <= 'F'); }));
  const std::string raw = base64_decode(key);
  ASSERT_EQ(raw.size(), 42u);  // "Ed", 8-byte key id (little endian), 32-byte key
  EXPECT_EQ(raw.substr(0, 2), "Ed");
  std::string id_from_key;
  // Bytes 2 to 9 hold the id little-endian, so reading from index 9 down to 2 prints the most
  // significant byte first, as the comment writes it; e.g. stored 0x34 0x12 ends as "…1234".
  for (int i = 9; i >= 2; --i) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto b = static_cast<unsigned char>(raw[static_cast<std::size_t>(i)]);
    id_from_key += hex[b >> 4];
    id_from_key += hex[b & 15];
  }
  EXPECT_EQ(id_from_key, id);
}

TEST_F(Context, ProductInfoAndIcons) {
  const ProductInfo& p = ctx_->package_info;
  EXPECT_EQ(p.name, "Pebblekin");
  EXPECT_EQ(p.name, *ctx_->config.product_name);
  EXPECT_EQ(p.version.major, 1u);
  EXPECT_EQ(p.version.minor, 0u);
  EXPECT_EQ(p.version.patch, 42u);
  EXPECT_TRUE(p.version.pre_release.empty());
  EXPECT_TRUE(p.version.build.empty());
  EXPECT_EQ(to_string(p.version), *ctx_->config.version);
  EXPECT_EQ(p.authors, "you");
  EXPECT_EQ(p.description, "Pebblekin桌面版");
  EXPECT_EQ(p.package_name, "wispenhollow-app");

  ASSERT_TRUE(ctx_->default_window_icon);
  const IconImage& icon = *ctx_->default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 bytes (RGBA) = 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Referred to in place, not copied.
  EXPECT_EQ(icon.rgba.data(), default_window_icon_rgba().data());
  // Straight alpha: the corner is transparent, the middle of the pebble opaque and coloured.
  EXPECT_EQ(icon.rgba[3], 0);
  // Row 20, column 16 of a 32-wide image at 4 bytes a pixel: (20 × 32 + 16) × 4 = 2624; +0 is red,
  // +2 blue, +3 alpha.
  const std::size_t mid = (20 * 32 + 16) * 4;
  EXPECT_EQ(icon.rgba[mid + 3], 255);
  EXPECT_GT(icon.rgba[mid + 2], icon.rgba[mid]);  // blue over red

  EXPECT_FALSE(ctx_->app_icon);
  EXPECT_FALSE(ctx_->tray_icon);
  EXPECT_FALSE(ctx_->plugin_global_api_scripts);
  ASSERT_TRUE(ctx_->authority);
  // The number of distinct commands the compiled permission table allows.
  EXPECT_EQ(ctx_->authority->table().allowed_commands.size(), 107u);
  // Not a development build: the development origin, which the table names, gets no bridge.
  EXPECT_EQ(ctx_->origins_without_bridge, (std::vector<std::string>{"http://localhost:3000"}));
}

TEST_F(Context, AssetSetIsBoxedUnchanged) {
  ASSERT_TRUE(ctx_->assets);
  // Pointer equality shows the hashes are referenced where they live rather than copied.
  EXPECT_EQ(ctx_->assets->shared_policy_hashes.data(), testing::test_hashes);
  EXPECT_TRUE(ctx_->assets->entries().empty());
  EXPECT_FALSE(ctx_->assets->load("/not-there.html"));
  const auto hashes = ctx_->assets->policy_hashes_for("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].source, "'sha256-AAAA'");
}

TEST_F(Context, EveryBuildGivesTheSameRecord) {
  // Stepping through both ordered maps together shows that the same commands come in the same
  // order with the same number of grants each.
  const ApplicationContext again = build_context_on_thread(testing::empty_assets());
  EXPECT_EQ(again.config.plugins, ctx_->config.plugins);
  EXPECT_EQ(again.package_info.version, ctx_->package_info.version);
  const auto& a = again.authority->table().allowed_commands;
  const auto& b = ctx_->authority->table().allowed_commands;
  ASSERT_EQ(a.size(), b.size());
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    EXPECT_EQ(i->first.module, j->first.module);
    EXPECT_EQ(i->first.command, j->first.command);
    EXPECT_EQ(i->second.size(), j->second.size());
  }
}

}  // namespace
}  // namespace pk::context
