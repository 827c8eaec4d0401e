// The shape of a page command: its name, where it runs, the arguments it reads and its body.
// Each subsystem lists its commands (e.g. game_commands()); the shell's dispatcher gathers them.
#pragma once
#include <exception>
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

// The answer of a task command whose body hands it on: the value, or the exception that ended the
// work it waited for, which ends the process as one escaping a body does. Given exactly once,
// from any thread.
using CommandReply = std::function<void(std::exception_ptr fault, const nlohmann::json& value)>;
// A task body that answers through reply, at once or after it has returned: a call that waits for
// work already under way holds no thread of the pool meanwhile.
using ReplyingBody = std::function<void(const CommandArgs&, CommandReply reply)>;

struct CommandSpec {
  std::string name;
  RunKind runs;
  std::vector<ArgSpec> args;  // read in this order; the first failure rejects the call
  CommandBody body;           // returns the JSON answer (null for commands that answer nothing)
  ReplyingBody replying = {};  // a task command's body in place of body: answers through its reply
};

}  // namespace tolvane
