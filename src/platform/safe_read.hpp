// Reading a file that comes from outside without letting its kind or size hurt the process: a
// FIFO would block the reader forever, a link to a device would read without end, a folder
// would throw. Shared by the registry stand-in here and by core's readers.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.hpp"

namespace tolvane::platform {

// The whole content of a regular file no larger than max_bytes, or nullopt with the reason in
// *error. The file is opened non-blocking and checked with fstat after opening; with follow_link
// false a link at the path itself is refused too. *code gets the system's own error as
// open_own_file tells it below.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                             bool follow_link, std::string* error,
                                             std::error_code* code = nullptr);

// A regular file opened for reading (non-blocking, checked after opening), or a closed File with
// the reason in *error. For readers that stream (hashing, serving).
File open_regular_file(const std::filesystem::path& path, bool follow_link, std::string* error,
                       std::error_code* code = nullptr);

// A file of the launcher's own data folder, opened as itself: a link at the path is refused, never
// followed (O_NOFOLLOW; FILE_FLAG_OPEN_REPARSE_POINT), and the file is used only when it is a
// regular file of the user's (here its owner; on Windows its owner SID where the system reports
// one). Append creates a missing file and writes at its end. A closed File with the reason in
// *error otherwise. Every read, append and check of a file in that folder goes through this one
// opener; whole files are written as a new temporary file (created exclusively, never through a
// link) renamed over the name, which replaces a link there rather than writing through it.
// *code gets the system's own error when the system failed the open (or the read), and stays
// clear when the file was refused for what it is (a link, another account's, too large), so a
// reader can tell a file it could not read this time from one it read and cannot use.
enum class OwnFileUse { Read, Append };
File open_own_file(const std::filesystem::path& path, OwnFileUse use, std::string* error,
                   std::error_code* code = nullptr);
// The whole content of such a file no larger than max_bytes, or nullopt with the reason in *error.
std::optional<std::string> read_own_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                         std::string* error, std::error_code* code = nullptr);

}  // namespace tolvane::platform
