// The installer's process-wide flags: one install-like operation at a time, and its cancel request;
// and the game copy being written, during which the saves into the game folder answer busy.
#pragma once
#include <atomic>

namespace tolvane {

extern std::atomic<bool> INSTALL_BUSY;
extern std::atomic<bool> INSTALL_CANCEL;

// Takes INSTALL_BUSY for its lifetime when it was free; owns() tells whether it got it.
class InstallBusyGuard {
 public:
  InstallBusyGuard() : owns_(!INSTALL_BUSY.exchange(true)) {}
  ~InstallBusyGuard() {
    if (owns_) INSTALL_BUSY.store(false);
  }
  InstallBusyGuard(const InstallBusyGuard&) = delete;
  InstallBusyGuard& operator=(const InstallBusyGuard&) = delete;
  bool owns() const { return owns_; }

 private:
  bool owns_;
};

// While the game copy's files are written the copy holds no SkyrimSE.exe, so effective_game_dir()
// names the player's own folder: a save into the game folder made then would change the player's
// files and be missing from the copy. The copy holds this for its writing (nested holds count);
// it waits for a save under way to end first.
class GameCopyWriting {
 public:
  GameCopyWriting();
  ~GameCopyWriting();
  GameCopyWriting(const GameCopyWriting&) = delete;
  GameCopyWriting& operator=(const GameCopyWriting&) = delete;
};

// Held by a save into the game folder for its whole run; owns() is false, at once and without
// waiting, while the game copy is being written: the save then answers busy.
class GameFolderSave {
 public:
  GameFolderSave();
  ~GameFolderSave();
  GameFolderSave(const GameFolderSave&) = delete;
  GameFolderSave& operator=(const GameFolderSave&) = delete;
  bool owns() const { return owns_; }

 private:
  bool owns_;
};

}  // namespace tolvane
