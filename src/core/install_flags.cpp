/*
 * Keeps saves and game copy writers apart through two counts under one mutex: writers wait for
 * saves, while a save that meets a writer gives up at once.
 */
#include "core/install_flags.hpp"

#include <condition_variable>
#include <mutex>

namespace tolvane {

std::atomic<bool> INSTALL_BUSY{false};
std::atomic<bool> INSTALL_CANCEL{false};

namespace {

struct GameFolderUse {
  std::mutex mu;
  std::condition_variable saves_done;
  int writers = 0;  // holds of GameCopyWriting
  int saves = 0;    // saves under way
};

GameFolderUse& game_folder_use() {
  static GameFolderUse use;
  return use;
}

}  // namespace

GameCopyWriting::GameCopyWriting() {
  GameFolderUse& use = game_folder_use();
  std::unique_lock lock(use.mu);
  // A waiting writer is not counted yet, so new saves can still start and prolong the wait.
  use.saves_done.wait(lock, [&] { return use.saves == 0; });
  ++use.writers;
}

GameCopyWriting::~GameCopyWriting() {
  GameFolderUse& use = game_folder_use();
  std::lock_guard lock(use.mu);
  --use.writers;
}

GameFolderSave::GameFolderSave() {
  GameFolderUse& use = game_folder_use();
  std::lock_guard lock(use.mu);
  // Decided once: the destructor must not lower a count this object never raised.
  owns_ = use.writers == 0;
  if (owns_) ++use.saves;
}

GameFolderSave::~GameFolderSave() {
  if (!owns_) return;
  GameFolderUse& use = game_folder_use();
  std::lock_guard lock(use.mu);
  // From 2 to 1 nobody wakes; at 0 all waiting writers go on, since they may overlap.
  if (--use.saves == 0) use.saves_done.notify_all();
}

}  // namespace tolvane
