// The command dispatcher: matches a page call to its command by exact name, reads the arguments
// the command asks for, and runs the body on the main thread or on the task runtime. Every call is
// answered exactly once.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/command.hpp"
#include "core/result.hpp"

namespace tolvane {

// Answers one page call. Copies share one answer: the first resolve or reject wins and later
// ones are ignored; when the last copy goes away unanswered the call is rejected, so the page
// never waits for an answer that cannot come.
class Resolver {
 public:
  using Deliver = std::function<void(bool ok, const nlohmann::json& value_or_error)>;
  explicit Resolver(Deliver deliver);
  void resolve(const nlohmann::json& value) const;
  void reject(const std::string& text) const;
  bool answered() const;

 private:
  struct State {
    explicit State(Deliver d) : deliver(std::move(d)) {}
    ~State();
    std::atomic<bool> done{false};
    Deliver deliver;
  };
  void answer(bool ok, const nlohmann::json& value) const;
  std::shared_ptr<State> state_;
};

// One page call as the backend hands it over.
struct Invoke {
  std::string cmd;
  nlohmann::json args;  // the arguments object (null counts as an empty object)
  std::shared_ptr<AppHandle> app;
  Resolver resolver;
};

class CommandTable {
 public:
  // Two commands of the same name are a programming error and end the process.
  explicit CommandTable(std::vector<CommandSpec> commands);
  const CommandSpec* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

 private:
  std::vector<CommandSpec> commands_;
  std::unordered_map<std::string, std::size_t> by_name_;
};

// The launcher's commands: the shell's own and those of every subsystem that has landed.
const CommandTable& command_table();

// Reads the arguments of one call as the command asks for them. Fails with the rejection text.
Expected<nlohmann::json, std::string> read_command_args(const CommandSpec& cmd_spec, const nlohmann::json& args);

// Hands one call to its command. False when no command has this name; the call is then left
// untouched and the backend rejects it with command_not_found_text.
bool dispatch_invoke(const CommandTable& table, const Invoke& call);
bool dispatch_invoke(const Invoke& call);

std::string command_not_found_text(const std::string& cmd);

// When TOLVANE_TRACE_INVOKES is set, each call's command name is written to standard error
// ("invoke: <name>"); the demo and the window smoke test watch for the page's first call.
void trace_invoke(const std::string& cmd);

}  // namespace tolvane
