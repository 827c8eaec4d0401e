#include "shell/context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

namespace tolvane {
namespace {

// The directives of a policy text, by name.
std::map<std::string, std::vector<std::string>> directives(const std::string& policy) {
  std::map<std::string, std::vector<std::string>> out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find("; ", start);
    std::string part = policy.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::istringstream words(part);
    std::string name, source;
    words >> name;
    while (words >> source) out[name].push_back(source);
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out;
}

TEST(Context, DigestCoversTheLfFormInPolicySourceForm) {
  // SHA-256 of the empty text, and of "a\n" reached from three line-end spellings.
  EXPECT_EQ(script_digest(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_digest("a\r\nb\rc\n"), script_digest("a\nb\nc\n"));
  EXPECT_NE(script_digest("a\nb"), script_digest("a\n\nb"));
  EXPECT_EQ(script_digest("x").size(), 53u);
}

TEST(Context, PolicyHasSixDirectivesAndTheScriptDigests) {
  const EmbeddedFile files[] = {
      {"renderer.js", "r();\r\nq();\r\n"}, {"bridge.js", "b();"}, {"index.html", "<html></html>"},
      {"assets/logo-96.png", "PNG"},     {"assets/x.js", "not a page script"},
  };
  AppContext ctx = build_context(EmbeddedTable{files, std::size(files)});
  ASSERT_EQ(ctx.script_digests.size(), 2u) << "top-level scripts only";
  EXPECT_EQ(ctx.script_digests[0], script_digest("b();"));
  EXPECT_EQ(ctx.script_digests[1], script_digest("r();\nq();\n"));

  std::string policy = ctx.content_security_policy("http://127.0.0.1:4000");
  auto d = directives(policy);
  ASSERT_EQ(d.size(), 6u) << policy;
  EXPECT_EQ(policy.rfind("default-src 'self'; style-src ", 0), 0u);
  EXPECT_EQ(d["script-src"], (std::vector<std::string>{"'self'", ctx.script_digests[0], ctx.script_digests[1]}));
  EXPECT_EQ(d["img-src"], (std::vector<std::string>{"'self'", "data:", "https:", "asset:", "http://asset.localhost"}));
  EXPECT_EQ(d["connect-src"], (std::vector<std::string>{"ipc:", "http://127.0.0.1:4000"}));

  // Scripts are served in the form their digests cover; "/" is the index page.
  auto renderer = ctx.find_page_file("/renderer.js");
  ASSERT_TRUE(renderer);
  EXPECT_EQ(script_digest(renderer->bytes), ctx.script_digests[1]);
  EXPECT_EQ(renderer->bytes, "r();\nq();\n");
  auto root = ctx.find_page_file("/");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->html);
  EXPECT_FALSE(ctx.find_page_file("/assets/logo-96.png")->html);
  EXPECT_EQ(ctx.find_page_file("/assets/logo-96.png")->content_type, "image/png");
  EXPECT_FALSE(ctx.find_page_file("/missing.js"));
  EXPECT_FALSE(ctx.find_page_file("/../index.html"));
}

TEST(Context, OutsideStylesheetsNeverBlockThePage) {
  std::string html =
      "<head><link rel=\"stylesheet\" href=\"https://fonts.example/css\">\n"
      "<link rel=\"stylesheet\" href=\"styles.css\">\n"
      "<link rel=\"stylesheet\" media=\"print\" href=\"https://fonts.example/b\">\n"
      "<link rel=\"preconnect\" href=\"https://fonts.example\">\n"
      "<LINK REL=stylesheet HREF='https://other.example/c' /></head>";
  std::string out = defer_outside_stylesheets(html);
  EXPECT_NE(out.find("<link rel=\"stylesheet\" href=\"https://fonts.example/css\" media=\"print\" data-tolvane-deferred>"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<link rel=\"stylesheet\" href=\"styles.css\">"), std::string::npos);
  EXPECT_NE(out.find("<link rel=\"stylesheet\" media=\"print\" href=\"https://fonts.example/b\">"), std::string::npos);
  EXPECT_NE(out.find("<link rel=\"preconnect\" href=\"https://fonts.example\">"), std::string::npos);
  EXPECT_NE(out.find("HREF='https://other.example/c' media=\"print\" data-tolvane-deferred />"), std::string::npos)
      << out;
}

// The real page: its scripts are all covered, and every outside host it links is one the policy
// admits.
TEST(Context, EmbeddedPageAgreesWithThePolicy) {
  AppContext ctx = build_context(page_assets());
  if (!ctx.find_page_file("/index.html")) GTEST_SKIP() << "no page embedded in this build";
  for (const char* script : {"/bridge.js", "/en_loc.js", "/loc.js", "/renderer.js"}) {
    auto file = ctx.find_page_file(script);
    ASSERT_TRUE(file) << script;
    EXPECT_NE(std::find(ctx.script_digests.begin(), ctx.script_digests.end(), script_digest(file->bytes)),
              ctx.script_digests.end())
        << script;
  }
  EXPECT_EQ(ctx.script_digests.size(), 4u);
  std::string html(ctx.find_page_file("/index.html")->bytes);
  std::string policy = ctx.content_security_policy("http://ipc.localhost");
  std::regex outside(R"re(href="(https://[^/"]+))re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), outside); it != std::sregex_iterator(); ++it) {
    std::string origin = (*it)[1];
    EXPECT_NE(policy.find(origin), std::string::npos) << origin << " is linked but not admitted";
  }
}

}  // namespace
}  // namespace tolvane
