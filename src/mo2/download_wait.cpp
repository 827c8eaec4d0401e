#include "mo2/download_wait.hpp"

#include <re2/re2.h>

#include <map>
#include <memory>
#include <set>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/files.hpp"
#include "core/install_flags.hpp"
#include "core/messages.hpp"
#include "core/scope_guard.hpp"
#include "game/progress.hpp"
#include "mo2/downloads.hpp"
#include "mo2/seven_zip.hpp"
#include "platform/files.hpp"

namespace tolvane {

void ArrivedDownloads::push(std::size_t index, fs::path path) {
  std::lock_guard lock(mutex_);
  items_.emplace_back(index, std::move(path));
}

std::vector<std::pair<std::size_t, fs::path>> ArrivedDownloads::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(items_, {});
}

void ArrivedDownloads::hold() {
  std::unique_lock lock(mutex_);
  held_ = true;
  turn_.wait(lock, [&] { return !looking_; });
}

void ArrivedDownloads::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
  turn_.notify_all();
}

void ArrivedDownloads::begin_look() {
  std::unique_lock lock(mutex_);
  look_waiting_ = held_;
  turn_.wait(lock, [&] { return !held_; });
  look_waiting_ = false;
  looking_ = true;
}

void ArrivedDownloads::end_look() {
  std::lock_guard lock(mutex_);
  looking_ = false;
  turn_.notify_all();
}

bool ArrivedDownloads::look_held() {
  std::lock_guard lock(mutex_);
  return look_waiting_;
}

namespace {

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

}  // namespace

Result<std::vector<fs::path>> wait_for_mod_downloads(const std::vector<WantedDownload>& wanted,
                                                     ArrivedDownloads& arrived) {
  std::vector<std::unique_ptr<RE2>> patterns;
  RE2::Options opts;
  opts.set_case_sensitive(false);
  opts.set_log_errors(false);
  for (const auto& w : wanted) patterns.push_back(std::make_unique<RE2>(w.pattern, opts));

  const auto start = steady_now();
  auto idle_deadline = start + WAIT_IDLE;
  const auto hard_deadline = start + WAIT_HARD;
  std::vector<std::optional<fs::path>> matches(wanted.size());
  std::map<fs::path, std::uint64_t> last_sizes;

  for (;;) {
    sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(WAIT_POLL));
    arrived.begin_look();
    ScopeExit look_ends([&] { arrived.end_look(); });
    if (INSTALL_CANCEL.load()) return fail("Cancelled");
    const auto downloads = list_finished_downloads();
    std::set<std::string> wrong_names;
    bool changed = false;

    for (size_t i = 0; i < wanted.size(); ++i) {
      if (matches[i]) continue;
      const auto& want = wanted[i];
      for (const auto& d : downloads) {
        bool taken = false;
        for (const auto& m : matches) taken = taken || (m && *m == d.path);
        if (taken) continue;
        auto last = last_sizes.find(d.path);
        const bool stable = last != last_sizes.end() && last->second == d.size;
        const bool name_fits = patterns[i]->ok() && RE2::PartialMatch(d.name, *patterns[i]);
        bool matched = false;
        if (want.hash) {
          if (!stable) continue;
          if (want.size && *want.size != 0 && *want.size != d.size) {
            if (name_fits) wrong_names.insert(d.name);
            continue;
          }
          const auto digest = cached_file_hash(d.path);
          if (!digest) continue;
          if (digest_equals(digest.value(), *want.hash)) {
            matched = true;
          } else if (name_fits) {
            wrong_names.insert(d.name);
          }
        } else if (name_fits) {
          matched = list_archive(d.path, false).has_value();
        }
        if (!matched) continue;
        log_line("[wait] \"" + want.name + "\" matched by \"" + d.name + "\"");
        matches[i] = d.path;
        changed = true;
        arrived.push(i, d.path);
        break;
      }
    }
    for (const auto& d : downloads) {
      auto last = last_sizes.find(d.path);
      if (last == last_sizes.end() || last->second != d.size) changed = true;
      last_sizes[d.path] = d.size;
    }
    const auto now = steady_now();
    if (changed) idle_deadline = now + WAIT_IDLE;

    for (const auto& m : matches)
      if (m) wrong_names.erase(platform::utf8_of(m->filename()));
    std::vector<std::string> wrong_texts;
    for (const auto& n : wrong_names) wrong_texts.push_back(translate("mo2.wrongFile", {{"file", n}}));
    const std::string note = wrong_texts.empty() ? "" : " (" + join(wrong_texts, "; ") + ")";

    std::vector<std::string> missing;
    std::size_t matched_count = 0;
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (matches[i]) {
        ++matched_count;
      } else {
        missing.push_back(wanted[i].name);
      }
    }
    if (missing.empty()) {
      emit_install_progress("mods", translate("mo2.allReceived"), wanted.size(), wanted.size());
      std::vector<fs::path> out;
      for (const auto& m : matches) out.push_back(*m);
      return out;
    }
    const std::string files = join(missing, ", ");
    emit_install_progress("mods", translate("mo2.waiting", {{"files", files}, {"note", note}}), matched_count,
                          wanted.size());
    if (now > idle_deadline || now > hard_deadline) {
      return fail(translate("mo2.waitTimeout", {{"files", files}, {"note", note}}));
    }
  }
}

}  // namespace tolvane
