// The Discord client's named pipe \\.\pipe\discord-ipc-N, read with overlapped I/O so that every
// read keeps its deadline.
#include "platform/discord_ipc.hpp"

#include <windows.h>

#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

namespace fs = std::filesystem;

namespace {

class PipeStream final : public IpcStream {
 public:
  explicit PipeStream(HANDLE pipe) : pipe_(pipe), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~PipeStream() override {
    CloseHandle(pipe_);
    if (event_) CloseHandle(event_);
  }
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;

  bool write_all(const void* data, std::size_t size) override {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      DWORD done = 0;
      if (!transfer(false, const_cast<char*>(p), static_cast<DWORD>(size), INFINITE, &done)) return false;
      p += done;
      size -= done;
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
      DWORD done = 0;
      if (!transfer(true, p, static_cast<DWORD>(size), static_cast<DWORD>(left.count()), &done) || done == 0)
        return false;
      p += done;
      size -= done;
    }
    return true;
  }

 private:
  // One overlapped read or write, cancelled when wait_ms runs out.
  bool transfer(bool read, char* data, DWORD size, DWORD wait_ms, DWORD* done) {
    if (!event_) return false;
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ResetEvent(event_);
    const BOOL started = read ? ReadFile(pipe_, data, size, nullptr, &ov) : WriteFile(pipe_, data, size, nullptr, &ov);
    if (!started && GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_MORE_DATA) return false;
    if (WaitForSingleObject(event_, wait_ms) != WAIT_OBJECT_0) {
      CancelIoEx(pipe_, &ov);
      GetOverlappedResult(pipe_, &ov, done, TRUE);
      return false;
    }
    if (!GetOverlappedResult(pipe_, &ov, done, FALSE)) return GetLastError() == ERROR_MORE_DATA;
    return true;
  }

  HANDLE pipe_;
  HANDLE event_;
};

}  // namespace

std::vector<fs::path> discord_ipc_candidates() {
  std::vector<fs::path> out;
  for (int i = 0; i < 10; ++i) out.push_back(fs::path(L"\\\\.\\pipe\\discord-ipc-" + std::to_wstring(i)));
  return out;
}

std::unique_ptr<IpcStream> discord_ipc_connect(std::string* error) {
  std::string last = "no Discord IPC pipe found";
  for (const fs::path& path : discord_ipc_candidates()) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) return std::make_unique<PipeStream>(h);
    if (GetLastError() != ERROR_FILE_NOT_FOUND) last = narrow(path.native()) + ": " + last_error_text();
  }
  if (error) *error = last;
  return nullptr;
}

int current_process_id() { return static_cast<int>(GetCurrentProcessId()); }

}  // namespace tolvane::platform
