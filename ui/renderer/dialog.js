/* The settings dialog: opening and closing, its tabs, loading the settings, and the Install
   Options tab (game folder, base folder, mod manager, portable copy and the status rows). */

// Where the focus was when the dialog opened; it goes back there when the dialog closes.
let modalReturnFocus = null;
// The overlay closes the dialog only for a press that both starts and ends on it, so a drag
// that starts inside the box (selecting text, moving a slider) and ends outside keeps it open.
let overlayPressed = false;
// A control inside the dialog that gave the focus up while the player works on (a hotkey button
// once its key is bound): the next Tab goes on from it rather than from the dialog's top.
let tabResumeFrom = null;
// The game folder the settings hold, as the page last read or saved it.
let skyrimPathSaved = '';
// The base folder the settings hold, as the page last read or saved it, and the text the native
// side last refused for it while the field still shows that text.
let baseDirSaved = '';
let baseDirRefused = '';
// Per control (or group of controls), the number of its latest save: an older save's answer is
// not the control's.
const settingSaveTurns = {};
// What the native side last said about the settings file as a whole (it could not be read, or
// was set aside): a finished text, '' when nothing, null before the first reading.
let settingsNotice = null;
// The command line that notice tells the player to run, '' when none.
let settingsNoticeCommand = '';
// Why every action that acts on the stored settings is held this run (the settings file could
// not be read at start): the native side's own refusal, '' when they may run.
let actionsHeldBack = '';
// The last answer about the game copy: true or false, or null while none has been read.
let gameCopyReady = null;
// The status rows that have shown an answer; a row keeps it when a later reading is refused.
const statusRowsRead = new Set();
// Whether Mod Organizer 2 is installed, as its status last said (null before an answer).
let mo2Installed = null;
// Open and Configure Mod Manager was pressed and its answer has not come yet.
let mo2Opening = false;

function noteSkyrimPath(path) {
  skyrimPathSaved = asText(path).trim();
}

function noteBaseDir(path) {
  baseDirSaved = asText(path).trim();
  baseDirRefused = '';
}

// A notice under a control: shown with its text, hidden without one.
// Many notices are live regions: an unchanged text is left alone, so it is not read out again.
function showNotice(id, text) {
  const notice = $(id);
  if (notice.textContent !== text) notice.textContent = text;
  notice.hidden = text === '';
}

// A control set from the stored value shows only what holds for that value: a notice that an
// answer gave about an earlier value (a refused folder, a failed save) goes with it.
function fillFromStored(id, value, noticeId, notice = '') {
  $(id).value = value;
  showNotice(noticeId, notice);
}

function gameFolderSet() {
  return skyrimPathSaved !== '';
}

function modalOpen() {
  return !$('modal-settings').hidden;
}

// Opens the dialog where it was left; opened for a reason (a flow that needs a setting), pass the
// field that setting lives in: its tab is shown and the field takes the focus, in view.
function openModal(field = null) {
  const modal = $('modal-settings');
  const opening = modal.hidden;
  if (opening) {
    modalReturnFocus = focusOwner();
    forgetFocusOnEnable();
    // The page under the overlay takes neither the focus nor a key while the dialog is open.
    $('app').inert = true;
    modal.hidden = false;
  }
  if (field) {
    const tab = document.querySelector(`.modal-tab[data-tab="${field.closest('.tab-panel').id.slice('tab-'.length)}"]`);
    if (!tab.classList.contains('active')) selectTab(tab);
    field.focus();
    // With its label and the notice under it.
    (field.closest('.settings-group') || field).scrollIntoView({ block: 'nearest' });
  } else if (opening) {
    (document.querySelector('.modal-tab.active') || $('modal-close')).focus();
  }
  loadSettings();
  loadGameSettingsTab();
  syncVoipTest();
}

function closeModal() {
  endCapture(true);
  $('modal-settings').hidden = true;
  $('app').inert = false;
  stopVoipTest();
  const back = modalReturnFocus;
  modalReturnFocus = null;
  returnFocusTo(back);
}

// Tab and Shift+Tab go round inside the dialog; Escape closes it.
function onModalKey(e) {
  if (e.key === 'Escape') {
    e.preventDefault();
    closeModal();
    return;
  }
  if (e.key !== 'Tab') return;
  const stops = tabbableIn($('modal-settings'));
  if (stops.length === 0) {
    e.preventDefault();
    return;
  }
  const first = stops[0];
  const last = stops[stops.length - 1];
  // The dialog's box itself holds the focus after a click on a spot that takes none: from there
  // Tab goes on as from outside the round.
  const inside = stops.includes(document.activeElement);
  const resume = inside ? -1 : stops.indexOf(tabResumeFrom);
  tabResumeFrom = null;
  if (resume >= 0) {
    e.preventDefault();
    stops[(resume + (e.shiftKey ? stops.length - 1 : 1)) % stops.length].focus();
    return;
  }
  if (e.shiftKey && (document.activeElement === first || !inside)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (document.activeElement === last || !inside)) {
    e.preventDefault();
    first.focus();
  }
}

function resumeTabFrom(node) {
  tabResumeFrom = node;
}

function selectTab(tab) {
  for (const t of document.querySelectorAll('.modal-tab')) {
    t.classList.remove('active');
    t.setAttribute('aria-selected', 'false');
  }
  for (const p of document.querySelectorAll('.tab-panel')) p.hidden = true;
  tab.classList.add('active');
  tab.setAttribute('aria-selected', 'true');
  const panel = $('tab-' + tab.dataset.tab);
  if (panel) panel.hidden = false;
  if (tab.dataset.tab === 'settings') loadGameSettingsTab();
  syncVoipTest();
}

function wireModal() {
  $('btn-gear').addEventListener('click', () => openModal());
  $('modal-close').addEventListener('click', closeModal);
  const overlay = $('modal-settings');
  overlay.addEventListener('mousedown', (e) => {
    overlayPressed = e.target === overlay;
  });
  overlay.addEventListener('click', (e) => {
    const pressed = overlayPressed;
    overlayPressed = false;
    if (e.target === overlay && pressed) closeModal();
  });
  document.addEventListener('keydown', (e) => {
    if (modalOpen()) onModalKey(e);
  });
  // Enter and Space act only on what the dialog holds: a control under the overlay that still had
  // the focus must never act unseen.
  document.addEventListener('keydown', (e) => {
    if (!modalOpen() || (e.key !== 'Enter' && e.key !== ' ')) return;
    const target = e.target instanceof Node ? e.target : null;
    if (target && target !== document.body && !$('modal-settings').contains(target)) {
      e.preventDefault();
      e.stopImmediatePropagation();
    }
  }, true);
  // Once the focus lands anywhere, or the pointer picks a new place, Tab starts from there.
  document.addEventListener('focusin', () => { tabResumeFrom = null; });
  document.addEventListener('pointerdown', () => { tabResumeFrom = null; }, true);
  for (const tab of document.querySelectorAll('.modal-tab')) {
    tab.addEventListener('click', () => selectTab(tab));
  }
}

function mo2Selected() {
  return $('setting-mod-manager').value === 'mo2';
}

// The save notices of the dialog's controls: each says why the control's last save was refused.
const SAVE_NOTICES = ['mod-manager-error', 'portable-error', 'presence-error', 'voice-save-error'];

// The settings file's own notice, read defensively: anything but a text is none. Shown in the
// strip from the first reading on, and kept there for as long as the native side says it.
function noteSettingsNotice(s) {
  const first = settingsNotice === null;
  settingsNotice = isObject(s) && typeof s.settingsNotice === 'string' ? s.settingsNotice.trim() : '';
  // Only a command the notice itself prints is offered: the box shows what the player read.
  const command = isObject(s) && typeof s.settingsNoticeCommand === 'string' ? s.settingsNoticeCommand : '';
  settingsNoticeCommand = command !== '' && settingsNotice.includes(command) ? command : '';
  standWarning(settingsNotice);
  if (first && settingsNotice !== '') showError(settingsNotice);
  placeNoticeCommand();
  const held = isObject(s) && typeof s.actionsHeldBack === 'string' ? s.actionsHeldBack.trim() : '';
  if (held !== actionsHeldBack) {
    actionsHeldBack = held;
    updatePlayButton();
  }
}

// The notice's command under the strip while the strip shows the notice: selectable text in a
// box of its own (the page is otherwise unselectable) with a button that copies it, since the
// notice's first step, closing the launcher, takes the notice away.
function placeNoticeCommand() {
  const box = $('strip-command');
  const shown = settingsNoticeCommand !== '' && warningText() === settingsNotice
    && $('connect-warning').classList.contains('visible');
  const code = $('strip-command-text');
  if (code.textContent !== settingsNoticeCommand) {
    code.textContent = settingsNoticeCommand;
    showNotice('strip-command-copied', '');
  }
  box.hidden = !shown;
}

async function copyNoticeCommand() {
  const code = $('strip-command-text');
  let copied = false;
  try {
    await navigator.clipboard.writeText(code.textContent);
    copied = true;
  } catch (err) {
    // Where the clipboard interface is refused, the browser's own copy of a selection serves.
    const range = document.createRange();
    range.selectNodeContents(code);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    copied = document.execCommand('copy');
  }
  const said = loc(copied ? 'notice.commandCopied' : 'notice.commandNotCopied');
  const status = $('strip-command-copied');
  // Each press is answered, even with the same words.
  if (status.textContent === said) status.textContent = '';
  showNotice('strip-command-copied', said);
}

// The settings as the native side holds them now, or null when they could not be read.
async function storedSettings() {
  const res = await answerOrNull(electronAPI.loadSettings);
  if (!isObject(res)) return null;
  noteSettingsNotice(res);
  return res;
}

// Saves settings for one control (or group: a later save of the group speaks for it) and answers
// what the native side did: '' when the save held, else its reason (a full disk, a settings file
// it could not read), and null when a later save of the same control went out meanwhile.
async function saveSettingsOf(control, data) {
  const turn = (settingSaveTurns[control] = (settingSaveTurns[control] || 0) + 1);
  let error;
  try {
    const res = await electronAPI.saveSettings(data);
    error = isObject(res) ? asText(res.error) : '';
  } catch (err) {
    error = errorText(err) || loc('options.saveFailed');
  }
  return turn === settingSaveTurns[control] ? error : null;
}

// A save of a control's settings refused: the control shows what is stored again and says why
// under it, inside the dialog where the player made the change. A save that held takes an older
// refusal's reason away.
// sharing: the notices of the other controls saved with this one, which the answer speaks for too.
async function settledSave(error, noticeId, showStored, sharing = []) {
  if (error === null) return;
  if (error !== '') {
    const s = await storedSettings();
    if (s !== null) showStored(s);
  }
  for (const id of sharing) showNotice(id, '');
  showNotice(noticeId, error);
  if (error !== '' && modalOpen()) $(noticeId).scrollIntoView({ block: 'nearest' });
}

function showStoredInstallChoice(s) {
  $('setting-mod-manager').value = s.mo2Enabled === true ? 'mo2' : 'none';
  $('setting-isolated-game').checked = s.isolatedGame === true;
  applyModManager();
}

async function loadSettings() {
  const res = await electronAPI.loadSettings();
  const s = isObject(res) ? res : {};
  noteSettingsNotice(s);
  // A folder the launcher no longer refuses has been mended: its refusal leaves the strip.
  noteFolderRefusals(isObject(s.folderRefused) ? s.folderRefused : {});
  // The controls show the stored values: what an earlier refused save said goes with its value.
  for (const id of SAVE_NOTICES) showNotice(id, '');
  // A stored folder the launcher refused or moved says why under its field, before any other check.
  const folderWarnings = isObject(s.folderWarnings) ? s.folderWarnings : {};
  const skyrimWarning = asText(folderWarnings.skyrimPath);
  fillFromStored('setting-skyrim-path', asText(s.skyrimPath), 'skyrim-path-warning', skyrimWarning);
  noteSkyrimPath(s.skyrimPath);
  if (skyrimWarning === '') checkSkyrimPath();
  fillFromStored('setting-base-dir', asText(s.baseDirPath), 'base-dir-warning', asText(folderWarnings.baseDirPath));
  noteBaseDir(s.baseDirPath);
  setupServerPicker(s.servers, s.activeServerId);
  adoptDiscordUser(s.discordUser);
  showStoredInstallChoice(s);
  refreshMo2Status();
  refreshIsolatedStatus();
  $('setting-discord-presence').checked = s.discordPresence === true;
  applyVoiceSettings(s.voice);
  return s;
}

async function checkSkyrimPath() {
  const dir = $('setting-skyrim-path').value.trim();
  if (dir === '') {
    showNotice('skyrim-path-warning', loc('options.detectFailed'));
    return;
  }
  const res = await statusAnswer(() => electronAPI.checkSkyrimPath(dir));
  if (res !== null) showNotice('skyrim-path-warning', asText(res.warning));
}

function applyModManager() {
  const isolated = $('setting-isolated-game');
  if (mo2Selected()) {
    setDisabled(isolated, false);
  } else {
    isolated.checked = false;
    setDisabled(isolated, true);
  }
  applyOpenMo2();
}

// Why Open and Configure Mod Manager cannot run now, '' when it can.
function openMo2Reason() {
  if (!mo2Selected()) return loc('options.openMo2Off');
  const blocked = actionBlockReason();
  if (blocked !== '') return blocked;
  return mo2Installed === false ? loc('options.openMo2Missing') : '';
}

// The button follows its reason, except while Mod Organizer 2 starts, when it stays disabled
// with its notice whatever else answers meanwhile. The hint under the select, which the button
// is described by, says why it is disabled too.
function applyOpenMo2() {
  const button = $('btn-open-mo2');
  const reason = openMo2Reason();
  if (!mo2Opening) {
    setDisabled(button, reason !== '');
    setTitle(button, reason);
  }
  const hint = loc(mo2Selected() ? 'options.mo2Hint' : 'options.directHint');
  const text = reason !== '' ? hint + ' ' + reason : hint;
  if ($('mod-manager-hint').textContent !== text) $('mod-manager-hint').textContent = text;
}

function paintStatus(name, state, text) {
  const dot = $(name + '-status-dot');
  dot.classList.toggle('dot-ok', state === 'ok');
  dot.classList.toggle('dot-warn', state === 'warn');
  $(name + '-status-text').textContent = text;
}

// A row painted from an answer.
function showStatus(name, state, text) {
  statusRowsRead.add(name);
  paintStatus(name, state, text);
}

// A reading that was refused: each row keeps what it last showed, and a row that has shown
// nothing yet says it could not be read rather than checking for good.
function statusUnread(names) {
  for (const name of names) {
    if (!statusRowsRead.has(name)) paintStatus(name, 'none', loc('options.statusUnread'));
  }
}

// The answer of a status command (an object), or null when the call itself was refused.
async function statusAnswer(call) {
  try {
    const res = await call();
    return isObject(res) ? res : {};
  } catch (err) {
    return null;
  }
}

async function refreshMo2Status() {
  lockGfx();
  const s = await statusAnswer(electronAPI.mo2Status);
  if (s === null) {
    statusUnread(['mo2']);
    return;
  }
  mo2Installed = s.installed === true;
  applyOpenMo2();
  const vars = { version: asText(s.version), mods: asText(s.modCount) };
  if (s.installed !== true) showStatus('mo2', 'none', loc('options.mo2Missing'));
  else if (!mo2Selected()) showStatus('mo2', 'warn', loc('options.mo2Unused', vars));
  else showStatus('mo2', 'ok', loc('options.mo2Active', vars));
}

async function refreshIsolatedStatus() {
  const s = await statusAnswer(electronAPI.isolatedStatus);
  const portable = $('setting-isolated-game').checked;
  $('isolated-install-group').hidden = !portable;
  $('btn-copy-game').hidden = !portable;
  $('btn-repair-game').hidden = !portable;
  if (s === null) {
    statusUnread(['isolated']);
  } else {
    gameCopyReady = s.ready === true;
    if (s.ready !== true) {
      showStatus('isolated', 'none', loc('options.copyMissing'));
    } else if (portable) {
      const dir = asText(s.base) !== '' ? asText(s.base) : asText(s.dir);
      showStatus('isolated', 'ok', loc('options.installedAt', { dir }));
    }
  }
  refreshDownloadModsState();
  refreshInstallStatus();
}

// The actions that write into the game folder in use: with the portable copy on, that is the copy,
// so they wait for it; while no answer about it has been read, they say so.
const COPY_ACTIONS = ['btn-clean-masters', 'btn-install-skse', 'btn-download-mods', 'btn-repair-modlist'];

function refreshDownloadModsState() {
  if (mo2InstallRunning || actionBlockReason() !== '') return;
  const portable = $('setting-isolated-game').checked;
  const allowed = !portable || gameCopyReady === true;
  const why = gameCopyReady === null ? loc('options.copyUnread') : loc('options.copyFirst');
  for (const id of COPY_ACTIONS) {
    const button = $(id);
    setDisabled(button, !allowed);
    setTitle(button, allowed ? '' : why);
  }
}

async function refreshInstallStatus() {
  const s = await statusAnswer(electronAPI.installStatus);
  if (s === null) {
    statusUnread(['skse', 'masters', 'modlist']);
    return;
  }
  showStatus('skse', s.skse === true ? 'ok' : 'none', loc(s.skse === true ? 'options.skseOk' : 'options.skseMissing'));
  showStatus('masters', s.masters === true ? 'ok' : 'none',
    loc(s.masters === true ? 'options.mastersOk' : 'options.mastersMissing'));
  const version = asText(s.filesVersion);
  let text = loc('options.modlistMissing');
  if (s.modlist === true) text = version !== '' ? loc('options.modlistOkVersion', { version }) : loc('options.modlistOk');
  showStatus('modlist', s.modlist === true ? 'ok' : 'none', text);
}


/* ---------- Install Options: the controls ---------- */

// Saves a folder setting. A folder the native side refuses (not absolute, or a part Windows would
// change) is not stored: its text stays in the field for the player to mend, the reason under it.
// Two saves of one folder can be in flight at once (a typed text saved as the field loses the
// focus to Browse, then the picked folder), and their answers may come back in either order: only
// the latest save's answer speaks for the field; an earlier one answers null and changes nothing.
async function saveFolder(key, dir, warningId) {
  const error = await saveSettingsOf(key, { [key]: dir });
  if (error === null) return null;
  showNotice(warningId, error);
  if (error === '') folderMended(key);
  return error === '';
}

async function setSkyrimPath(dir) {
  $('setting-skyrim-path').value = dir;
  if (!await saveFolder('skyrimPath', dir.trim(), 'skyrim-path-warning')) return;
  noteSkyrimPath(dir);
  checkSkyrimPath();
  refreshPlayState();
}

async function setBaseDir(dir) {
  $('setting-base-dir').value = dir;
  const typed = dir.trim();
  const saved = await saveFolder('baseDirPath', typed, 'base-dir-warning');
  if (saved === true) noteBaseDir(typed);
  else if (saved === false) baseDirRefused = typed;
}

// The base folder an action works in: the field's, unless the field shows a text the native side
// refused, which would be refused again; the stored folder stands meanwhile.
function baseDirInUse() {
  const typed = $('setting-base-dir').value.trim();
  return baseDirRefused !== '' && typed === baseDirRefused ? baseDirSaved : typed;
}

// Where an action (the game copy) put the base folder: stored by the native side, so the field
// shows it as the stored value.
function baseDirUsed(dir) {
  fillFromStored('setting-base-dir', dir, 'base-dir-warning');
  noteBaseDir(dir);
  folderMended('baseDirPath');
}

async function detectSkyrimPath() {
  const res = await electronAPI.detectSkyrimPath();
  const path = isObject(res) ? asText(res.path) : '';
  if (path !== '') {
    await setSkyrimPath(path);
    return;
  }
  // A Detect that fails again is news too: the alert is emptied and then said again, so that
  // it is read out a second time.
  if ($('skyrim-path-warning').textContent === loc('options.detectFailed')) {
    showNotice('skyrim-path-warning', '');
    await new Promise((resolve) => setTimeout(resolve, 150));
  }
  showNotice('skyrim-path-warning', loc('options.detectFailed'));
}

async function browseSkyrimPath() {
  const dir = await electronAPI.openFolder(null);
  if (typeof dir === 'string' && dir !== '') await setSkyrimPath(dir);
}

async function browseBaseDir() {
  const dir = await electronAPI.openFolder(loc('options.chooseBase'));
  if (typeof dir === 'string' && dir !== '') await setBaseDir(dir);
}

// The mod manager and the portable switch are saved together (turning the manager off turns the
// portable copy off), so one control's refused save shows both as stored.
async function changeModManager() {
  applyModManager();
  const error = await saveSettingsOf('installChoice', { mo2Enabled: mo2Selected(), isolatedGame: $('setting-isolated-game').checked });
  await settledSave(error, 'mod-manager-error', showStoredInstallChoice, ['portable-error']);
  refreshMo2Status();
  refreshIsolatedStatus();
  refreshPlayState();
}

async function changePortable() {
  const error = await saveSettingsOf('installChoice', { isolatedGame: $('setting-isolated-game').checked });
  await settledSave(error, 'portable-error', showStoredInstallChoice, ['mod-manager-error']);
  refreshIsolatedStatus();
  refreshPlayState();
}

async function openMo2() {
  const button = $('btn-open-mo2');
  if (openMo2Reason() !== '' || mo2Opening) return;
  mo2Opening = true;
  setDisabled(button, true);
  // The notice is a sentence, shown as written; the button keeps its width, so the select beside
  // it stays where it was.
  button.style.minWidth = button.getBoundingClientRect().width + 'px';
  button.classList.add('btn-browse--notice');
  button.textContent = loc('options.mo2Starting');
  try {
    const res = await electronAPI.mo2Open();
    if (!isObject(res) || res.success !== true) {
      window.alert(loc('options.mo2OpenFailed', { error: isObject(res) ? asText(res.error) : '' }));
    }
  } catch (err) {
    window.alert(loc('options.mo2OpenFailed', { error: errorText(err) }));
  } finally {
    mo2Opening = false;
    button.classList.remove('btn-browse--notice');
    button.style.minWidth = '';
    button.textContent = loc('options.openMo2');
    applyOpenMo2();
  }
}

// A failed command of a control leaves the control as the player set it; nothing else to undo.
function quietly(action) {
  return (e) => {
    Promise.resolve(action(e)).catch(() => {});
  };
}

function wireInstallOptions() {
  $('setting-skyrim-path').addEventListener('change', quietly(() => setSkyrimPath($('setting-skyrim-path').value)));
  $('btn-detect-path').addEventListener('click', quietly(detectSkyrimPath));
  $('btn-browse').addEventListener('click', quietly(browseSkyrimPath));
  $('setting-base-dir').addEventListener('change', quietly(() => setBaseDir($('setting-base-dir').value)));
  $('btn-browse-base').addEventListener('click', quietly(browseBaseDir));
  $('setting-mod-manager').addEventListener('change', quietly(changeModManager));
  $('setting-isolated-game').addEventListener('change', quietly(changePortable));
  $('btn-open-mo2').addEventListener('click', quietly(openMo2));
}
