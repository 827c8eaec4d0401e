// The local stream endpoint as a named pipe of one instance, used with overlapped I/O so that
// every wait has its limit.
#include <windows.h>

#include <stdexcept>
#include <thread>

#include "support/local_stream.hpp"

namespace tolvane::test {

// Serves one client at a time through a single pipe instance. accept() starts one overlapped
// connect or resumes the one an earlier call left pending; its OVERLAPPED and event live here
// because Windows may complete it after accept() has returned. Reads and writes go through
// transfer(), which waits on an event of its own. drop_peer() disconnects the client so that the
// same instance can take the next, and both accept() and the destructor begin with it.
struct LocalStreamServer::Impl {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE filler = INVALID_HANDLE_VALUE;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED connect{};
  bool connecting = false;
  bool connected = false;

  // One overlapped read or write, waited for up to limit; the bytes moved, 0 on failure.
  DWORD transfer(bool read, void* data, DWORD size, DWORD limit) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD done = 0;
    const BOOL now = read ? ReadFile(pipe, data, size, nullptr, &ov) : WriteFile(pipe, data, size, nullptr, &ov);
    if (now || GetLastError() == ERROR_IO_PENDING) {
      // A cancelled transfer is still waited for, because Windows may write to ov and data until
      // it has finished. If it completed just before the cancel, its bytes count.
      if (WaitForSingleObject(ov.hEvent, limit) != WAIT_OBJECT_0) CancelIoEx(pipe, &ov);
      if (!GetOverlappedResult(pipe, &ov, &done, TRUE)) done = 0;
    }
    CloseHandle(ov.hEvent);
    return done;
  }
};

LocalStreamServer::LocalStreamServer(const std::filesystem::path& endpoint, bool full)
    : impl_(std::make_unique<Impl>()) {
  impl_->pipe = CreateNamedPipeW(endpoint.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
  if (impl_->pipe == INVALID_HANDLE_VALUE)
    throw std::runtime_error("cannot create the pipe (error " + std::to_string(GetLastError()) + ")");
  // The one instance taken: a further client finds the pipe busy.
  if (full) {
    impl_->filler = CreateFileW(endpoint.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (impl_->filler == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot take the pipe's instance");
  }
}

LocalStreamServer::~LocalStreamServer() {
  drop_peer();
  // A pending connect must finish before Impl is freed, since Windows still holds a pointer to its
  // OVERLAPPED.
  CancelIoEx(impl_->pipe, nullptr);
  if (impl_->connecting) {
    DWORD ignored = 0;
    GetOverlappedResult(impl_->pipe, &impl_->connect, &ignored, TRUE);
  }
  if (impl_->filler != INVALID_HANDLE_VALUE) CloseHandle(impl_->filler);
  CloseHandle(impl_->pipe);
  CloseHandle(impl_->event);
}

bool LocalStreamServer::accept(std::chrono::milliseconds limit) {
  drop_peer();
  // After a timeout the connect stays pending: if accept(100 ms) returns false, the next call
  // skips this block and waits on the same event.
  if (!impl_->connecting) {
    impl_->connect = OVERLAPPED{};
    impl_->connect.hEvent = impl_->event;
    ResetEvent(impl_->event);
    if (ConnectNamedPipe(impl_->pipe, &impl_->connect)) return impl_->connected = true;
    const DWORD error = GetLastError();
    // The client came before ConnectNamedPipe was called. Nothing is pending then, so waiting on
    // the event would only time out.
    if (error == ERROR_PIPE_CONNECTED) return impl_->connected = true;
    if (error != ERROR_IO_PENDING) return false;
    impl_->connecting = true;
  }
  if (WaitForSingleObject(impl_->event, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return false;
  impl_->connecting = false;
  DWORD ignored = 0;
  return impl_->connected = GetOverlappedResult(impl_->pipe, &impl_->connect, &ignored, FALSE);
}

bool LocalStreamServer::readable(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    DWORD available = 0;
    // A failed peek, as after the peer closed its end, also counts as readable: the read that
    // follows reports the end by returning 0.
    if (!PeekNamedPipe(impl_->pipe, nullptr, 0, nullptr, &available, nullptr) || available > 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::size_t LocalStreamServer::read_some(void* data, std::size_t size) {
  // This wait has no limit; a caller that needs one asks readable() first.
  return impl_->transfer(true, data, static_cast<DWORD>(size), INFINITE);
}

bool LocalStreamServer::read_exact(void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  // A byte pipe may deliver a message in pieces, so reads go on until size is used up. On false,
  // data may be partly filled.
  while (size > 0) {
    const std::size_t got = read_some(p, size);
    if (got == 0) return false;
    p += got;
    size -= got;
  }
  return true;
}

// A peer that stopped reading holds a write for five seconds at most, never the test for ever.
bool LocalStreamServer::write(std::string_view bytes) {
  return impl_->transfer(false, const_cast<char*>(bytes.data()), static_cast<DWORD>(bytes.size()), 5000) ==
         bytes.size();
}

void LocalStreamServer::drop_peer() {
  // Disconnecting discards whatever the client has not read yet.
  if (impl_->connected) DisconnectNamedPipe(impl_->pipe);
  impl_->connected = false;
}

std::filesystem::path discord_endpoint(const std::filesystem::path&) { return L"\\\\.\\pipe\\discord-ipc-0"; }

}  // namespace tolvane::test
