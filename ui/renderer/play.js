/* PLAY: the button's states, the access rule, the play-state refresh, the click flow with its
   blockers, the launch watch and the launcher's self-update. */

const PLAY_STATE_POLL_MS = 30000;
const GAME_POLL_MS = 10000;
const LAUNCH_WATCH_MS = 2000;
const LAUNCH_TIMEOUT_MS = 30000;

let gameRunning = false;
let playBusy = false;
let isoReady = true;
let updateAvailable = false;
let launchStartedAt = 0;
let launchPollTimer = null;
let gamePollInFlight = false;

const PLAY_LABEL = () => '\u25BA ' + loc('play.play');
const LAUNCHING_LABEL = () => '\u25BA ' + loc('play.launching');

// Labels past these lengths take the closer, smaller type that fits the button.
const PLAY_LONG_LABEL = 12;
const PLAY_XLONG_LABEL = 16;

// A label starts with its glyph, which is drawn and not read: the button is named by its words.
function setPlayLabel(text, tooltip) {
  const button = $('btn-connect');
  const glyph = /^[^\p{L}\p{N}\s]+ /u.exec(text);
  const words = glyph ? text.slice(glyph[0].length) : text;
  const drawn = el('span', '', glyph ? glyph[0] : '');
  drawn.setAttribute('aria-hidden', 'true');
  if (button.textContent !== text) button.replaceChildren(...(glyph ? [drawn] : []), el('span', '', words));
  button.classList.toggle('btn-play--long', text.length > PLAY_LONG_LABEL && text.length <= PLAY_XLONG_LABEL);
  button.classList.toggle('btn-play--xlong', text.length > PLAY_XLONG_LABEL);
  setTitle(button, tooltip);
}

// True while the button offers a launcher update or an install: those stay open to a player who
// may not play yet, so that the launcher and the client files are ready once access is granted.
function playOffersInstall() {
  return launcherUpdateReady || !isoReady || updateAvailable;
}

function updatePlayButton() {
  updateMotion();
  reviewWarning();
  const button = $('btn-connect');
  $('update-pill').hidden = !((launcherUpdateReady || (updateAvailable && isoReady))
    && !gameRunning && !launchStartedAt);
  if (gameRunning) {
    setDisabled(button, true);
    setPlayLabel('\u23F3 ' + loc('play.gameRunning'), loc('play.gameRunningTitle'));
  } else if (launchStartedAt) {
    setDisabled(button, true);
    setPlayLabel(LAUNCHING_LABEL(), loc('play.launchingTitle'));
  } else if (playBusy) {
    // The running flow owns the label.
  } else if (launcherUpdateReady) {
    setDisabled(button, false);
    setPlayLabel('\u2913 ' + loc('play.updateLauncher'), loc('play.updateLauncherTitle'));
  } else if (actionsHeldBack !== '') {
    // Every step of PLAY acts on the stored settings, which are held back this run.
    setDisabled(button, true);
    setPlayLabel(PLAY_LABEL(), actionsHeldBack);
  } else if (!isoReady) {
    setDisabled(button, false);
    setPlayLabel('\u2699 ' + loc('play.install'), loc('play.installTitle'));
  } else if (updateAvailable) {
    setDisabled(button, false);
    setPlayLabel('\u2913 ' + loc('play.update'), loc('play.updateTitle'));
  } else if (!serverOnline) {
    setDisabled(button, true);
    setPlayLabel(loc('status.offline'), loc('play.offlineTitle'));
  } else {
    setDisabled(button, false);
    setPlayLabel(PLAY_LABEL(), '');
    updateLockState();
  }
  applyActionLock();
}

// The access rule: a signed-in player whom the server refuses cannot press PLAY. The launcher
// update and install rows stay usable (the click still stops at the blocker before launching);
// the strip tells the player either way.
function updateLockState() {
  reviewWarning();
  if (gameRunning || launchStartedAt || playBusy || !serverOnline) return;
  if (actionsHeldBack !== '' && !launcherUpdateReady) return;
  const button = $('btn-connect');
  const offersInstall = playOffersInstall();
  if (discordUser && !serverAllowed) {
    const locked = serverLocked;
    if (!offersInstall) {
      setDisabled(button, true);
      button.title = loc(locked ? 'play.lockedTitle' : 'play.notWhitelisted');
    }
    showWarning(loc(locked ? 'play.locked' : 'play.notWhitelisted'));
  } else if (!offersInstall) {
    setDisabled(button, false);
    button.removeAttribute('title');
  }
}

// The strip's texts that state a condition the page knows, each with whether it still holds. A
// text whose condition has ended leaves the strip at the next change of the page's state,
// whichever flow showed it; the other texts report what happened and stay until replaced.
const STRIP_CONDITIONS = [
  ['play.detectFailed', () => !gameFolderSet()],
  ['play.loginFirst', () => !discordUser],
  ['play.locked', () => !!discordUser && !serverAllowed && serverLocked],
  ['play.notWhitelisted', () => !!discordUser && !serverAllowed && !serverLocked],
  ['play.serverOffline', () => !serverOnline],
  ['play.timeout', () => !gameRunning],
  ['status.infoUnread', () => serverAccessInfo === null],
];

// The strip's text made at run time that states a condition (the running action by name, a
// refused stored folder, a refused save of the server choice), with whether it still holds.
let stripCondition = null;

// urgent: the condition is a failure (a refused folder, a refused save), read out at once.
function showConditionWarning(text, holds, urgent = false) {
  stripCondition = { text, holds };
  showWarning(text, urgent);
}

function reviewWarning() {
  const shown = warningText();
  if (shown === '') return;
  const entry = STRIP_CONDITIONS.find(([key]) => loc(key) === shown)
    || (stripCondition !== null && stripCondition.text === shown ? [shown, stripCondition.holds] : null);
  if (entry && !entry[1]()) clearWarning();
}

// The stored folders PLAY found refused, by setting, with the reason it showed: each holds until
// the folder is mended (a good folder saved, or the native side no longer refusing it).
const folderRefusalsShown = {};

function showFolderRefusal(key, text) {
  folderRefusalsShown[key] = text;
  showConditionWarning(text, () => folderRefusalsShown[key] === text, true);
}

function folderMended(key) {
  if (!(key in folderRefusalsShown)) return;
  delete folderRefusalsShown[key];
  reviewWarning();
}

function noteFolderRefusals(refused) {
  for (const key of Object.keys(folderRefusalsShown)) {
    if (asText(refused[key]) === '') folderMended(key);
  }
}

async function refreshPlayState() {
  const current = serverQuestion();
  try {
    const iso = await electronAPI.isolatedStatus();
    isoReady = isObject(iso) && (iso.enabled === false || iso.ready === true);
    const files = await electronAPI.filesUpdateCheck();
    // The client files are the server's: an answer about the server left waits for the new one's.
    if (current()) showClientFiles(files);
  } catch (err) {
    // A failed check keeps the last known state; the next refresh tries again.
  }
  updatePlayButton();
}

// The client files of a server not asked yet: no version and no update.
function forgetClientFiles() {
  updateAvailable = false;
  const value = $('client-version');
  value.textContent = '\u2014';
  value.classList.remove('update-available');
  value.removeAttribute('title');
}

function showClientFiles(files) {
  updateAvailable = isObject(files) && !!files.updateAvailable;
  const value = $('client-version');
  const serverVersion = isObject(files) ? asText(files.serverVersion) : '';
  if (updateAvailable) {
    value.textContent = '\u2B06 ' + loc('update.available');
    value.classList.add('update-available');
    setTitle(value, serverVersion !== '' ? loc('update.versionAvailable', { version: serverVersion }) : '');
  } else {
    if (serverVersion !== '') value.textContent = 'v' + serverVersion;
    value.classList.remove('update-available');
    value.removeAttribute('title');
  }
}

/* ---------- launch watch ---------- */

function startLaunchWatch() {
  launchStartedAt = Date.now();
  if (launchPollTimer) clearInterval(launchPollTimer);
  launchPollTimer = setInterval(pollGameRunning, LAUNCH_WATCH_MS);
  updatePlayButton();
}

function endLaunchWatch() {
  launchStartedAt = 0;
  if (launchPollTimer) clearInterval(launchPollTimer);
  launchPollTimer = null;
}

async function pollGameRunning() {
  if (gamePollInFlight) return;
  gamePollInFlight = true;
  try {
    const running = (await electronAPI.gameIsRunning()) === true;
    const timedOut = !running && launchStartedAt !== 0 && Date.now() - launchStartedAt > LAUNCH_TIMEOUT_MS;
    if (running || timedOut) endLaunchWatch();
    if (timedOut) showError(loc('play.timeout'));
    if (running !== gameRunning || timedOut) {
      if (gameRunning && !running && modalOpen()) loadGameSettingsTab();
      gameRunning = running;
      updatePlayButton();
    }
  } catch (err) {
    // A failed check leaves the running state as it was; the next poll tries again.
  } finally {
    gamePollInFlight = false;
  }
}

/* ---------- the click ---------- */

function signInBlockers() {
  const blockers = [];
  if (discordUser && serverAccessInfo === null) blockers.push(loc('status.infoUnread'));
  else if (discordUser && !serverAllowed) blockers.push(loc(serverLocked ? 'play.locked' : 'play.notWhitelisted'));
  if (!discordUser) blockers.push(loc('play.loginFirst'));
  return blockers;
}

// A click does nothing while the game runs, a launch is watched or an earlier click is busy.
async function onPlayClick() {
  if (gameRunning || launchStartedAt || playBusy) return;
  if (repairRunning) {
    showConditionWarning(runningActionReason(), () => repairRunning);
    return;
  }
  if (launcherUpdateReady) {
    await runLauncherUpdate();
    return;
  }
  const copyNeeded = !isoReady;
  playBusy = true;
  applyActionLock();
  setDisabled($('btn-connect'), true);
  if (copyNeeded) setPlayLabel('\u2699 ' + loc('play.installing'));
  else if (updateAvailable) setPlayLabel('\u2913 ' + loc('play.updating'));
  else setPlayLabel('\u2699 ' + loc('play.checkingFiles'));
  try {
    await playFlow(copyNeeded);
  } catch (err) {
    playFailed(errorText(err), 'play.updateFailed');
  } finally {
    playBusy = false;
    applyActionLock();
    // The button shows its state at once; the refresh (which asks the backend) corrects it later.
    updatePlayButton();
    await refreshPlayState();
  }
}

async function playFlow(copyNeeded) {
  const settings = await electronAPI.loadSettings();
  noteSettingsNotice(settings);
  noteSkyrimPath(isObject(settings) ? settings.skyrimPath : '');
  // A stored folder the launcher refuses is the player's to mend: nothing is made elsewhere.
  const refused = isObject(settings) && isObject(settings.folderRefused) ? settings.folderRefused : {};
  noteFolderRefusals(refused);
  for (const [key, field] of [['skyrimPath', 'setting-skyrim-path'], ['baseDirPath', 'setting-base-dir']]) {
    if (asText(refused[key]) === '') continue;
    showFolderRefusal(key, asText(refused[key]));
    openModal($(field));
    return;
  }
  if (!gameFolderSet()) {
    // Said once: in the strip, and in the dialog by the field's own notice rather than its copy.
    showWarningSaidBy(loc('play.detectFailed'), $('skyrim-path-warning'));
    openModal($('setting-skyrim-path'));
    return;
  }
  await askActiveServer();
  const blockers = signInBlockers();
  // A pending update or a first install still runs, so the files are ready once access is granted.
  if (blockers.length > 0 && !updateAvailable && !copyNeeded) {
    showWarning(blockers[0]);
    return;
  }
  clearWarning();

  if (copyNeeded && !(await makeGameCopyForPlay())) return;

  const done = await runInstallForPlay();
  if (!isObject(done) || done.success !== true) {
    playFailed(resultError(done), 'play.updateFailed');
    return;
  }
  updateAvailable = false;
  const warning = asText(done.warning);
  // The install's end line takes its progress lines away, as a modlist run's does.
  installLogEnd(warning !== '' ? '\u26A0 ' + warning : loc('trouble.log.modlistReady', { n: Number(done.modsTotal) || 0 }));
  if (warning !== '') showWarning('\u26A0 ' + warning);

  if (!serverOnline) blockers.push(loc('play.serverOffline'));
  if (blockers.length > 0) {
    showWarning(blockers[0]);
    return;
  }

  setPlayLabel(LAUNCHING_LABEL());
  if (warning === '') clearWarning();
  const res = await electronAPI.launchSkse();
  if (!isObject(res) || res.success !== true) {
    playFailed(resultError(res), 'play.launchFailed');
    return;
  }
  if (warning === '') clearWarning();
  startLaunchWatch();
}

// A failure of PLAY's flow: in the strip, and in the console as the end line of what failed, where
// it stays once the strip shows something else.
function playFailed(error, fallbackKey) {
  const text = error !== '' ? error : loc(fallbackKey);
  showError(text);
  logError(text);
}

// A progress text ("… 40% …") reaches the strip, a live region, at a pace a listener can follow:
// a task's first text, each quarter passed, at least every ten seconds, and its end. The console
// shows every step. A text without a percentage goes through at once and ends the task.
const PROGRESS_SAY_MS = 10000;

function pacedProgress(show) {
  let said = null;
  return (text) => {
    const m = /(\d{1,3})\s?%/.exec(text);
    if (!m) {
      said = null;
      show(text);
      return;
    }
    const pct = Math.min(100, Number(m[1]));
    const task = text.slice(0, m.index);
    const now = Date.now();
    const due = said === null || said.task !== task || Math.floor(pct / 25) > Math.floor(said.pct / 25)
      || (pct === 100 && said.pct !== 100) || now - said.at >= PROGRESS_SAY_MS;
    if (!due) return;
    said = { task, pct, at: now };
    show(text);
  };
}

// The portable copy, made when PLAY finds it missing. Its progress texts go to the strip.
async function makeGameCopyForPlay() {
  setPlayLabel('\u2699 ' + loc('play.installing'));
  electronAPI.removeIsolatedListeners();
  const progress = pacedProgress((text) => showWarning(text));
  electronAPI.onIsolatedProgress((text) => progress(asText(text)));
  let res;
  try {
    res = await electronAPI.createIsolated(null, {});
  } finally {
    electronAPI.removeIsolatedListeners();
  }
  if (!isObject(res) || res.success !== true) {
    playFailed(resultError(res), 'play.installFailed');
    return false;
  }
  $('setting-isolated-game').checked = true;
  // A copy the settings do not name would not be played from: a refused save stops PLAY here.
  const error = await saveSettingsOf('installChoice', { isolatedGame: true });
  if (error !== null && error !== '') {
    const stored = await storedSettings();
    if (stored !== null) showStoredInstallChoice(stored);
    refreshIsolatedStatus();
    playFailed(error, 'play.installFailed');
    return false;
  }
  refreshIsolatedStatus();
  isoReady = true;
  clearWarning();
  return true;
}

// The install of a PLAY click: its progress also drives the button's label and the strip.
function runInstallForPlay() {
  if (installCompleteHandler) return Promise.resolve({ success: false, error: loc('installer.busyWait') });
  // Once the install asks for downloads by hand, its instruction stays in the strip for the whole
  // wait (up to 45 minutes: a player who looked away still sees the next step), with the line
  // that names the files it waits for beside it.
  let byHand = '';
  const progress = pacedProgress((text) => showWarning(text));
  return new Promise((resolve) => {
    runInstall('auto', {}, resolve, (p) => {
      const payload = isObject(p) ? p : {};
      setPlayLabel(payload.phase === 'download'
        ? '\u2913 ' + loc('play.downloading')
        : '\u2699 ' + loc('play.installing'));
      const file = asText(payload.file);
      if (file === loc('installer.manualDownloads')) byHand = file;
      else if (file === loc('mo2.allReceived')) byHand = '';
      if (byHand !== '') {
        showWarning(file !== '' && file !== byHand ? loc('play.waitingByHand', { waiting: file, instruction: byHand }) : byHand);
      } else if (file !== '') {
        progress(file);
      } else {
        clearWarning();
      }
    });
  });
}

/* ---------- the launcher's self-update ---------- */

async function runLauncherUpdate() {
  const value = $('launcher-version');
  if (!launcherUpdateReady || value.dataset.updating === '1') return;
  playBusy = true;
  applyActionLock();
  setDisabled($('btn-connect'), true);
  value.dataset.updating = '1';
  $('launcher-update-room').hidden = false;
  value.textContent = loc('update.downloading');
  setPlayLabel('\u2913 ' + loc('play.updatingLauncher'));
  clearWarning();
  let res;
  try {
    res = await electronAPI.installUpdate();
  } catch (err) {
    res = { ok: false, error: errorText(err) };
  }
  if (isObject(res) && res.ok === true) return; // the installer takes over and ends the launcher
  value.textContent = '\u2B06 ' + loc('update.available');
  delete value.dataset.updating;
  $('launcher-update-room').hidden = true;
  playBusy = false;
  applyActionLock();
  playFailed(loc('update.failed', { error: resultError(res) }), 'play.updateFailed');
  updatePlayButton();
}

// The self-update's progress texts, as the room under the launcher's value holds them.
function fillUpdateRoom() {
  const texts = [loc('update.downloading'), loc('update.downloadingPct', { pct: 100 }), loc('update.unpacking'),
    loc('update.installing')];
  $('launcher-update-room').replaceChildren(...texts.map((t) => el('span', 'info-value', t)));
}

// Download progress shows as a whole percentage, kept within 0 to 100 whatever the counts say.
function updatePercent(received, total) {
  const r = Number(received);
  const t = Number(total);
  if (!Number.isFinite(r) || !Number.isFinite(t) || t <= 0) return null;
  return Math.min(100, Math.max(0, Math.round((r / t) * 100)));
}

function wireUpdateProgress() {
  fillUpdateRoom();
  electronAPI.onUpdateProgress((p) => {
    const value = $('launcher-version');
    if (value.dataset.updating !== '1' || !isObject(p)) return;
    if (p.phase === 'download') {
      const pct = updatePercent(p.received, p.total);
      if (pct !== null) value.textContent = loc('update.downloadingPct', { pct });
    } else if (p.phase === 'extract') {
      value.textContent = loc('update.unpacking');
    } else if (p.phase === 'install') {
      value.textContent = loc('update.installing');
    }
  });
}
