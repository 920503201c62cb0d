#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>

#include "config/context.hpp"
#include "platform/threads.hpp"
#include "util/base64.hpp"

namespace talvo {
namespace {

std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(TALVO_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PageAssetsRecord, ServesTheUiFilesByExactKey) {
  const PageAssets assets = compiled_page_assets();
  for (const char* file : {"index.html", "app.js", "style.css"}) {
    auto plain = assets.get_asset(std::string("/") + file);
    ASSERT_TRUE(plain) << file;
    EXPECT_EQ(*plain, read_source(std::string("ui/") + file)) << file;
  }
  EXPECT_FALSE(assets.get_asset("index.html"));
  EXPECT_FALSE(assets.get_asset("/INDEX.HTML"));
  EXPECT_FALSE(assets.get_asset("/index.html "));
  EXPECT_EQ(assets.list_assets().size(), 3u);
}

TEST(PageAssetsRecord, DamagedStreamsGiveNothing) {
  const PageAssets assets = compiled_page_assets();
  const auto stored = assets.list_assets().front().second;
  ASSERT_TRUE(brotli_decompress(stored));
  for (std::size_t cut : {stored.size() - 1, stored.size() / 2, std::size_t{1}, std::size_t{0}})
    EXPECT_FALSE(brotli_decompress(stored.first(cut))) << "cut at " << cut;
  std::vector<unsigned char> damaged(stored.begin(), stored.end());
  damaged.push_back(0x42);  // bytes after the end of the stream
  EXPECT_FALSE(brotli_decompress(damaged));
  const AssetEntry truncated[] = {{"/index.html", stored.first(stored.size() / 2)}};
  EXPECT_FALSE(PageAssets(truncated, {}, {}).get_asset("/index.html"));
}

TEST(PageAssetsRecord, ScriptHashIsRecomputedFromTheServedScript) {
  ASSERT_GE(sodium_init(), 0);
  const PageAssets assets = compiled_page_assets();
  auto script = assets.get_asset("/app.js");
  ASSERT_TRUE(script);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(script->data()), script->size());
  const std::string expected =
      "'sha256-" + base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) + "'";
  EXPECT_EQ(expected.size(), 53u);
  const auto page = assets.hashes_for_page("/index.html");
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].kind, HashKind::Script);
  EXPECT_EQ(page[0].source, expected);
  EXPECT_EQ(assets.hashes_for_page("/unknown"), page);
  // One changed byte changes the hash.
  std::string changed = *script + " ";
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(changed.data()), changed.size());
  EXPECT_NE("'sha256-" + base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 32)) + "'",
            expected);
}

TEST(ContextCreation, BuildsTheWholeContext) {
  auto context = create_generated_context(compiled_page_assets(), build_settings());
  ASSERT_TRUE(context) << context.error();
  const PackageDetails& package = context->package_details;
  EXPECT_EQ(package.name, "Talvo Desktop");
  EXPECT_EQ(package.version.major, 0u);
  EXPECT_EQ(package.version.minor, 7u);
  EXPECT_EQ(package.version.patch, 1u);
  EXPECT_TRUE(package.version.pre.empty() && package.version.build.empty());
  EXPECT_EQ(package.version.to_string(), *context->configuration.version);
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "");
  EXPECT_EQ(package.package_name, "talvo-desktop");
  EXPECT_FALSE(context->app_icon);
  EXPECT_FALSE(context->plugin_scripts);
  ASSERT_TRUE(context->asset_provider);
  EXPECT_TRUE(context->asset_provider->get_asset("/index.html"));
  ASSERT_TRUE(context->default_window_icon);
  EXPECT_EQ(context->default_window_icon->width, 32u);
  EXPECT_EQ(context->default_window_icon->height, 32u);
  EXPECT_EQ(context->default_window_icon->rgba.size(), 32u * 32u * 4u);
  ASSERT_TRUE(context->runtime_authority);
  EXPECT_TRUE(context->runtime_authority->grants_for("status", "main", "main", "https://talvo.test").empty());
}

TEST(ContextCreation, IconSizeAndMissingIcon) {
  EXPECT_EQ(large_icon_size(0, -5), std::make_pair(32u, 32u));
  EXPECT_EQ(large_icon_size(48, 0), std::make_pair(48u, 32u));
  auto icon = load_default_window_icon(compiled_icon_images(), 48, 48);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 48u);
  EXPECT_FALSE(load_default_window_icon({}, 32, 32));
  const unsigned char not_png[] = {1, 2, 3};
  const IconImage broken[] = {{32, not_png}};
  EXPECT_FALSE(load_default_window_icon(broken, 32, 32));
}

TEST(ContextCreation, RunsOnAThreadWithAnEightMebibyteStack) {
  std::size_t seen = 0;
  ASSERT_TRUE(platform::run_on_thread_with_stack(kContextThreadStack, "gen-context",
                                                 [&] { seen = platform::current_thread_stack_size(); }));
  EXPECT_EQ(seen, 8u * 1024u * 1024u);
}

TEST(ThreadHelper, AnExceptionOfTheBodyEndsTheBodyNotTheProgram) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string text;
  };
  const Case cases[] = {
      {"a standard exception", [] { throw std::runtime_error("plus de mémoire"); }, "plus de mémoire"},
      {"anything else", [] { throw 7; }, "unknown exception"},
  };
  for (const Case& c : cases) {
    auto ran = platform::run_on_thread_with_stack(kContextThreadStack, "gen-context", c.body);
    ASSERT_FALSE(ran) << c.name;
    EXPECT_TRUE(ran.error().started) << c.name;
    EXPECT_EQ(ran.error().text, c.text) << c.name;
  }
  bool ran_body = false;
  EXPECT_TRUE(platform::run_on_thread_with_stack(kContextThreadStack, "gen-context", [&] { ran_body = true; }));
  EXPECT_TRUE(ran_body);
}

TEST(ContextCreationDeathTest, AnExceptionOfTheCreationEndsTheProcessWithStatus101AndOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto throwing = [](PageAssets) -> std::expected<AppContext, std::string> { throw std::bad_alloc(); };
  EXPECT_EXIT(create_context_or_exit(compiled_page_assets(), throwing), ::testing::ExitedWithCode(101),
              "^" + std::string(kContextFailureLine) + "\n$");
}

TEST(ContextCreation, FailureEndsTheProcessWithStatus101AndOneLine) {
  // A build whose compiled service origin does not parse.
  FILE* pipe = popen(TALVO_CONTEXT_FAILURE_PROGRAM " 2>&1", "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_EQ(output, std::string(kContextFailureLine) + "\n");
}

}  // namespace
}  // namespace talvo
