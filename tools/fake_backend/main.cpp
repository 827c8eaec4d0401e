// A stand-in for the community backend on loopback, for tests and the local demo. It answers
// requests from a JSON data file and prints its base URL as the first line of standard output.
//
//   tolvane-fake-backend [--port N] DATA.json
//
// DATA.json:
//   {"routes": {"/api/status": <answer>, "/api/status?server=x": <answer>,
//               "POST /api/launch-check": <answer>, ...},
//    "scripted": {"GET /api/users/login-discord/status": [{"status": 401}, {"status": 200, "body": ...}]},
//    "files": {"/files/news/a.png": "a.png", ...}}
// A route key may start with a method (GET when it has none). A route with a query string wins
// over the bare path; the bare path answers any query. A scripted route answers its steps in
// order, one per request, and repeats the last one. Every "{base}" inside a string of the data
// becomes the server's base URL; file names are relative to the data file's folder. Files are
// streamed from disk. A GET whose If-None-Match names the SHA-256 of the body ("\"<hex>\"") is
// answered 304 with no body, as the launcher's manifest cache expects.
//
// Control endpoints for tests:
//   POST /__control/route     {"path": "/api/status", "method": "GET", "status": 200, "body": <answer>}
//                             or {"path": ..., "sequence": [{"status", "body"}, ...]}
//   GET  /__control/requests  {"requests": ["GET /api/status?server=x", ...],
//                              "detail": [{"method", "target", "headers": {...}, "body": text}, ...]}
#include <httplib.h>
#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Answer {
  int status = 200;
  json body;
  bool has_body = true;
  std::map<std::string, std::string> headers;
};

struct Route {
  std::vector<Answer> steps;  // one answer, or a script
  std::size_t next = 0;
  Answer take() {
    const Answer a = steps[next];
    if (next + 1 < steps.size()) ++next;
    return a;
  }
};

struct State {
  std::mutex mu;
  std::map<std::string, Route> routes;  // "METHOD target"
  std::map<std::string, fs::path> files;
  std::vector<std::string> requests;
  json detail = json::array();
};

void replace_base(json& value, const std::string& base) {
  if (value.is_string()) {
    std::string s = value.get<std::string>();
    for (std::size_t pos = 0; (pos = s.find("{base}", pos)) != std::string::npos; pos += base.size())
      s.replace(pos, 6, base);
    value = s;
  } else if (value.is_structured()) {
    for (auto& item : value) replace_base(item, base);
  }
}

std::string full_target(const httplib::Request& req) {
  std::string target = req.path;
  bool first = true;
  for (const auto& [key, value] : req.params) {
    target += first ? "?" : "&";
    target += key + "=" + value;
    first = false;
  }
  return target;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string content_type(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// "POST /x" -> ("POST", "/x"); "/x" -> ("GET", "/x").
std::string route_key(const std::string& name) {
  const auto space = name.find(' ');
  if (space != std::string::npos && space > 0 && name[0] != '/') return name;
  return "GET " + name;
}

// A plain route's value is its 200 answer's body.
Answer plain_answer(const json& body) {
  Answer a;
  a.body = body;
  return a;
}

// A scripted step: {"status": number, "body": value, "headers": {name: text}}, each optional.
Answer answer_from(const json& step) {
  Answer a;
  if (!step.is_object()) return plain_answer(step);
  if (step.contains("status") && step["status"].is_number_integer()) a.status = step["status"].get<int>();
  a.has_body = step.contains("body");
  a.body = step.value("body", json(nullptr));
  if (step.contains("headers") && step["headers"].is_object())
    for (const auto& [k, v] : step["headers"].items())
      if (v.is_string()) a.headers[k] = v.get<std::string>();
  return a;
}

void respond(const httplib::Request& req, httplib::Response& res, const Answer& a) {
  res.status = a.status;
  for (const auto& [k, v] : a.headers) res.set_header(k.c_str(), v);
  if (!a.has_body && a.status != 200) return;
  const std::string text = a.body.dump();
  if (req.method == "GET" && a.status == 200 && req.has_header("If-None-Match") &&
      req.get_header_value("If-None-Match") == "\"" + sha256_hex(text) + "\"") {
    res.status = 304;
    return;
  }
  res.set_content(text, "application/json");
}

void serve_file(const httplib::Request& req, httplib::Response& res, const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    res.status = 404;
    return;
  }
  (void)req;
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  res.set_content_provider(static_cast<size_t>(size), content_type(path).c_str(),
                           [in](size_t offset, size_t length, httplib::DataSink& sink) {
                             std::vector<char> buf(std::min<size_t>(length, 1 << 20));
                             in->seekg(static_cast<std::streamoff>(offset));
                             in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                             const auto got = in->gcount();
                             if (got <= 0) return false;
                             sink.write(buf.data(), static_cast<size_t>(got));
                             return true;
                           });
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string data_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    else data_path = arg;
  }
  if (data_path.empty()) {
    std::cerr << "usage: tolvane-fake-backend [--port N] DATA.json\n";
    return 2;
  }
  json data = json::parse(read_all(data_path), nullptr, false);
  if (!data.is_object()) {
    std::cerr << "tolvane-fake-backend: " << data_path << " is not a JSON object\n";
    return 1;
  }

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  if (port == 0) port = server.bind_to_any_port("127.0.0.1");
  else if (!server.bind_to_port("127.0.0.1", port)) port = -1;
  if (port <= 0) {
    std::cerr << "tolvane-fake-backend: cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  replace_base(data, base);

  State state;
  fs::path data_dir = fs::absolute(data_path).parent_path();
  const json routes = data.value("routes", json::object());
  const json scripted = data.value("scripted", json::object());
  const json files = data.value("files", json::object());
  for (const auto& [name, body] : routes.items()) state.routes[route_key(name)] = Route{{plain_answer(body)}, 0};
  for (const auto& [name, steps] : scripted.items()) {
    if (!steps.is_array() || steps.empty()) continue;
    Route r;
    for (const auto& step : steps) r.steps.push_back(answer_from(step));
    state.routes[route_key(name)] = std::move(r);
  }
  for (const auto& [path, name] : files.items())
    if (name.is_string()) state.files[path] = data_dir / name.get<std::string>();

  server.Post("/__control/route", [&state](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("path") || !body["path"].is_string()) {
      res.status = 400;
      res.set_content(R"({"error":"expected {\"path\": text, \"status\": number, \"body\": value}"})", "application/json");
      return;
    }
    std::string method = body.contains("method") && body["method"].is_string() ? body["method"].get<std::string>() : "GET";
    Route r;
    if (body.contains("sequence") && body["sequence"].is_array() && !body["sequence"].empty()) {
      for (const auto& step : body["sequence"]) r.steps.push_back(answer_from(step));
    } else {
      Answer a;
      if (body.contains("status") && body["status"].is_number_integer()) a.status = body["status"].get<int>();
      a.body = body.value("body", json(nullptr));
      r.steps.push_back(a);
    }
    std::lock_guard lock(state.mu);
    state.routes[method + " " + body["path"].get<std::string>()] = std::move(r);
    res.set_content(R"({"ok":true})", "application/json");
  });
  server.Get("/__control/requests", [&state](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(state.mu);
    res.set_content(json{{"requests", state.requests}, {"detail", state.detail}}.dump(), "application/json");
  });
  auto handle = [&state](const httplib::Request& req, httplib::Response& res) {
    const std::string target = full_target(req);
    std::unique_lock lock(state.mu);
    state.requests.push_back(req.method + " " + target);
    json headers = json::object();
    for (const auto& [k, v] : req.headers) headers[k] = v;
    state.detail.push_back({{"method", req.method}, {"target", target}, {"headers", headers}, {"body", req.body}});
    auto route = state.routes.find(req.method + " " + target);
    if (route == state.routes.end()) route = state.routes.find(req.method + " " + req.path);
    if (route != state.routes.end()) {
      const Answer a = route->second.take();
      lock.unlock();
      respond(req, res, a);
      return;
    }
    auto file = state.files.find(req.path);
    if (req.method == "GET" && file != state.files.end()) {
      const fs::path path = file->second;
      lock.unlock();
      serve_file(req, res, path);
      return;
    }
    res.status = 404;
    res.set_content(R"({"error":"not found"})", "application/json");
  };
  server.Get(R"(/.*)", handle);
  server.Post(R"(/.*)", handle);
  server.Put(R"(/.*)", handle);
  server.Delete(R"(/.*)", handle);

  std::printf("%s\n", base.c_str());
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
