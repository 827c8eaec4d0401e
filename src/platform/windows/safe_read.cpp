#include "platform/safe_read.hpp"

#include <windows.h>

#include "platform/windows/win_util.hpp"

namespace tolvane::platform {

File open_regular_file(const std::filesystem::path& path, bool follow_link, std::string* error,
                       std::error_code* code) {
  return open_regular_with(path, follow_link, error, look_at_open, GetFileInformationByHandle, code);
}

namespace {

// An open file of the data folder is used only while its owner is the user's.
File owned_or_refused(File file, std::string* error) {
  if (!file.is_open()) return file;
  const std::intptr_t handle = file.release();
  File held = File::adopt(handle);
  if (owner_is_trusted(reinterpret_cast<HANDLE>(handle))) return held;
  if (error) *error = "belongs to another account";
  return File{};
}

}  // namespace

File open_own_file(const std::filesystem::path& path, OwnFileUse use, std::string* error,
                   std::error_code* code) {
  if (use == OwnFileUse::Read)
    return owned_or_refused(
        open_regular_with(path, /*follow_link=*/false, error, look_at_open, GetFileInformationByHandle, code),
        error);
  const auto refuse = [&](std::string reason) {
    if (error) *error = std::move(reason);
    return File{};
  };
  if (names_a_device(path)) return refuse(error_of(ERROR_INVALID_NAME).message());
  // The entry itself, never what a link there leads to; a new file when none is there.
  HANDLE h = CreateFileW(long_path(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return refuse(last_error_text());
  File file = File::adopt(reinterpret_cast<std::intptr_t>(h));
  const auto seen = GetFileType(h) == FILE_TYPE_DISK ? look_at_open(h) : std::nullopt;
  if (!seen) return refuse("is not a regular file");
  if (seen->attributes & FILE_ATTRIBUTE_DIRECTORY)
    return refuse(std::make_error_code(std::errc::is_a_directory).message());
  // Opened as itself, any reparse point here is not written through: a link is refused, and so is
  // a placeholder, whose driver takes writes only through a handle opened by way of it.
  if (seen->is_reparse_point()) return refuse(seen->is_link() ? "is a link" : "is not a regular file");
  return owned_or_refused(std::move(file), error);
}

File open_regular_with(const std::filesystem::path& path, bool follow_link, std::string* error,
                       HandleLookCall look, HandleInfoCall describe, std::error_code* code) {
  const std::wstring name = long_path(path);
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const auto open = [&](DWORD flags) {
    return CreateFileW(name.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  };
  const auto refuse = [&](std::string reason) {
    if (error) *error = std::move(reason);
    return File{};
  };
  // Without follow_link the entry itself is opened, so a link is seen as one and refused.
  HANDLE h = open(follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) {
    // A sharing violation or a network gone: the system's own answer, which may pass.
    const std::error_code err = last_error();
    if (code) *code = err;
    return refuse(err.message());
  }
  File file = File::adopt(reinterpret_cast<std::intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !describe(h, &info)) return refuse("is not a regular file");
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return refuse(std::make_error_code(std::errc::is_a_directory).message());
  // Only a reparse point can be a link: a plain file is never asked for a tag, which a file
  // system or a filter may refuse to give.
  if (!follow_link && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    const auto seen = look(h);
    if (!seen || seen->is_link()) return refuse("is a link");
    // Any other reparse point (a synchronised folder's placeholder, a deduplicated or compressed
    // file) is the file it stands for, and its driver gives the content only to a handle opened
    // through it. Opened so again, it must still be the same file: no link came in its place.
    if (seen->is_reparse_point()) {
      HANDLE through = open(0);
      if (through == INVALID_HANDLE_VALUE) return refuse(last_error_text());
      File reopened = File::adopt(reinterpret_cast<std::intptr_t>(through));
      BY_HANDLE_FILE_INFORMATION again{};
      if (!GetFileInformationByHandle(through, &again) ||
          again.dwVolumeSerialNumber != info.dwVolumeSerialNumber ||
          again.nFileIndexHigh != info.nFileIndexHigh || again.nFileIndexLow != info.nFileIndexLow)
        return refuse("is a link");
      return reopened;
    }
  }
  return file;
}

}  // namespace tolvane::platform
