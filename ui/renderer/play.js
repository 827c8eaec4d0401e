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

function setPlayLabel(text, tooltip) {
  const button = $('btn-connect');
  button.textContent = text;
  setTitle(button, tooltip);
}

function updatePlayButton() {
  updateMotion();
  const button = $('btn-connect');
  $('update-pill').hidden = !((launcherUpdateReady || (updateAvailable && isoReady))
    && !gameRunning && !launchStartedAt);
  if (gameRunning) {
    button.disabled = true;
    setPlayLabel('\u23F3 ' + loc('play.gameRunning'), loc('play.gameRunningTitle'));
  } else if (launchStartedAt) {
    button.disabled = true;
    setPlayLabel('\u25BA ' + loc('play.launching'), loc('play.launchingTitle'));
  } else if (playBusy) {
    // The running flow owns the label.
  } else if (launcherUpdateReady) {
    button.disabled = false;
    setPlayLabel('\u2913 ' + loc('play.updateLauncher'), loc('play.updateLauncherTitle'));
  } else if (!isoReady) {
    button.disabled = false;
    setPlayLabel('\u2699 ' + loc('play.install'), loc('play.installTitle'));
  } else if (updateAvailable) {
    button.disabled = false;
    setPlayLabel('\u2913 ' + loc('play.update'), loc('play.updateTitle'));
  } else if (!serverOnline) {
    button.disabled = true;
    setPlayLabel(loc('status.offline'), loc('play.offlineTitle'));
  } else {
    button.disabled = false;
    setPlayLabel('\u25BA ' + loc('play.play'), '');
    updateLockState();
  }
}

function updateLockState() {
  if (gameRunning || launchStartedAt || playBusy || !serverOnline) return;
  const button = $('btn-connect');
  if (discordUser && !serverAllowed && serverLocked) {
    button.disabled = true;
    button.title = loc('play.lockedTitle');
    showWarning(loc('play.locked'));
  } else if (discordUser && !serverAllowed) {
    button.disabled = true;
    button.title = loc('play.notWhitelisted');
    showWarning(loc('play.notWhitelisted'));
  } else {
    button.disabled = false;
    button.removeAttribute('title');
    if (warningText() === loc('play.notWhitelisted')) clearWarning();
  }
}

async function refreshPlayState() {
  const iso = await electronAPI.isolatedStatus();
  isoReady = isObject(iso) && (iso.enabled === false || iso.ready === true);
  const files = await electronAPI.filesUpdateCheck();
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
  updatePlayButton();
}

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
    if (timedOut) showWarning(loc('play.timeout'));
    if (running && warningText() === loc('play.timeout')) clearWarning();
    if (running !== gameRunning || timedOut) {
      if (gameRunning && !running && !$('modal-settings').hidden) loadGameSettingsTab();
      gameRunning = running;
      updatePlayButton();
    }
  } finally {
    gamePollInFlight = false;
  }
}

// A click does nothing while the game runs, a launch is watched or an earlier click is busy.
// The install, launch and self-update steps hang off this handler.
function onPlayClick() {
  if (gameRunning || launchStartedAt || playBusy) return;
}


function wireUpdateProgress() {
  electronAPI.onUpdateProgress((p) => {
    const value = $('launcher-version');
    if (value.dataset.updating !== '1' || !isObject(p)) return;
    if (p.phase === 'download') {
      const total = Number(p.total);
      if (total > 0) {
        const pct = Math.round((Number(p.received) / total) * 100);
        value.textContent = loc('update.downloadingPct', { pct });
      }
    } else if (p.phase === 'extract') {
      value.textContent = loc('update.unpacking');
    } else if (p.phase === 'install') {
      value.textContent = loc('update.installing');
    }
  });
}

