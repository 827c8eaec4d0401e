/* Status and server: the server badge, the server information, the launcher update notice and
   the server picker in the bottom bar. */

const STATUS_POLL_MS = 10000;
const UPDATE_POLL_MS = 30000;

let serverOnline = true;
let backendWasReachable = null;
let launcherUpdateReady = false;
let pickerServers = [];
let pickerActiveId = '';
// What the last status poll said about the server it asked for: the picker's line for that server
// (its dot and its players) follows it rather than the list's older word, so it never contradicts
// the badge and PLAY, nor itself.
let polledStatus = null;
// Each change of the active server starts a new turn; its save must land before a poll asks the
// native side about it, which reads the stored server. An answer from an earlier turn, or from a
// poll sent while the save was on its way, speaks of another server than the active one.
let serverTurn = 0;
let serverSaving = false;
// Why the last choice of server was not saved, '' when it was.
let serverSaveRefused = '';
// The active server's information: the readings on their way, and whether the last one failed
// (said once in the strip; each status poll asks again until one succeeds).
let serverInfoAsking = 0;
let serverInfoUnread = false;

// Taken as a per-server question is sent: answers whether its answer still speaks of the active
// server. The native side asks about the stored server, so a question sent while a switch was
// being saved, or before a later switch, is about another one.
function serverQuestion() {
  const asked = pickerActiveId;
  const turn = serverTurn;
  const settled = !serverSaving;
  return () => settled && turn === serverTurn && (asked === '' || asked === pickerActiveId);
}

async function checkServerStatus() {
  const asked = pickerActiveId;
  const current = serverQuestion();
  const res = await answerOrNull(electronAPI.fetchStatus);
  if (!current()) return;
  const backendUp = isObject(res) && res.ok === true;
  const online = backendUp && res.status === 'online';
  if (online !== serverOnline) {
    serverOnline = online;
    updatePlayButton();
  }
  // Asked before the list was known, the poll asked about the stored server, which the list now names.
  polledStatus = { id: asked === '' ? pickerActiveId : asked, online, players: online ? res.players : null };
  paintActiveServerLine();
  const badge = $('badge-status');
  const players = $('badge-players');
  if (!online) {
    badge.classList.remove('online');
    $('badge-label').textContent = loc('status.offline');
    players.hidden = true;
  } else {
    badge.classList.add('online');
    $('badge-label').textContent = loc('status.online');
    if (res.players !== null && res.players !== undefined) {
      const queued = Number(res.queued);
      players.textContent = queued > 0
        ? loc('status.playersQueued', { players: asText(res.players), queued: asText(res.queued) })
        : loc('status.players', { players: asText(res.players) });
      players.hidden = false;
    } else {
      players.hidden = true;
    }
  }
  if (backendUp && backendWasReachable === false) {
    loadNews();
    loadModlist();
    loadServerInfo();
    refreshPlayState();
  } else if (backendUp && serverAccessInfo === null && serverInfoAsking === 0) {
    // Asked again while the backend answers: a read that failed is not the server's last word.
    loadServerInfo();
  }
  backendWasReachable = backendUp;
}

async function loadServerInfo() {
  const current = serverQuestion();
  serverInfoAsking += 1;
  let info;
  try {
    info = await answerOrNull(electronAPI.fetchServerInfo);
  } finally {
    serverInfoAsking -= 1;
  }
  if (!current()) return;
  if (!isObject(info) || 'error' in info) {
    // Nothing is decided on it: the player hears once that it is not known, and the next status
    // poll asks again.
    if (!serverInfoUnread && serverAccessInfo === null) showError(loc('status.infoUnread'));
    serverInfoUnread = true;
    return;
  }
  serverInfoUnread = false;
  setClippedText($('footer-server-name'), asText(info.name));
  $('badge-locked').hidden = !info.locked;
  await applyServerAccess(info);
}

// A switch of server: nothing the server left answered (its access, its state and players, its
// client files and their update) speaks for the new one until it answers itself.
function forgetServerAnswers() {
  forgetServerAccess();
  serverInfoUnread = false;
  $('badge-locked').hidden = true;
  polledStatus = null;
  serverOnline = true;
  const badge = $('badge-status');
  badge.classList.remove('online');
  $('badge-label').textContent = loc('status.checking');
  $('badge-players').hidden = true;
  forgetClientFiles();
  updatePlayButton();
}

// What PLAY decides on: the active server's own word, asked now for what is not known of it yet.
async function askActiveServer() {
  const asks = [];
  if (polledStatus === null) asks.push(checkServerStatus());
  if (serverAccessInfo === null) asks.push(loadServerInfo());
  await Promise.all(asks);
}

async function checkLauncherUpdate() {
  const res = await answerOrNull(electronAPI.checkUpdate);
  const value = $('launcher-version');
  if (res === null || res === undefined || value.dataset.updating === '1') return;
  const before = launcherUpdateReady;
  if (isObject(res) && res.hasUpdate === true) {
    launcherUpdateReady = true;
    value.textContent = '\u2B06 ' + loc('update.available');
    value.classList.add('update-available');
    value.title = loc('update.launcherAvailable', { version: asText(res.latest) });
  } else {
    launcherUpdateReady = false;
    value.textContent = 'v' + asText(isObject(res) ? res.current : '');
    value.classList.remove('update-available');
    value.removeAttribute('title');
  }
  if (before !== launcherUpdateReady) updatePlayButton();
}


function setupServerPicker(servers, activeId) {
  if (Array.isArray(servers) && servers.length > 0) {
    $('footer-server-name').hidden = true;
    $('server-picker').hidden = false;
    pickerServers = servers;
    pickerActiveId = activeId === undefined || activeId === null ? '' : activeId;
    // A poll that answered before the page knew any server asked about the stored one.
    if (polledStatus !== null && polledStatus.id === '') polledStatus.id = pickerActiveId;
    renderServerPicker();
  } else {
    $('footer-server-name').hidden = false;
    $('server-picker').hidden = true;
    closeServerMenu();
  }
}

function activePickerServer() {
  const entries = pickerServers.filter(isObject);
  return entries.find((s) => s.id === pickerActiveId) || entries[0] || null;
}

// A server's line in the picker from one source: for the active server the last poll for it once
// one has answered, else the list. A poll without a count leaves the count to the list; with none
// in either, the line shows none.
function serverLine(server, active) {
  const polled = server === active && polledStatus !== null && polledStatus.id === pickerActiveId;
  const up = polled ? polledStatus.online : server.up === true;
  const online = polled && hasCount(polledStatus.players) ? polledStatus.players : server.online;
  let players = loc('picker.offline');
  if (up) {
    players = hasCount(online)
      ? loc('picker.players', {
        online: asText(online),
        max: hasCount(server.maxPlayers) ? asText(server.maxPlayers) : '?',
      })
      : '';
  }
  return { up, players };
}

function hasCount(v) {
  return asText(v) !== '' && typeof v !== 'boolean';
}

// Only the active server's line: the menu stays as it is, with the focus where the player has it.
function paintActiveServerLine() {
  const active = activePickerServer();
  if (!active) return;
  const line = serverLine(active, active);
  $('server-picker-dot').classList.toggle('online', line.up);
  const option = $('server-menu').querySelector('.server-option.selected');
  if (!option) return;
  option.querySelector('.server-dot').classList.toggle('online', line.up);
  option.querySelector('.server-option-players').textContent = line.players;
}

function renderServerPicker() {
  const active = activePickerServer();
  if (!active) return;
  setClippedText($('server-picker-name'), asText(active.name));
  const menu = $('server-menu');
  menu.replaceChildren();
  for (const server of pickerServers) {
    if (!isObject(server)) continue;
    const option = el('li', 'server-option' + (server === active ? ' selected' : ''));
    option.setAttribute('role', 'option');
    option.tabIndex = -1;
    option.setAttribute('aria-selected', server === active ? 'true' : 'false');
    option.dataset.id = asText(server.id);
    const line = serverLine(server, active);
    option.appendChild(el('span', 'server-dot' + (line.up ? ' online' : '')));
    const name = el('span', 'server-option-name');
    setClippedText(name, asText(server.name));
    option.appendChild(name);
    if (server.staffOnly === true) option.appendChild(el('span', 'server-option-tag', loc('picker.staff')));
    option.appendChild(el('span', 'server-option-players', line.players));
    option.addEventListener('click', (e) => {
      e.stopPropagation();
      chooseServer(server);
    });
    menu.appendChild(option);
  }
  $('server-picker-dot').classList.toggle('online', serverLine(active, active).up);
}

function serverOptions() {
  return Array.from($('server-menu').querySelectorAll('.server-option'));
}

// withFocus: opened from the keyboard, so the selected option takes the focus.
function openServerMenu(withFocus) {
  $('server-menu').hidden = false;
  $('server-picker-btn').setAttribute('aria-expanded', 'true');
  if (withFocus) {
    const options = serverOptions();
    const selected = options.find((o) => o.classList.contains('selected')) || options[0];
    if (selected) selected.focus();
  }
}

function closeServerMenu() {
  const menu = $('server-menu');
  const hadFocus = menu.contains(document.activeElement);
  menu.hidden = true;
  $('server-picker-btn').setAttribute('aria-expanded', 'false');
  if (hadFocus) $('server-picker-btn').focus();
}

// Arrow keys, Home and End move between the options; Enter or Space chooses one; Escape and Tab
// close the menu.
function onServerMenuKey(e) {
  const options = serverOptions();
  const at = options.indexOf(document.activeElement);
  const moveTo = (i) => {
    e.preventDefault();
    if (options.length) options[(i + options.length) % options.length].focus();
  };
  if (e.key === 'ArrowDown') moveTo(at + 1);
  else if (e.key === 'ArrowUp') moveTo(at <= 0 ? options.length - 1 : at - 1);
  else if (e.key === 'Home') moveTo(0);
  else if (e.key === 'End') moveTo(options.length - 1);
  else if ((e.key === 'Enter' || e.key === ' ') && at >= 0) {
    e.preventDefault();
    options[at].dispatchEvent(new MouseEvent('click', { bubbles: true }));
  } else if (e.key === 'Tab') closeServerMenu();
}

// The picker follows the actions' lock: a switch during an install, a repair, a launch or the
// game would install one server's mods and play on another. The tooltip says why.
function applyPickerLock() {
  const button = $('server-picker-btn');
  const reason = actionBlockReason();
  if (reason !== '') closeServerMenu();
  setDisabled(button, reason !== '');
  setTitle(button, reason);
}

async function chooseServer(server) {
  closeServerMenu();
  if (actionBlockReason() !== '') return;
  const id = server.id === undefined || server.id === null ? '' : server.id;
  const current = activePickerServer();
  if (server === current || id === pickerActiveId) return;
  pickerActiveId = id;
  serverTurn += 1;
  const turn = serverTurn;
  forgetServerAnswers();
  renderServerPicker();
  serverSaving = true;
  let error = null;
  try {
    error = await saveSettingsOf('activeServerId', { activeServerId: id });
  } finally {
    if (turn === serverTurn) serverSaving = false;
  }
  // A later choice's answer speaks for the picker.
  if (turn !== serverTurn || error === null) return;
  serverSaveRefused = error;
  if (error !== '') {
    // Said in the strip beside the picker, which shows the stored server again.
    const s = await storedSettings();
    if (s !== null) setupServerPicker(s.servers, s.activeServerId);
    showConditionWarning(error, () => serverSaveRefused === error, true);
  } else {
    reviewWarning();
  }
  checkServerStatus();
  loadServerInfo();
  loadModlist();
  refreshPlayState();
}

function wireServerPicker() {
  $('server-picker-btn').addEventListener('click', (e) => {
    e.stopPropagation();
    // A click made with Enter or Space carries no mouse press count.
    if ($('server-menu').hidden) openServerMenu(e.detail === 0);
    else closeServerMenu();
  });
  $('server-picker-btn').addEventListener('keydown', (e) => {
    if ((e.key === 'ArrowUp' || e.key === 'ArrowDown') && $('server-menu').hidden) {
      e.preventDefault();
      openServerMenu(true);
    }
  });
  $('server-menu').addEventListener('keydown', onServerMenuKey);
  document.addEventListener('click', () => {
    if (!$('server-menu').hidden) closeServerMenu();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !$('server-menu').hidden) closeServerMenu();
  });
}

