// The Discord client's named pipe \\.\pipe\discord-ipc-N, read and written with overlapped I/O
// so that every transfer keeps its deadline and ends at once when the waker fires.
#include "platform/discord_ipc.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

namespace fs = std::filesystem;

struct IpcWaker::Handle {
  HANDLE event = nullptr;  // manual-reset: stays set until reset
};

IpcWaker::IpcWaker() : handle_(std::make_unique<Handle>()) {
  handle_->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!handle_->event) std::abort();  // out of handles at start-up: nothing sensible goes on
}

IpcWaker::~IpcWaker() { CloseHandle(handle_->event); }

void IpcWaker::fire() { SetEvent(handle_->event); }

void IpcWaker::reset() { ResetEvent(handle_->event); }

bool IpcWaker::fired() const { return WaitForSingleObject(handle_->event, 0) == WAIT_OBJECT_0; }

namespace {

using Clock = std::chrono::steady_clock;

DWORD ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(left > 60'000 ? 60'000 : left);
}

class PipeStream final : public IpcStream {
 public:
  PipeStream(HANDLE pipe, std::shared_ptr<const IpcWaker> waker)
      : pipe_(pipe), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), waker_(std::move(waker)) {}
  ~PipeStream() override {
    CloseHandle(pipe_);
    if (event_) CloseHandle(event_);
  }
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;

  bool write_all(const void* data, std::size_t size, std::chrono::milliseconds timeout) override {
    const char* p = static_cast<const char*>(data);
    const auto deadline = Clock::now() + timeout;
    while (size > 0) {
      DWORD done = 0;
      const DWORD wait_ms = ms_until(deadline);
      if (wait_ms == 0 || !transfer(false, const_cast<char*>(p), static_cast<DWORD>(size), wait_ms, &done))
        return false;
      p += done;
      size -= done;
    }
    return true;
  }

  bool read_exact(void* data, std::size_t size, std::chrono::milliseconds timeout) override {
    char* p = static_cast<char*>(data);
    const auto deadline = Clock::now() + timeout;
    while (size > 0) {
      const DWORD wait_ms = ms_until(deadline);
      if (wait_ms == 0) return false;
      DWORD done = 0;
      if (!transfer(true, p, static_cast<DWORD>(size), wait_ms, &done) || done == 0) return false;
      p += done;
      size -= done;
    }
    return true;
  }

 private:
  // One overlapped read or write, cancelled when wait_ms runs out or the waker fires. A write
  // is started even after a stop, as on a socket: the clearing and the close frame that follow a
  // stop go out when the pipe takes them at once; only a write that would wait fails.
  bool transfer(bool read, char* data, DWORD size, DWORD wait_ms, DWORD* done) {
    if (!event_ || (read && waker_->fired())) return false;
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ResetEvent(event_);
    const BOOL started = read ? ReadFile(pipe_, data, size, nullptr, &ov) : WriteFile(pipe_, data, size, nullptr, &ov);
    if (!started && GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_MORE_DATA) return false;
    // The transfer's own event first: one already done counts even when the waker fired too.
    const HANDLE waits[2] = {event_, waker_->handle().event};
    if (WaitForMultipleObjects(2, waits, FALSE, wait_ms) != WAIT_OBJECT_0) {
      // What moved before the cancel took hold has moved: the caller counts it.
      CancelIoEx(pipe_, &ov);
      return GetOverlappedResult(pipe_, &ov, done, TRUE) && *done > 0;
    }
    if (!GetOverlappedResult(pipe_, &ov, done, FALSE)) return GetLastError() == ERROR_MORE_DATA;
    return true;
  }

  HANDLE pipe_;
  HANDLE event_;
  std::shared_ptr<const IpcWaker> waker_;
};

}  // namespace

std::vector<fs::path> discord_ipc_candidates() {
  std::vector<fs::path> out;
  for (int i = 0; i < 10; ++i) out.push_back(fs::path(L"\\\\.\\pipe\\discord-ipc-" + std::to_wstring(i)));
  return out;
}

// Opening a pipe never waits: one pass tries every name at once. A busy pipe (the client is
// taking another program's connection this moment) is waited for afterwards with WaitNamedPipeW,
// in slices short enough that the timeout and the waker still hold, so that a busy pipe never
// hides a free one behind it.
std::unique_ptr<IpcStream> discord_ipc_connect(std::chrono::milliseconds timeout,
                                               std::shared_ptr<const IpcWaker> waker, std::string* error) {
  constexpr DWORD kBusySliceMs = 100;
  const auto deadline = Clock::now() + timeout;
  std::string last = "no Discord IPC pipe found";
  const auto open = [](const fs::path& path) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  };
  const auto stopped = [&] { return waker->fired() || Clock::now() >= deadline; };
  std::vector<fs::path> busy;
  bool cut_short = false;
  for (const fs::path& path : discord_ipc_candidates()) {
    if (stopped()) {
      cut_short = true;
      break;
    }
    HANDLE h = open(path);
    if (h != INVALID_HANDLE_VALUE) return std::make_unique<PipeStream>(h, std::move(waker));
    const DWORD err = GetLastError();
    if (err == ERROR_PIPE_BUSY) busy.push_back(path);
    if (err != ERROR_FILE_NOT_FOUND) last = narrow(path.native()) + ": " + last_error_text();
  }
  while (!busy.empty() && !stopped()) {
    for (auto it = busy.begin(); it != busy.end() && !stopped();) {
      if (WaitNamedPipeW(it->c_str(), std::min(kBusySliceMs, std::max<DWORD>(ms_until(deadline), 1)))) {
        // Free now, unless another program takes the instance first: then it is busy again.
        HANDLE h = open(*it);
        if (h != INVALID_HANDLE_VALUE) return std::make_unique<PipeStream>(h, std::move(waker));
        if (GetLastError() == ERROR_PIPE_BUSY) {
          ++it;
          continue;
        }
      } else if (GetLastError() == ERROR_SEM_TIMEOUT) {
        ++it;
        continue;
      }
      if (GetLastError() != ERROR_FILE_NOT_FOUND) last = narrow(it->native()) + ": " + last_error_text();
      it = busy.erase(it);  // gone or broken meanwhile
    }
  }
  // A busy pipe that stayed busy until the deadline keeps its own reason.
  if (cut_short || waker->fired()) last = "the connection was stopped";
  if (error) *error = last;
  return nullptr;
}

int current_process_id() { return static_cast<int>(GetCurrentProcessId()); }

}  // namespace tolvane::platform
