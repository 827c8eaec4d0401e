#include "shell/asset_protocol.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace tolvane {
namespace {

// The spelling the page receives: every byte but letters, digits, "-", ".", "_" and "~" escaped.
std::string encode(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

const std::string kPng = "\x89PNG\r\n\x1a\n";

TEST(AssetProtocol, PercentDecoding) {
  EXPECT_EQ(percent_decode("%2Fa%20b%2fc"), "/a b/c");
  EXPECT_EQ(percent_decode("plain"), "plain");
  EXPECT_FALSE(percent_decode("%2"));
  EXPECT_FALSE(percent_decode("%zz"));
  EXPECT_FALSE(percent_decode("a%00b"));
}

TEST(AssetProtocol, ServesOnlyFilesInsideTheNewsCache) {
  test::TempDir dir;
  fs::path data = dir.path() / "Tolvane Launcher";
  fs::path cache = data / "news-cache";
  dir.write("Tolvane Launcher/news-cache/ab12.png", kPng + "DATA");
  dir.write("Tolvane Launcher/news-cache/deep/x y.jpg", "\xFF\xD8\xFF\xE0");
  dir.write("Tolvane Launcher/config.json", "{\"nexusOauth\": \"secret\"}");
  dir.write("Tolvane Launcher/news-cache-old/z.png", kPng + "old");
  dir.write("Tolvane Launcher/outside.png", kPng + "outside");
  fs::create_directories(cache / "sub");

  const std::string cache_text = platform::utf8_of(cache);
  const std::string image = platform::utf8_of(cache / "ab12.png");
  const std::string outside = platform::utf8_of(data / "outside.png");
  // The image's path without its root name ("C:" on Windows, nothing here), and with another.
  const std::string rootless = platform::utf8_of(fs::path(cache / "ab12.png").relative_path());
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  const std::string other_drive = platform::utf8_of(cache.root_name()) == "D:" ? "E:" : "D:";
  struct Case {
    std::string request;
    bool served;
  };
  std::vector<Case> cases = {
      {encode(image), true},
      {encode(platform::utf8_of(cache / "deep" / "x y.jpg")), true},
      {encode(platform::utf8_of(cache / "sub" / ".." / "ab12.png")), true},
      {encode(platform::utf8_of(data / "config.json")), false},
      {encode(outside), false},
      {encode(platform::utf8_of(cache / ".." / "outside.png")), false},
      {encode(cache_text) + "%2F%2e%2e%2Foutside.png", false},
      {encode(cache_text) + "%5C%2e%2e%5Coutside.png", false},
      {encode(platform::utf8_of(data / "news-cache-old" / "z.png")), false},
      {encode(cache_text), false},
      {encode(platform::utf8_of(cache / "sub")), false},
      {encode(platform::utf8_of(cache / "missing.png")), false},
      {encode("news-cache/ab12.png"), false},
      {image, true},
      {"%2Fetc%2Fpasswd", false},
      {encode(image) + "%00", false},
      // The spellings Windows gives meaning to: another drive, a drive-relative path, network
      // shares and device paths. Each is refused here as well.
      {encode(other_drive + sep + rootless), false},
      {encode("C:ab12.png"), false},
      // Without its drive the path is the current drive's on Windows: refused there, the image here.
      {encode(sep + rootless), !test::kOnWindows},
      {encode("\\\\127.0.0.1\\c$\\" + rootless), false},
      {encode("//127.0.0.1/c$/" + rootless), false},
      {encode("\\\\?\\" + image), false},
      {encode("\\\\.\\" + image), false},
      {encode("C:\\Windows\\win.ini"), false},
  };
  // Links out of the cache, where this system lets the test make them (Wine cannot).
  if (test::links_possible()) {
    std::error_code ec;
    fs::create_symlink(data / "outside.png", cache / "link.png", ec);
    ASSERT_FALSE(ec) << ec.message();
    fs::create_directory_symlink(data, cache / "up", ec);
    ASSERT_FALSE(ec) << ec.message();
    cases.push_back({encode(platform::utf8_of(cache / "link.png")), false});
    cases.push_back({encode(platform::utf8_of(cache / "up" / "outside.png")), false});
  }
  for (const Case& c : cases) {
    auto answer = serve_asset(c.request, cache);
    EXPECT_EQ(answer.ok(), c.served) << c.request;
  }
  auto png = serve_asset(encode(image), cache);
  ASSERT_TRUE(png);
  EXPECT_EQ(png.value().bytes, kPng + "DATA");
  EXPECT_EQ(png.value().content_type, "image/png");
}

// The cache name's extension comes from the news address: the bytes decide what is served.
TEST(AssetProtocol, ServesOnlyImagesByTheirContent) {
  test::TempDir dir;
  const fs::path cache = dir.path() / "news-cache";
  struct Case {
    std::string name;
    std::string bytes;
    std::string type;  // "" = refused
  };
  const std::vector<Case> cases = {
      {"a.html", kPng + "x", "image/png"},
      {"b.png", "GIF89a\x01\0", "image/gif"},
      {"c.img", std::string("RIFF\x04\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"d.jpg", std::string("\0\0\0\x18" "ftypavif", 12), "image/avif"},
      {"e.png", "<html><script>alert(1)</script></html>", ""},
      {"f.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"alert(1)\"/>", ""},
      {"g.js", "alert(1)", ""},
      {"h.png", "", ""},
      {"i.webp", "RIFF", ""},
  };
  for (const Case& c : cases) {
    dir.write("news-cache/" + c.name, c.bytes);
    auto answer = serve_asset(encode((cache / c.name).string()), cache);
    EXPECT_EQ(answer.ok(), !c.type.empty()) << c.name;
    if (answer) {
      EXPECT_EQ(answer.value().content_type, c.type) << c.name;
    }
  }
}

TEST(AssetProtocol, RefusesEverythingWithoutACache) {
  test::TempDir dir;
  dir.write("config.json", "{}");
  EXPECT_FALSE(serve_asset(encode((dir.path() / "config.json").string()), dir.path() / "news-cache"));
}

}  // namespace
}  // namespace tolvane
