#include "shell/dispatcher.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/install_flags.hpp"
#include "core/runtime.hpp"
#include "online/news.hpp"
#include "support/support.hpp"

namespace tolvane {
namespace {

using nlohmann::json;

struct Answer {
  bool ok;
  json value;
};

// Collects the answers of one call; delivery may come from a task thread.
struct Inbox {
  std::mutex mu;
  std::vector<Answer> answers;
  Resolver resolver() {
    return Resolver([this](bool ok, const json& v) {
      std::lock_guard lock(mu);
      answers.push_back({ok, v});
    });
  }
};

std::atomic<int> body_runs{0};
std::thread::id body_thread;

CommandBody echo(const std::string& key) {
  return [key](const CommandArgs& a) -> json {
    ++body_runs;
    body_thread = std::this_thread::get_id();
    return a.value(key);
  };
}

CommandTable test_table() {
  return CommandTable({
      {"game_check_path", RunKind::Task, {{"dir", ArgKind::Text}}, echo("dir")},
      {"dialog_open_folder", RunKind::Task, {{"title", ArgKind::OptionalText}},
       [](const CommandArgs& a) -> json {
         ++body_runs;
         auto t = a.optional_text("title");
         return t ? json(*t) : json("absent");
       }},
      {"install_start", RunKind::Main, {{"mode", ArgKind::Text}, {"opts", ArgKind::JsonValue}}, echo("opts")},
      {"game_hotkeys_save", RunKind::Main, {{"keys", ArgKind::JsonObject}}, echo("keys")},
      {"graphics_save_fov", RunKind::Main, {{"v", ArgKind::JsonValue}}, echo("v")},
  });
}

// Dispatches one call and waits for its answer (task commands answer from the runtime).
std::optional<Answer> call(const CommandTable& table, const std::string& cmd, const json& args, bool* found = nullptr) {
  Inbox inbox;
  {
    Invoke invoke{cmd, args, nullptr, inbox.resolver()};
    bool handled = dispatch_invoke(table, invoke);
    if (found) *found = handled;
    if (!handled) return std::nullopt;
  }
  runtime_wait_idle();
  std::lock_guard lock(inbox.mu);
  EXPECT_EQ(inbox.answers.size(), 1u) << cmd;
  if (inbox.answers.empty()) return std::nullopt;
  return inbox.answers.front();
}

TEST(Dispatcher, NamesMatchExactly) {
  CommandTable table = test_table();
  for (const char* name : {"Game_check_path", "game_check_path ", " game_check_path", "game_check", ""}) {
    bool found = true;
    EXPECT_FALSE(call(table, name, json{{"dir", "x"}}, &found));
    EXPECT_FALSE(found) << "'" << name << "'";
  }
  EXPECT_EQ(command_not_found_text("game_checkpath"), "command game_checkpath not found");
}

struct ArgCase {
  const char* cmd;
  json args;
  bool ok;
  json value;            // the body's answer when ok
  const char* mentions;  // a part of the rejection text when not ok
};

TEST(Dispatcher, ArgumentKindsTable) {
  CommandTable table = test_table();
  const std::vector<ArgCase> cases = {
      {"game_check_path", json{{"dir", "C:/Games"}}, true, "C:/Games", ""},
      {"game_check_path", json::object(), false, nullptr, "missing required key dir"},
      {"game_check_path", json{{"dir", 5}}, false, nullptr, "invalid type: number"},
      {"game_check_path", json{{"dir", nullptr}}, false, nullptr, "invalid type: null"},
      {"game_check_path", json{{"Dir", "x"}}, false, nullptr, "missing required key dir"},
      {"game_check_path", json::array(), false, nullptr, "must be a JSON object"},
      {"dialog_open_folder", json::object(), true, "absent", ""},
      {"dialog_open_folder", json{{"title", nullptr}}, true, "absent", ""},
      {"dialog_open_folder", nullptr, true, "absent", ""},
      {"dialog_open_folder", json{{"title", "Pick"}}, true, "Pick", ""},
      {"dialog_open_folder", json{{"title", 5}}, false, nullptr, "`title`"},
      {"install_start", json{{"mode", "auto"}, {"opts", nullptr}}, true, nullptr, ""},
      {"install_start", json{{"mode", "auto"}}, false, nullptr, "missing required key opts"},
      {"install_start", json{{"opts", json::object()}}, false, nullptr, "missing required key mode"},
      {"game_hotkeys_save", json{{"keys", json::object()}}, true, json::object(), ""},
      {"game_hotkeys_save", json{{"keys", json::array()}}, false, nullptr, "invalid type: array"},
      {"graphics_save_fov", json{{"v", "90"}}, true, "90", ""},
      {"graphics_save_fov", json{{"v", 90}, {"extra", true}}, true, 90, ""},
  };
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    body_runs = 0;
    auto answer = call(table, c.cmd, c.args);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(answer->value, c.value);
      EXPECT_EQ(body_runs, 1);
    } else {
      EXPECT_EQ(body_runs, 0) << "the body must not run for a rejected call";
      std::string text = answer->value.get<std::string>();
      EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
      EXPECT_NE(text.find(c.cmd), std::string::npos) << "the rejection names the command: " << text;
    }
  }
}

TEST(Dispatcher, ShortCommandsAnswerBeforeReturningTasksRunElsewhere) {
  CommandTable table = test_table();
  Inbox inbox;
  ASSERT_TRUE(dispatch_invoke(table, Invoke{"graphics_save_fov", json{{"v", 1}}, nullptr, inbox.resolver()}));
  {
    std::lock_guard lock(inbox.mu);
    EXPECT_EQ(inbox.answers.size(), 1u) << "a short command answers inside dispatch_invoke";
  }
  EXPECT_EQ(body_thread, std::this_thread::get_id());

  auto answer = call(table, "game_check_path", json{{"dir", "d"}});
  ASSERT_TRUE(answer);
  EXPECT_NE(body_thread, std::this_thread::get_id()) << "a task command runs on the runtime";
}

TEST(Resolver, AnswersExactlyOnce) {
  Inbox inbox;
  {
    Resolver r = inbox.resolver();
    Resolver copy = r;
    r.resolve(1);
    copy.reject("late");
    r.resolve(2);
    EXPECT_TRUE(copy.answered());
  }
  ASSERT_EQ(inbox.answers.size(), 1u);
  EXPECT_TRUE(inbox.answers[0].ok);
  EXPECT_EQ(inbox.answers[0].value, 1);

  Inbox dropped;
  { Resolver r = dropped.resolver(); }
  ASSERT_EQ(dropped.answers.size(), 1u) << "an unanswered call is rejected, never left waiting";
  EXPECT_FALSE(dropped.answers[0].ok);
}

TEST(CommandTableTest, HoldsTheShellCommands) {
  const CommandTable& table = command_table();
  const std::vector<std::pair<const char*, RunKind>> shell = {{"folder_open", RunKind::Main},
                                                              {"open_external", RunKind::Main},
                                                              {"dialog_open_folder", RunKind::Task},
                                                              {"install_cancel", RunKind::Main}};
  for (const auto& [name, runs] : shell) {
    const CommandSpec* cmd_spec = table.find(name);
    ASSERT_NE(cmd_spec, nullptr) << name;
    EXPECT_EQ(cmd_spec->runs, runs) << name;
  }
}

TEST(InstallCancel, RaisesTheFlagOnlyWhileAnInstallRuns) {
  const CommandTable& table = command_table();
  INSTALL_BUSY = false;
  INSTALL_CANCEL = false;
  auto idle = call(table, "install_cancel", json::object());
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->value, nullptr);
  EXPECT_FALSE(INSTALL_CANCEL);

  {
    InstallBusyGuard busy;
    ASSERT_TRUE(busy.owns());
    auto running = call(table, "install_cancel", json::object());
    ASSERT_TRUE(running);
    EXPECT_TRUE(running->ok);
    EXPECT_TRUE(INSTALL_CANCEL);
  }
  INSTALL_CANCEL = false;
}

// Long waits (a login waits up to five minutes) run on threads of their own: with more of them
// waiting than the pool has threads, ordinary task commands still answer.
TEST(Dispatcher, LongTasksNeverHoldThePool) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  CommandTable table({
      {"wait_long", RunKind::LongTask, {}, [&](const CommandArgs&) -> json {
         std::unique_lock lock(mu);
         cv.wait(lock, [&] { return release; });
         return "released";
       }},
      {"quick", RunKind::Task, {}, [](const CommandArgs&) -> json { return "quick"; }},
  });
  Inbox waiting;
  const int kWaiting = 64;  // well past any pool size
  for (int i = 0; i < kWaiting; ++i) dispatch_invoke(table, Invoke{"wait_long", json::object(), nullptr, waiting.resolver()});
  Inbox quick;
  for (int i = 0; i < 32; ++i) dispatch_invoke(table, Invoke{"quick", json::object(), nullptr, quick.resolver()});
  test::eventually([&] {
    std::lock_guard lock(quick.mu);
    return quick.answers.size() == 32;
  });
  {
    std::lock_guard lock(quick.mu);
    EXPECT_EQ(quick.answers.size(), 32u);
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  runtime_wait_idle();
  std::lock_guard lock(waiting.mu);
  EXPECT_EQ(waiting.answers.size(), static_cast<size_t>(kWaiting));
}

// News calls made while one runs hand their answers to it: twenty of them, made while its image
// host (or the backend itself) holds it up, hold no thread of the pool, and every one of them gets
// the running call's answer, a failed one too.
TEST(Dispatcher, NewsCallsWaitingForTheRunningOneHoldNoThread) {
  struct Case {
    const char* what;
    bool image_held;  // else the news request itself is held
    int news_status;
  };
  for (const Case& c :
       {Case{"a slow image host", true, 200}, Case{"a slow backend that then fails", false, 500}}) {
    SCOPED_TRACE(c.what);
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, release = false;
    auto hold = [&] {
      std::unique_lock lock(mu);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    };
    auto let_go = [&] {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    };
    test::LoopbackServer host;
    host.server().Get("/api/news", [&](const httplib::Request&, httplib::Response& res) {
      if (!c.image_held) hold();
      res.status = c.news_status;
      res.set_content(json::array({{{"title", "Patch day"}, {"image", host.url("/img/banner.png")}}}).dump(),
                      "application/json");
    });
    host.server().Get("/img/banner.png", [&](const httplib::Request&, httplib::Response& res) {
      if (c.image_held) hold();
      res.set_content("\x89PNG\r\n\x1a\npicture", "image/png");
    });
    host.start();
    test::Sandbox sandbox(host.url());
    // Whatever happens below, the held request ends before the host does.
    struct LetGo {
      std::function<void()> fn;
      ~LetGo() { fn(); }
    } on_exit{let_go};

    Inbox first, waiters;
    dispatch_invoke(Invoke{"api_news", json::object(), nullptr, first.resolver()});
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));
    }
    constexpr std::size_t kWaiting = 20;
    for (std::size_t i = 0; i < kWaiting; ++i)
      dispatch_invoke(Invoke{"api_news", json::object(), nullptr, waiters.resolver()});
    EXPECT_TRUE(test::eventually([] { return api_news_waiting_for_tests() == kWaiting; }));
    EXPECT_TRUE(test::eventually([] { return runtime_unfinished_tasks() == 1; }))
        << runtime_unfinished_tasks() << " tasks unfinished";
    {
      std::lock_guard lock(waiters.mu);
      EXPECT_TRUE(waiters.answers.empty());
    }

    let_go();
    runtime_wait_idle();
    EXPECT_EQ(api_news_waiting_for_tests(), 0u);
    ASSERT_EQ(first.answers.size(), 1u);
    ASSERT_TRUE(first.answers[0].ok);
    const json& answer = first.answers[0].value;
    EXPECT_EQ(answer["ok"], c.news_status == 200) << answer;
    if (c.image_held) {
      EXPECT_EQ(answer["items"][0]["image"].get<std::string>().rfind("http://asset.localhost/", 0), 0u)
          << answer;
    }
    ASSERT_EQ(waiters.answers.size(), kWaiting);
    for (const Answer& got : waiters.answers) {
      EXPECT_TRUE(got.ok);
      EXPECT_EQ(got.value, answer);
    }
  }
}

}  // namespace
}  // namespace tolvane
