/*
 * Checks address handling as plain function calls, and requests, redirects, size limits and
 * timeouts against two servers run inside the test process. The fixture registers its routes and
 * fills the payload before either server starts; a test then drives the client by address and
 * compares the result, the files on disk and what the handlers recorded. The second server stands
 * for another host: redirects to it spell the address as localhost, so the host name changes
 * although both are local. Handlers run on server threads, so what they share with a test is
 * atomic, guarded by a mutex, or read only once the request has returned. Handlers that stay
 * silent wait on a condition variable which the teardown signals.
 */
#include "core/http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>

#include "core/files.hpp"
#include "core/messages.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using test::LoopbackServer;
using test::TempDir;

TEST(CheckUrl, AcceptsHttpsAndLoopbackOnly) {
  // The accepted spellings cover an upper-case scheme and host, plain http to each loopback form,
  // and the bracketed IPv6 address with and without a port.
  for (const char* ok : {"https://example.com/x", "HTTPS://EXAMPLE.COM/", "http://localhost/a",
                         "http://127.0.0.1:8080/", "http://[::1]/", "http://[::1]:9000/x"}) {
    EXPECT_TRUE(check_url(ok).ok()) << ok;
  }
  // The refusal quotes the address without its query, so a signature such as sig=secret does not
  // end up in a message or a log.
  EXPECT_EQ(check_url("http://example.com/a?sig=secret").error().message,
            "Refusing to download over an insecure (non-HTTPS) URL: http://example.com/a");
  EXPECT_EQ(check_url("file:///etc/passwd").error().message,
            "Refusing to download over an insecure (non-HTTPS) URL: file:///etc/passwd");
  const auto relative = check_url("downloads/file.7z");
  ASSERT_FALSE(relative.ok());
  // An address without a scheme gets a different message from the insecure one. Only that
  // difference and a non-empty text are pinned, so the wording may change freely.
  EXPECT_EQ(relative.error().message.find("Refusing"), std::string::npos) << relative.error().message;
  EXPECT_FALSE(relative.error().message.empty());
}

// Addresses are read as a browser reads them: what may not stand in a path, query or fragment is
// percent-encoded, what is already encoded stays as it is.
TEST(BrowserUrl, EncodesWhatMayNotStandAndNothingTwice) {
  // One address as a manifest or caller writes it, and the exact spelling expected on the wire.
  struct Case {
    std::string given;
    std::string sent;
  };
  // An escape counts only when two hex digits follow the percent sign: "%2f" stays, in its own
  // letter case, while "100%.7z" and "a%zz" get "%25" for the lone sign. Non-ASCII text is encoded
  // byte by byte, so \xC3\xA9 gives "%C3%A9". The first "#" starts the fragment and a second one
  // inside it becomes "%23". Characters with a role in a path or query, such as ":" "@" "&" and
  // "=", are left alone.
  const std::vector<Case> cases = {
      {"https://host/files/odd mod \xC3\xA9.7z", "https://host/files/odd%20mod%20%C3%A9.7z"},
      {"https://host/files/odd%20mod%20%C3%A9.7z", "https://host/files/odd%20mod%20%C3%A9.7z"},
      {"https://host/a%20b c.7z", "https://host/a%20b%20c.7z"},
      {"https://host/a%2fb%2F.7z", "https://host/a%2fb%2F.7z"},
      {"https://host/get?name=odd mod&x=\xC3\xA9&y=a%20b", "https://host/get?name=odd%20mod&x=%C3%A9&y=a%20b"},
      {"https://host/a b.7z#part two", "https://host/a%20b.7z#part%20two"},
      {"https://host/a.7z#x#y", "https://host/a.7z#x%23y"},
      {"https://host/100%.7z?p=5%", "https://host/100%25.7z?p=5%25"},
      {"https://host/a%zz.7z", "https://host/a%25zz.7z"},
      {"https://host/a\"<>`{}|^.7z", "https://host/a%22%3C%3E%60%7B%7D%7C%5E.7z"},
      {"https://host/p/:@!$&'()*+,;=-._~?q=/?:@!$'()*+,;=&r", "https://host/p/:@!$&'()*+,;=-._~?q=/?:@!$'()*+,;=&r"},
      {"https://user:pw@host:8443/p?q", "https://user:pw@host:8443/p?q"},
  };
  for (const auto& c : cases) {
    auto sent = browser_url(c.given);
    ASSERT_TRUE(sent.ok()) << c.given << ": " << sent.error().message;
    EXPECT_EQ(sent.value(), c.sent) << c.given;
    // The check must accept the raw spelling too; otherwise a blank or an accent would get an
    // address refused before it could be encoded.
    EXPECT_TRUE(check_url(c.given).ok()) << c.given;
  }
  // Control characters are refused rather than encoded, as are an address without a scheme and an
  // empty one.
  for (const char* bad : {"relative/odd mod.7z", "https://host/a\tb.7z", "https://host/a\nb.7z", ""}) {
    EXPECT_FALSE(browser_url(bad).ok()) << bad;
  }
}

TEST(RedactUrl, DropsQueryFragmentAndCredentials) {
  EXPECT_EQ(redact_url("https://h.example/p/q?token=1&state=2#frag"), "https://h.example/p/q");
  EXPECT_EQ(redact_url("https://user:pw@h.example:8443/x?y"), "https://h.example:8443/x");
  // An "@" after the first slash of the path belongs to the path, so nothing is cut here.
  EXPECT_EQ(redact_url("https://h.example/a@b"), "https://h.example/a@b");
  // The URL parser also takes one slash or three after the scheme, with a user name.
  EXPECT_EQ(redact_url("http:/le@c/x"), "http:/c/x");
  EXPECT_EQ(redact_url("https:///user:pw@h.example/x"), "https:///h.example/x");
  // The backslash inside the user name must not be taken for the end of the host part, or the
  // password behind it would stay in the text.
  EXPECT_EQ(redact_url("https://u\\ser:pw@h.example/x"), "https://h.example/x");
}

// gtest builds a new fixture object for each TEST_F, so counters, recorded requests and the
// released flag start afresh. Within one test they add up, and a test that loops over cases has to
// reset what it compares.
class HttpTest : public ::testing::Test {
 protected:
  // Everything the handlers read without a lock, above all payload_, has to be in place before the
  // two start() calls at the end, since requests are served on other threads from then on.
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"fine":true})", "application/json");
    });
    for (int i = 1; i <= 4; ++i) {
      // /hop/N redirects N more times before reaching /ok.
      s.Get("/hop/" + std::to_string(i), [i](const httplib::Request&, httplib::Response& res) {
        // The last hop leads to /ok, so /hop/3 takes three redirects and four requests: /hop/3,
        // /hop/2, /hop/1, /ok.
        res.set_redirect(i == 1 ? "/ok" : "/hop/" + std::to_string(i - 1), 302);
      });
    }
    s.Get("/to-other-host", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(other_.url("/ok").replace(7, 9, "localhost"), 302);
    });
    s.Get("/banned", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content(R"({"error":"banned"})", "application/json");
    });
    // The same answer as under GET, so a difference in the reported error can only come from the
    // client.
    s.Post("/banned", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content(R"({"error":"banned"})", "application/json");
    });
    s.Get("/huge-error", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      // One mebibyte of error text inside valid JSON: the client can parse it and has to shorten
      // what it quotes.
      res.set_content(nlohmann::json{{"error", std::string(1 << 20, 'E')}}.dump(), "application/json");
    });
    // Relative redirects without end.
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("loop", 302); });
    // An error status whose body is not JSON, so there is no error text to take from it.
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("<html>oops</html>", "text/html");
    });
    s.Get("/html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>not json</html>", "text/html");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      // Sends back what arrived on the wire. get_header_value gives an empty string for a header
      // that was not sent, so a missing one shows up as a mismatch in the test.
      nlohmann::json answer = {{"got", nlohmann::json::parse(req.body)},
                               {"type", req.get_header_value("Content-Type")},
                               {"agent", req.get_header_value("User-Agent")},
                               {"auth", req.get_header_value("Authorization")}};
      res.set_content(answer.dump(), "application/json");
    });
    s.Get("/file", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(payload_, "application/octet-stream");
    });
    s.Get("/file-unknown-length", [this](const httplib::Request&, httplib::Response& res) {
      // A chunked answer carries no length header, so the client cannot know the total. The offset
      // is the number of body bytes sent so far: the 700 KiB go out as ten pieces of 64 KiB and a
      // last one of 60 KiB, and the next call ends the body with done().
      res.set_chunked_content_provider(
          "application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
            if (offset >= payload_.size()) {
              sink.done();
              return true;
            }
            const size_t n = std::min<size_t>(64 * 1024, payload_.size() - offset);
            sink.write(payload_.data() + offset, n);
            return true;
          });
    });
    s.Get("/file-cut", [](const httplib::Request&, httplib::Response& res) {
      // The header promises 100000 bytes and only 50000 follow, so the client can tell the body is
      // incomplete by comparing it with the declared length.
      res.set_content_provider(100000, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;  // drop the connection halfway
                                 const std::string half(50000, 'x');
                                 sink.write(half.data(), half.size());
                                 return true;
                               });
    });
    s.Get("/file-claims-a-terabyte", [](const httplib::Request&, httplib::Response& res) {
      // Sends as long as the client reads: only the length header stops it at once.
      res.set_content_provider(std::size_t(1) << 40, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 const std::string chunk(64 * 1024, 'x');
                                 // The write fails once the client has closed the connection, and
                                 // returning that failure ends the provider; otherwise it would
                                 // keep producing data for nobody.
                                 return sink.write(chunk.data(), chunk.size());
                               });
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.Get("/trickle", [](const httplib::Request&, httplib::Response& res) { test::trickle(res); });
    // Takes the request and says nothing until the test ends.
    s.Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(silent_mu_);
      // The predicate covers both a signal given before the wait began and a spurious wake-up. The
      // 60 seconds are only an upper bound in case no teardown comes.
      silent_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
      res.set_content("{}", "application/json");
    });
    // Sends its headers, then nothing until the test ends.
    s.Get("/headers-then-silent", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink&) {
        std::unique_lock lock(silent_mu_);
        silent_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
        // Returning false breaks the answer off without one body byte, so the client has seen
        // headers and nothing else.
        return false;
      });
    });
    // Sends its headers at once and the body once built: past the speed floor's window, well
    // within the request's timeout (as a proxy in front of a slow backend does).
    s.Get("/headers-then-late-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset > 0) return false;
        std::unique_lock lock(silent_mu_);
        // Two seconds more than the window in force: with the window shortened to 1 second, the
        // body comes after 3.
        silent_cv_.wait_for(lock, std::chrono::seconds(low_speed_seconds() + 2), [this] { return released_; });
        // Released before writing, so a slow client cannot keep the teardown or another waiting
        // handler from taking the mutex.
        lock.unlock();
        const std::string body = "{\"built\":true}";
        sink.write(body.data(), body.size());
        sink.done();
        return true;
      });
    });
    // A backend that takes its time to build the answer: past the speed floor's window, well
    // within the request's timeout.
    s.Get("/slow-answer", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(silent_mu_);
      // Here even the headers wait, 6 seconds for a window of 1, so the client sees no part of the
      // answer until the body is ready.
      silent_cv_.wait_for(lock, std::chrono::seconds(low_speed_seconds() + 5), [this] { return released_; });
      res.set_content("{\"built\":true}", "application/json");
    });
    s.Get("/files/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(targets_mu_);
      // The target is the request line's text before decoding, which is what shows whether an
      // escape was sent as given, added or doubled. The path, used just below, is already decoded.
      targets_.push_back(req.target);
      if (req.path.find("missing") != std::string::npos) {
        res.status = 404;
        return;
      }
      res.set_content(payload_, "application/octet-stream");
    });
    s.Get("/to-plain-http", [](const httplib::Request&, httplib::Response& res) {
      // The .invalid top-level domain is reserved and does not resolve, so a client that followed
      // this redirect would fail instead of reaching a real host.
      res.set_redirect("http://downloads.example.invalid/file", 302);
    });
    s.Get("/to-other-file", [this](const httplib::Request& req, httplib::Response& res) {
      first_auth_ = req.get_header_value("Authorization");
      res.set_redirect(other_.url("/file").replace(7, 9, "localhost"), 302);
    });
    s.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    for (const char* method : {"PUT", "DELETE"}) {
      auto echo = [](const httplib::Request& req, httplib::Response& res) {
        // A request without a body leaves nothing after the bar, so "DELETE|" means that none
        // arrived.
        res.set_content(req.method + "|" + req.body, "text/plain");
      };
      if (std::string(method) == "PUT") s.Put("/method", echo);
      else s.Delete("/method", echo);
    }
    s.Get("/etag", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("ETag", "\"v1\"");
      res.set_header("X-Served-By", "loopback");
      // A conditional request: a client that already holds version "v1" gets 304 and no body, any
      // other gets the content.
      if (req.get_header_value("If-None-Match") == "\"v1\"") {
        res.status = 304;
        return;
      }
      res.set_content("fresh", "text/plain");
    });
    // Same path as on the first server but another body and a counter, so a test can tell which of
    // the two hosts answered.
    other_.server().Get("/ok", [this](const httplib::Request&, httplib::Response& res) {
      ++other_hits_;
      res.set_content(R"({"other":true})", "application/json");
    });
    other_.server().Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
      other_auth_count_ = static_cast<int>(req.get_header_value_count("Authorization"));
      res.set_content(payload_, "application/octet-stream");
    });
    // A redirect whose body never ends; endless_sent_ counts what went out before the client left.
    s.Get("/endless-redirect", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/ok");
      res.set_chunked_content_provider("text/html", [this](size_t, httplib::DataSink& sink) {
        static const std::string chunk(64 * 1024, 'R');
        // Counted only after the write succeeded; the failing write is the sign that the client
        // has left.
        if (!sink.write(chunk.data(), chunk.size())) return false;
        endless_sent_ += chunk.size();
        return true;
      });
    });
    // 716800 bytes: more than one network read is likely to bring at once, and below one mebibyte,
    // which decides how the limit tests expect sizes to be worded.
    payload_.resize(700 * 1024);
    // The pattern repeats every 251 bytes, which does not divide the 64 KiB piece size, so a lost,
    // doubled or swapped piece changes the content and not just its length.
    for (size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<char>(i * 31 % 251);
    server_.start();
    other_.start();
  }

  void TearDown() override {
    // The flag is set under the mutex the waiting handlers use, so none can test it, find it false
    // and then miss the signal. Without this, a test that used /silent could leave its handler
    // waiting for up to a minute.
    std::lock_guard lock(silent_mu_);
    released_ = true;
    silent_cv_.notify_all();
  }

  // Returns a copy made under the lock, because a handler thread may append while the test
  // compares.
  std::vector<std::string> targets() {
    std::lock_guard lock(targets_mu_);
    return targets_;
  }

  LoopbackServer server_;
  LoopbackServer other_;
  std::string payload_;
  std::mutex targets_mu_;
  std::vector<std::string> targets_;  // request-targets of /files/..., as they came over the wire
  // Has no lock of its own: read it only after the request that sets it has returned.
  std::string first_auth_;
  std::atomic<int> other_hits_{0};
  // -1 means the second server's /file was not asked. A value of 0 therefore proves two things:
  // the redirect was followed, and no Authorization header came along.
  std::atomic<int> other_auth_count_{-1};
  std::atomic<std::uint64_t> endless_sent_{0};
  std::mutex silent_mu_;
  std::condition_variable silent_cv_;
  // Guarded by silent_mu_; it goes to true once, in the teardown, and is not set back.
  bool released_ = false;
};

TEST_F(HttpTest, StrictClientFollowsUpToThreeSameHostRedirects) {
  auto three = get_json(server_.url("/hop/3"), {}, 10);
  ASSERT_TRUE(three.ok()) << three.error().message;
  EXPECT_EQ(three.value(), nlohmann::json({{"fine", true}}));
  EXPECT_EQ(server_.requests(),
            (std::vector<std::string>{"GET /hop/3", "GET /hop/2", "GET /hop/1", "GET /ok"}));

  // This chain needs a fourth redirect, one more than allowed. The error names the address first
  // asked for, not the hop where it stopped, and drops its query; the 302 is kept as the status.
  const std::string url = server_.url("/hop/4?state=secret");
  auto four = get_json(url, {}, 10);
  ASSERT_FALSE(four.ok());
  EXPECT_EQ(four.error().message, "HTTP 302 from " + server_.url("/hop/4") + " (redirect refused)");
  EXPECT_EQ(four.error().status, 302);
  EXPECT_FALSE(four.error().detail);
}

// A redirect's body is skipped only up to a small bound: an endless one is cut off and the
// redirect followed at once, rather than read until the request's time runs out.
TEST_F(HttpTest, ARedirectsEndlessBodyIsCutOffAndTheRedirectFollowed) {
  const auto started = std::chrono::steady_clock::now();
  auto r = get_json(server_.url("/endless-redirect"), {}, 60);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), nlohmann::json({{"fine", true}}));
  // Half the request's timeout of 60 seconds, so finishing sooner shows that the body was not read
  // until time ran out. The steady clock is not moved by changes to the system time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // What the server got out before the connection dropped: the bound and the sockets' buffers.
  test::eventually([&] { return endless_sent_ > 0; });
  // 32 MiB leaves ample room for what socket buffers on either side may swallow, while an
  // unbounded read over loopback would pass it quickly.
  EXPECT_LT(endless_sent_.load(), 32u << 20);
}

TEST_F(HttpTest, StrictClientRefusesARedirectToAnotherHost) {
  auto r = get_json(server_.url("/to-other-host"), {{"Authorization", "Bearer secret"}}, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 302);
  EXPECT_EQ(r.error().message, "HTTP 302 from " + server_.url("/to-other-host") + " (redirect refused)");
  // The refusal alone would not show that the other host was left alone; the counter does, and
  // with it that the bearer header did not travel there.
  EXPECT_EQ(other_hits_.load(), 0);
}

TEST_F(HttpTest, ErrorBodiesGiveDetailForGetButNotForPost) {
  const std::string url = server_.url("/banned");
  auto got = get_json(url, {}, 10);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "HTTP 403 from " + url + ": banned");
  EXPECT_EQ(got.error().detail, "banned");
  EXPECT_EQ(got.error().status, 403);

  // The same status and body as above, but a POST reports neither the server's text in the message
  // nor a detail.
  auto posted = post_json(url, {{"a", 1}}, {});
  ASSERT_FALSE(posted.ok());
  EXPECT_EQ(posted.error().message, "HTTP 403 from " + url);
  EXPECT_FALSE(posted.error().detail);
  EXPECT_EQ(posted.error().status, 403);

  // A server's text of any length is quoted only in part.
  const std::string huge = server_.url("/huge-error");
  auto cut = get_json(huge, {}, 10);
  ASSERT_FALSE(cut.ok());
  // The three bytes are the UTF-8 ellipsis, added after the quoted part and not counted in the
  // limit. It goes into both the message and the detail.
  const std::string shown = std::string(SERVER_TEXT_LIMIT, 'E') + "\xE2\x80\xA6";
  EXPECT_EQ(cut.error().message, "HTTP 500 from " + huge + ": " + shown);
  EXPECT_EQ(cut.error().detail, shown);
  EXPECT_EQ(cut.error().status, 500);

  auto broken = get_json(server_.url("/broken"), {}, 10);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message, "HTTP 500 from " + server_.url("/broken"));
  EXPECT_FALSE(broken.error().detail);
}

TEST_F(HttpTest, NonJsonBodyAndUnreachableServer) {
  auto html = get_json(server_.url("/html"), {}, 10);
  ASSERT_FALSE(html.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test; the JSON parser's
  // own wording after the colon is left open. No status is set, since the server did answer with
  // success.
  EXPECT_EQ(html.error().message.rfind("Invalid JSON from " + server_.url("/html") + ": ", 0), 0u)
      << html.error().message;
  EXPECT_FALSE(html.error().status);

  // A body cut off at half its length is reported by get_json as invalid JSON, whereas a download
  // of the same address reports an interruption.
  auto cut = get_json(server_.url("/file-cut"), {}, 10);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message.rfind("Invalid JSON from " + server_.url("/file-cut") + ": ", 0), 0u)
      << cut.error().message;
  EXPECT_FALSE(cut.error().status);

  // Starting a server and stopping it again yields an address whose port was just free and has no
  // listener any more, which beats guessing a port number.
  LoopbackServer closed;
  closed.start();
  const std::string dead = closed.url("/x?code=secret");
  closed.server().stop();
  auto none = get_json(dead, {}, 5);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message.rfind("Request failed: " + closed.url("/x") + ": ", 0), 0u)
      << none.error().message;
  EXPECT_EQ(none.error().message.find("secret"), std::string::npos);
  EXPECT_FALSE(none.error().status);
}

TEST_F(HttpTest, PostSendsCompactJsonWithHeaders) {
  auto r = post_json(server_.url("/echo"), {{"hwid", "abc"}}, {{"Authorization", "Bearer t"}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value()["got"], nlohmann::json({{"hwid", "abc"}}));
  EXPECT_EQ(r.value()["type"], "application/json");
  EXPECT_EQ(r.value()["agent"], USER_AGENT);
  EXPECT_EQ(r.value()["auth"], "Bearer t");
}

TEST_F(HttpTest, RemotePlainHttpIsNeverRequested) {
  // The exact text matters: a request that had been tried would fail on the name lookup and give
  // another message.
  auto r = get_json("http://api.example.invalid/api/status", {{"X-Session", "s"}}, 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "Refusing to download over an insecure (non-HTTPS) URL: http://api.example.invalid/api/status");
}

TEST_F(HttpTest, DownloadWithLengthReportsProgressAndLeavesOnlyTheFile) {
  TempDir tmp;
  // Neither folder exists yet, so the download has to create both before it can write.
  const auto dest = tmp / "new" / "folder" / "archive.7z";
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  auto r = download_to_file(server_.url("/file"), dest, {},
                            [&](std::uint64_t got, std::uint64_t total) { calls.emplace_back(got, total); }, {},
                            NO_DOWNLOAD_LIMIT);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(test::read_text(dest), payload_);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().first, payload_.size());
  EXPECT_EQ(calls.back().second, payload_.size());
  // Strictly increasing: a progress call without new bytes would fail here, so a caller may take
  // each call as an advance.
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].first, calls[i - 1].first);
  EXPECT_EQ(list_files_relative(tmp / "new" / "folder"), std::vector<std::string>{"archive.7z"});
}

TEST_F(HttpTest, DownloadOfUnknownLengthReportsTotalZero) {
  TempDir tmp;
  std::uint64_t last = 0;
  bool all_zero = true;
  auto r = download_to_file(server_.url("/file-unknown-length"), tmp / "f.bin", {},
                            [&](std::uint64_t got, std::uint64_t total) {
                              last = got;
                              // Stays false once a single call has named a total. Zero is how an
                              // unknown length is told, so a caller must not divide by it.
                              all_zero = all_zero && total == 0;
                            },
                            {}, NO_DOWNLOAD_LIMIT);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(all_zero);
  EXPECT_EQ(last, payload_.size());
  EXPECT_EQ(test::read_text(tmp / "f.bin"), payload_);
}

// A download is held to its byte limit: by the length the answer declares before a byte is
// written, and by the bytes that arrive when it declares none. Nothing is left behind.
TEST_F(HttpTest, DownloadPastItsLimitFailsAndLeavesNothing) {
  struct Case {
    const char* what;
    std::string path;
    std::uint64_t limit;
    bool ok;
    bool any_progress;  // whether a byte was taken before the refusal
  };
  // With 716800 bytes of payload, a limit of 716799 is passed by one. A declared length gives that
  // away before any byte is taken, so no progress is seen; without one, bytes are taken first and
  // the count has to stop the transfer. A body of exactly the limit is let through in both ways.
  const std::vector<Case> cases = {
      {"exactly the limit", "/file", payload_.size(), true, true},
      {"a declared length one past it", "/file", payload_.size() - 1, false, false},
      {"a declared terabyte", "/file-claims-a-terabyte", 1u << 20, false, false},
      {"no length, one byte past it", "/file-unknown-length", payload_.size() - 1, false, true},
      {"no length, within it", "/file-unknown-length", payload_.size(), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    std::uint64_t taken = 0;
    auto r = download_to_file(
        server_.url(c.path), tmp / "f.bin", {}, [&](std::uint64_t got, std::uint64_t) { taken = got; }, {},
        c.limit);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(taken > 0, c.any_progress);
    // Progress must not report a count above the limit, even for the piece that goes past it.
    EXPECT_LE(taken, c.limit);
    if (c.ok) {
      EXPECT_EQ(list_files_relative(tmp.path()), std::vector<std::string>{"f.bin"});
      continue;
    }
    // The expected wording: whole megabytes from 1 MiB upwards, so 1u << 20 reads "1 MB", and
    // plain bytes below that, so 716799 reads "716799 bytes".
    const std::string limit =
        c.limit >= (1u << 20) ? std::to_string(c.limit >> 20) + " MB" : std::to_string(c.limit) + " bytes";
    EXPECT_EQ(r.error().message, translate("net.tooLarge", {{"url", server_.url(c.path)}, {"limit", limit}}));
    EXPECT_TRUE(list_files_relative(tmp.path()).empty());
  }
}

// An archive's record lists its size: a host that sends more is refused, by its length header
// before a byte is written or by the bytes as they come, and the refusal names both sizes as a
// player reads them. The refusal is final: the limit says so to the caller.
TEST_F(HttpTest, ABodyPastItsListedSizeNamesBothSizes) {
  struct Case {
    const char* what;
    std::string path;
    std::optional<std::pair<std::string, std::string>> sizes;  // as told, when the header said it
  };
  const std::uint64_t size = payload_.size() - 1;
  // The listed size is 716799 bytes, about 0.68 MB and shown as "0.7 MB" beside a terabyte. When
  // no length is declared, the count at the moment of refusal depends on how the data arrived, so
  // that case checks only the fixed start and end of the message.
  const std::vector<Case> cases = {
      // One byte apart: no number of decimals tells them apart.
      {"declared one byte past it", "/file",
       std::pair{std::to_string(payload_.size()) + " bytes", std::to_string(size) + " bytes"}},
      {"declared a terabyte", "/file-claims-a-terabyte", std::pair{"1048576.0 MB", "0.7 MB"}},
      {"no length, counted as it comes", "/file-unknown-length", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const DownloadLimit limit = DownloadLimit::listed_size(size);
    auto r = download_to_file(server_.url(c.path), tmp / "f.7z", {}, nullptr, {}, limit);
    ASSERT_FALSE(r.ok());
    // The download reports back through the caller's own limit object, although that is const
    // here: its passed flag can be written all the same. The last case below sets it beforehand to
    // prove that a new download clears it.
    EXPECT_TRUE(limit.passed);
    const std::string& message = r.error().message;
    EXPECT_TRUE(message.starts_with("Download refused: the host sends at least ")) << message;
    EXPECT_TRUE(message.ends_with("Please tell the server's staff that the modpack lists another size.")) << message;
    if (c.sizes) {
      EXPECT_EQ(message, translate("net.pastListedSize", {{"sent", c.sizes->first}, {"size", c.sizes->second}}));
    }
    EXPECT_TRUE(list_files_relative(tmp.path()).empty());
  }
  // A limit that was not passed says so, also after it was once.
  const DownloadLimit roomy = DownloadLimit::listed_size(payload_.size());
  roomy.passed = true;
  TempDir tmp;
  EXPECT_TRUE(download_to_file(server_.url("/file"), tmp / "f.7z", {}, nullptr, {}, roomy).ok());
  EXPECT_FALSE(roomy.passed);
}

// Sizes in megabytes with the fewest decimals that tell them apart, in bytes where none do.
TEST(MegabytesApart, ShowsTwoSizesAsAPlayerTellsThemApart) {
  const std::uint64_t mb = 1u << 20;
  struct Case {
    std::uint64_t a, b;
    const char* shown_a;
    const char* shown_b;
  };
  // One decimal is tried first and kept if it separates the two. mb / 50 is about 0.02 MB, so 10.0
  // against 10.0 becomes 10.02 against 10.00; 2000 bytes are about 0.0019 MB and need three
  // decimals. A single byte is less than a millionth of a megabyte, so both sizes turn to bytes.
  const std::vector<Case> cases = {
      {12 * mb + mb / 2, 10 * mb, "12.5 MB", "10.0 MB"},
      {10 * mb + mb / 50, 10 * mb, "10.02 MB", "10.00 MB"},
      {10 * mb + 2000, 10 * mb, "10.002 MB", "10.000 MB"},
      {10 * mb + 1, 10 * mb, "10485761 bytes", "10485760 bytes"},
      {std::uint64_t(1) << 40, 5 * mb, "1048576.0 MB", "5.0 MB"},
      {mb / 10, 0, "0.1 MB", "0.0 MB"},
  };
  for (const Case& c : cases) EXPECT_EQ(megabytes_apart(c.a, c.b), std::make_pair(std::string(c.shown_a), std::string(c.shown_b)));
}

// The speed floor counts only while a body flows: a host that sent its first body byte and then
// stays under it for the window ($TOLVANE_LOW_SPEED_SECONDS here shortens it) has stopped sending,
// while the wait for that first body byte, headers or not, is the request's own timeout, which
// keeps its own words.
TEST_F(HttpTest, TheSpeedFloorCountsOnlyOnceTheAnswerFlows) {
  // Has to stay in scope for the whole test, because the delayed handlers work out their waits
  // from the same setting when a request reaches them.
  test::EnvOverride window({{"TOLVANE_LOW_SPEED_SECONDS", std::string("1")}});
  const std::string stopped = translate("net.stalled", {{"seconds", "1"}});
  TempDir tmp;
  auto trickled = download_to_file(server_.url("/trickle"), tmp / "f.7z", {}, nullptr, {}, NO_DOWNLOAD_LIMIT);
  ASSERT_FALSE(trickled.ok());
  EXPECT_EQ(trickled.error().message, translate("net.interrupted", {{"error", stopped}}));
  EXPECT_TRUE(list_files_relative(tmp.path()).empty());

  // The body built after the window, before the answer or after its headers: read.
  for (const char* path : {"/slow-answer", "/headers-then-late-body"}) {
    // The answers take about 6 and 3 seconds: well past the 1-second window and far below the
    // 120-second timeout. Counting the silence before the first body byte against the window would
    // fail both.
    auto slow = get_json(server_.url(path), {}, 120);
    ASSERT_TRUE(slow.ok()) << path << ": " << slow.error().message;
    EXPECT_EQ(slow.value(), nlohmann::json({{"built", true}})) << path;
  }

  // Nothing, or headers and then nothing, past the timeout: the timeout's words.
  for (const char* path : {"/silent", "/headers-then-silent"}) {
    // The timeout of 3 seconds is longer than the window of 1, so a speed floor that counted this
    // silence would strike first and its words would appear in the message.
    auto silent = get_json(server_.url(path), {}, 3);
    ASSERT_FALSE(silent.ok()) << path;
    EXPECT_EQ(silent.error().message.find(stopped), std::string::npos) << path << ": " << silent.error().message;
    EXPECT_NE(silent.error().message.find("timed out"), std::string::npos) << path << ": " << silent.error().message;
  }
}

TEST(LowSpeedWindow, ShortenedOnlyByAWholeNumberOfSecondsWithinAnHour) {
  // Values from 1 to 3600 are taken; anything else falls back to 60: unset or empty, zero, one
  // past the hour, a sign, a unit behind the number, a leading blank, and a number too large for
  // 64 bits.
  const std::vector<std::pair<std::optional<std::string>, long>> cases = {
      {std::nullopt, 60}, {"1", 1}, {"5", 5}, {"3600", 3600}, {"0", 60}, {"3601", 60},
      {"-1", 60},         {"2s", 60}, {"", 60}, {" 5", 60},   {"99999999999999999999", 60}};
  for (const auto& [text, seconds] : cases) {
    test::EnvOverride env({{"TOLVANE_LOW_SPEED_SECONDS", text}});
    EXPECT_EQ(low_speed_seconds(), seconds) << text.value_or("(unset)");
  }
}

TEST_F(HttpTest, InterruptedDownloadLeavesNoFile) {
  TempDir tmp;
  auto r = download_to_file(server_.url("/file-cut"), tmp / "cut.bin", {}, nullptr, {}, NO_DOWNLOAD_LIMIT);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("Download interrupted: ", 0), 0u) << r.error().message;
  EXPECT_TRUE(list_files_relative(tmp.path()).empty());
}

TEST_F(HttpTest, DownloadFailuresKeepTheExistingFile) {
  TempDir tmp;
  const auto dest = tmp.write("keep.bin", "previous");
  // Each failure below aims at the same existing file, whose content is compared once at the end.
  // The message leaves out the query with its signature.
  auto missing = download_to_file(server_.url("/missing?sig=abc"), dest, {}, nullptr, {}, NO_DOWNLOAD_LIMIT);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "HTTP 404 downloading " + server_.url("/missing"));

  // The refusal names the address the redirect led to, not the one asked for, because that is the
  // insecure one.
  auto insecure = download_to_file(server_.url("/to-plain-http"), dest, {}, nullptr, {}, NO_DOWNLOAD_LIMIT);
  ASSERT_FALSE(insecure.ok());
  EXPECT_EQ(insecure.error().message,
            "Refusing to download over an insecure (non-HTTPS) URL: http://downloads.example.invalid/file");

  auto remote = download_to_file("http://downloads.example.invalid/f", dest, {}, nullptr, {}, NO_DOWNLOAD_LIMIT);
  EXPECT_FALSE(remote.ok());
  EXPECT_EQ(test::read_text(dest), "previous");
  EXPECT_EQ(list_files_relative(tmp.path()), std::vector<std::string>{"keep.bin"});

  // A folder in the way: the system's own text, and no temporary file left beside it.
  fs::create_directories(tmp / "taken");
  auto folder = download_to_file(server_.url("/file"), tmp / "taken", {}, nullptr, {}, NO_DOWNLOAD_LIMIT);
  ASSERT_FALSE(folder.ok());
  // The listing holds files and links, not empty folders, so "taken" does not appear and a
  // leftover temporary file would.
  EXPECT_EQ(list_files_relative(tmp.path()), std::vector<std::string>{"keep.bin"});
}

TEST_F(HttpTest, DownloadPastTenRedirectsSaysSo) {
  TempDir tmp;
  auto r = download_to_file(server_.url("/loop"), tmp / "f.bin", {}, nullptr, {}, NO_DOWNLOAD_LIMIT);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Download failed: too many redirects (more than 10)");
  // The first request and ten followed redirects make eleven; the eleventh answer is one more
  // redirect and ends the download. "loop" is relative and resolves to /loop again each time.
  EXPECT_EQ(server_.requests().size(), 11u);
  EXPECT_TRUE(list_files_relative(tmp.path()).empty());
}

TEST_F(HttpTest, DownloadDropsCallerHeadersWhenTheHostChanges) {
  TempDir tmp;
  auto r = download_to_file(server_.url("/to-other-file"), tmp / "f.bin",
                            {{"Authorization", "Bearer secret"}}, nullptr, {}, NO_DOWNLOAD_LIMIT);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Shows that the header was really sent to the host first asked; without this, finding none at
  // the second host would prove little.
  EXPECT_EQ(first_auth_, "Bearer secret");
  EXPECT_EQ(other_auth_count_.load(), 0);
  EXPECT_EQ(test::read_text(tmp / "f.bin"), payload_);
}

// Each redirect policy against a redirect to the same host, to another (loopback) host and to a
// remote plain-http address.
TEST_F(HttpTest, RedirectPoliciesTable) {
  struct Case {
    RedirectPolicy policy;
    const char* path;
    long status;  // of the final answer
    int other_hits;
  };
  // A redirect the policy does not follow is still a successful result here, carrying the 302
  // itself, where get_json turns it into an error. HttpsOnly follows a change of host, and accepts
  // plain http when the target is loopback, as in the /to-other-host row.
  const std::vector<Case> cases = {
      {RedirectPolicy::None, "/hop/1", 302, 0},
      {RedirectPolicy::None, "/to-other-host", 302, 0},
      {RedirectPolicy::None, "/to-plain-http", 302, 0},
      {RedirectPolicy::SameHost, "/hop/1", 200, 0},
      {RedirectPolicy::SameHost, "/to-other-host", 302, 0},
      {RedirectPolicy::SameHost, "/to-plain-http", 302, 0},
      {RedirectPolicy::HttpsOnly, "/hop/1", 200, 0},
      {RedirectPolicy::HttpsOnly, "/to-other-host", 200, 1},
      {RedirectPolicy::HttpsOnly, "/to-plain-http", 302, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " policy " + std::to_string(static_cast<int>(c.policy)));
    // One fixture serves every row of the table, so a hit from an earlier row has to be cleared
    // first.
    other_hits_ = 0;
    HttpRequest request;
    request.url = server_.url(c.path);
    request.redirects = c.policy;
    auto got = http_request(request);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got.value().status, c.status);
    EXPECT_EQ(other_hits_.load(), c.other_hits);
    if (c.status == 302) {
      // An unfollowed redirect keeps its Location header, so the caller can see where it led.
      EXPECT_TRUE(got.value().header("location"));
    }
  }
}

TEST(FormEncoding, OneSerialiserForBodiesAndQueries) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  // The rules of HTML forms: a blank becomes "+", so a real plus must become "%2B", and "*" stays
  // while "~" turns into "%7E". url_encode below keeps "~", so the two are not interchangeable.
  const std::vector<Case> cases = {
      {"a b", "a+b"},
      {"1234-5678,42-any", "1234-5678%2C42-any"},
      {"*-._~", "*-._%7E"},
      {"http://127.0.0.1:1/cb", "http%3A%2F%2F127.0.0.1%3A1%2Fcb"},
      {"\xC3\xA9+&=", "%C3%A9%2B%26%3D"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.text), c.encoded) << c.text;
  EXPECT_EQ(form_encode({{"scope", "openid profile"}, {"state", "s t"}}), "scope=openid+profile&state=s+t");
  // A path inside an address is another matter: a blank is %20 there.
  EXPECT_EQ(url_encode("a b~"), "a%20b~");
}

TEST_F(HttpTest, FormPutDeleteAndAnswerDetails) {
  HttpRequest form;
  form.method = "POST";
  form.url = server_.url("/form");
  form.body = form_encode({{"grant_type", "authorization_code"}, {"code", "a b&c"}});
  form.content_type = form_content_type;
  auto posted = http_request(form);
  ASSERT_TRUE(posted.ok()) << posted.error().message;
  // The ampersand inside the value arrives as "%26"; sent as it is, it would have split the value
  // and started a new field.
  EXPECT_EQ(posted.value().body, "application/x-www-form-urlencoded|grant_type=authorization_code&code=a+b%26c");

  for (const char* method : {"PUT", "DELETE"}) {
    HttpRequest request;
    request.method = method;
    request.url = server_.url("/method");
    if (std::string(method) == "PUT") {
      request.body = "{\"x\":1}";
      request.content_type = "application/json";
    }
    auto got = http_request(request);
    ASSERT_TRUE(got.ok()) << got.error().message;
    // The DELETE leaves the optional body unset, so nothing may follow the bar.
    EXPECT_EQ(got.value().body, std::string(method) + "|" + (request.body ? *request.body : "")) << method;
  }

  HttpRequest fresh;
  fresh.url = server_.url("/etag");
  auto first = http_request(fresh);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().status, 200);
  EXPECT_EQ(first.value().reason, "OK");
  // Header names are looked up without regard to case: the server sent "ETag" and "X-Served-By".
  EXPECT_EQ(first.value().header("ETAG"), "\"v1\"");
  EXPECT_EQ(first.value().header("x-served-by"), "loopback");
  EXPECT_EQ(first.value().body, "fresh");

  fresh.headers = {{"If-None-Match", "\"v1\""}};
  auto again = http_request(fresh);
  ASSERT_TRUE(again.ok()) << "a 304 is an answer, not an error";
  EXPECT_EQ(again.value().status, 304);
  EXPECT_EQ(again.value().reason, "Not Modified");
  EXPECT_TRUE(again.value().body.empty());
}

TEST_F(HttpTest, CallerHeadersStayWithTheHostFirstAsked) {
  HttpRequest request;
  request.url = server_.url("/to-other-file");
  // Of the three policies, only this one follows a redirect to another host; the others would stop
  // at the 302 and the header question would not arise.
  request.redirects = RedirectPolicy::HttpsOnly;
  request.headers = {{"Authorization", "Bearer secret"}};
  auto got = http_request(request);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got.value().status, 200);
  EXPECT_EQ(first_auth_, "Bearer secret");
  EXPECT_EQ(other_auth_count_.load(), 0);
}

// A manifest address with a blank or an accented letter downloads as a browser would fetch it;
// an escape already in the address goes over the wire as it is, and messages keep the address
// as given.
TEST_F(HttpTest, DownloadsAnAddressAsABrowserSendsIt) {
  TempDir tmp;
  const std::string base = server_.url("/files/");
  for (const std::string& tail : {std::string("odd mod \xC3\xA9.7z"), std::string("odd%20mod%20%C3%A9.7z"),
                                  std::string("odd mod.7z?name=odd mod&v=%C3%A9#part two")}) {
    auto got = download_to_file(base + tail, tmp / "mod.7z", {}, nullptr, {}, NO_DOWNLOAD_LIMIT);
    ASSERT_TRUE(got.ok()) << tail << ": " << got.error().message;
    EXPECT_EQ(test::read_text(tmp / "mod.7z"), payload_) << tail;
  }
  // The raw and the already encoded spelling reach the server as the same target, so nothing was
  // encoded twice. The fragment of the third address is absent, as it is not part of a request.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/files/odd%20mod%20%C3%A9.7z", "/files/odd%20mod%20%C3%A9.7z",
                                                 "/files/odd%20mod.7z?name=odd%20mod&v=%C3%A9"}));

  auto missing = download_to_file(base + "missing mod.7z", tmp / "missing.7z", {}, nullptr, {}, NO_DOWNLOAD_LIMIT);
  ASSERT_FALSE(missing.ok());
  // The file name shows its blank as the caller wrote it, not the "%20" that was sent.
  EXPECT_EQ(missing.error().message, "HTTP 404 downloading " + base + "missing mod.7z");
  auto json = get_json(server_.url("/ok?x=a b"), {}, 10);
  EXPECT_TRUE(json.ok()) << json.error().message;
}

// The temporary file of a download carries the launcher's mark and ends in ".tmp" (the downloads
// folder's listing skips such names), and a download that got no answer says what the transport
// said.
TEST_F(HttpTest, DownloadTemporaryNameAndTransportFailureText) {
  TempDir tmp;
  std::vector<std::string> seen;
  auto r = download_to_file(server_.url("/file"), tmp / "mod.7z", {}, [&](std::uint64_t, std::uint64_t) {
    // Listing the folder from inside the progress call catches the file while it is being written.
    // The final name must not be among those seen, so nobody can find a half-written archive under
    // it.
    for (const auto& name : list_files_relative(tmp.path())) seen.push_back(name);
  }, {}, NO_DOWNLOAD_LIMIT);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Without a single name seen, the loop below would pass without checking anything.
  ASSERT_FALSE(seen.empty());
  for (const auto& name : seen) {
    EXPECT_TRUE(name.size() > 4 && name.substr(name.size() - 4) == ".tmp") << name;
    EXPECT_EQ(name.rfind("mod.7z.tolvane-", 0), 0u) << name;
  }

  LoopbackServer closed;
  closed.start();
  const std::string dead = closed.url("/x");
  closed.server().stop();
  auto none = download_to_file(dead, tmp / "none.7z", {}, nullptr, {}, NO_DOWNLOAD_LIMIT);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message.rfind("Download failed: ", 0), 0u) << none.error().message;
  // The text from the transport must stand directly behind the download's own opening, not behind
  // the one get_json puts in front of it.
  EXPECT_EQ(none.error().message.find("Request failed"), std::string::npos) << none.error().message;
}

}  // namespace
}  // namespace tolvane
