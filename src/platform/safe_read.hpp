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
// false a link at the path itself is refused too.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                             bool follow_link, std::string* error);

// A regular file opened for reading (non-blocking, checked after opening), or a closed File with
// the reason in *error. For readers that stream (hashing, serving).
File open_regular_file(const std::filesystem::path& path, bool follow_link, std::string* error);

}  // namespace tolvane::platform
