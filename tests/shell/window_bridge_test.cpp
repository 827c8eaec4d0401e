/*
 * Checks the rules between the launcher's page and its window: which raw messages are accepted,
 * where an accepted one goes, how answers are written, and which addresses, links and permissions
 * are allowed. The routing tests send messages through Bridge, which hands them to
 * route_page_message with a recording shell and window and collects the answers. They read those
 * answers right after sending, without a wait, so each resolver has to be called before send
 * returns. The other tests call the rule functions directly.
 */
#include "shell/window_bridge.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "shell/page_script.hpp"
#include "shell/recording_shell.hpp"
#include "shell/shell_request.hpp"
#include "shell/window_rules.hpp"

namespace tolvane {
namespace {

using nlohmann::json;

// With ok true, value is the result; otherwise it is the error.
struct Answer {
  bool ok;
  json value;
};

class RecordingWindow final : public WindowActions {
 public:
  std::vector<std::string> actions;
  std::vector<std::pair<std::string, bool>> boxes;
  void window_action(const std::string& op) override { actions.push_back(op); }
  // Replies at once, as if the player had agreed: true for a confirm, null for an alert. The flag
  // is kept so a test can tell the two kinds apart.
  void message_box(const std::string& text, bool confirm, Resolver resolver) override {
    boxes.emplace_back(text, confirm);
    if (confirm)
      resolver.resolve(true);
    else
      resolver.resolve(nullptr);
  }
};

// The resolver made in send keeps a pointer to this object, so a Bridge must outlive the answers
// it waits for. Answers are stored in the order they come, which lets tests look them up by the
// position of the message.
struct Bridge {
  std::shared_ptr<test::RecordingShell> shell = std::make_shared<test::RecordingShell>();
  RecordingWindow window;
  std::vector<Answer> answers;

  void send(const json& message) {
    route_page_message(message, shell, window, Resolver([this](bool ok, const json& value) {
                         answers.push_back({ok, value});
                       }));
  }
};

// The refused cases cover a wrong token, none, one that is a number, and the right one inside an
// array instead of an object. The last has 100000 nested arrays: it must be refused without using
// up the stack.
TEST(WindowBridge, AcceptsOnlyObjectsCarryingTheToken) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string raw;
    bool accepted;
  } cases[] = {
      {R"({"token":"0123456789abcdef0123456789abcdef","kind":"invoke"})", true},
      {R"({"token":"wrong","kind":"invoke"})", false},
      {R"({"kind":"invoke"})", false},
      {R"({"token":12,"kind":"invoke"})", false},
      {R"(["0123456789abcdef0123456789abcdef"])", false},
      {"not json", false},
      {std::string(100000, '[') + std::string(100000, ']'), false},
  };
  // Only the first 60 characters go into a failure message, since the nested case is 200000 long.
  for (const Case& c : cases)
    EXPECT_EQ(accept_page_message(c.raw, token).has_value(), c.accepted) << c.raw.substr(0, 60);
  EXPECT_FALSE(accept_page_message(R"({"token":""})", "").has_value());
}

// The second message has no args at all and still gets an answer, an error that names the command,
// so the page is not left waiting.
TEST(WindowBridge, InvokeReachesTheDispatcherAndUnknownCommandsAreRejected) {
  Bridge bridge;
  bridge.send({{"kind", "invoke"}, {"cmd", "open_external"}, {"args", {{"url", "https://example.org/a"}}}});
  bridge.send({{"kind", "invoke"}, {"cmd", "no_such_command"}});
  ASSERT_EQ(bridge.answers.size(), 2u);
  EXPECT_TRUE(bridge.answers[0].ok);
  EXPECT_EQ(bridge.shell->opened, std::vector<std::string>{"https://example.org/a"});
  EXPECT_FALSE(bridge.answers[1].ok);
  EXPECT_EQ(bridge.answers[1].value, command_not_found_text("no_such_command"));
}

// Seven messages give seven answers, numbered from 0 in sending order. Only the granted window
// operation reaches the window, and of the two open requests only the mailto address reaches the
// shell. The unknown kind at index 6 is answered with an error, not dropped.
TEST(WindowBridge, ShellRequestsAreRoutedOrRefused) {
  Bridge bridge;
  bridge.send({{"kind", "window"}, {"op", "toggleMaximize"}});
  bridge.send({{"kind", "window"}, {"op", "setAlwaysOnTop"}});
  bridge.send({{"kind", "confirm"}, {"text", "Sure?"}});
  bridge.send({{"kind", "alert"}, {"text", "Done"}});
  bridge.send({{"kind", "open"}, {"url", "file:///etc/passwd"}});
  bridge.send({{"kind", "open"}, {"url", "mailto:team@example.org"}});
  bridge.send({{"kind", "eval"}});
  // An assertion that ends the test, because the lines below index into answers.
  ASSERT_EQ(bridge.answers.size(), 7u);
  EXPECT_EQ(bridge.window.actions, std::vector<std::string>{"toggleMaximize"});
  EXPECT_EQ(bridge.answers[1].value, SHELL_NOT_GRANTED);
  EXPECT_EQ(bridge.answers[2].value, true);
  EXPECT_EQ(bridge.window.boxes,
            (std::vector<std::pair<std::string, bool>>{{"Sure?", true}, {"Done", false}}));
  EXPECT_EQ(bridge.shell->opened, std::vector<std::string>{"mailto:team@example.org"});
  EXPECT_FALSE(bridge.answers[6].ok);
  EXPECT_EQ(bridge.answers[6].value, SHELL_UNKNOWN_REQUEST);
}

// A success carries its result under value, a failure its text under error. Both are parsed before
// comparing, so key order and spacing do not matter.
TEST(WindowBridge, AnswerTextIsWhatThePageScriptReads) {
  EXPECT_EQ(json::parse(answer_text(true, json{{"a", 1}})), (json{{"ok", true}, {"value", {{"a", 1}}}}));
  EXPECT_EQ(json::parse(answer_text(false, "no")), (json{{"ok", false}, {"error", "no"}}));
}

TEST(WindowBridge, PageRequestsServeTheEmbeddedPageWithPolicyForHtml) {
  AppContext context;
  context.page_files["/index.html"] = "<html></html>";
  context.page_files["/styles.css"] = "body{}";
  const std::string prefix = "tolvane://localhost/";
  // The query and fragment are dropped, which leaves the bare root, and that serves /index.html.
  PageResponse root = serve_page_request(context, "tolvane://localhost/?x=1#top", prefix);
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, "<html></html>");
  EXPECT_TRUE(root.with_policy);
  PageResponse css = serve_page_request(context, "tolvane://localhost/styles.css", prefix);
  EXPECT_EQ(css.status, 200);
  EXPECT_FALSE(css.with_policy);
  for (const char* uri : {"tolvane://localhost/missing.js", "tolvane://localhost.evil/index.html",
                          "https://example.org/index.html", ""})
    EXPECT_EQ(serve_page_request(context, uri, prefix).status, 404) << uri;
}

TEST(WindowBridge, NavigationAndLinkRules) {
  const std::string prefix = "http://tolvane.localhost/";
  EXPECT_TRUE(navigation_allowed("http://tolvane.localhost/index.html", prefix));
  for (const char* uri :
       {"https://example.org/", "http://tolvane.localhost.example.org/", "http://tolvane.localhost",
        "file:///C:/Windows/", "javascript:alert(1)", "about:blank"})
    EXPECT_FALSE(navigation_allowed(uri, prefix)) << uri;

  // A link needs both a user gesture and one of the schemes http, https, mailto or tel. The https
  // address appears twice, and only the gesture changes its result.
  struct Case {
    const char* uri;
    bool gesture;
    bool opens;
  } cases[] = {
      {"https://example.org/", true, true},   {"http://example.org/", true, true},
      {"mailto:a@example.org", true, true},   {"tel:+4912345", true, true},
      {"https://example.org/", false, false}, {"file:///C:/Windows/", true, false},
      {"javascript:alert(1)", true, false},   {"ftp://example.org/", true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(new_window_opens_in_browser(c.uri, c.gesture), c.opens) << c.uri;
}

// Device information is granted along with the microphone, the camera is not. With the second
// argument false, each of the four kinds is refused.
TEST(WindowBridge, OnlyTheOwnPageGetsTheMicrophone) {
  EXPECT_TRUE(permission_granted(PermissionKind::microphone, true));
  EXPECT_TRUE(permission_granted(PermissionKind::device_info, true));
  EXPECT_FALSE(permission_granted(PermissionKind::camera, true));
  EXPECT_FALSE(permission_granted(PermissionKind::other, true));
  for (PermissionKind kind : {PermissionKind::microphone, PermissionKind::camera, PermissionKind::device_info,
                              PermissionKind::other})
    EXPECT_FALSE(permission_granted(kind, false));
}

}  // namespace
}  // namespace tolvane
