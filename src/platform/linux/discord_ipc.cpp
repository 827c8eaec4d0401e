// Discord IPC over Unix sockets.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/discord_ipc.hpp"

namespace tolvane::platform {

namespace fs = std::filesystem;

namespace {

class UnixStream final : public IpcStream {
 public:
  explicit UnixStream(int fd) : fd_(fd) {}
  ~UnixStream() override { ::close(fd_); }
  UnixStream(const UnixStream&) = delete;
  UnixStream& operator=(const UnixStream&) = delete;

  bool write_all(const void* data, std::size_t size) override {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      // MSG_NOSIGNAL: a client that went away is an error value, not a SIGPIPE.
      const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool read_exact(void* data, std::size_t size, std::chrono::milliseconds timeout) override {
    char* p = static_cast<char*>(data);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (size > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      const int pr = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0) return false;
      const ssize_t n = ::recv(fd_, p, size, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

fs::path runtime_folder() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
    const char* v = std::getenv(name);
    if (v && *v) return fs::path(v);
  }
  return fs::path("/tmp");
}

}  // namespace

std::vector<fs::path> discord_ipc_candidates() {
  const fs::path base = runtime_folder();
  std::vector<fs::path> out;
  for (const fs::path& folder : {base, base / "app" / "com.discordapp.Discord", base / "snap.discord"}) {
    for (int i = 0; i < 10; ++i) out.push_back(folder / ("discord-ipc-" + std::to_string(i)));
  }
  return out;
}

std::unique_ptr<IpcStream> discord_ipc_connect(std::string* error) {
  std::string last = "no Discord IPC socket found";
  for (const fs::path& path : discord_ipc_candidates()) {
    const std::string text = path.string();
    sockaddr_un addr{};
    if (text.size() >= sizeof addr.sun_path) continue;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      return std::make_unique<UnixStream>(fd);
    }
    if (errno != ENOENT) last = text + ": " + std::strerror(errno);
    ::close(fd);
  }
  if (error) *error = last;
  return nullptr;
}

int current_process_id() { return static_cast<int>(::getpid()); }

}  // namespace tolvane::platform
