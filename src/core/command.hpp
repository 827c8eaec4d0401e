// The shape of a page command: its name, where it runs, the arguments it reads and its body.
// Each subsystem lists its commands (e.g. game_commands()); the shell's dispatcher gathers them.
#pragma once
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/events.hpp"

namespace tolvane {

enum class ArgKind {
  Text,          // a JSON string; absent or another type rejects the call
  OptionalText,  // a JSON string, null or absent (= nullopt); another type rejects
  JsonValue,     // any JSON value, null included; absent rejects
  JsonObject,    // a JSON object; absent or another type rejects
};

struct ArgSpec {
  std::string name;
  ArgKind kind;
};

enum class RunKind {
  Main,  // short command: runs inside the dispatcher on the main thread
  Task,  // task command: runs on the task runtime and answers when it ends
  LongTask,  // a task command that may wait for minutes (logins): runs on a thread of its own so
             // it never holds a pool thread that short tasks need
};

// The arguments of one call, already checked against the command's ArgSpecs.
class CommandArgs {
 public:
  CommandArgs(nlohmann::json args, std::shared_ptr<AppHandle> app) : args_(std::move(args)), app_(std::move(app)) {}
  const std::string& text(const std::string& name) const { return args_.at(name).get_ref<const std::string&>(); }
  std::optional<std::string> optional_text(const std::string& name) const {
    auto it = args_.find(name);
    if (it == args_.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
  }
  const nlohmann::json& value(const std::string& name) const { return args_.at(name); }
  const std::shared_ptr<AppHandle>& app() const { return app_; }

 private:
  nlohmann::json args_;
  std::shared_ptr<AppHandle> app_;
};

using CommandBody = std::function<nlohmann::json(const CommandArgs&)>;

struct CommandSpec {
  std::string name;
  RunKind runs;
  std::vector<ArgSpec> args;  // read in this order; the first failure rejects the call
  CommandBody body;           // returns the JSON answer (null for commands that answer nothing)
};

}  // namespace tolvane
