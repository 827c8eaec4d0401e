/* Troubleshooting: the quick links, the install and repair actions (one at a time) and the
   modlist runs, which share the console with every other install. */

let repairRunning = false;
// The running action's name, as its button reads ("Install SKSE"), while one runs.
let runningAction = '';
let mo2InstallRunning = false;
// The player pressed Cancel during the running modlist run: its end is what they asked for.
let modlistCancelAsked = false;

// The seven action buttons, in their order on the tab; the last of the install row and the first
// of the repair row are the modlist buttons.
const ACTION_BUTTONS = ['btn-install-mo2', 'btn-copy-game', 'btn-clean-masters', 'btn-install-skse',
  'btn-download-mods', 'btn-repair-modlist', 'btn-repair-game'];

function setActionButtons(enabled, title = '') {
  for (const id of ACTION_BUTTONS) {
    setDisabled($(id), !enabled);
    setTitle($(id), title);
  }
}

// Why nothing that installs, repairs or starts Mod Organizer 2 may start now, '' when it may:
// an install, a repair, a launch or the running game works on the same files.
function actionBlockReason() {
  if (actionsHeldBack !== '') return actionsHeldBack;
  if (repairRunning) return runningActionReason();
  if (playBusy) return loc('trouble.installRunningTitle');
  if (launchStartedAt) return loc('play.launchingTitle');
  if (gameRunning) return loc('trouble.gameRunningTitle');
  return '';
}

// The reason the action buttons show while they are held, '' while they are free, null when
// unknown (a running action had them).
let actionsHeldBy = '';

// Every control that starts such work follows actionBlockReason, the tooltip saying why. A
// running action owns the buttons itself (its own may read Cancel).
function applyActionLock() {
  applyPickerLock();
  applyOpenMo2();
  if (repairRunning) return;
  const reason = actionBlockReason();
  if (reason === actionsHeldBy) return;
  actionsHeldBy = reason;
  if (reason !== '') {
    setActionButtons(false, reason);
    return;
  }
  setActionButtons(true);
  refreshIsolatedStatus();
}

// An action's end: its last console line, said once in the tab's live region (the console is
// none): politely for a result, as an alert for a failure. The other region is emptied, so the
// next result is news even when it repeats.
function tellResult(text, failed) {
  const [say, other] = failed ? ['trouble-failure', 'trouble-result'] : ['trouble-result', 'trouble-failure'];
  $(other).textContent = '';
  $(say).textContent = '';
  $(say).textContent = text;
}

function actionEnd(text) {
  installLogEnd(text);
  tellResult(text, false);
}

// An action's failure: its end line.
function logError(error) {
  const line = loc('trouble.log.error', { error });
  installLogEnd(line);
  tellResult(line, true);
}

function resultError(res) {
  return isObject(res) ? asText(res.error) : '';
}

// Why nothing else starts while an action runs: the action, by name.
function runningActionReason() {
  return loc('play.repairRunning', { action: runningAction });
}

// One troubleshooting action at a time; meanwhile the other buttons say why they wait, and they
// come back whatever the action did.
// button: the action's own, whose label names it in the reason the others give.
async function withRepairLock(button, action) {
  if (repairRunning) {
    installLog(loc('trouble.log.repairBusy'));
    return;
  }
  if (actionBlockReason() !== '') return;
  repairRunning = true;
  runningAction = button.textContent.trim();
  setActionButtons(false, runningActionReason());
  applyActionLock();
  try {
    await action();
  } catch (err) {
    logError(errorText(err));
  } finally {
    repairRunning = false;
    runningAction = '';
    actionsHeldBy = null;
    applyActionLock();
    reviewWarning();
  }
}

async function installMo2Action() {
  installLog(loc('mo2.installing'));
  const res = await electronAPI.installMo2Only({ force: true });
  if (isObject(res) && res.success === true) actionEnd(loc('trouble.log.mo2Installed'));
  else logError(resultError(res));
  refreshMo2Status();
}

// Copies (force false) or repairs (force true) the portable game copy; its progress texts are the
// console's transient line.
async function gameCopyAction(force) {
  electronAPI.removeIsolatedListeners();
  electronAPI.onIsolatedProgress((text) => installLive(asText(text)));
  installLog(loc(force ? 'trouble.log.repairingGame' : 'trouble.log.copyingGame'));
  const baseDir = baseDirInUse();
  let res;
  try {
    res = await electronAPI.createIsolated(baseDir, { force });
  } finally {
    electronAPI.removeIsolatedListeners();
  }
  if (!isObject(res) || res.success !== true) {
    logError(resultError(res));
    return;
  }
  // The native side may nest the copy in a folder of its own; the field shows where it went.
  const dir = asText(res.dir) !== '' ? asText(res.dir) : baseDir;
  if (dir !== '') baseDirUsed(dir);
  actionEnd(loc('trouble.log.gameCopyReady'));
  refreshIsolatedStatus();
  refreshPlayState();
}

async function cleanMastersAction() {
  installLog(loc('trouble.log.cleaningMasters'));
  const res = await electronAPI.installMasters({ force: true });
  if (!isObject(res) || res.success !== true) {
    logError(resultError(res));
    return;
  }
  const warning = asText(res.warning);
  if (warning !== '') installLog('\u26A0 ' + warning);
  actionEnd(loc('trouble.log.mastersReady', { n: Number(res.cleaned) || 0 }));
}

async function installSkseAction() {
  installLog(loc('trouble.log.installingSkse'));
  const res = await electronAPI.installSkse({ force: true });
  if (!isObject(res) || res.success !== true) {
    logError(resultError(res));
    return;
  }
  const warning = asText(res.warning);
  if (warning !== '') installLog('\u26A0 ' + warning);
  actionEnd(loc('trouble.log.skseInstalled'));
}

// Download Mods (force false: what is missing or changed) and Repair Modlist (force true: every
// mod). While one runs its button reads Cancel and cancels the install.
async function runModlist(button, force) {
  if (mo2InstallRunning) {
    // Asked once: the button says so until the run ends.
    if (modlistCancelAsked) return;
    modlistCancelAsked = true;
    setDisabled(button, true);
    button.textContent = loc('trouble.cancelling');
    installLog(loc('trouble.log.cancelling'));
    electronAPI.cancelInstall().catch(() => {});
    return;
  }
  await withRepairLock(button, async () => {
    if (installBusy()) return;
    const text = button.textContent;
    mo2InstallRunning = true;
    modlistCancelAsked = false;
    button.textContent = loc('trouble.cancel');
    setDisabled(button, false);
    setTitle(button, '');
    installLog(loc(force ? 'trouble.log.repairingModlist' : 'trouble.log.downloadingMods'));
    let done;
    try {
      done = await new Promise((resolve) => runInstall('modlist', { force }, resolve));
    } finally {
      mo2InstallRunning = false;
      button.textContent = text;
      // At once, so that a stale UPDATE label does not take the player's next click.
      refreshPlayState();
    }
    if (!isObject(done) || done.success !== true) {
      const error = resultError(done);
      // A cancel the player asked for ends with its own plain line (with what the run still had
      // to tell), not as an error.
      if (modlistCancelAsked && error.startsWith(loc('installer.cancelled'))) actionEnd(error);
      else logError(error);
      return;
    }
    const warning = asText(done.warning);
    if (warning !== '') actionEnd('\u26A0 ' + warning);
    else actionEnd(loc('trouble.log.modlistReady', { n: Number(done.modsTotal) || 0 }));
    refreshMo2Status();
  });
}

async function openFolderAction(kind) {
  let res;
  try {
    res = await electronAPI.openFolderOf(kind);
  } catch (err) {
    res = { success: false, error: errorText(err) };
  }
  if (!isObject(res) || res.success !== true) {
    const line = loc('trouble.log.folderFailed', { error: resultError(res) });
    installLog(line);
    tellResult(line, true);
  }
}

// A disabled action says why in words under the actions, read as the keyboard passes the buttons
// around them (a disabled button is no tab stop, and its tooltip needs a mouse); each disabled
// button is described by that text too. Whatever disables a button or changes its reason, the
// text follows.
function explainDisabledActions() {
  const reasons = [];
  for (const id of ACTION_BUTTONS) {
    const button = $(id);
    const reason = button.disabled && !button.hidden ? asText(button.title) : '';
    if (reason !== '' && !reasons.includes(reason)) reasons.push(reason);
    if (reason !== '') button.setAttribute('aria-describedby', 'trouble-actions-why');
    else button.removeAttribute('aria-describedby');
  }
  showNotice('trouble-actions-why', reasons.join(' '));
}

function wireTroubleshooting() {
  const watch = new MutationObserver(explainDisabledActions);
  for (const id of ACTION_BUTTONS) watch.observe($(id), { attributes: true, attributeFilter: ['disabled', 'title', 'hidden'] });

  for (const button of document.querySelectorAll('[data-open-folder]')) {
    button.addEventListener('click', () => openFolderAction(button.dataset.openFolder));
  }
  const lockedAction = (id, action) => $(id).addEventListener('click', (e) => withRepairLock(e.currentTarget, action));
  lockedAction('btn-install-mo2', installMo2Action);
  lockedAction('btn-copy-game', () => gameCopyAction(false));
  lockedAction('btn-repair-game', () => gameCopyAction(true));
  lockedAction('btn-clean-masters', cleanMastersAction);
  lockedAction('btn-install-skse', installSkseAction);
  $('btn-download-mods').addEventListener('click', (e) => runModlist(e.currentTarget, false));
  $('btn-repair-modlist').addEventListener('click', (e) => runModlist(e.currentTarget, true));
}
