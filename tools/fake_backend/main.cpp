// A stand-in for the community backend on loopback, for tests and the local demo. It answers
// GET requests from a JSON data file and prints its base URL as the first line of standard output.
//
//   tolvane-fake-backend [--port N] DATA.json
//
// DATA.json: {"routes": {"/api/status": <answer>, "/api/status?server=x": <answer>, ...},
//             "files": {"/files/news/a.png": "a.png", ...}}
// A route with a query string wins over the bare path. Every "{base}" inside a string of the
// data becomes the server's base URL; file names are relative to the data file's folder.
//
// Control endpoints for tests:
//   POST /__control/route     {"path": "/api/status", "status": 200, "body": <answer>}
//   GET  /__control/requests  {"requests": ["GET /api/status?server=x", ...]}
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Route {
  int status = 200;
  json body;
};

struct State {
  std::mutex mu;
  std::map<std::string, Route> routes;
  std::map<std::string, fs::path> files;
  std::vector<std::string> requests;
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
  const json files = data.value("files", json::object());
  for (const auto& [path, body] : routes.items()) state.routes[path] = Route{200, body};
  for (const auto& [path, name] : files.items())
    if (name.is_string()) state.files[path] = data_dir / name.get<std::string>();

  server.Post("/__control/route", [&state](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("path") || !body["path"].is_string()) {
      res.status = 400;
      res.set_content(R"({"error":"expected {\"path\": text, \"status\": number, \"body\": value}"})", "application/json");
      return;
    }
    std::lock_guard lock(state.mu);
    state.routes[body["path"].get<std::string>()] = Route{body.value("status", 200), body.value("body", json(nullptr))};
    res.set_content(R"({"ok":true})", "application/json");
  });
  server.Get("/__control/requests", [&state](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(state.mu);
    res.set_content(json{{"requests", state.requests}}.dump(), "application/json");
  });
  server.Get(R"(/.*)", [&state](const httplib::Request& req, httplib::Response& res) {
    std::string target = full_target(req);
    std::lock_guard lock(state.mu);
    state.requests.push_back("GET " + target);
    auto route = state.routes.find(target);
    if (route == state.routes.end()) route = state.routes.find(req.path);
    if (route != state.routes.end()) {
      res.status = route->second.status;
      res.set_content(route->second.body.dump(), "application/json");
      return;
    }
    auto file = state.files.find(req.path);
    if (file != state.files.end()) {
      std::string bytes = read_all(file->second);
      res.set_content(bytes, content_type(file->second).c_str());
      return;
    }
    res.status = 404;
    res.set_content(R"({"error":"not found"})", "application/json");
  });

  std::printf("%s\n", base.c_str());
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
