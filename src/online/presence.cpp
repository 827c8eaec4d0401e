#include "online/presence.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/http.hpp"
#include "core/launch_state.hpp"
#include "core/messages.hpp"
#include "core/runtime.hpp"
#include "core/safe_io.hpp"
#include "core/settings.hpp"
#include "platform/discord_ipc.hpp"
#include "platform/platform.hpp"

namespace tolvane {

using nlohmann::json;

namespace {

constexpr std::uint32_t OP_HANDSHAKE = 0;
constexpr std::uint32_t OP_FRAME = 1;
constexpr std::uint32_t OP_CLOSE = 2;
constexpr std::uint32_t OP_PING = 3;
constexpr std::uint32_t OP_PONG = 4;
// Discord's answers are small; anything larger is not the client we expect.
constexpr std::uint32_t MAX_FRAME_BYTES = 64 * 1024;
// Each IPC step (the connect, the handshake with its answer, one activity with its answer) has
// its own deadline, so a peer that stalls or chatters costs one cycle at most.
constexpr auto IPC_CONNECT_TIMEOUT = std::chrono::seconds(2);
constexpr auto IPC_STEP_TIMEOUT = std::chrono::seconds(5);
constexpr int MAX_SKIPPED_FRAMES = 16;
// The client pings rarely; a peer that pings on and on is not the client.
constexpr int MAX_PINGS_PER_READ = 4;

using IpcDeadline = std::chrono::steady_clock::time_point;

// A non-negative whole JSON number (no fraction, no exponent).
std::optional<std::uint64_t> whole_count(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

struct Frame {
  std::uint32_t op = 0;
  json payload;
};

// The rich-presence client: the handshake, SET_ACTIVITY with its answer, and the close frame.
class DiscordRpc {
 public:
  static std::unique_ptr<DiscordRpc> connect(const std::string& app_id,
                                             std::shared_ptr<const platform::IpcWaker> waker) {
    auto stream = platform::discord_ipc_connect(IPC_CONNECT_TIMEOUT, std::move(waker));
    if (!stream) return nullptr;
    std::unique_ptr<DiscordRpc> rpc(new DiscordRpc(std::move(stream)));
    const IpcDeadline deadline = step_deadline();
    if (!rpc->send(OP_HANDSHAKE, json{{"client_id", app_id}, {"v", 1}}, deadline)) return nullptr;
    for (int i = 0; i < MAX_SKIPPED_FRAMES; ++i) {
      auto frame = rpc->receive(deadline);
      if (!frame) return nullptr;
      const json& p = frame->payload;
      if (p.is_object() && p.value("evt", json()) == "READY") return rpc;
      if (p.is_object() && p.value("evt", json()) == "ERROR") return nullptr;
    }
    return nullptr;
  }

  // Sets the activity (null clears it); false when the connection broke or Discord refused.
  bool set_activity(const json& activity) {
    const std::string nonce = std::to_string(++nonce_);
    json args{{"pid", platform::current_process_id()}};
    if (!activity.is_null()) args["activity"] = activity;
    const IpcDeadline deadline = step_deadline();
    if (!send(OP_FRAME, json{{"args", args}, {"cmd", "SET_ACTIVITY"}, {"nonce", nonce}}, deadline)) return false;
    for (int i = 0; i < MAX_SKIPPED_FRAMES; ++i) {
      auto frame = receive(deadline);
      if (!frame) return false;
      const json& p = frame->payload;
      if (!p.is_object() || p.value("nonce", json()) != nonce) continue;
      return p.value("evt", json()) != "ERROR";
    }
    return false;
  }

  void close() { send(OP_CLOSE, json::object(), step_deadline()); }

 private:
  explicit DiscordRpc(std::unique_ptr<platform::IpcStream> stream) : stream_(std::move(stream)) {}

  static IpcDeadline step_deadline() { return std::chrono::steady_clock::now() + IPC_STEP_TIMEOUT; }
  static std::chrono::milliseconds left(IpcDeadline deadline) {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  }

  bool send(std::uint32_t op, const json& payload, IpcDeadline deadline) {
    const std::string frame = encode_ipc_frame(op, payload);
    return stream_->write_all(frame.data(), frame.size(), left(deadline));
  }

  std::optional<Frame> receive(IpcDeadline deadline) {
    for (int pings = 0;;) {
      unsigned char header[8];
      if (!stream_->read_exact(header, sizeof header, left(deadline))) return std::nullopt;
      auto u32 = [&](int at) {
        return static_cast<std::uint32_t>(header[at]) | static_cast<std::uint32_t>(header[at + 1]) << 8 |
               static_cast<std::uint32_t>(header[at + 2]) << 16 | static_cast<std::uint32_t>(header[at + 3]) << 24;
      };
      Frame frame;
      frame.op = u32(0);
      const std::uint32_t length = u32(4);
      if (length > MAX_FRAME_BYTES) return std::nullopt;
      std::string body(length, '\0');
      if (length > 0 && !stream_->read_exact(body.data(), length, left(deadline))) return std::nullopt;
      frame.payload = parse_json_or_discarded(body);
      if (frame.op == OP_CLOSE) return std::nullopt;
      if (frame.op == OP_PING) {
        if (++pings > MAX_PINGS_PER_READ) return std::nullopt;
        if (!send(OP_PONG, frame.payload.is_discarded() ? json::object() : frame.payload, deadline))
          return std::nullopt;
        continue;
      }
      if (frame.payload.is_discarded()) frame.payload = json();
      return frame;
    }
  }

  std::unique_ptr<platform::IpcStream> stream_;
  std::uint64_t nonce_ = 0;
};

// PRESENCE_RUNNING and the loop's life, under one lock so a stop and a start can never leave two
// loops: a start spawns a loop only while none is alive, and a loop that was asked to stop looks
// again at the flag before it ends.
struct PresenceState {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;  // PRESENCE_RUNNING
  bool alive = false;
  bool poke = false;
  std::uint64_t cycles = 0;
  std::chrono::milliseconds interval{10000};
  // Fired with every stop: the loop's IPC waits end at once.
  std::shared_ptr<platform::IpcWaker> waker = std::make_shared<platform::IpcWaker>();
};

PresenceState& state() {
  static PresenceState* s = new PresenceState();  // outlives a loop still running at exit
  return *s;
}

// DISCORD_CLIENT: the connection kept between cycles.
struct ClientSlot {
  std::mutex mu;
  std::unique_ptr<DiscordRpc> rpc;
};

ClientSlot& client_slot() {
  static ClientSlot* s = new ClientSlot();
  return *s;
}

void run_cycle(std::uint64_t start_seconds) {
  json status;
  auto fetched = get_json(api_base_url() + "/api/status" + server_query(), {}, 10);
  if (fetched) status = std::move(fetched).value();
  const json activity = presence_activity(status, active_server(), start_seconds);

  const std::shared_ptr<const platform::IpcWaker> waker = state().waker;
  ClientSlot& slot = client_slot();
  std::lock_guard lock(slot.mu);
  if (!slot.rpc) slot.rpc = DiscordRpc::connect(discord_app_id(), waker);
  if (!slot.rpc) return;
  // Cut short by a stop, the connection is still good for the clearing that follows.
  if (!slot.rpc->set_activity(activity) && !waker->fired()) slot.rpc.reset();
}

void clear_connection() {
  std::unique_ptr<DiscordRpc> rpc;
  {
    ClientSlot& slot = client_slot();
    std::lock_guard lock(slot.mu);
    rpc = std::move(slot.rpc);
    if (rpc) {
      rpc->set_activity(json());
      rpc->close();
    }
  }
}

void presence_loop() {
  PresenceState& st = state();
  for (;;) {
    const std::uint64_t start = wall_millis() / 1000;
    log_line("[presence] started");
    for (;;) {
      {
        std::lock_guard lock(st.mu);
        if (!st.running) break;
      }
      run_cycle(start);
      std::unique_lock lock(st.mu);
      ++st.cycles;
      st.cv.notify_all();
      st.cv.wait_for(lock, st.interval, [&] { return !st.running || st.poke; });
      st.poke = false;
    }
    clear_connection();
    log_line("[presence] stopped");
    std::lock_guard lock(st.mu);
    if (st.running) continue;  // switched on again while this loop was stopping: it carries on
    st.alive = false;
    st.cv.notify_all();
    return;
  }
}

}  // namespace

std::string discord_app_id() { return platform::non_empty_env("TOLVANE_DISCORD_APP_ID").value_or(DISCORD_APP_ID_PLACEHOLDER); }

std::string community_website_url() { return platform::non_empty_env("TOLVANE_WEBSITE_URL").value_or(WEBSITE_URL_PLACEHOLDER); }

json presence_activity(const json& status, const std::optional<ServerEntry>& server, std::uint64_t start_seconds) {
  std::optional<std::uint64_t> players;
  if (status.is_object() && status.value("status", json()) == "online") players = whole_count(status, "players");
  std::uint64_t max = PRESENCE_DEFAULT_MAX_PLAYERS;
  if (server) {
    if (auto m = whole_count(*server, "maxPlayers")) max = *m;
  }
  json activity{
      {"details", translate("presence.details")},
      {"timestamps", {{"start", start_seconds}}},
      {"assets",
       {{"large_image", "tolvane"},
        {"large_text", translate("presence.largeText")},
        {"small_image", "tolvanelogoofficial"},
        {"small_text", translate("presence.smallText")}}},
  };
  if (players) {
    activity["state"] =
        translate("presence.online", {{"players", std::to_string(*players)}, {"max", std::to_string(max)}});
    if (*players > 0) activity["party"] = json{{"id", "tolvane"}, {"size", {std::min(*players, max), max}}};
  } else {
    activity["state"] = translate("presence.offline");
  }
  // Discord shows any address on the button: only a checked one is offered.
  const std::string website = community_website_url();
  if (check_url(website)) activity["buttons"] = json::array({json{{"label", translate("presence.website")}, {"url", website}}});
  return activity;
}

std::string encode_ipc_frame(std::uint32_t op, const json& payload) {
  const std::string body = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string out(8, '\0');
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>((op >> (8 * i)) & 0xFF);
    out[4 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  return out + body;
}

void presence_switch(bool allowed) {
  PresenceState& st = state();
  const bool on = allowed && store_get("discordPresence") == json(true);
  bool spawn = false;
  {
    std::lock_guard lock(st.mu);
    st.running = on;
    if (on) st.waker->reset();
    else st.waker->fire();
    if (on && !st.alive) {
      st.alive = true;
      spawn = true;
    }
    st.cv.notify_all();
  }
  if (spawn) spawn_long_task("presence", presence_loop);
}

void install_presence_hook() { set_presence_allowed_hook(presence_switch); }

bool presence_loop_alive() {
  std::lock_guard lock(state().mu);
  return state().alive;
}

std::uint64_t presence_cycles() {
  std::lock_guard lock(state().mu);
  return state().cycles;
}

void presence_poke_for_tests() {
  std::lock_guard lock(state().mu);
  state().poke = true;
  state().cv.notify_all();
}

void set_presence_interval_for_tests(std::chrono::milliseconds interval) {
  std::lock_guard lock(state().mu);
  state().interval = interval;
}

bool presence_wait_stopped_for_tests(std::chrono::milliseconds limit) {
  PresenceState& st = state();
  std::unique_lock lock(st.mu);
  return st.cv.wait_for(lock, limit, [&] { return !st.alive; });
}

}  // namespace tolvane
