// The local Discord client's IPC endpoint as a plain byte stream: a named pipe "discord-ipc-N" on
// Windows, a Unix socket of that name in the runtime or temporary folder here. The rich-presence
// client speaks its framed protocol over it.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tolvane::platform {

// Ends, from any thread, every IPC wait that was given it: once fired, connects, reads and
// blocked writes fail at once until it is reset.
class IpcWaker {
 public:
  IpcWaker();
  ~IpcWaker();
  IpcWaker(const IpcWaker&) = delete;
  IpcWaker& operator=(const IpcWaker&) = delete;
  void fire();
  void reset();
  bool fired() const;

  struct Handle;
  const Handle& handle() const { return *handle_; }

 private:
  std::unique_ptr<Handle> handle_;
};

class IpcStream {
 public:
  virtual ~IpcStream() = default;
  // Writes every byte within timeout or fails (a broken connection, the waker fired).
  virtual bool write_all(const void* data, std::size_t size, std::chrono::milliseconds timeout) = 0;
  // Reads exactly size bytes, waiting at most timeout for them; false on end, error, timeout or
  // the waker firing.
  virtual bool read_exact(void* data, std::size_t size, std::chrono::milliseconds timeout) = 0;
};

// The endpoints tried, in order: discord-ipc-0 .. discord-ipc-9 in the first folder set among
// $XDG_RUNTIME_DIR, $TMPDIR, $TMP, $TEMP, else /tmp (and in the sandboxed clients' sub-folders).
std::vector<std::filesystem::path> discord_ipc_candidates();

// Connects to the first endpoint that accepts within timeout (for all of them together); nullptr
// (with the reason in *error) when none does. Outside the runtime folder, where any local user
// may create entries (and in one that is not the user's own with mode 0700), only an endpoint
// owned by this user is tried. The stream keeps waker.
std::unique_ptr<IpcStream> discord_ipc_connect(std::chrono::milliseconds timeout,
                                               std::shared_ptr<const IpcWaker> waker, std::string* error = nullptr);

// The launcher's own process id, which the activity is attached to.
int current_process_id();

}  // namespace tolvane::platform
