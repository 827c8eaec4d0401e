// A listening endpoint of the kind the local Discord client offers (a Unix socket at a path here,
// a named pipe such as \\.\pipe\discord-ipc-0 on Windows), talking to one peer at a time, for
// the fake Discord clients and hostile peers of the presence tests.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

namespace tolvane::test {

class LocalStreamServer {
 public:
  // Listens at endpoint; throws when it cannot. With full, the endpoint's one free place is taken
  // at once, so a peer's connect never lands.
  explicit LocalStreamServer(const std::filesystem::path& endpoint, bool full = false);
  ~LocalStreamServer();
  LocalStreamServer(const LocalStreamServer&) = delete;
  LocalStreamServer& operator=(const LocalStreamServer&) = delete;

  // Waits up to limit for a peer; true once one is connected.
  bool accept(std::chrono::milliseconds limit);
  // Waits up to limit for bytes from the peer or its end; true when either came.
  bool readable(std::chrono::milliseconds limit);
  // What has arrived, up to size bytes (waiting for the first); 0 at the peer's end.
  std::size_t read_some(void* data, std::size_t size);
  bool read_exact(void* data, std::size_t size);
  bool write(std::string_view bytes);  // false once the peer has gone
  void drop_peer();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Where the launcher looks first for the Discord client when the runtime folder is runtime.
std::filesystem::path discord_endpoint(const std::filesystem::path& runtime);

}  // namespace tolvane::test
