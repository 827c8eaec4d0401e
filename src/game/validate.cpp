/*
 * Decides whether a folder holds a copy of the game that the launcher accepts, by its edition, the
 * version in the executable and the executable's SHA-256. validate_game_dir runs these checks in
 * turn and returns a message for the first that fails. The version is read by walking the
 * executable's PE headers and resource tree through a bounds-checked reader. Two process-wide
 * objects, each with its own mutex, hold the accepted digests and the digests already computed;
 * the first can be replaced at run time without touching the second.
 */
#include "game/validate.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/files.hpp"
#include "core/messages.hpp"
#include "game/detect.hpp"
#include "game/text.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/safe_read.hpp"

namespace tolvane {

namespace {

// SkyrimSE.exe 1.6.1170.0 (Steam), 37,157,144 bytes.
const std::vector<std::string> BUILTIN_EXE_DIGESTS = {
    "c434208894f07f604b852f29b8edc3a58c4de63de783373733e72b2b73f33be9",
};

// An unset list means the built-in digests apply. A list that was set but is empty is different:
// it replaces them and accepts nothing by itself.
struct AcceptedDigests {
  std::mutex mu;
  std::optional<std::vector<std::string>> list;
};

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe.
AcceptedDigests& accepted() {
  static AcceptedDigests a;
  return a;
}

// Holds digests of files, not verdicts, so a change of the accepted list needs no clearing here.
// hash_runs is atomic because exe_digest_hash_count reads it without the mutex.
struct DigestCache {
  std::mutex mu;
  std::map<std::string, std::string> digests;
  std::atomic<std::size_t> hash_runs{0};
};

DigestCache& digest_cache() {
  static DigestCache c;
  return c;
}

// Reads of a file that may be anything: every offset is checked against the size in signed 64-bit
// arithmetic before a byte is read.
class BoundedReader {
 public:
  // Only a regular file is read: a FIFO or a device named like the program would block or never
  // end, and the digest lock would be held meanwhile.
  explicit BoundedReader(const fs::path& path) : file_(platform::open_regular_file(path, true, nullptr)) {
    const auto size = file_.is_open() ? file_.size() : std::nullopt;
    // On this return ok_ stays false and each later read gives nullopt, so an unopened or
    // oversized file needs no special handling.
    if (!size || *size > static_cast<std::uint64_t>(INT64_MAX)) return;
    size_ = static_cast<std::int64_t>(*size);
    ok_ = true;
  }
  bool ok() const { return ok_; }

  // Returns exactly count bytes or nothing. Callers rely on this when they dereference u16_at and
  // u32_at unchecked at offsets inside the block they asked for.
  std::optional<std::string> read(std::int64_t offset, std::int64_t count) {
    // count is compared with size_ first, so size_ - count cannot go negative, and offset + count,
    // which could overflow, is not computed. With a size of 100, offset 90 and count 16, 90 is
    // above 84 and the read is refused.
    if (!ok_ || offset < 0 || count < 0 || count > size_ || offset > size_ - count) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(count), '\0');
    std::size_t done = 0;
    // One read_at call may deliver fewer bytes than asked for. An error or an early end of file
    // fails the whole read.
    while (done < bytes.size()) {
      const std::int64_t n = file_.read_at(static_cast<std::uint64_t>(offset) + done, bytes.data() + done,
                                           bytes.size() - done);
      if (n <= 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    return bytes;
  }

 private:
  platform::File file_;
  std::int64_t size_ = 0;
  bool ok_ = false;
};

std::optional<std::uint32_t> u16_at(const std::string& b, std::int64_t at) {
  if (at < 0 || at + 2 > static_cast<std::int64_t>(b.size())) return std::nullopt;
  auto p = reinterpret_cast<const unsigned char*>(b.data()) + at;
  return static_cast<std::uint32_t>(p[0] | (p[1] << 8));
}

std::optional<std::uint32_t> u32_at(const std::string& b, std::int64_t at) {
  if (at < 0 || at + 4 > static_cast<std::int64_t>(b.size())) return std::nullopt;
  auto p = reinterpret_cast<const unsigned char*>(b.data()) + at;
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::uint32_t SUBDIR_BIT = 0x80000000u;
// The size of the version data comes from the file itself; this caps how much is loaded for it.
constexpr std::int64_t MAX_VERSION_BYTES = 65536;

struct DirEntry {
  std::uint32_t name;
  std::uint32_t offset;
};

// Reads one level of the resource tree: a 16-byte header, then 8-byte entries. The offsets it
// returns count from the start of the resource section, not from at.
std::optional<std::vector<DirEntry>> read_directory(BoundedReader& r, std::int64_t at) {
  std::optional<std::string> head = r.read(at, 16);
  if (!head) return std::nullopt;
  // Entries identified by string and by number are counted separately, at 12 and 14, but stored in
  // one run. Two 16-bit counts limit the read to 131,070 entries, about 1 MB.
  std::int64_t count = static_cast<std::int64_t>(*u16_at(*head, 12)) + *u16_at(*head, 14);
  std::optional<std::string> raw = r.read(at + 16, count * 8);
  if (!raw) return std::nullopt;
  std::vector<DirEntry> entries;
  for (std::int64_t i = 0; i < count; ++i)
    entries.push_back({*u32_at(*raw, i * 8), *u32_at(*raw, i * 8 + 4)});
  return entries;
}

// The key has the form path|size|mtime. If the file's data cannot be read it ends after the first
// bar.
std::string digest_cache_key(const fs::path& exe) {
  std::string key = platform::utf8_of(exe) + "|";
  if (auto meta = file_size_mtime(exe)) {
    key += std::to_string(meta->size);
    // A same-size rebuild must not keep the digest of the file it replaced.
    key += "|" + std::to_string(meta->mtime.time_since_epoch().count());
  }
  return key;
}

// Returns an empty string when hashing fails, which validate_game_dir treats as an unaccepted
// file.
std::string exe_digest(const fs::path& exe) {
  DigestCache& cache = digest_cache();
  std::string key = digest_cache_key(exe);
  // Held while hashing so that one executable is hashed once however many checks wait for it.
  std::lock_guard lock(cache.mu);
  if (auto it = cache.digests.find(key); it != cache.digests.end()) return it->second;
  // Counted before the outcome is known, so failed attempts are included.
  ++cache.hash_runs;
  Result<std::string> digest = file_sha256_hex(exe);
  // A failed hash is not remembered: the next check tries again.
  if (!digest) return "";
  cache.digests.emplace(key, digest.value());
  return digest.value();
}

}  // namespace

// The order of the tests settles mixed folders: one with both galaxy64.dll and steam_api64.dll is
// GOG, since the Steam library is looked for last. Names are lower-cased first, so the comparisons
// ignore case.
GameEdition detect_edition(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : platform::list_folder(dir, ec)) {
    names.push_back(lower_unicode(platform::utf8_of(entry.path.filename())));
  }
  const auto any = [&](auto pred) { return std::any_of(names.begin(), names.end(), pred); };
  // Both ends of a goggame- name must match: goggame-1.info counts, goggame-1.txt does not.
  if (any([](const std::string& n) {
        return n == "galaxy64.dll" ||
               (n.starts_with("goggame-") &&
                (n.ends_with(".info") || n.ends_with(".dll") || n.ends_with(".hashdb")));
      })) {
    return "GOG";
  }
  if (any([](const std::string& n) { return n == "eossdk-win64-shipping.dll"; })) return "Epic Games";
  if (any([](const std::string& n) {
        return n.starts_with("gaming.desktop") || n.starts_with("appxmanifest");
      })) {
    return "Game Pass";
  }
  if (any([](const std::string& n) { return n == "steam_api64.dll"; })) return "Steam";
  return "Unknown";
}

// Follows the PE layout: DOS header, PE header, section table, then the three resource levels of
// type, name and language down to the version block. Returns nullopt as soon as a structure is
// missing, cut short or out of bounds.
std::optional<std::string> read_exe_file_version(const fs::path& exe) {
  BoundedReader r(exe);
  if (!r.ok()) return std::nullopt;

  std::optional<std::string> dos = r.read(0, 64);
  // 0x5A4D is "MZ" read as a little-endian number; the field at 60 then gives the offset of the PE
  // header.
  if (!dos || *u16_at(*dos, 0) != 0x5A4D) return std::nullopt;
  const std::int64_t nt = *u32_at(*dos, 60);

  // 24 bytes cover the 4-byte signature "PE" with two zeros and the 20-byte file header; the
  // optional header follows directly.
  std::optional<std::string> file_header = r.read(nt, 24);
  if (!file_header || *u32_at(*file_header, 0) != 0x00004550) return std::nullopt;
  const std::int64_t sections = *u16_at(*file_header, 6);
  const std::int64_t optional_size = *u16_at(*file_header, 20);

  std::optional<std::string> opt = r.read(nt + 24, optional_size);
  if (!opt) return std::nullopt;
  std::optional<std::uint32_t> magic = u16_at(*opt, 0);
  std::optional<std::uint32_t> resource_rva;
  // The resource entry is the third 8-byte data directory. The directories start at 112 in a
  // 64-bit header (0x20B) and at 96 in a 32-bit one (0x10B), hence 128 and 112. A header too short
  // to hold the field leaves resource_rva empty.
  if (magic == 0x20Bu) {
    resource_rva = u32_at(*opt, 128);
  } else if (magic == 0x10Bu) {
    resource_rva = u32_at(*opt, 112);
  }
  if (!resource_rva || *resource_rva == 0) return std::nullopt;
  const std::int64_t res_rva = *resource_rva;

  std::optional<std::string> table = r.read(nt + 24 + optional_size, sections * 40);
  if (!table) return std::nullopt;
  std::optional<std::int64_t> section_va;
  std::int64_t section_raw = 0;
  for (std::int64_t i = 0; i < sections; ++i) {
    const std::int64_t va = *u32_at(*table, i * 40 + 12);
    // A section's size in memory and its size on disk can differ, so the larger one decides what
    // belongs to it.
    const std::int64_t span =
        std::max<std::int64_t>(*u32_at(*table, i * 40 + 8), *u32_at(*table, i * 40 + 16));
    if (va <= res_rva && res_rva < va + span) {
      section_va = va;
      section_raw = *u32_at(*table, i * 40 + 20);
      break;
    }
  }
  if (!section_va) return std::nullopt;
  // Turns an address in memory into a file offset. With the section at 0x5000, its data at 0x3000
  // in the file and resources at 0x5800, the result is 0x3800.
  const std::int64_t res_base = res_rva - *section_va + section_raw;

  auto root = read_directory(r, res_base);
  if (!root) return std::nullopt;
  // Resource type 16 is the version information. The high bit of the offset must be set, as the
  // next level is another directory.
  auto version = std::find_if(root->begin(), root->end(),
                              [](const DirEntry& e) { return e.name == 16 && (e.offset & SUBDIR_BIT); });
  if (version == root->end()) return std::nullopt;

  auto names = read_directory(r, res_base + (version->offset & ~SUBDIR_BIT));
  if (!names) return std::nullopt;
  auto name =
      std::find_if(names->begin(), names->end(), [](const DirEntry& e) { return e.offset & SUBDIR_BIT; });
  if (name == names->end()) return std::nullopt;

  auto languages = read_directory(r, res_base + (name->offset & ~SUBDIR_BIT));
  if (!languages) return std::nullopt;
  // At the language level a clear high bit marks a leaf, so the offset is used below without
  // masking.
  auto language = std::find_if(languages->begin(), languages->end(),
                               [](const DirEntry& e) { return !(e.offset & SUBDIR_BIT); });
  if (language == languages->end()) return std::nullopt;

  std::optional<std::string> data_entry = r.read(res_base + language->offset, 16);
  if (!data_entry) return std::nullopt;
  // Unlike the directory offsets, this address is relative to the loaded image, so it needs the
  // section conversion again.
  const std::int64_t data_rva = *u32_at(*data_entry, 0);
  const std::int64_t data_size = std::min<std::int64_t>(*u32_at(*data_entry, 4), MAX_VERSION_BYTES);
  std::optional<std::string> data = r.read(data_rva - *section_va + section_raw, data_size);
  if (!data) return std::nullopt;

  // The bytes of 0xFEEF04BD, which open the fixed part of the version block. The explicit length
  // takes exactly these four bytes.
  static const std::string SIGNATURE("\xBD\x04\xEF\xFE", 4);
  std::size_t sig = data->find(SIGNATURE);
  // The two version words lie at 8 and 12 past the signature, so 16 bytes must remain for the
  // reads below.
  if (sig == std::string::npos || data->size() - sig < 16) return std::nullopt;
  // Each word packs two numbers, the high half first: 0x00010006 and 0x04920000 give 1.6.1170.0.
  const std::uint32_t ms = *u32_at(*data, static_cast<std::int64_t>(sig) + 8);
  const std::uint32_t ls = *u32_at(*data, static_cast<std::int64_t>(sig) + 12);
  return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) + "." +
         std::to_string(ls & 0xFFFF);
}

// Returns nullopt when the folder is accepted. Hashing reads the whole executable, so it comes
// last, after the checks that can reject a folder cheaply.
std::optional<std::string> validate_game_dir(const std::string& dir) {
  if (!has_skyrim_exe(dir)) return translate("game.notSkyrim");
  GameEdition edition = detect_edition(platform::path_from_utf8(dir));
  if (edition != "Steam" && edition != "GOG")
    return translate("game.editionUnsupported", {{"edition", edition}});

  const fs::path exe = platform::path_from_utf8(dir) / "SkyrimSE.exe";
  // An unreadable version is not an error here; the digest check below then decides alone.
  if (std::optional<std::string> version = read_exe_file_version(exe)) {
    // Passing here is not enough: a GOG 1.6.1179.0 executable is still refused unless its digest
    // is listed.
    bool accepted = *version == "1.6.1170.0" || (edition == "GOG" && *version == "1.6.1179.0");
    if (!accepted) return translate("game.wrongVersion");
  }

  std::string digest = exe_digest(exe);
  std::vector<std::string> listed = accepted_exe_digests();
  // A failed hash gives the same message as an unlisted digest.
  if (digest.empty() || std::find(listed.begin(), listed.end(), digest) == listed.end()) {
    return translate("game.unknownVersion");
  }
  return std::nullopt;
}

const std::vector<std::string>& builtin_exe_digests() { return BUILTIN_EXE_DIGESTS; }

// Replaces the list instead of adding to it. The digests are lower-cased because validate_game_dir
// compares them as plain strings.
void set_accepted_exe_digests(std::vector<std::string> digests) {
  for (std::string& d : digests) d = to_lower_ascii(d);
  AcceptedDigests& a = accepted();
  std::lock_guard lock(a.mu);
  a.list = std::move(digests);
}

// TOLVANE_EXTRA_EXE_DIGESTS: comma-separated SHA-256 digests accepted on top of the list in force,
// for the demo world and whole-flow tests, whose stand-in game no manifest has named yet.
static std::vector<std::string> extra_exe_digests() {
  std::vector<std::string> out;
  const std::string extra = platform::get_env("TOLVANE_EXTRA_EXE_DIGESTS").value_or("");
  std::string_view rest = extra;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string item = to_lower_ascii(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Items that are not 64 hexadecimal digits are dropped silently. Spaces are not trimmed, so a
    // digest with a space after the comma has 65 characters and is ignored.
    if (item.size() == 64 && item.find_first_not_of("0123456789abcdef") == std::string::npos) out.push_back(item);
  }
  return out;
}

// Returns a copy, so callers can search it without holding the lock. The environment is read again
// on each call, and digests already in the list are not added twice.
std::vector<std::string> accepted_exe_digests() {
  std::vector<std::string> out;
  {
    AcceptedDigests& a = accepted();
    std::lock_guard lock(a.mu);
    out = a.list ? *a.list : BUILTIN_EXE_DIGESTS;
  }
  for (std::string& d : extra_exe_digests())
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(std::move(d));
  return out;
}

// Clearing the optional brings the built-in digests back; storing an empty list would not.
void accepted_exe_digests_reset_for_tests() {
  AcceptedDigests& a = accepted();
  std::lock_guard lock(a.mu);
  a.list.reset();
}

// Digests and counter are reset under one lock, so a hash running in another thread finishes
// before either is cleared.
void exe_digest_cache_reset_for_tests() {
  DigestCache& c = digest_cache();
  std::lock_guard lock(c.mu);
  c.digests.clear();
  c.hash_runs = 0;
}

std::size_t exe_digest_hash_count() { return digest_cache().hash_runs.load(); }

}  // namespace tolvane
