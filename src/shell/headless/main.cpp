// The headless backend: the launcher's dispatcher and command bodies without a window, for the
// page tests and whole-flow tests. It serves the embedded page on a loopback port with the real
// content security policy, answers page calls over HTTP, streams events as server-sent events,
// records what the opener was asked to open and answers the folder picker and message boxes from
// queues that tests fill. The endpoints are listed in the README under "Headless backend".
#include <httplib.h>
#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.hpp"
#include "core/safe_io.hpp"
#include "platform/files.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/context.hpp"
#include "shell/dispatcher.hpp"
#include "shell/page_script.hpp"
#include "shell/shell.hpp"
#include "shell/shell_request.hpp"
#include "shell/startup.hpp"

namespace tolvane {

namespace {

using nlohmann::json;

// The headless stand-in for the window's main thread: short commands and shell requests run
// here one at a time, in the order they arrive.
class MainLoop {
 public:
  void post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }
  void stop(int code) {
    std::lock_guard lock(mu_);
    stopped_ = true;
    code_ = code;
    cv_.notify_one();
  }
  int run() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
        if (stopped_) return code_;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopped_ = false;
  int code_ = 0;
};

// One listener of GET /events.
struct Subscriber {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> chunks;
  bool closed = false;
};

class EventHub {
 public:
  std::shared_ptr<Subscriber> subscribe() {
    auto sub = std::make_shared<Subscriber>();
    std::lock_guard lock(mu_);
    if (closed_) sub->closed = true;
    else subs_.insert(sub);
    return sub;
  }
  void unsubscribe(const std::shared_ptr<Subscriber>& sub) {
    std::lock_guard lock(mu_);
    subs_.erase(sub);
  }
  // Ends every open stream; later subscribers get none.
  void close_all() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& sub : subs_) {
      std::lock_guard sub_lock(sub->mu);
      sub->closed = true;
      sub->cv.notify_one();
    }
  }
  void publish(const std::string& event, const json& payload) {
    std::string chunk = "data: " + json_text(json{{"event", event}, {"payload", payload}}) + "\n\n";
    std::lock_guard lock(mu_);
    for (const auto& sub : subs_) {
      std::lock_guard sub_lock(sub->mu);
      sub->chunks.push_back(chunk);
      sub->cv.notify_one();
    }
  }

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<Subscriber>> subs_;
  bool closed_ = false;
};

// The answers page calls still wait for. When the program stops, each gets a refusal, so no
// connection waits on a command that will never answer.
class PendingAnswers {
 public:
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<json> value;
    void settle(json v) {
      std::lock_guard lock(mu);
      if (value) return;
      value = std::move(v);
      cv.notify_all();
    }
    json wait() {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return value.has_value(); });
      return *value;
    }
  };

  // What a call gets once the program is stopping.
  static json refusal() { return {{"ok", false}, {"error", "the launcher is closing"}}; }

  // Null once the program is stopping.
  std::shared_ptr<Answer> open() {
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    auto answer = std::make_shared<Answer>();
    open_.insert(answer);
    return answer;
  }
  void done(const std::shared_ptr<Answer>& answer) {
    std::lock_guard lock(mu_);
    open_.erase(answer);
  }
  void close_all() {
    std::set<std::shared_ptr<Answer>> left;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      left.swap(open_);
    }
    for (const auto& answer : left) answer->settle(refusal());
  }

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<Answer>> open_;
  bool closed_ = false;
};

// What the desktop was asked to do, and the answers tests queued for it.
struct Recorder {
  std::mutex mu;
  json opened = json::array();
  json dialogs = json::array();
  json window_actions = json::array();
  std::deque<json> folder_answers;
  std::deque<bool> confirm_answers;
};

class HeadlessShell final : public ShellHandle {
 public:
  HeadlessShell(EventHub& hub, Recorder& rec, MainLoop& loop) : hub_(hub), rec_(rec), loop_(loop) {}

  void emit(const std::string& event, const json& payload) override { hub_.publish(event, payload); }

  Status open_target(const std::string& path_or_url) override {
    std::lock_guard lock(rec_.mu);
    rec_.opened.push_back(path_or_url);
    return {};
  }

  void pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) override {
    std::optional<std::string> answer;
    {
      std::lock_guard lock(rec_.mu);
      rec_.dialogs.push_back(json{{"kind", "folder"}, {"title", title}});
      if (!rec_.folder_answers.empty()) {
        json next = rec_.folder_answers.front();
        rec_.folder_answers.pop_front();
        if (next.is_string()) answer = next.get<std::string>();
      }
    }
    done(answer);
  }

  std::optional<std::filesystem::path> resource_dir() const override { return platform::program_dir(); }

  void exit_process(int code) override { loop_.stop(code); }

 private:
  EventHub& hub_;
  Recorder& rec_;
  MainLoop& loop_;
};

struct Backend {
  AppContext context;
  MainLoop loop;
  EventHub hub;
  PendingAnswers answers;
  Recorder rec;
  std::shared_ptr<HeadlessShell> shell;
  httplib::Server server;
  int port = 0;
  std::string origin;  // http://127.0.0.1:<port>
  std::string policy;
};

void send_json(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(json_text(body), "application/json");
}

std::string host_name(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  if (!host.empty() && host[0] == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

// Runs fn on the main loop and waits for the answer it gives.
json on_main(Backend& b, std::function<void(Resolver)> fn) {
  auto answer = b.answers.open();
  if (!answer) return PendingAnswers::refusal();
  Resolver resolver([answer](bool ok, const json& value) {
    answer->settle(ok ? json{{"ok", true}, {"value", value}} : json{{"ok", false}, {"error", value}});
  });
  b.loop.post([fn = std::move(fn), resolver] { fn(resolver); });
  json result = answer->wait();
  b.answers.done(answer);
  return result;
}

// The request's path as sent. The server decodes the path it gives to routes, and the asset
// protocol decodes its address itself: decoding twice would turn "%2541" in a name into "A".
std::string raw_path(const httplib::Request& req) { return req.target.substr(0, req.target.find('?')); }

void serve_asset_answer(const std::string& encoded, httplib::Response& res) {
  res.set_header("Content-Security-Policy", ASSET_CONTENT_SECURITY_POLICY);
  auto opened = open_asset(encoded, asset_scope_dir());
  if (!opened) {
    res.status = 403;
    return;
  }
  // Streamed from the open file: a cache file of any size never sits in memory whole.
  auto file = std::make_shared<platform::File>(std::move(opened.value().file));
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content_provider(
      static_cast<std::size_t>(opened.value().size), opened.value().content_type.c_str(),
      [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        char buf[1 << 16];
        const std::int64_t n = file->read_at(offset, buf, std::min(length, sizeof buf));
        if (n <= 0) return false;  // the file shrank or broke: the connection is dropped
        return sink.write(buf, static_cast<std::size_t>(n));
      },
      [file](bool) { file->close(); });
}

void shell_request(Backend& b, const json& message, Resolver resolver) {
  const ShellRequest request = read_shell_request(message);
  const std::string& kind = request.kind;
  if (kind == "window") {
    if (!is_granted_window_op(request.op)) {
      resolver.reject(SHELL_NOT_GRANTED);
      return;
    }
    std::lock_guard lock(b.rec.mu);
    b.rec.window_actions.push_back(request.op);
    resolver.resolve(nullptr);
  } else if (kind == "alert" || kind == "confirm") {
    bool yes = false;
    {
      std::lock_guard lock(b.rec.mu);
      b.rec.dialogs.push_back(json{{"kind", kind}, {"text", request.text}});
      if (kind == "confirm" && !b.rec.confirm_answers.empty()) {
        yes = b.rec.confirm_answers.front();
        b.rec.confirm_answers.pop_front();
      }
    }
    if (kind == "confirm") resolver.resolve(yes);
    else resolver.resolve(nullptr);
  } else if (kind == "open") {
    if (is_external_link_scheme(request.url)) (void)b.shell->open_target(request.url);
    resolver.resolve(nullptr);
  } else {
    resolver.reject(SHELL_UNKNOWN_REQUEST);
  }
}

// Page bodies are outside data: nesting is bounded (a deeper body counts as malformed).
json parse_body(const httplib::Request& req) { return parse_json_or_discarded(req.body); }

// Each connection gets a thread of its own, so slow clients and open event streams never hold
// back another request; the cap only guards against running out of threads.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_.size() - finished_.size() < kMaxConnections; });
    reap(lock);
    const std::uint64_t id = ++last_id_;
    running_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                       fn();
                       std::lock_guard done(mu_);
                       finished_.push_back(id);
                       cv_.notify_all();
                     }));
  }
  // Returns once every connection's thread has ended, not merely left its work: a process that
  // ends while threads are still on their way out can hang on some systems.
  void shutdown() override {
    std::unique_lock lock(mu_);
    for (;;) {
      reap(lock);
      if (running_.empty()) return;
      cv_.wait(lock, [&] { return !finished_.empty(); });
    }
  }

 private:
  static constexpr std::size_t kMaxConnections = 1024;

  // Joins the threads that have finished their connection (outside the lock: each still has to
  // take it on its way out).
  void reap(std::unique_lock<std::mutex>& lock) {
    std::vector<std::thread> ended;
    for (const std::uint64_t id : finished_) {
      auto it = running_.find(id);
      ended.push_back(std::move(it->second));
      running_.erase(it);
    }
    finished_.clear();
    if (ended.empty()) return;
    lock.unlock();
    for (auto& t : ended) t.join();
    lock.lock();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::thread> running_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t last_id_ = 0;
};

void routes(Backend& b) {
  httplib::Server& s = b.server;

  // Loopback names only (a page elsewhere that rebinds its name to this port is refused), and
  // calls only from the page's own origin.
  s.set_pre_routing_handler([&b](const httplib::Request& req, httplib::Response& res) {
    std::string host = host_name(req);
    if (host == "asset.localhost") {
      const std::string raw = raw_path(req);
      if (req.method != "GET") res.status = 405;
      else serve_asset_answer(raw.size() > 1 ? raw.substr(1) : "", res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (host != "127.0.0.1" && host != "localhost") {
      res.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    }
    std::string origin = req.get_header_value("Origin");
    if (req.method == "POST" && !origin.empty() && origin != b.origin &&
        origin != "http://localhost:" + std::to_string(b.port)) {
      res.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  s.Post("/invoke", [&b](const httplib::Request& req, httplib::Response& res) {
    json body = parse_body(req);
    if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string()) {
      send_json(res, {{"ok", false}, {"error", "the request must be {\"cmd\": text, \"args\": object}"}}, 400);
      return;
    }
    std::string cmd = body["cmd"].get<std::string>();
    json args = body.contains("args") ? body["args"] : json::object();
    send_json(res, on_main(b, [&b, cmd, args](Resolver resolver) {
                Invoke call{cmd, args, b.shell, resolver};
                if (!dispatch_invoke(call)) resolver.reject(command_not_found_text(cmd));
              }));
  });

  s.Post("/shell", [&b](const httplib::Request& req, httplib::Response& res) {
    json body = parse_body(req);
    if (!body.is_object()) {
      send_json(res, {{"ok", false}, {"error", "the request must be a JSON object"}}, 400);
      return;
    }
    send_json(res, on_main(b, [&b, body](Resolver resolver) { shell_request(b, body, resolver); }));
  });

  s.Get("/events", [&b](const httplib::Request&, httplib::Response& res) {
    auto sub = b.hub.subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub](std::size_t offset, httplib::DataSink& sink) {
          // The first chunk tells the listener it is subscribed.
          std::string chunk = offset == 0 ? ": connected\n\n" : "";
          if (chunk.empty()) {
            std::unique_lock lock(sub->mu);
            if (sub->cv.wait_for(lock, std::chrono::seconds(10), [&] { return sub->closed || !sub->chunks.empty(); })) {
              if (sub->closed) return false;
              chunk = std::move(sub->chunks.front());
              sub->chunks.pop_front();
            } else {
              chunk = ": keep-alive\n\n";
            }
          }
          return sink.write(chunk.data(), chunk.size());
        },
        [&b, sub](bool) { b.hub.unsubscribe(sub); });
  });

  s.Get("/__shell.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(headless_page_script(), "text/javascript; charset=utf-8");
  });

  s.Get(R"(/asset/(.*))", [](const httplib::Request& req, httplib::Response& res) {
    const std::string prefix = "/asset/";
    std::string raw = raw_path(req);
    if (raw.rfind(prefix, 0) != 0) {
      res.status = 403;
      return;
    }
    serve_asset_answer(raw.substr(prefix.size()), res);
  });

  // ---- test endpoints ----
  s.Get("/__test/opened", [&b](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(b.rec.mu);
    send_json(res, {{"opened", b.rec.opened}});
  });
  s.Get("/__test/dialogs", [&b](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(b.rec.mu);
    send_json(res, {{"dialogs", b.rec.dialogs}});
  });
  s.Get("/__test/window-actions", [&b](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(b.rec.mu);
    send_json(res, {{"windowActions", b.rec.window_actions}});
  });
  s.Post("/__test/folder-picker", [&b](const httplib::Request& req, httplib::Response& res) {
    json body = parse_body(req);
    if (!body.is_object() || !body.contains("answers") || !body["answers"].is_array()) {
      send_json(res, {{"ok", false}, {"error", "expected {\"answers\": [text or null, ...]}"}}, 400);
      return;
    }
    std::lock_guard lock(b.rec.mu);
    for (const json& a : body["answers"]) b.rec.folder_answers.push_back(a.is_string() ? a : json(nullptr));
    send_json(res, {{"ok", true}});
  });
  s.Post("/__test/confirm", [&b](const httplib::Request& req, httplib::Response& res) {
    json body = parse_body(req);
    if (!body.is_object() || !body.contains("answers") || !body["answers"].is_array()) {
      send_json(res, {{"ok", false}, {"error", "expected {\"answers\": [true or false, ...]}"}}, 400);
      return;
    }
    std::lock_guard lock(b.rec.mu);
    for (const json& a : body["answers"]) b.rec.confirm_answers.push_back(a.is_boolean() && a.get<bool>());
    send_json(res, {{"ok", true}});
  });
  s.Post("/__test/emit", [](const httplib::Request& req, httplib::Response& res) {
    json body = parse_body(req);
    if (!body.is_object() || !body.contains("event") || !body["event"].is_string()) {
      send_json(res, {{"ok", false}, {"error", "expected {\"event\": text, \"payload\": value}"}}, 400);
      return;
    }
    emit_event(body["event"].get<std::string>(), body.value("payload", json(nullptr)));
    send_json(res, {{"ok", true}});
  });

  // ---- the page ----
  s.Get(R"(/.*)", [&b](const httplib::Request& req, httplib::Response& res) {
    auto file = b.context.find_page_file(req.path);
    if (!file) {
      res.status = 404;
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    if (file->html) res.set_header("Content-Security-Policy", b.policy);
    res.set_content(file->bytes.data(), file->bytes.size(), file->content_type.c_str());
  });
}

int run_headless() {
  // Stop requests are taken by one thread that stops the loop; every other thread leaves them be.
  platform::prepare_console_stop();
  if (auto refused = data_folder_refusal(/*log_outcome=*/false)) {
    std::fprintf(stderr, "%s\n", refused->c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }

  auto* b = new Backend{};  // lives until the process ends
  b->shell = std::make_shared<HeadlessShell>(b->hub, b->rec, b->loop);
  b->server.new_task_queue = [] { return new ThreadPerConnection(); };
  // A client must send each part of its request within a second (the page and the tests send
  // whole requests at once); a stalled one loses its connection instead of holding it.
  b->server.set_read_timeout(1, 0);
  b->server.set_keep_alive_timeout(5);
  // Without TCP_NODELAY a reused connection waits ~40 ms on every answer (the header and the
  // body go out in two writes); accepted sockets take the option from the listening one.
  static socket_t listener = INVALID_SOCKET;
  b->server.set_socket_options([](socket_t sock) {
    int yes = 1;
#ifndef _WIN32
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
    listener = sock;
  });
  // An exception in a route answers 500 without its text.
  b->server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("", "text/plain");
  });
  routes(*b);
  b->port = b->server.bind_to_any_port("127.0.0.1");
  if (b->port <= 0) fail_fast("error while running the launcher: cannot listen on 127.0.0.1");
  // The library listens with a backlog of 5; a second listen() on the socket raises it, so a
  // burst of page connections is not turned away.
  if (listener != INVALID_SOCKET) ::listen(listener, 128);
  b->origin = "http://127.0.0.1:" + std::to_string(b->port);

  // The address is the first line: whatever the start logs (and so prints) comes after it. The
  // listening socket holds connections until the server takes them, after the context is built.
  std::printf("%s\n", b->origin.c_str());
  std::fflush(stdout);
  log_earlier_data_folder_outcome();
  b->context = build_context_on_own_thread();
  b->policy = b->context.content_security_policy(b->origin);

  auto served = std::make_shared<std::promise<void>>();
  std::future<void> server_done = served->get_future();
  std::thread([b, served] {
    b->server.listen_after_bind();
    served->set_value();
  }).detach();
  platform::on_console_stop([b] { b->loop.stop(0); });

  // The setup hook runs first on the loop, before any page call is served.
  b->loop.post([b] { setup_main_window(b->shell); });
  int code = b->loop.run();

  // An orderly end: calls still waiting are refused, event streams end and the server takes no
  // more connections; the process ends once the open ones have (or after a grace period, since a
  // client may keep its connection open).
  b->answers.close_all();
  b->hub.close_all();
  b->server.stop();
  server_done.wait_for(std::chrono::seconds(10));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

}  // namespace tolvane

int main() {
  tolvane::set_up_process();
  return tolvane::run_headless();
}
