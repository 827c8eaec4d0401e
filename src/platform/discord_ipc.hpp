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

class IpcStream {
 public:
  virtual ~IpcStream() = default;
  // Writes every byte or fails (a broken connection).
  virtual bool write_all(const void* data, std::size_t size) = 0;
  // Reads exactly size bytes, waiting at most timeout for them; false on end, error or timeout.
  virtual bool read_exact(void* data, std::size_t size, std::chrono::milliseconds timeout) = 0;
};

// The endpoints tried, in order: discord-ipc-0 .. discord-ipc-9 in the first folder set among
// $XDG_RUNTIME_DIR, $TMPDIR, $TMP, $TEMP, else /tmp (and in the sandboxed clients' sub-folders).
std::vector<std::filesystem::path> discord_ipc_candidates();

// Connects to the first endpoint that accepts; nullptr (with the reason in *error) when none does.
std::unique_ptr<IpcStream> discord_ipc_connect(std::string* error = nullptr);

// The launcher's own process id, which the activity is attached to.
int current_process_id();

}  // namespace tolvane::platform
