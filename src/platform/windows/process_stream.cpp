/*
 * Runs a child process and hands its output to the caller while it still runs. One thread reads
 * each pipe; the calling thread takes output chunks from a queue, then waits for the exit code. mu
 * guards the queue, out_ended and err_text until both readers are joined.
 */
#include "platform/process_stream.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/windows/spawn.hpp"

namespace tolvane::platform {

using namespace detail;

std::optional<StreamResult> run_process_streaming(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  const StreamOptions& options, std::string* error) {
  Child child;
  if (!spawn(program, args, options.cwd, /*capture=*/true, /*kill_on_close=*/true, child, error)) return std::nullopt;
  StreamResult result;
  // The readers hand chunks to this thread, which alone calls on_out and keep_going.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> chunks;
  bool out_ended = false;
  std::string err_text;
  const std::size_t chunk_size = options.chunk_size > 0 ? options.chunk_size : 4096;
  std::thread out_reader([&, pipe = child.out] {
    std::string buf(chunk_size, '\0');
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(pipe, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr) || got == 0) break;
      std::lock_guard lock(mu);
      chunks.emplace_back(buf.data(), got);
      cv.notify_one();
    }
    std::lock_guard lock(mu);
    out_ended = true;
    cv.notify_one();
  });
  // The error pipe is drained even when its text is not kept, since a child blocks on writing to a
  // full pipe.
  std::thread err_reader = read_pipe_async(child.err, [&](const char* d, std::size_t n) {
    if (!options.capture_err) return;
    std::lock_guard lock(mu);
    err_text.append(d, n);
  });

  for (;;) {
    std::deque<std::string> ready;
    bool ended = false;
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, options.read_wait, [&] { return !chunks.empty() || out_ended; });
      // Taken in one swap, so on_out runs without the lock and does not hold up the readers.
      ready.swap(chunks);
      ended = out_ended;
    }
    for (const auto& c : ready)
      if (options.on_out) options.on_out(c.data(), c.size());
    // out_ended was read under the same lock as the swap, so ready held the last chunks.
    if (ended) break;
    if (options.keep_going && !options.keep_going()) {
      child.kill();
      result.killed = true;
      break;
    }
  }
  std::optional<DWORD> code;
  while (!result.killed) {
    // A child can close its output and live on: with deadline_after_output the wait comes in
    // slices of read_wait, and keep_going is asked after each.
    code = child.wait(options.deadline_after_output ? options.read_wait : std::chrono::milliseconds(INFINITE - 1));
    if (code) break;
    if (options.keep_going && !options.keep_going()) {
      child.kill();
      result.killed = true;
    }
  }
  if (result.killed) {
    child.wait(std::chrono::milliseconds(INFINITE - 1));
    // Processes the child started may still hold the pipes' write ends, and the joins below would
    // wait for them.
    TerminateJobObject(child.job, 1);
  }
  out_reader.join();
  err_reader.join();
  result.err = std::move(err_text);
  result.exit_code = !result.killed && code ? static_cast<int>(*code) : -1;
  return result;
}

}  // namespace tolvane::platform
