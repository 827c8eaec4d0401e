/*
 * Carries a page call from its name to its answer. dispatch_invoke looks the command up and picks
 * where it runs; run_call then checks the arguments, runs the body and answers through the call's
 * Resolver. Bad arguments reject the call, while an exception from a body ends the process.
 * Background tasks hold a pointer into the command table, so a table passed in must outlive the
 * tasks started from it.
 */
#include "shell/dispatcher.hpp"

#include <cstdio>
#include <exception>

#include "core/runtime.hpp"
#include "game/commands.hpp"
#include "install/commands.hpp"
#include "mo2/commands.hpp"
#include "online/commands.hpp"
#include "platform/platform.hpp"
#include "shell/held_store_gate.hpp"
#include "shell/shell_commands.hpp"
#include "shell/startup.hpp"

namespace tolvane {

using nlohmann::json;

Resolver::Resolver(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

// Runs on whichever thread drops the last copy, so the deliver function has to cope with being
// called from there.
Resolver::State::~State() {
  if (!done.exchange(true) && deliver) deliver(false, json("the command ended without an answer"));
}

void Resolver::answer(bool ok, const json& value) const {
  // exchange returns the previous value, so when two threads answer at once just one gets past
  // this line.
  if (state_->done.exchange(true)) return;
  if (state_->deliver) state_->deliver(ok, value);
}

void Resolver::resolve(const json& value) const { answer(true, value); }
void Resolver::reject(const std::string& text) const { answer(false, json(text)); }
// Turns true when an answer is claimed, which can be shortly before deliver has finished.
bool Resolver::answered() const { return state_->done.load(); }

CommandTable::CommandTable(std::vector<CommandSpec> commands) : commands_(std::move(commands)) {
  // The map stores positions instead of pointers, so it still fits after the table is copied or
  // moved.
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    if (!by_name_.emplace(commands_[i].name, i).second)
      fail_fast("command table: the command " + commands_[i].name + " is listed twice");
  }
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? nullptr : &commands_[it->second];
}

const CommandTable& command_table() {
  // Built on the first call and kept for the rest of the process, which lets tasks keep pointers
  // to its entries. A name listed by two subsystems ends the process at that first call.
  static const CommandTable table = [] {
    std::vector<CommandSpec> all;
    for (auto* list : {&shell_commands, &game_commands, &gamecopy_commands, &mo2_commands, &install_commands,
                       &acquisition_commands, &account_commands, &launch_commands})
      for (auto& cmd_spec : (*list)()) all.push_back(std::move(cmd_spec));
    return CommandTable(gate_on_held_store(std::move(all)));
  }();
  return table;
}

namespace {

const char* expected_text(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return "a string";
    case ArgKind::OptionalText: return "a string or null";
    case ArgKind::JsonValue: return "any JSON value";
    case ArgKind::JsonObject: return "an object";
  }
  return "a value";
}

bool accepts(ArgKind kind, const json& value) {
  // Null passes for OptionalText and JsonValue, but not for Text or JsonObject.
  switch (kind) {
    case ArgKind::Text: return value.is_string();
    case ArgKind::OptionalText: return value.is_string() || value.is_null();
    case ArgKind::JsonValue: return true;
    case ArgKind::JsonObject: return value.is_object();
  }
  return false;
}

std::string invalid_args(const std::string& key, const std::string& cmd) {
  return "invalid args `" + key + "` for command `" + cmd + "`: ";
}

// A fault inside a body is a bug the launcher cannot recover from: end the process and say where.
[[noreturn]] void body_fault(const std::string& name, std::exception_ptr fault) {
  // Rethrowing is the way to reach the message inside an exception_ptr; the pointer must not be
  // null.
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    fail_fast("command " + name + " failed: " + e.what());
  } catch (...) {
    fail_fast("command " + name + " failed with an unknown exception");
  }
}

void run_call(const CommandSpec& cmd_spec, const Invoke& call) {
  auto args = read_command_args(cmd_spec, call.args);
  if (!args) {
    call.resolver.reject(args.error());
    return;
  }
  // Lives until this function returns, so a replying body that finishes later must not keep a
  // reference to it.
  const CommandArgs command_args(std::move(args).value(), call.app);
  // A plain body answers with its return value; a replying one gets a callback and may answer
  // after run_call has returned.
  if (!cmd_spec.replying) {
    json result;
    try {
      result = cmd_spec.body(command_args);
    } catch (...) {
      body_fault(cmd_spec.name, std::current_exception());
    }
    call.resolver.resolve(result);
    return;
  }
  // Name and resolver are captured by value because the callback can outlive this call. If it is
  // dropped unused, the Resolver's own state sends the rejection.
  auto reply = [name = cmd_spec.name, resolver = call.resolver](std::exception_ptr fault, const json& value) {
    if (fault) body_fault(name, fault);
    resolver.resolve(value);
  };
  try {
    cmd_spec.replying(command_args, reply);
  } catch (...) {
    body_fault(cmd_spec.name, std::current_exception());
  }
}

}  // namespace

// Copies just the keys the command lists, so extra keys from the page never reach the body. A
// number given for the Text argument "id" of "x" yields "invalid args `id` for command `x`:
// invalid type: number, expected a string".
Expected<json, std::string> read_command_args(const CommandSpec& cmd_spec, const json& args) {
  if (!args.is_null() && !args.is_object())
    return std::string("invalid args for command `" + cmd_spec.name + "`: the arguments must be a JSON object, not ") +
           args.type_name();
  json out = json::object();
  for (const ArgSpec& arg : cmd_spec.args) {
    auto it = args.is_object() ? args.find(arg.name) : args.end();
    if (!args.is_object() || it == args.end()) {
      // An absent optional argument stays absent in the result, while an explicit null is copied
      // as null.
      if (arg.kind == ArgKind::OptionalText) continue;
      return invalid_args(arg.name, cmd_spec.name) + "command " + cmd_spec.name + " missing required key " + arg.name;
    }
    if (!accepts(arg.kind, *it))
      return invalid_args(arg.name, cmd_spec.name) + "invalid type: " + it->type_name() + ", expected " +
             expected_text(arg.kind);
    out[arg.name] = *it;
  }
  return out;
}

bool dispatch_invoke(const CommandTable& table, const Invoke& call) {
  // Traced before the lookup, so calls to unknown commands show up too.
  trace_invoke(call.cmd);
  const CommandSpec* cmd_spec = table.find(call.cmd);
  if (!cmd_spec) return false;
  // Main commands run right here on the calling thread, so the backend must call this from its
  // main thread. The other kinds copy the call into a task, and true then means handed over, not
  // finished.
  if (cmd_spec->runs == RunKind::Main) {
    run_call(*cmd_spec, call);
  } else if (cmd_spec->runs == RunKind::LongTask) {
    spawn_long_task(cmd_spec->name, [cmd_spec, call] { run_call(*cmd_spec, call); });
  } else {
    spawn_task([cmd_spec, call] { run_call(*cmd_spec, call); });
  }
  return true;
}

bool dispatch_invoke(const Invoke& call) { return dispatch_invoke(command_table(), call); }

std::string command_not_found_text(const std::string& cmd) { return "command " + cmd + " not found"; }

void trace_invoke(const std::string& cmd) {
  // Read once, at the first call; changing the variable later has no effect.
  static const bool on = platform::get_env("TOLVANE_TRACE_INVOKES").has_value();
  if (!on) return;
  std::string line = "invoke: ";
  // Control characters become "?", so a name with a line break still gives one line.
  for (char c : cmd) line += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tolvane
