// Reading what comes from outside the launcher (files in the player's folders, backend answers,
// page messages) without letting its shape hurt the process, and writing files without ever
// writing through a link someone planted beside them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/files.hpp"

namespace tolvane {

namespace fs = std::filesystem;

// Deeper documents are refused before they are parsed: copying, printing or freeing a value
// recurses once per level, and a few hundred kilobytes of brackets would overflow the stack.
inline constexpr std::size_t JSON_MAX_DEPTH = 64;

// Size limits for the files the launcher reads, by what they are.
inline constexpr std::uint64_t SMALL_CONFIG_MAX_BYTES = 4u << 20;   // registry stand-in, drives.json, game text files
inline constexpr std::uint64_t SETTINGS_MAX_BYTES = 16u << 20;      // config.json
inline constexpr std::uint64_t READ_FILE_MAX_BYTES = 256u << 20;    // read_file's own limit

// Parses a whole JSON document from outside: refused with a clear error when it is not JSON or is
// nested deeper than max_depth.
Result<nlohmann::json> parse_json_bounded(std::string_view text, std::size_t max_depth = JSON_MAX_DEPTH);
// Runs a SAX handler (nlohmann's interface) over the text with the same bound and errors, for a
// reader that builds something other than the whole document.
template <class Sax>
Status sax_parse_bounded(std::string_view text, Sax& sax, std::size_t max_depth = JSON_MAX_DEPTH);
// The same, giving a discarded value on any failure (for callers that treat bad as absent).
nlohmann::json parse_json_or_discarded(std::string_view text, std::size_t max_depth = JSON_MAX_DEPTH);

// Reading by key with wrong types counting as absent.
std::optional<std::string> json_text_at(const nlohmann::json& object, std::string_view key);
std::optional<bool> json_bool_at(const nlohmann::json& object, std::string_view key);
// An integer that fits a signed 64-bit value; anything else (a fraction, a string of digits, an
// unsigned value past the range) counts as absent.
std::optional<std::int64_t> json_int64_at(const nlohmann::json& object, std::string_view key);

// What a failed change (or read) of the file at path tells the player: when the system's answer
// is one it gives for a file another program holds, the file, the program where the system can
// tell, and what to do; else the system's own text.
enum class FileStep { Change, Read };
std::string file_error_text(const fs::path& path, const std::error_code& ec,
                            FileStep step = FileStep::Change);

// The whole content of a regular file no larger than max_bytes. FIFOs, devices, sockets and
// folders are refused without blocking (opened non-blocking, checked with fstat after opening);
// with follow_link false a link at the path itself is refused too. A file another program holds
// is told as file_error_text tells it.
Result<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes, bool follow_link = true);
// The whole content of a file of the launcher's own data folder no larger than max_bytes, through
// the one opener of that folder (platform::open_own_file): a link there, or a file of another
// account's, is refused, never followed or read.
Result<std::string> read_own_file(const fs::path& path, std::uint64_t max_bytes);
// The same read with its three answers told apart: the content; no file (nothing read, `missing`);
// or a failure, `may_pass` when the system's own error is one that may go away if asked again (a
// sharing violation, a lock, an I/O or network error: platform::look_error_may_pass), never taken
// for a file that is not there or cannot be used. A file refused for what it is (a link, another
// account's, too large, not a regular file) is neither.
struct OwnFileRead {
  std::optional<std::string> bytes;
  bool missing = false;
  bool may_pass = false;
  std::string error;  // the reason, when bytes is empty and the file is there
};
OwnFileRead read_own_file_told(const fs::path& path, std::uint64_t max_bytes);
// A JSON document read with read_regular_file and parse_json_bounded.
Result<nlohmann::json> read_json_file(const fs::path& path, std::uint64_t max_bytes,
                                      std::size_t max_depth = JSON_MAX_DEPTH);

// A new file beside target under a unique temporary name of the launcher's own
// (platform::temp_name_for), created exclusively (never through an existing entry or link). The
// caller owns the open file.
struct TempFile {
  fs::path path;
  platform::File file;
};
Result<TempFile> create_temp_beside(const fs::path& target, unsigned mode = 0644);
// Flushes and closes the temp file, then puts it in target's place durably; the temp file is gone
// either way.
Status commit_temp(TempFile& temp, const fs::path& target);
// Closes and removes the temp file, failing with the file's own error.
Status abandon_temp(TempFile& temp);

// Copies from (a regular file, links followed) into a new temp file beside `beside`, closed and
// keeping from's mode; the caller checks it and renames it into place or removes it. flush waits
// for the disk: a file in a folder that is itself renamed into place later need not.
Result<fs::path> copy_to_temp_beside(const fs::path& from, const fs::path& beside, bool flush = true);

// Copies from over to through a temp file made by create_temp_beside, flushed to disk, then
// renamed; a link at to is replaced, never written through.
Status copy_file_atomic(const fs::path& from, const fs::path& to);

// Copies from to a file created exclusively at to, written where it stands and not flushed: an
// entry already there (a link too) is removed first, never written through. A copy cut short
// leaves part of the file at to, so this is for a caller that trusts the files only once it has
// flushed them and said so itself.
Status copy_file_in_place(const fs::path& from, const fs::path& to);

// Refuses a write that would go through a link another account made, or one standing in a folder
// another account may change (platform::foreign_link_on_way), with the reason; passes when every
// link on the way to path (path itself included) is the player's to follow, or there is none.
Status judge_links_on_way(const fs::path& path);

// Rewrites an existing file in place of its name: when path is a link whose final target lies
// inside one of roots, the target is rewritten (the link stays); the file keeps its mode. A link
// leading outside every root, or one judge_links_on_way refuses (at the name or on the way), is
// refused. A missing file is created like write_file_atomic does.
Status rewrite_file_keeping(const fs::path& path, std::string_view bytes, const std::vector<fs::path>& roots);

// A path joined from outside text without resolving links: the same refusals as join_checked
// (absolute, drive letters, "..", control characters, empty), each "/" or "\\" a separator, a
// leading separator ignored when lead_separator_ok. For places whose own folders may be links
// (a game's Data folder often is), where containment is decided on the path as joined.
Result<fs::path> join_lexical(const fs::path& root, std::string_view relative, bool lead_separator_ok = false);
// True when no entry from below root down to path (path included) is a link (on Windows, any
// reparse point); path lies under root.
bool no_links_below(const fs::path& root, const fs::path& path);

// Creates folder and its missing parents below root (root itself must exist), refusing when an
// entry on the way is a link or not a folder, so nothing is ever written through a link there.
Status create_folders_below(const fs::path& root, const fs::path& folder);

// Lets a dying reader of standard output never end the process.
inline void ignore_broken_pipes() { platform::ignore_broken_pipes(); }

namespace safe_io_detail {

// Forwards every event, stopping the parse at the first level too deep. (The library's callback
// parser, the other way to bound it, scans the whole enclosing array each time an object in it
// closes, which makes a long array of objects quadratic.)
template <class Sax>
class DepthBound {
 public:
  using json = nlohmann::json;
  DepthBound(Sax& sax, std::size_t max_depth) : sax_(sax), max_depth_(max_depth) {}
  bool too_deep() const { return too_deep_; }

  bool null() { return sax_.null(); }
  bool boolean(bool v) { return sax_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return sax_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return sax_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& text) { return sax_.number_float(v, text); }
  bool string(json::string_t& v) { return sax_.string(v); }
  bool binary(json::binary_t& v) { return sax_.binary(v); }
  bool key(json::string_t& v) { return sax_.key(v); }
  bool start_object(std::size_t n) { return open() && sax_.start_object(n); }
  bool end_object() { return close() && sax_.end_object(); }
  bool start_array(std::size_t n) { return open() && sax_.start_array(n); }
  bool end_array() { return close() && sax_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return sax_.parse_error(position, token, ex);
  }

 private:
  bool open() {
    if (depth_ >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  Sax& sax_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace safe_io_detail

template <class Sax>
Status sax_parse_bounded(std::string_view text, Sax& sax, std::size_t max_depth) {
  safe_io_detail::DepthBound<Sax> bound(sax, max_depth);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &bound);
  if (bound.too_deep()) return fail("the JSON document is nested deeper than " + std::to_string(max_depth) + " levels");
  if (!ok) return fail("the text is not valid JSON");
  return {};
}

}  // namespace tolvane
