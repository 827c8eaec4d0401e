// The news command and its image cache, against a fake backend that also serves the images.
#include "online/news.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>

#include "core/http.hpp"
#include "news_asset_decode.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using nlohmann::json;

// One news call on this thread: its own answer, or the one of the call it waited for.
json api_news() {
  auto answer = std::make_shared<std::promise<json>>();
  std::future<json> got = answer->get_future();
  tolvane::api_news([answer](std::exception_ptr fault, const json& value) {
    if (fault)
      answer->set_exception(fault);
    else
      answer->set_value(value);
  });
  return got.get();
}

const std::string kPngSignature = "\x89PNG\r\n\x1a\n";

struct NewsBackend {
  NewsBackend() {
    server.server().Get("/api/news", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu);
      ++news_requests;
      released.wait(lock, [&] { return !hold; });
      res.status = news_status;
      res.set_content(news, "application/json");
    });
    server.server().Get(R"(/img/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      image_requests.push_back(req.target);
      if (req.target.find("missing") != std::string::npos) {
        res.status = 404;
        return;
      }
      if (req.target.find("huge") != std::string::npos) {
        res.set_content(std::string((20u << 20) + 1, 'x'), "image/png");
        return;
      }
      if (req.target.find("script") != std::string::npos) {
        res.set_content("<html><script>alert(1)</script></html>", "image/png");
        return;
      }
      // The content's own type, whatever the address ends in.
      for (const auto& [word, head] : std::vector<std::pair<std::string, std::string>>{
               {"jpeg-content", "\xFF\xD8\xFF\xE0"},
               {"gif-content", "GIF89a"},
               {"webp-content", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)},
               {"avif-content", std::string("\0\0\0\x1c"
                                            "ftypavif",
                                            12)}}) {
        if (req.target.find(word) != std::string::npos) {
          res.set_content(head + "picture:" + req.target, "image/png");
          return;
        }
      }
      res.set_content(kPngSignature + "picture:" + req.target, "image/png");
    });
    server.start();
  }
  void set_news(const json& items) {
    std::lock_guard lock(mu);
    news = items.dump();
  }
  std::string img(const std::string& rest) { return server.url("/img/" + rest); }

  test::LoopbackServer server;
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    released.notify_all();
  }
  ~NewsBackend() { release(); }

  std::mutex mu;
  std::condition_variable released;
  bool hold = false;
  int news_requests = 0;
  int news_status = 200;
  std::string news = "[]";
  std::vector<std::string> image_requests;
};

struct News : ::testing::Test {
  NewsBackend backend;
  test::Sandbox sandbox{backend.server.url()};
  std::set<std::string> cache_files() {
    std::set<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(news_cache_dir(), ec)) names.insert(e.path().filename().string());
    return names;
  }
};

TEST(NewsCacheName, SuffixFromTheImageType) {
  struct Case {
    std::string type;
    std::string name;
  };
  for (const Case& c : {Case{"image/png", ".png"}, Case{"image/jpeg", ".jpg"}, Case{"image/gif", ".gif"},
                        Case{"image/webp", ".webp"}, Case{"image/avif", ".avif"}, Case{"", ".img"},
                        Case{"text/html", ".img"}, Case{"image/svg+xml", ".img"}}) {
    SCOPED_TRACE(c.type);
    const std::string name = news_cache_name("https://x.test/a/banner.bat?size=2", c.type);
    ASSERT_EQ(name.size(), 40 + c.name.size());
    EXPECT_EQ(name.substr(40), c.name);
    EXPECT_EQ(name.substr(0, 40), news_cache_stem("https://x.test/a/banner.bat?size=2"));
  }
  // SHA-1 of the URL text exactly as given.
  EXPECT_EQ(news_cache_stem("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// Whatever a news image's address ends in (a program, a script, a shortcut), its cache file is
// named after what its content is.
TEST_F(News, ACachedImageIsNamedAfterItsContentNeverItsAddress) {
  struct Case {
    std::string url;
    std::string suffix;
  };
  const std::vector<Case> cases = {
      {backend.img("run.bat"), ".png"},         {backend.img("jpeg-content.hta?x=1"), ".jpg"},
      {backend.img("gif-content.lnk"), ".gif"}, {backend.img("webp-content.url"), ".webp"},
      {backend.img("avif-content"), ".avif"},   {backend.img("photo.PNG.exe"), ".png"},
  };
  json items = json::array();
  for (const Case& c : cases) items.push_back({{"image", c.url}});
  backend.set_news(items);
  const json result = api_news();
  ASSERT_EQ(result["ok"], true) << result;
  std::set<std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].url);
    const std::string name = news_cache_stem(cases[i].url) + cases[i].suffix;
    expected.insert(name);
    EXPECT_EQ(result["items"][i]["image"], cached_image_url(news_cache_dir() / name));
  }
  EXPECT_EQ(cache_files(), expected);
}

TEST(NewsCacheName, PercentEncodesEverythingButUnreservedBytes) {
  EXPECT_EQ(url_encode("C:\\A b\\x.png"), "C%3A%5CA%20b%5Cx.png");
  EXPECT_EQ(url_encode("/t/é~_-."), "%2Ft%2F%C3%A9~_-.");
  if (test::kOnWindows) {
    EXPECT_EQ(cached_image_url("C:\\t\\a b.png"), "http://asset.localhost/C%3A%5Ct%5Ca%20b.png");
  } else {
    EXPECT_EQ(cached_image_url("/t/a b.png"), "http://asset.localhost/%2Ft%2Fa%20b.png");
  }
}

TEST_F(News, CachesEachImageOnceAndRewritesEveryItemThatShowsIt) {
  const std::string shared = backend.img("banner.jpeg?v=1");
  backend.set_news(json::array({{{"title", "A"}, {"image", shared}},
                                {{"title", "B"}, {"image", shared}},
                                {{"title", "C"}, {"image", "HTTPS://upper.test/x.png"}},
                                {{"title", "D"}, {"image", "relative/x.png"}},
                                {{"title", "E"}, {"image", 5}},
                                {{"title", "F"}}}));
  json result = api_news();
  ASSERT_EQ(result["ok"], true) << result;
  const json& items = result["items"];
  ASSERT_EQ(items.size(), 6u);
  const fs::path cached = news_cache_path(shared, "image/png");
  const std::string local = "http://asset.localhost/" + url_encode(fs::absolute(cached).string());
  EXPECT_EQ(items[0], json({{"title", "A"}, {"image", local}}));
  EXPECT_EQ(items[1]["image"], local);
  EXPECT_EQ(items[2]["image"], "HTTPS://upper.test/x.png");
  EXPECT_EQ(items[3]["image"], "relative/x.png");
  EXPECT_EQ(items[4]["image"], 5);
  EXPECT_FALSE(items[5].contains("image"));
  EXPECT_EQ(test::read_text(cached), kPngSignature + "picture:/img/banner.jpeg?v=1");
  EXPECT_EQ(backend.image_requests.size(), 1u);

  // The asset protocol serves exactly that address.
  EXPECT_EQ(test::decode_asset_address(local), fs::absolute(cached).string());

  // A second call finds it cached: one news request, no image request.
  ASSERT_EQ(api_news()["items"][0]["image"], local);
  EXPECT_EQ(backend.image_requests.size(), 1u);
  EXPECT_EQ(cache_files(), std::set<std::string>{cached.filename().string()});
}

TEST_F(News, AFailedImageKeepsItsWebAddressAndItsNameIsNotPruned) {
  const std::string missing = backend.img("missing.png");
  const std::string huge = backend.img("huge.png");
  backend.set_news(json::array({{{"image", missing}}, {{"image", huge}}}));
  fs::create_directories(news_cache_dir());
  std::ofstream(news_cache_dir() / (news_cache_stem(missing) + ".part")) << "left by a broken run";
  json result = api_news();
  EXPECT_EQ(result["items"][0]["image"], missing);
  EXPECT_EQ(result["items"][1]["image"], huge);
  EXPECT_TRUE(cache_files().empty());  // the broken run's .part went with the pruning
  const std::string log = test::read_text(sandbox.data_dir() / "install.log");
  EXPECT_NE(log.find("[news] could not cache " + missing + ": HTTP 404 downloading"), std::string::npos)
      << log;
  EXPECT_NE(log.find("larger than 20 MB"), std::string::npos) << log;

  // A file of that name that appears later is kept while the item exists, and counts as cached.
  std::ofstream(news_cache_path(missing, "")) << "";
  result = api_news();
  EXPECT_NE(result["items"][0]["image"], missing);
  EXPECT_TRUE(cache_files().count(news_cache_name(missing, "")));
}

TEST_F(News, ALeftoverFromAnInterruptedRunDoesNotBlockTheImage) {
  const std::string url = backend.img("after-crash.png");
  backend.set_news(json::array({{{"image", url}}}));
  fs::create_directories(news_cache_dir());
  const std::string part = news_cache_stem(url) + ".part";
  std::ofstream(news_cache_dir() / part) << "left by a broken run";
  // A writer that died mid-download: process ids run far below this one.
  std::ofstream(news_cache_dir() / (part + ".tolvane-99999999-0.tmp")) << "half an image";
  json result = api_news();
  EXPECT_NE(result["items"][0]["image"], url) << test::read_text(sandbox.data_dir() / "install.log");
  EXPECT_EQ(cache_files(), std::set<std::string>{news_cache_name(url, "image/png")});
}

TEST_F(News, OnlyImagesAreCachedWhateverTheAddressSays) {
  const std::string page = backend.img("script.html");
  const std::string disguised = backend.img("script.png");
  backend.set_news(json::array({{{"image", page}}, {{"image", disguised}}}));
  json result = api_news();
  EXPECT_EQ(result["items"][0]["image"], page);
  EXPECT_EQ(result["items"][1]["image"], disguised);
  EXPECT_TRUE(cache_files().empty());
  const std::string log = test::read_text(sandbox.data_dir() / "install.log");
  EXPECT_NE(log.find("not a PNG, JPEG, GIF, WebP or AVIF image"), std::string::npos) << log;
}

TEST(NewsImageType, FromTheFirstBytes) {
  struct Case {
    std::string head;
    std::string type;
  };
  const std::vector<Case> cases = {
      {kPngSignature + "rest", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a....", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\0\0\0\x1c"
                   "ftypavif",
                   12),
       "image/avif"},
      {std::string("\0\0\0\x1c"
                   "ftypavis",
                   12),
       "image/avif"},
      {std::string("\0\0\0\x1c"
                   "ftypisom",
                   12),
       ""},
      {"RIFF\x10\0\0\0WAVE", ""},
      {"<svg xmlns=", ""},
      {"<html>", ""},
      {"\x89PNG", ""},
      {"GIF8", ""},
      {"RIFF\x10", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(image_content_type(c.head), c.type) << c.head;
}

TEST_F(News, AnImageWhoseRenameFailsIsNotCached) {
  const std::string url = backend.img("blocked.png");
  backend.set_news(json::array({{{"image", url}}}));
  fs::create_directories(news_cache_path(url, "image/png"));  // something that is not a file holds the name
  json result = api_news();
  EXPECT_EQ(result["items"][0]["image"], url);
  EXPECT_EQ(cache_files(), std::set<std::string>{news_cache_name(url, "image/png")});  // no .part left behind
}

TEST_F(News, PruningKeepsOnlyTheCurrentImages) {
  const std::string keep = backend.img("keep.png");
  backend.set_news(json::array({{{"image", keep}}, {{"image", backend.img("gone.png")}}}));
  ASSERT_EQ(api_news()["ok"], true);
  EXPECT_EQ(cache_files().size(), 2u);
  fs::create_directories(news_cache_dir() / "a folder");
  std::ofstream(news_cache_dir() / "stray.txt") << "x";

  backend.set_news(json::array({{{"image", keep}}}));
  ASSERT_EQ(api_news()["ok"], true);
  EXPECT_EQ(cache_files(), (std::set<std::string>{news_cache_name(keep, "image/png"), "a folder"}));

  backend.set_news(json::array());
  ASSERT_EQ(api_news()["ok"], true);
  EXPECT_EQ(cache_files(), std::set<std::string>{"a folder"});
}

// A reply may list any number of images: only the first ones in the news order are fetched and
// kept, whatever their addresses' order; the rest stay web addresses, and a cached one of them
// goes with the pruning. An image shown again further down is still the cached one.
TEST_F(News, OnlyTheFirstImagesOfAReplyAreCached) {
  json items = json::array();
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < MAX_NEWS_IMAGES + 5; ++i) {
    // Later items sort first, so a cut in address order would take the wrong ones.
    urls.push_back(backend.img(std::to_string(900 - i) + ".png"));
    items.push_back({{"image", urls.back()}});
    if (i == 2) items.push_back({{"image", "relative/not-counted.png"}});
  }
  items.push_back({{"image", urls[0]}});
  fs::create_directories(news_cache_dir());
  const std::string past_cap = news_cache_name(urls[MAX_NEWS_IMAGES], "image/png");
  std::ofstream(news_cache_dir() / past_cap) << "cached by an earlier reply";
  backend.set_news(items);

  const json result = api_news();
  ASSERT_EQ(result["ok"], true) << result;
  std::vector<std::string> fetched, expected;
  for (std::size_t i = 0; i < MAX_NEWS_IMAGES; ++i)
    expected.push_back("/img/" + std::to_string(900 - i) + ".png");
  {
    std::lock_guard lock(backend.mu);
    fetched = backend.image_requests;
  }
  std::sort(fetched.begin(), fetched.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(fetched, expected);

  std::set<std::string> kept;
  EXPECT_EQ(result["items"][3]["image"], "relative/not-counted.png");
  EXPECT_EQ(result["items"].back()["image"], result["items"][0]["image"]);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const json& image = result["items"][i < 3 ? i : i + 1]["image"];
    if (i < MAX_NEWS_IMAGES) {
      kept.insert(news_cache_name(urls[i], "image/png"));
      EXPECT_NE(image, urls[i]) << i;
    } else {
      EXPECT_EQ(image, urls[i]) << i;
    }
  }
  EXPECT_EQ(cache_files(), kept);
}

TEST_F(News, AReplyThatIsNotAnArrayLeavesTheCacheAlone) {
  fs::create_directories(news_cache_dir());
  std::ofstream(news_cache_dir() / "old.png") << "x";
  backend.set_news(json{{"items", json::array()}});
  EXPECT_EQ(api_news(), json({{"ok", true}, {"items", json::array()}}));
  EXPECT_EQ(cache_files(), std::set<std::string>{"old.png"});
}

TEST_F(News, AFailedNewsRequestIsNotOk) {
  backend.news_status = 500;
  json result = api_news();
  EXPECT_EQ(result["ok"], false);
  EXPECT_NE(result["error"].get<std::string>().find("HTTP 500 from"), std::string::npos);
}

TEST_F(News, APlainHttpImageOffThisMachineIsNotFetched) {
  backend.set_news(json::array({{{"image", "http://images.example/a.png"}}}));
  json result = api_news();
  EXPECT_EQ(result["items"][0]["image"], "http://images.example/a.png");
  const std::string log = test::read_text(sandbox.data_dir() / "install.log");
  EXPECT_NE(log.find("insecure"), std::string::npos) << log;
}

// A second news call while one runs makes no request of its own: it waits for the running one and
// answers with its result. A call after that one has ended asks afresh.
TEST_F(News, ASecondCallWhileOneRunsSharesItsAnswer) {
  const std::string url = backend.img("shared.png");
  backend.set_news(json::array({{{"image", url}}}));
  {
    std::lock_guard lock(backend.mu);
    backend.hold = true;
  }
  auto first = std::async(std::launch::async, [] { return api_news(); });
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(backend.mu);
    return backend.news_requests == 1;
  }));
  auto second = std::async(std::launch::async, [] { return api_news(); });
  ASSERT_TRUE(test::eventually([] { return api_news_waiting_for_tests() == 1; }));
  backend.release();
  const json a = first.get(), b = second.get();
  EXPECT_EQ(a["ok"], true) << a;
  EXPECT_EQ(a, b);
  {
    std::lock_guard lock(backend.mu);
    EXPECT_EQ(backend.news_requests, 1);
    EXPECT_EQ(backend.image_requests.size(), 1u);
  }
  EXPECT_EQ(api_news(), a);
  std::lock_guard lock(backend.mu);
  EXPECT_EQ(backend.news_requests, 2);
}

}  // namespace
}  // namespace tolvane
