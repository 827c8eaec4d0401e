// The launcher page's behaviour: start-up, polling, status panels, sign-in widgets, the server
// picker, the PLAY button's states, the settings dialog and its preferences tab. All state lives
// on the native side; this keeps only what the page shows. Outside text enters as text only.
'use strict';

/* ========================================================================================== */
/* Configuration                                                                              */
/* ========================================================================================== */

const EXTERNAL_URLS = {
  website: 'https://tolvane.com/',
  discord: 'https://discord.gg/tolvane',
  patreon: 'https://www.patreon.com/tolvane',
  legal: 'https://tolvane.com/legal/',
};
const NEXUS_PREMIUM_URL = 'https://www.nexusmods.com/premium';
const NEXUS_BASE = 'https://www.nexusmods.com/skyrimspecialedition/mods';

const STATUS_POLL_MS = 10000;
const GAME_POLL_MS = 10000;
const PLAY_STATE_POLL_MS = 30000;
const UPDATE_POLL_MS = 30000;
const LAUNCH_WATCH_MS = 2000;
const LAUNCH_TIMEOUT_MS = 30000;
const CONSOLE_MAX_LINES = 300;
const UNSUPPORTED_NOTICE_MS = 1000;

/* ========================================================================================== */
/* Page state                                                                                 */
/* ========================================================================================== */

let discordUser = null;
let serverLocked = false;
let serverAllowed = true;
let serverOnline = true;
let backendWasReachable = null;
let launcherUpdateReady = false;
let nexusUser = null;
let pickerServers = [];
let pickerActiveId = '';
let currentModlist = [];

let gameRunning = false;
let playBusy = false;
let isoReady = true;
let updateAvailable = false;
let launchStartedAt = 0;
let launchPollTimer = null;
let gamePollInFlight = false;
let installCompleteHandler = null;
let installProgressMirror = null;
let installLogLines = [];
let installLiveLine = '';

let repairRunning = false;
let mo2InstallRunning = false;

let activeCapture = null;
const voip = { input: '', output: '', activation: 'ptt', thresholdDb: -40, gainDb: 0, outputVolume: 100 };
let voipTest = null;

/* ========================================================================================== */
/* Small helpers                                                                              */
/* ========================================================================================== */

const $ = (id) => document.getElementById(id);

// Outside values become display text; objects never turn into "[object Object]".
function asText(v) {
  if (v === null || v === undefined) return '';
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return '';
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function setTitle(node, text) {
  if (text) node.title = text;
  else node.removeAttribute('title');
}

function showWarning(text) {
  const strip = $('connect-warning');
  strip.textContent = text;
  strip.classList.add('visible');
}

function clearWarning() {
  const strip = $('connect-warning');
  strip.classList.remove('visible');
  strip.textContent = '';
}

function warningText() {
  return $('connect-warning').textContent;
}

/* ========================================================================================== */
/* Server status, server information, launcher update notice                                  */
/* ========================================================================================== */

async function checkServerStatus() {
  const res = await electronAPI.fetchStatus();
  const backendUp = isObject(res) && res.ok === true;
  const online = backendUp && res.status === 'online';
  if (online !== serverOnline) {
    serverOnline = online;
    updatePlayButton();
  }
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
  }
  backendWasReachable = backendUp;
}

async function loadServerInfo() {
  const info = await electronAPI.fetchServerInfo();
  if (!isObject(info) || 'error' in info) return;
  $('footer-server-name').textContent = asText(info.name);
  serverLocked = !!info.locked;
  $('badge-locked').hidden = !serverLocked;
  if (info.sessionValid === false && discordUser) {
    await electronAPI.discordLogout();
    discordUser = null;
    serverAllowed = true;
    renderTopbarDiscord();
  } else {
    serverAllowed = info.allowed !== false;
  }
  updateLockState();
}

async function checkLauncherUpdate() {
  const res = await electronAPI.checkUpdate();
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

/* ========================================================================================== */
/* News and mod list                                                                          */
/* ========================================================================================== */

function panelError(container, message, retry) {
  const box = el('div', 'panel-error');
  box.appendChild(el('div', 'panel-error-text', message));
  const button = el('button', 'panel-error-retry', loc('panel.retry'));
  button.type = 'button';
  button.addEventListener('click', () => {
    button.disabled = true;
    button.textContent = loc('panel.retrying');
    retry();
  });
  box.appendChild(button);
  container.appendChild(box);
}

async function loadNews() {
  const res = await electronAPI.fetchNews();
  const grid = $('news-grid');
  grid.replaceChildren();
  if (!isObject(res) || res.ok !== true) {
    panelError(grid, loc('news.unreachable'), loadNews);
    return;
  }
  const items = Array.isArray(res.items) ? res.items : [];
  if (items.length === 0) {
    grid.appendChild(el('div', 'panel-empty', loc('news.empty')));
    return;
  }
  for (const raw of items) {
    const item = isObject(raw) ? raw : {};
    const card = el('div', 'news-card');
    const imageBox = el('div', 'news-card-image');
    if (typeof item.image === 'string' && item.image !== '') {
      const img = el('img');
      img.alt = asText(item.title);
      img.loading = 'lazy';
      img.addEventListener('error', () => { img.hidden = true; });
      img.src = item.image;
      imageBox.appendChild(img);
    }
    card.appendChild(imageBox);
    const body = el('div', 'news-card-body');
    const tag = asText(item.tag);
    body.appendChild(el('div', 'news-card-tag', tag !== '' ? tag : loc('news.defaultTag')));
    body.appendChild(el('div', 'news-card-title', asText(item.title)));
    const desc = asText(item.body);
    if (desc !== '') body.appendChild(el('div', 'news-card-desc', desc));
    body.appendChild(el('div', 'news-card-date', asText(item.date)));
    card.appendChild(body);
    grid.appendChild(card);
  }
}

async function loadModlist() {
  const res = await electronAPI.fetchModlist();
  const panel = $('modlist');
  const count = $('modlist-count');
  panel.replaceChildren();
  if (!isObject(res) || res.ok !== true) {
    currentModlist = [];
    count.textContent = '\u2014';
    panelError(panel, loc('modlist.unreachable'), loadModlist);
    return;
  }
  currentModlist = Array.isArray(res.items) ? res.items : [];
  if (currentModlist.length === 0) {
    count.textContent = loc('modlist.none');
    panel.appendChild(el('div', 'panel-empty', loc('modlist.empty')));
    return;
  }
  let enabled = 0;
  for (const raw of currentModlist) {
    const item = isObject(raw) ? raw : {};
    if (item.enabled === true) enabled += 1;
    panel.appendChild(buildModRow(item));
  }
  count.textContent = loc('modlist.enabled', { enabled, total: currentModlist.length });
}

function buildModRow(item) {
  const on = item.enabled === true;
  const row = el('div', 'modlist-item' + (on ? '' : ' modlist-item--disabled'));
  row.appendChild(el('span', 'mod-dot ' + (on ? 'mod-dot--enabled' : 'mod-dot--disabled')));
  const name = asText(item.name);
  const nameSpan = el('span', 'mod-name', name);
  nameSpan.title = name;
  row.appendChild(nameSpan);
  row.appendChild(item.required === true
    ? el('span', 'mod-badge mod-badge--required', loc('modlist.required'))
    : el('span', 'mod-badge mod-badge--optional', loc('modlist.optional')));
  const nexusId = asText(item.nexusId);
  if (item.source === 'backend') {
    const auto = el('span', 'mod-badge mod-badge--auto', loc('modlist.auto'));
    auto.title = loc('modlist.autoTitle');
    row.appendChild(auto);
  } else if (item.source === 'nexus' && /^[0-9]+$/.test(nexusId)) {
    // Only an all-digit id goes into the address, so the link always stays on the mod pages.
    const link = el('a', 'mod-nexus-link', loc('modlist.nexus'));
    link.title = loc('modlist.nexusTitle');
    link.tabIndex = 0;
    link.addEventListener('click', (e) => {
      e.preventDefault();
      electronAPI.openExternal(NEXUS_BASE + '/' + nexusId);
    });
    row.appendChild(link);
  }
  const version = asText(item.version);
  if (version !== '') row.appendChild(el('span', 'mod-version', 'v' + version));
  return row;
}

/* ========================================================================================== */
/* Server picker                                                                              */
/* ========================================================================================== */

function setupServerPicker(servers, activeId) {
  if (Array.isArray(servers) && servers.length > 0) {
    $('footer-server-name').hidden = true;
    $('server-picker').hidden = false;
    pickerServers = servers;
    pickerActiveId = activeId === undefined || activeId === null ? '' : activeId;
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

function renderServerPicker() {
  const active = activePickerServer();
  if (!active) return;
  $('server-picker-name').textContent = asText(active.name);
  $('server-picker-dot').classList.toggle('online', active.up === true);
  const menu = $('server-menu');
  menu.replaceChildren();
  for (const server of pickerServers) {
    if (!isObject(server)) continue;
    const option = el('li', 'server-option' + (server === active ? ' selected' : ''));
    option.setAttribute('role', 'option');
    option.setAttribute('aria-selected', server === active ? 'true' : 'false');
    option.dataset.id = asText(server.id);
    option.appendChild(el('span', 'server-dot' + (server.up === true ? ' online' : '')));
    option.appendChild(el('span', 'server-option-name', asText(server.name)));
    if (server.staffOnly === true) option.appendChild(el('span', 'server-option-tag', loc('picker.staff')));
    const players = server.up === true
      ? loc('picker.players', {
        online: server.online === undefined || server.online === null ? 0 : asText(server.online),
        max: server.maxPlayers === undefined || server.maxPlayers === null ? '?' : asText(server.maxPlayers),
      })
      : loc('picker.offline');
    option.appendChild(el('span', 'server-option-players', players));
    option.addEventListener('click', (e) => {
      e.stopPropagation();
      chooseServer(server);
    });
    menu.appendChild(option);
  }
}

function openServerMenu() {
  $('server-menu').hidden = false;
  $('server-picker-btn').setAttribute('aria-expanded', 'true');
}

function closeServerMenu() {
  $('server-menu').hidden = true;
  $('server-picker-btn').setAttribute('aria-expanded', 'false');
}

async function chooseServer(server) {
  closeServerMenu();
  const id = server.id === undefined || server.id === null ? '' : server.id;
  const current = activePickerServer();
  if (server === current || id === pickerActiveId) return;
  pickerActiveId = id;
  renderServerPicker();
  await electronAPI.saveSettings({ activeServerId: id });
  checkServerStatus();
  loadServerInfo();
  loadModlist();
  refreshPlayState();
}

function wireServerPicker() {
  $('server-picker-btn').addEventListener('click', (e) => {
    e.stopPropagation();
    if ($('server-menu').hidden) openServerMenu();
    else closeServerMenu();
  });
  document.addEventListener('click', () => {
    if (!$('server-menu').hidden) closeServerMenu();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !$('server-menu').hidden) closeServerMenu();
  });
}

/* ========================================================================================== */
/* Sign-in widgets                                                                            */
/* ========================================================================================== */

function clearWarningStartingWith(prefix) {
  if (prefix !== '' && warningText().startsWith(prefix)) clearWarning();
}

function renderTopbarDiscord() {
  const slot = $('discord-topbar-slot');
  slot.replaceChildren();
  if (discordUser) {
    const user = isObject(discordUser) ? discordUser : {};
    const box = el('div', 'discord-topbar-user');
    if (typeof user.avatar === 'string' && user.avatar !== '') {
      const img = el('img', 'discord-topbar-avatar');
      img.alt = asText(user.username);
      img.src = user.avatar;
      box.appendChild(img);
    } else {
      box.appendChild(el('div', 'discord-topbar-avatar-placeholder', '\u2726'));
    }
    const name = asText(user.tag) || asText(user.username);
    box.appendChild(el('span', 'discord-topbar-name', loc('discord.user', { name })));
    const logout = el('button', 'discord-topbar-logout', '\u2715');
    logout.type = 'button';
    logout.title = loc('discord.logout');
    logout.addEventListener('click', async () => {
      await electronAPI.discordLogout();
      discordUser = null;
      serverAllowed = true;
      renderTopbarDiscord();
      updateLockState();
    });
    box.appendChild(logout);
    slot.appendChild(box);
    return;
  }
  const button = el('button', 'btn-discord-topbar', loc('discord.login'));
  button.type = 'button';
  button.addEventListener('click', async () => {
    button.disabled = true;
    button.textContent = loc('discord.waiting');
    button.title = loc('discord.waitingTitle');
    clearWarningStartingWith(loc('discord.loginFailed', { error: '' }));
    const res = await electronAPI.discordLogin();
    if (isObject(res) && res.success === true) {
      discordUser = res.user || null;
      const info = await electronAPI.fetchServerInfo();
      serverAllowed = !(isObject(info) && info.allowed === false);
      renderTopbarDiscord();
      updateLockState();
    } else {
      button.disabled = false;
      button.textContent = loc('discord.login');
      button.removeAttribute('title');
      showWarning(loc('discord.loginFailed', { error: asText(isObject(res) ? res.error : '') }));
    }
  });
  slot.appendChild(button);
}

function renderPremiumNotice() {
  $('premium-notice').hidden = !!(nexusUser && isObject(nexusUser) && nexusUser.isPremium === true);
}

function renderTopbarNexus() {
  renderPremiumNotice();
  const slot = $('nexus-topbar-slot');
  slot.replaceChildren();
  if (nexusUser) {
    const user = isObject(nexusUser) ? nexusUser : {};
    const premium = user.isPremium === true;
    const box = el('div', 'discord-topbar-user nexus-topbar-user');
    if (typeof user.profileUrl === 'string' && user.profileUrl !== '') {
      const img = el('img', 'discord-topbar-avatar');
      img.alt = asText(user.name);
      img.src = user.profileUrl;
      box.appendChild(img);
    }
    const name = el('span', 'discord-topbar-name',
      loc('nexus.user', { name: asText(user.name) }) + (premium ? ' \u2605' : ''));
    name.title = loc(premium ? 'nexus.premiumTitle' : 'nexus.freeTitle');
    box.appendChild(name);
    const logout = el('button', 'discord-topbar-logout', '\u2715');
    logout.type = 'button';
    logout.title = loc('nexus.logout');
    logout.addEventListener('click', async () => {
      await electronAPI.nexusLogout();
      nexusUser = null;
      renderTopbarNexus();
    });
    box.appendChild(logout);
    slot.appendChild(box);
    return;
  }
  const button = el('button', 'btn-nexus-topbar', loc('nexus.login'));
  button.type = 'button';
  button.addEventListener('click', async () => {
    button.disabled = true;
    button.textContent = loc('nexus.waiting');
    button.title = loc('nexus.waitingTitle');
    clearWarningStartingWith(loc('nexus.loginFailed', { error: '' }));
    const res = await electronAPI.nexusLogin();
    if (isObject(res) && res.success === true) {
      nexusUser = res.user || null;
      renderTopbarNexus();
    } else {
      button.disabled = false;
      button.textContent = loc('nexus.login');
      button.removeAttribute('title');
      showWarning(loc('nexus.loginFailed', { error: asText(isObject(res) ? res.error : '') }));
    }
  });
  slot.appendChild(button);
}

/* ========================================================================================== */
/* PLAY button state, access rule, play-state refresh, running-game watch                     */
/* ========================================================================================== */

function setPlayLabel(text, tooltip) {
  const button = $('btn-connect');
  button.textContent = text;
  setTitle(button, tooltip);
}

function updatePlayButton() {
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

/* ========================================================================================== */
/* Install channels and the console                                                           */
/* ========================================================================================== */

function renderConsole() {
  const pre = $('install-progress');
  const lines = installLiveLine !== '' ? installLogLines.concat([installLiveLine]) : installLogLines;
  pre.textContent = lines.join('\n');
  pre.scrollTop = pre.scrollHeight;
}

function installLive(text) {
  installLiveLine = asText(text);
  renderConsole();
}

function installLog(text) {
  if (installLiveLine !== '') {
    installLogLines.push(installLiveLine);
    installLiveLine = '';
  }
  installLogLines.push(asText(text));
  if (installLogLines.length > CONSOLE_MAX_LINES) {
    installLogLines = installLogLines.slice(installLogLines.length - CONSOLE_MAX_LINES);
  }
  renderConsole();
  $('install-progress').scrollIntoView({ block: 'nearest' });
}

function formatInstallProgress(p) {
  const payload = isObject(p) ? p : {};
  const file = asText(payload.file);
  const index = asText(payload.index);
  const total = asText(payload.total);
  switch (payload.phase) {
    case 'download':
      return file;
    case 'mods':
      return Number(payload.total) > 0 ? loc('progress.mods', { index, total, file }) : file;
    case 'verify':
      return loc('progress.verify', { index, total });
    default:
      return loc('progress.step', { index, total, file });
  }
}

function installBusy() {
  if (installCompleteHandler) {
    installLog(loc('trouble.log.installBusy'));
    return true;
  }
  return false;
}

function runInstall(mode, opts, onComplete) {
  installCompleteHandler = onComplete;
  electronAPI.startInstall(mode, opts);
}

function wireInstallChannels() {
  electronAPI.onInstallProgress((payload) => {
    if (installProgressMirror) installProgressMirror(payload);
    installLive(formatInstallProgress(payload));
  });
  electronAPI.onInstallComplete((payload) => {
    const handler = installCompleteHandler;
    installCompleteHandler = null;
    installProgressMirror = null;
    if (handler) handler(payload);
  });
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

/* ========================================================================================== */
/* Settings dialog: opening, tabs, loading the settings, status rows                          */
/* ========================================================================================== */

function openModal() {
  $('modal-settings').hidden = false;
  loadSettings();
  loadGameSettingsTab();
  syncVoipTest();
}

function closeModal() {
  endCapture(true);
  $('modal-settings').hidden = true;
  stopVoipTest();
}

function selectTab(tab) {
  for (const t of document.querySelectorAll('.modal-tab')) t.classList.remove('active');
  for (const p of document.querySelectorAll('.tab-panel')) p.hidden = true;
  tab.classList.add('active');
  const panel = $('tab-' + tab.dataset.tab);
  if (panel) panel.hidden = false;
  if (tab.dataset.tab === 'settings') loadGameSettingsTab();
  syncVoipTest();
}

function wireModal() {
  $('btn-gear').addEventListener('click', openModal);
  $('modal-close').addEventListener('click', closeModal);
  $('modal-settings').addEventListener('click', (e) => {
    if (e.target === e.currentTarget) closeModal();
  });
  for (const tab of document.querySelectorAll('.modal-tab')) {
    tab.addEventListener('click', () => selectTab(tab));
  }
}

function mo2Selected() {
  return $('setting-mod-manager').value === 'mo2';
}

async function loadSettings() {
  const res = await electronAPI.loadSettings();
  const s = isObject(res) ? res : {};
  $('setting-skyrim-path').value = asText(s.skyrimPath);
  checkSkyrimPath();
  $('setting-base-dir').value = asText(s.baseDirPath);
  setupServerPicker(s.servers, s.activeServerId);
  if (s.discordUser) {
    discordUser = s.discordUser;
    renderTopbarDiscord();
  }
  $('setting-mod-manager').value = s.mo2Enabled === true ? 'mo2' : 'none';
  $('setting-isolated-game').checked = s.isolatedGame === true;
  applyModManager();
  refreshMo2Status();
  refreshIsolatedStatus();
  $('setting-discord-presence').checked = s.discordPresence === true;
  applyVoiceSettings(s.voice);
  return s;
}

async function checkSkyrimPath() {
  const warning = $('skyrim-path-warning');
  const dir = $('setting-skyrim-path').value.trim();
  if (dir === '') {
    warning.textContent = loc('options.detectFailed');
    warning.hidden = false;
    return;
  }
  const res = await electronAPI.checkSkyrimPath(dir);
  const text = isObject(res) ? asText(res.warning) : '';
  warning.textContent = text;
  warning.hidden = text === '';
}

function applyModManager() {
  const isolated = $('setting-isolated-game');
  if (mo2Selected()) {
    isolated.disabled = false;
    $('btn-open-mo2').disabled = false;
    $('mod-manager-hint').textContent = loc('options.mo2Hint');
  } else {
    isolated.checked = false;
    isolated.disabled = true;
    $('btn-open-mo2').disabled = true;
    $('mod-manager-hint').textContent = loc('options.directHint');
  }
}

function paintStatus(name, state, text) {
  const dot = $(name + '-status-dot');
  dot.classList.toggle('dot-ok', state === 'ok');
  dot.classList.toggle('dot-warn', state === 'warn');
  $(name + '-status-text').textContent = text;
}

async function refreshMo2Status() {
  lockGfx();
  const res = await electronAPI.mo2Status();
  const s = isObject(res) ? res : {};
  const vars = { version: asText(s.version), mods: asText(s.modCount) };
  if (s.installed !== true) paintStatus('mo2', 'none', loc('options.mo2Missing'));
  else if (!mo2Selected()) paintStatus('mo2', 'warn', loc('options.mo2Unused', vars));
  else paintStatus('mo2', 'ok', loc('options.mo2Active', vars));
}

async function refreshIsolatedStatus() {
  const res = await electronAPI.isolatedStatus();
  const s = isObject(res) ? res : {};
  const portable = $('setting-isolated-game').checked;
  $('isolated-install-group').hidden = !portable;
  $('btn-copy-game').hidden = !portable;
  $('btn-repair-game').hidden = !portable;
  if (s.ready !== true) {
    paintStatus('isolated', 'none', loc('options.copyMissing'));
  } else if (portable) {
    const dir = asText(s.base) !== '' ? asText(s.base) : asText(s.dir);
    paintStatus('isolated', 'ok', loc('options.installedAt', { dir }));
  }
  refreshDownloadModsState(s.ready === true);
  refreshInstallStatus();
}

function refreshDownloadModsState(copyReady) {
  if (mo2InstallRunning || repairRunning) return;
  const allowed = !$('setting-isolated-game').checked || copyReady;
  for (const id of ['btn-download-mods', 'btn-repair-modlist']) {
    const button = $(id);
    button.disabled = !allowed;
    setTitle(button, allowed ? '' : loc('options.copyFirst'));
  }
}

async function refreshInstallStatus() {
  const res = await electronAPI.installStatus();
  const s = isObject(res) ? res : {};
  paintStatus('skse', s.skse === true ? 'ok' : 'none', loc(s.skse === true ? 'options.skseOk' : 'options.skseMissing'));
  paintStatus('masters', s.masters === true ? 'ok' : 'none',
    loc(s.masters === true ? 'options.mastersOk' : 'options.mastersMissing'));
  const version = asText(s.filesVersion);
  let text = loc('options.modlistMissing');
  if (s.modlist === true) text = version !== '' ? loc('options.modlistOkVersion', { version }) : loc('options.modlistOk');
  paintStatus('modlist', s.modlist === true ? 'ok' : 'none', text);
}

/* ========================================================================================== */
/* Preferences: key tables                                                                    */
/* ========================================================================================== */

// KeyboardEvent.code to the DirectInput scan code the client and the game's key map use.
const KEY_TABLE = (() => {
  const rows = [];
  const add = (code, dik, label) => rows.push([code, dik, label]);
  const letters = { Q: 0x10, W: 0x11, E: 0x12, R: 0x13, T: 0x14, Y: 0x15, U: 0x16, I: 0x17, O: 0x18, P: 0x19,
    A: 0x1E, S: 0x1F, D: 0x20, F: 0x21, G: 0x22, H: 0x23, J: 0x24, K: 0x25, L: 0x26,
    Z: 0x2C, X: 0x2D, C: 0x2E, V: 0x2F, B: 0x30, N: 0x31, M: 0x32 };
  for (const [letter, dik] of Object.entries(letters)) add('Key' + letter, dik, letter);
  for (let d = 1; d <= 9; d++) add('Digit' + d, 0x01 + d, String(d));
  add('Digit0', 0x0B, '0');
  for (let f = 1; f <= 10; f++) add('F' + f, 0x3A + f, 'F' + f);
  add('F11', 0x57, 'F11');
  add('F12', 0x58, 'F12');
  const numpad = { 7: 0x47, 8: 0x48, 9: 0x49, 4: 0x4B, 5: 0x4C, 6: 0x4D, 1: 0x4F, 2: 0x50, 3: 0x51, 0: 0x52 };
  for (const [n, dik] of Object.entries(numpad)) add('Numpad' + n, dik, 'Numpad ' + n);
  add('Enter', 0x1C, 'Enter');
  add('Space', 0x39, 'Space');
  add('Tab', 0x0F, 'Tab');
  add('Backspace', 0x0E, 'Backspace');
  add('Insert', 0xD2, 'Insert');
  add('Delete', 0xD3, 'Delete');
  add('Home', 0xC7, 'Home');
  add('End', 0xCF, 'End');
  add('Pause', 0xC5, 'Pause');
  add('ShiftLeft', 0x2A, 'Left Shift');
  add('ControlLeft', 0x1D, 'Left Ctrl');
  add('AltLeft', 0x38, 'Left Alt');
  add('ShiftRight', 0x36, 'Right Shift');
  add('ControlRight', 0x9D, 'Right Ctrl');
  add('AltRight', 0xB8, 'Right Alt');
  add('CapsLock', 0x3A, 'Caps Lock');
  add('NumLock', 0x45, 'Num Lock');
  add('ScrollLock', 0x46, 'Scroll Lock');
  add('PrintScreen', 0xB7, 'Print Screen');
  add('Backquote', 0x29, 'Grave (~)');
  add('Minus', 0x0C, '-');
  add('Equal', 0x0D, '=');
  add('BracketLeft', 0x1A, '[');
  add('BracketRight', 0x1B, ']');
  add('Semicolon', 0x27, ';');
  add('Quote', 0x28, '\'');
  add('Backslash', 0x2B, '\\');
  add('Comma', 0x33, ',');
  add('Period', 0x34, '.');
  add('Slash', 0x35, '/');
  add('NumpadMultiply', 0x37, 'Numpad *');
  add('NumpadSubtract', 0x4A, 'Numpad -');
  add('NumpadAdd', 0x4E, 'Numpad +');
  add('NumpadDecimal', 0x53, 'Numpad .');
  add('NumpadDivide', 0xB5, 'Numpad /');
  add('NumpadEnter', 0x9C, 'Numpad Enter');
  add('ArrowUp', 0xC8, 'Up');
  add('ArrowDown', 0xD0, 'Down');
  add('ArrowLeft', 0xCB, 'Left');
  add('ArrowRight', 0xCD, 'Right');
  add('PageUp', 0xC9, 'Page Up');
  add('PageDown', 0xD1, 'Page Down');
  add('MetaLeft', 0xDB, 'Left Win');
  add('MetaRight', 0xDC, 'Right Win');
  add('ContextMenu', 0xDD, 'Menu');
  return rows;
})();
const KEY_BY_EVENT_CODE = new Map(KEY_TABLE.map(([code, dik, label]) => [code, { dik, label }]));
const KEY_LABEL_BY_DIK = new Map(KEY_TABLE.map(([, dik, label]) => [dik, label]));

// MouseEvent.button to code and label; left and right count only on game rows.
const MOUSE_TABLE = new Map([[1, [258, 'Middle Mouse']], [3, [259, 'Mouse 4']], [4, [260, 'Mouse 5']]]);
const GAME_MOUSE_TABLE = new Map([[0, [256, 'Left Mouse']], [2, [257, 'Right Mouse']], ...MOUSE_TABLE]);
const EXTRA_CODE_LABELS = new Map([[1, 'Esc'], [256, 'Left Mouse'], [257, 'Right Mouse'],
  [258, 'Middle Mouse'], [259, 'Mouse 4'], [260, 'Mouse 5'], [261, 'Mouse 6'], [262, 'Mouse 7'], [263, 'Mouse 8']]);

const KEY_ENTER = 28;

const SERVER_HOTKEYS = [
  { id: 'hk-chat', field: 'chatFocus', def: 20, label: 'prefs.hk.chat' },
  { id: 'hk-cursor', field: 'freeCursor', def: 64, label: 'prefs.hk.cursor' },
  { id: 'hk-voice-ptt', field: 'voicePtt', def: 47, label: 'prefs.hk.voicePtt' },
  { id: 'hk-hide-ui', field: 'hideUi', def: 59, label: 'prefs.hk.hideUi' },
  { id: 'hk-alt-interact', field: 'altInteract', def: 45, label: 'prefs.hk.altInteract' },
  { id: 'hk-emote-wheel', field: 'emoteWheel', def: 48, label: 'prefs.hk.emoteWheel' },
];

const GAME_HOTKEYS = [
  { id: 'ghk-forward', label: 'prefs.ghk.forward', event: 'Forward', def: 17 },
  { id: 'ghk-back', label: 'prefs.ghk.back', event: 'Back', def: 31 },
  { id: 'ghk-left', label: 'prefs.ghk.left', event: 'Strafe Left', def: 30 },
  { id: 'ghk-right', label: 'prefs.ghk.right', event: 'Strafe Right', def: 32 },
  { id: 'ghk-left-hand', label: 'prefs.ghk.leftHand', event: 'Left Attack/Block', def: 257 },
  { id: 'ghk-right-hand', label: 'prefs.ghk.rightHand', event: 'Right Attack/Block', def: 256 },
  { id: 'ghk-activate', label: 'prefs.ghk.activate', event: 'Activate', def: 18 },
  { id: 'ghk-ready', label: 'prefs.ghk.ready', event: 'Ready Weapon', def: 19 },
  { id: 'ghk-menu', label: 'prefs.ghk.menu', event: 'Tween Menu', def: 15 },
  { id: 'ghk-pov', label: 'prefs.ghk.pov', event: 'Toggle POV', def: 33 },
  { id: 'ghk-jump', label: 'prefs.ghk.jump', event: 'Jump', def: 57 },
  { id: 'ghk-sprint', label: 'prefs.ghk.sprint', event: 'Sprint', def: 56 },
  { id: 'ghk-shout', label: 'prefs.ghk.power', event: 'Shout', def: 44 },
  { id: 'ghk-sneak', label: 'prefs.ghk.sneak', event: 'Sneak', def: 29 },
  { id: 'ghk-run', label: 'prefs.ghk.run', event: 'Run', def: 42 },
  { id: 'ghk-always-run', label: 'prefs.ghk.alwaysRun', event: 'Toggle Always Run', def: 58 },
  { id: 'ghk-automove', label: 'prefs.ghk.automove', event: 'Auto-Move', def: 46 },
  { id: 'ghk-favorites', label: 'prefs.ghk.favorites', event: 'Favorites', def: 16 },
  { id: 'ghk-journal', label: 'prefs.ghk.journal', event: 'Journal', def: 36 },
  { id: 'ghk-system', label: 'prefs.ghk.system', event: 'Pause', def: 1 },
  { id: 'ghk-inventory', label: 'prefs.ghk.inventory', event: 'Quick Inventory', def: 23 },
  { id: 'ghk-magic', label: 'prefs.ghk.magic', event: 'Quick Magic', def: 25 },
  { id: 'ghk-stats', label: 'prefs.ghk.stats', event: 'Quick Stats', def: 53 },
  { id: 'ghk-map', label: 'prefs.ghk.map', event: 'Quick Map', def: 50 },
];

// Keys the client binds itself. Enter always focuses the chat; the movement keys cancel an emote,
// which only matters when a server hotkey sits on them.
const CLIENT_FIXED_KEYS = [
  { code: 28, label: 'prefs.hk.chat', allRows: true },
  ...[17, 30, 31, 32, 57, 19].map((code) => ({ code, label: 'prefs.hk.emoteCancel', allRows: false })),
];

function labelForCode(code) {
  if (code === 0) return loc('prefs.hk.none');
  if (KEY_LABEL_BY_DIK.has(code)) return KEY_LABEL_BY_DIK.get(code);
  if (EXTRA_CODE_LABELS.has(code)) return EXTRA_CODE_LABELS.get(code);
  return '0x' + Number(code).toString(16);
}

function isGameRow(button) {
  return button.id.startsWith('ghk-');
}

function codeOf(button) {
  const code = Number(button.dataset.code);
  return Number.isFinite(code) ? code : 0;
}

function setKey(button, code) {
  const value = typeof code === 'number' && Number.isFinite(code) ? code : 0;
  button.dataset.code = String(value);
  button.textContent = labelForCode(value);
  showHotkeyConflict();
}

function buildHotkeyTables() {
  const rows = $('ghk-rows');
  for (const row of GAME_HOTKEYS) {
    const group = el('div', 'settings-group');
    group.appendChild(el('label', 'setting-label', loc(row.label)));
    const button = el('button', 'setting-input hotkey-btn');
    button.type = 'button';
    button.id = row.id;
    group.appendChild(button);
    rows.appendChild(group);
  }
  for (const button of document.querySelectorAll('.hotkey-btn')) {
    button.dataset.code = '0';
    button.textContent = labelForCode(0);
    button.addEventListener('click', () => startCapture(button));
  }
  window.addEventListener('blur', () => endCapture(true));
}

/* ========================================================================================== */
/* Preferences: hotkey capture                                                                */
/* ========================================================================================== */

function startCapture(button) {
  endCapture(true);
  const game = isGameRow(button);
  const canUnbind = !game && button.id !== 'hk-alt-interact';
  const prompt = loc(canUnbind ? 'prefs.hk.pressUnbind' : 'prefs.hk.press');
  const capture = {
    button, previous: codeOf(button), onKey: null, onMouse: null, onContext: null, noticeTimer: null, prompt,
  };

  capture.onKey = (e) => {
    e.preventDefault();
    e.stopImmediatePropagation();
    if (e.code === 'Escape') {
      endCapture(true);
    } else if (e.code === 'Backspace' && !game) {
      endCapture(!canUnbind);
      if (canUnbind) {
        setKey(button, 0);
        saveHotkeys(button);
      }
    } else if (KEY_BY_EVENT_CODE.has(e.code)) {
      endCapture(false);
      setKey(button, KEY_BY_EVENT_CODE.get(e.code).dik);
      saveHotkeys(button);
    } else {
      clearTimeout(capture.noticeTimer);
      button.textContent = loc('prefs.hk.unsupported');
      capture.noticeTimer = setTimeout(() => {
        capture.noticeTimer = null;
        if (activeCapture === capture) button.textContent = prompt;
      }, UNSUPPORTED_NOTICE_MS);
    }
  };

  capture.onMouse = (e) => {
    // A release on the dialog's close button or outside the box closes the dialog, never binds.
    const closing = e.target === $('modal-settings') || (e.target instanceof Node && $('modal-close').contains(e.target));
    const known = closing ? undefined : (game ? GAME_MOUSE_TABLE : MOUSE_TABLE).get(e.button);
    const onButton = e.target instanceof Node && button.contains(e.target);
    if (known) {
      e.preventDefault();
      e.stopImmediatePropagation();
      endCapture(false);
      swallowNextClick();
      setKey(button, known[0]);
      saveHotkeys(button);
    } else {
      endCapture(true);
      // Cancelling on the button itself must not start a fresh capture through its click.
      if (onButton) swallowNextClick();
    }
  };

  activeCapture = capture;
  button.classList.add('hotkey-btn--capturing');
  button.textContent = prompt;
  button.title = prompt;
  window.addEventListener('keydown', capture.onKey, true);
  window.addEventListener('mouseup', capture.onMouse, true);
  capture.onContext = (e) => e.preventDefault();
  window.addEventListener('contextmenu', capture.onContext, true);
}

let swallowTimer = null;
function swallowClick(e) {
  e.preventDefault();
  e.stopImmediatePropagation();
  releaseSwallow();
}
function releaseSwallow() {
  window.removeEventListener('click', swallowClick, true);
  window.removeEventListener('auxclick', swallowClick, true);
  clearTimeout(swallowTimer);
  swallowTimer = null;
}
// The click that follows a captured button release belongs to the capture, not to the page.
function swallowNextClick() {
  releaseSwallow();
  window.addEventListener('click', swallowClick, true);
  window.addEventListener('auxclick', swallowClick, true);
  swallowTimer = setTimeout(releaseSwallow, 0);
}

function endCapture(restore) {
  const capture = activeCapture;
  if (!capture) return;
  activeCapture = null;
  window.removeEventListener('keydown', capture.onKey, true);
  window.removeEventListener('mouseup', capture.onMouse, true);
  // The context menu of a right-button release that ended the capture arrives just after it.
  setTimeout(() => window.removeEventListener('contextmenu', capture.onContext, true), 0);
  clearTimeout(capture.noticeTimer);
  capture.noticeTimer = null;
  capture.button.classList.remove('hotkey-btn--capturing');
  capture.button.removeAttribute('title');
  if (restore) setKey(capture.button, capture.previous);
  capture.button.blur();
}

function saveHotkeys(button) {
  if (isGameRow(button)) {
    const keys = {};
    for (const row of GAME_HOTKEYS) {
      const code = codeOf($(row.id));
      if (code > 0) keys[row.event] = code;
    }
    electronAPI.gameHotkeysSave(keys).catch(() => {});
    return;
  }
  const chat = codeOf($('hk-chat'));
  const chatFocus = [KEY_ENTER];
  if (chat > 0 && chat !== KEY_ENTER) chatFocus.push(chat);
  const h = { chatFocus };
  for (const hk of SERVER_HOTKEYS) {
    if (hk.field !== 'chatFocus') h[hk.field] = codeOf($(hk.id));
  }
  electronAPI.hotkeysSave(h).catch(() => {});
}

function showHotkeyConflict() {
  const alt = codeOf($('hk-alt-interact'));
  const clash = alt > 0 && alt === codeOf($('ghk-activate'));
  $('hk-conflict').hidden = !clash;

  const uses = new Map();
  const buttons = SERVER_HOTKEYS.map((h) => $(h.id)).concat(GAME_HOTKEYS.map((g) => $(g.id)));
  for (const button of buttons) {
    if (!button) continue;
    const code = codeOf(button);
    if (code <= 0) continue;
    if (!uses.has(code)) uses.set(code, { server: false, game: false, names: new Set() });
    const use = uses.get(code);
    if (isGameRow(button)) use.game = true;
    else use.server = true;
    const label = button.previousElementSibling;
    use.names.add(label ? label.textContent : button.id);
  }
  const serverList = [];
  const gameList = [];
  for (const [code, use] of uses) {
    for (const fixed of CLIENT_FIXED_KEYS) {
      if (fixed.code === code && (fixed.allRows || use.server)) use.names.add(loc(fixed.label));
    }
    if (use.names.size < 2) continue;
    if (clash && code === alt && use.names.size === 2) continue;
    const text = labelForCode(code) + ' (' + Array.from(use.names).join(', ') + ')';
    if (use.server) serverList.push(text);
    if (use.game) gameList.push(text);
  }
  showDuplicateList($('hk-duplicate'), serverList);
  showDuplicateList($('ghk-duplicate'), gameList);
}

function showDuplicateList(node, list) {
  node.hidden = list.length === 0;
  node.textContent = list.length ? loc('prefs.hk.duplicate', { list: list.join('; ') }) : '';
}

/* ========================================================================================== */
/* Preferences: graphics and field of view                                                    */
/* ========================================================================================== */

const RESOLUTIONS = [
  ['16:9', ['1280x720', '1366x768', '1600x900', '1920x1080', '2560x1440', '3200x1800', '3840x2160']],
  ['16:10', ['1280x800', '1440x900', '1680x1050', '1920x1200', '2560x1600']],
  ['21:9', ['2560x1080', '3440x1440', '3840x1600', '5120x2160']],
  ['32:9', ['3840x1080', '5120x1440']],
  ['4:3', ['1024x768', '1280x960', '1600x1200']],
];

const GFX_SELECTS = [
  ['gfx-texquality', 'texQuality'],
  ['gfx-aa', 'aa'],
  ['gfx-shadowquality', 'shadowQuality'],
  ['gfx-decals', 'decals'],
  ['gfx-godrays', 'godrays'],
  ['gfx-distant', 'distantDetail'],
  ['gfx-fade', 'objectFade'],
];
const GFX_TOGGLES = [
  ['gfx-ssr', 'ssr'], ['gfx-ao', 'ao'], ['gfx-precip', 'precip'],
  ['gfx-snow', 'snow'], ['gfx-lensflare', 'lensFlare'], ['gfx-hdr64', 'hdr64'],
];

function parseResolution(text) {
  const m = /^([0-9]+)x([0-9]+)$/.exec(asText(text));
  if (!m) return null;
  const w = Number(m[1]);
  const h = Number(m[2]);
  return w > 0 && h > 0 ? { w, h } : null;
}

function aspectQuotient(name) {
  const [a, b] = name.split(':').map(Number);
  return a / b;
}

function aspectOf(w, h) {
  const q = w / h;
  let best = RESOLUTIONS[0][0];
  let bestDiff = Infinity;
  for (const [name] of RESOLUTIONS) {
    const diff = Math.abs(aspectQuotient(name) - q);
    if (diff < bestDiff) {
      best = name;
      bestDiff = diff;
    }
  }
  return best;
}

function fillResolutions(current) {
  const aspect = $('gfx-aspect').value;
  const entry = RESOLUTIONS.find(([name]) => name === aspect);
  const list = entry ? entry[1].slice() : [];
  const parsed = parseResolution(current);
  if (parsed && aspectOf(parsed.w, parsed.h) === aspect && !list.includes(current)) list.unshift(current);
  const select = $('gfx-resolution');
  select.replaceChildren();
  for (const res of list) {
    const option = el('option', '', res.replace('x', ' \u00D7 '));
    option.value = res;
    select.appendChild(option);
  }
  select.value = list.includes(current) ? current : list[list.length - 1];
}

// A value that no option has keeps the current choice; an empty select would save an empty text.
function setSelectValue(select, value) {
  const text = asText(value);
  if (text !== '' && Array.from(select.options).some((o) => o.value === text)) select.value = text;
}

function lockGfx() {
  const locked = !mo2Selected();
  const ids = ['gfx-windowmode', 'gfx-aspect', 'gfx-resolution']
    .concat(GFX_SELECTS.map(([id]) => id), GFX_TOGGLES.map(([id]) => id));
  for (const id of ids) $(id).disabled = locked;
  $('gfx-mo2-off').hidden = !locked;
}

function saveGraphics() {
  if ($('gfx-windowmode').disabled) return;
  const [width, height] = $('gfx-resolution').value.split('x');
  const g = {
    windowMode: $('gfx-windowmode').value,
    width: width || '',
    height: height || '',
    invertY: $('gfx-invert-y').checked,
    fov: $('gfx-fov').value,
  };
  for (const [id, field] of GFX_SELECTS) g[field] = $(id).value;
  for (const [id, field] of GFX_TOGGLES) g[field] = $(id).checked;
  electronAPI.graphicsSave(g).catch(() => {});
}

function wireGraphics() {
  const aspect = $('gfx-aspect');
  for (const [name] of RESOLUTIONS) {
    const option = el('option', '', name);
    option.value = name;
    aspect.appendChild(option);
  }
  aspect.value = '16:9';
  fillResolutions('1920x1080');
  aspect.addEventListener('change', () => {
    fillResolutions($('gfx-resolution').value);
    saveGraphics();
  });
  const saving = ['gfx-windowmode', 'gfx-resolution', 'gfx-invert-y']
    .concat(GFX_SELECTS.map(([id]) => id), GFX_TOGGLES.map(([id]) => id));
  for (const id of saving) $(id).addEventListener('change', saveGraphics);

  const fov = $('gfx-fov');
  fov.addEventListener('input', () => { $('gfx-fov-value').textContent = fov.value; });
  fov.addEventListener('change', async () => {
    $('gfx-fov-value').textContent = fov.value;
    let ok = false;
    try {
      const res = await electronAPI.graphicsSaveFov(fov.value);
      ok = isObject(res) && res.ok === true;
    } catch (err) {
      ok = false;
    }
    $('gfx-fov-error').hidden = ok;
  });
}

async function loadGameSettingsTab() {
  try {
    const g = await electronAPI.graphicsLoad();
    if (isObject(g) && g.ok === true) {
      setSelectValue($('gfx-windowmode'), asText(g.windowMode) !== '' ? g.windowMode : 'borderless');
      const current = asText(g.width) + 'x' + asText(g.height);
      const parsed = parseResolution(current);
      if (parsed) {
        $('gfx-aspect').value = aspectOf(parsed.w, parsed.h);
        fillResolutions(current);
      }
      $('gfx-invert-y').checked = g.invertY === true;
      for (const [id, field] of GFX_SELECTS) setSelectValue($(id), g[field]);
      for (const [id, field] of GFX_TOGGLES) $(id).checked = g[field] === true;
      if (typeof g.fov === 'number' && Number.isFinite(g.fov)) {
        $('gfx-fov').value = String(g.fov);
        $('gfx-fov-value').textContent = $('gfx-fov').value;
      }
      $('gfx-grid').hidden = g.exists !== true;
      $('gfx-missing').hidden = g.exists === true;
      lockGfx();
    }

    const gk = await electronAPI.gameHotkeysLoad();
    const gkShown = isObject(gk) && gk.ok === true && gk.exists === true;
    $('ghk-grid').hidden = !gkShown;
    $('ghk-missing').hidden = gkShown;
    if (isObject(gk) && gk.ok === true) {
      const keys = isObject(gk.keys) ? gk.keys : {};
      for (const row of GAME_HOTKEYS) {
        const code = Object.prototype.hasOwnProperty.call(keys, row.event) ? keys[row.event] : null;
        setKey($(row.id), typeof code === 'number' && code > 0 ? code : row.def);
      }
    }

    const hk = await electronAPI.hotkeysLoad();
    const hkShown = isObject(hk) && hk.ok === true && hk.exists === true;
    $('hk-grid').hidden = !hkShown;
    $('hk-missing').hidden = hkShown;
    if (isObject(hk) && hk.ok === true) {
      let chat = 20;
      if (Array.isArray(hk.chatFocus)) {
        const other = hk.chatFocus.find((c) => c !== KEY_ENTER);
        if (other !== undefined) chat = other;
        else if (hk.chatFocus.length > 0) chat = hk.chatFocus[0];
      }
      setKey($('hk-chat'), chat);
      for (const h of SERVER_HOTKEYS) {
        if (h.field === 'chatFocus') continue;
        const v = hk[h.field];
        setKey($(h.id), v === null || v === undefined ? h.def : v);
      }
    }
  } catch (err) {
    // The tab is best effort: a failed load leaves the remaining controls as they were.
  }
}

/* ========================================================================================== */
/* Preferences: presence and voice                                                            */
/* ========================================================================================== */

const VOIP_MIN_DB = -60;
const GAIN_MIN_DB = -20;
const GAIN_SPAN_DB = 40;
const VOIP_FFT = 1024;

function clamp01(x) {
  return Math.min(1, Math.max(0, x));
}

function roundHalfUp(x) {
  return Math.round(x) + 0;
}

function applyVoiceSettings(v) {
  const s = isObject(v) ? v : {};
  voip.input = typeof s.voiceInputDevice === 'string' ? s.voiceInputDevice : '';
  voip.output = typeof s.voiceOutputDevice === 'string' ? s.voiceOutputDevice : '';
  voip.activation = s.voiceActivation === 'vad' ? 'vad' : 'ptt';
  voip.thresholdDb = typeof s.voiceThresholdDb === 'number' ? s.voiceThresholdDb : -40;
  voip.gainDb = typeof s.voiceGainDb === 'number' ? s.voiceGainDb : 0;
  voip.outputVolume = typeof s.voiceOutputVolume === 'number' ? s.voiceOutputVolume : 100;
  // A running test already knows the devices; keep them instead of blanking the lists.
  fillVoipDevices(voipTest && voipTest.devices ? voipTest.devices : []);
  renderVoip();
}

function renderVoip() {
  $('voip-ptt').checked = voip.activation === 'ptt';
  $('voip-vad').checked = voip.activation === 'vad';
  $('voip-threshold-row').hidden = voip.activation !== 'vad';
  $('voip-threshold').style.left = (clamp01((voip.thresholdDb - VOIP_MIN_DB) / -VOIP_MIN_DB) * 100) + '%';
  $('voip-threshold-value').textContent = voip.thresholdDb + ' dB';
  const gain = $('voip-gain');
  gain.style.left = (clamp01((voip.gainDb - GAIN_MIN_DB) / GAIN_SPAN_DB) * 100) + '%';
  gain.title = loc('prefs.voice.gainDb', { db: (voip.gainDb > 0 ? '+' : '') + voip.gainDb });
  if (voipTest && voipTest.gain) voipTest.gain.gain.value = Math.pow(10, voip.gainDb / 20);
  $('voip-output-volume').value = String(voip.outputVolume);
  $('voip-output-volume-value').textContent = voip.outputVolume + '%';
}

function fillVoipSelect(select, devices, kind, saved) {
  const labels = [];
  for (const d of devices) {
    if (!d || d.kind !== kind || d.deviceId === 'default' || d.deviceId === 'communications') continue;
    if (typeof d.label === 'string' && d.label !== '' && !labels.includes(d.label)) labels.push(d.label);
  }
  if (saved !== '' && !labels.includes(saved)) labels.push(saved);
  select.replaceChildren();
  const def = el('option', '', loc('prefs.voice.systemDefault'));
  def.value = '';
  select.appendChild(def);
  for (const label of labels) {
    const option = el('option', '', label);
    option.value = label;
    select.appendChild(option);
  }
  select.value = saved;
}

function fillVoipDevices(devices) {
  fillVoipSelect($('voip-input'), devices, 'audioinput', voip.input);
  fillVoipSelect($('voip-output'), devices, 'audiooutput', voip.output);
}

function voipSectionVisible() {
  return !$('modal-settings').hidden && $('voip-collapse').open && !$('tab-settings').hidden;
}

function syncVoipTest() {
  if (voipSectionVisible()) startVoipTest();
  else stopVoipTest();
}

function releaseVoipTest(test) {
  if (test.raf) cancelAnimationFrame(test.raf);
  test.raf = 0;
  if (test.stream) for (const track of test.stream.getTracks()) track.stop();
  if (test.ctx) test.ctx.close().catch(() => {});
}

async function startVoipTest() {
  if (voipTest) return;
  const test = { stream: null, ctx: null, gain: null, analyser: null, buffer: null, raf: 0, devices: null };
  voipTest = test;
  $('voip-error').hidden = true;
  try {
    const known = await navigator.mediaDevices.enumerateDevices();
    const match = known.find((d) => d.kind === 'audioinput' && d.label !== '' && d.label === voip.input
      && d.deviceId !== 'default' && d.deviceId !== 'communications');
    const audio = match ? { deviceId: { exact: match.deviceId } } : true;
    const stream = await navigator.mediaDevices.getUserMedia({ audio, video: false });
    test.stream = stream;
    if (voipTest !== test) {
      releaseVoipTest(test);
      return;
    }
    const ctx = new AudioContext();
    test.ctx = ctx;
    ctx.resume().catch(() => {});
    const source = ctx.createMediaStreamSource(stream);
    test.gain = ctx.createGain();
    test.analyser = ctx.createAnalyser();
    test.analyser.fftSize = VOIP_FFT;
    source.connect(test.gain);
    test.gain.connect(test.analyser);
    test.buffer = new Float32Array(VOIP_FFT);
    renderVoip();
    const devices = await navigator.mediaDevices.enumerateDevices();
    if (voipTest !== test) return;
    test.devices = devices;
    fillVoipDevices(devices);
    runVoipMeter(test);
  } catch (err) {
    releaseVoipTest(test);
    if (voipTest !== test) return;
    voipTest = null;
    const message = err && err.message ? err.message : asText(err && err.name);
    const box = $('voip-error');
    box.textContent = loc('prefs.voice.micError', { error: message });
    box.hidden = false;
  }
}

function runVoipMeter(test) {
  const bar = $('voip-level');
  const readout = $('voip-level-value');
  const tick = () => {
    if (voipTest !== test) return;
    test.analyser.getFloatTimeDomainData(test.buffer);
    let sum = 0;
    for (const s of test.buffer) sum += s * s;
    const rms = Math.sqrt(sum / test.buffer.length);
    const level = Math.max(VOIP_MIN_DB, 20 * Math.log10(rms || 1e-8));
    bar.style.width = (clamp01((level - VOIP_MIN_DB) / -VOIP_MIN_DB) * 100) + '%';
    bar.classList.toggle('voip-level--open', voip.activation === 'vad' && level >= voip.thresholdDb);
    readout.textContent = Math.round(level) + ' dB';
    test.raf = requestAnimationFrame(tick);
  };
  test.raf = requestAnimationFrame(tick);
}

function stopVoipTest() {
  const test = voipTest;
  voipTest = null;
  if (test) releaseVoipTest(test);
  const bar = $('voip-level');
  bar.style.width = '0';
  bar.classList.remove('voip-level--open');
  $('voip-level-value').textContent = '';
}

function dragArrow(arrow, onMove, onDone) {
  let dragging = false;
  const place = (e) => {
    const rect = arrow.parentElement.getBoundingClientRect();
    onMove(clamp01(rect.width > 0 ? (e.clientX - rect.left) / rect.width : 0));
  };
  arrow.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    dragging = true;
    arrow.setPointerCapture(e.pointerId);
    place(e);
  });
  arrow.addEventListener('pointermove', (e) => {
    if (dragging) place(e);
  });
  const finish = () => {
    if (!dragging) return;
    dragging = false;
    onDone();
  };
  arrow.addEventListener('pointerup', finish);
  arrow.addEventListener('pointercancel', finish);
  arrow.addEventListener('lostpointercapture', finish);
}

function wirePresenceAndVoice() {
  $('setting-discord-presence').addEventListener('change', (e) => {
    electronAPI.saveSettings({ discordPresence: e.target.checked });
  });
  $('voip-collapse').addEventListener('toggle', syncVoipTest);
  $('voip-input').addEventListener('change', (e) => {
    voip.input = e.target.value;
    electronAPI.saveSettings({ voiceInputDevice: voip.input });
    stopVoipTest();
    syncVoipTest();
  });
  $('voip-output').addEventListener('change', (e) => {
    voip.output = e.target.value;
    electronAPI.saveSettings({ voiceOutputDevice: voip.output });
  });
  for (const radio of document.querySelectorAll('input[name="voip-activation"]')) {
    radio.addEventListener('change', () => {
      if (!radio.checked) return;
      voip.activation = radio.value === 'vad' ? 'vad' : 'ptt';
      renderVoip();
      electronAPI.saveSettings({ voiceActivation: voip.activation });
    });
  }
  const volume = $('voip-output-volume');
  volume.addEventListener('input', () => {
    voip.outputVolume = Number(volume.value);
    renderVoip();
  });
  volume.addEventListener('change', () => {
    voip.outputVolume = Number(volume.value);
    renderVoip();
    electronAPI.saveSettings({ voiceOutputVolume: voip.outputVolume });
  });
  dragArrow($('voip-threshold'), (p) => {
    voip.thresholdDb = roundHalfUp(VOIP_MIN_DB * (1 - p));
    renderVoip();
  }, () => electronAPI.saveSettings({ voiceThresholdDb: voip.thresholdDb }));
  dragArrow($('voip-gain'), (p) => {
    voip.gainDb = roundHalfUp(p * GAIN_SPAN_DB + GAIN_MIN_DB);
    renderVoip();
  }, () => electronAPI.saveSettings({ voiceGainDb: voip.gainDb }));
  renderVoip();
  fillVoipDevices([]);
}

/* ========================================================================================== */
/* Start-up                                                                                   */
/* ========================================================================================== */

// The web-font sheet arrives as "print" so nothing waits on it; it applies once it is here.
(function enableWebFont() {
  const link = $('webfont');
  if (!link) return;
  if (link.sheet) link.media = 'all';
  else link.addEventListener('load', () => { link.media = 'all'; }, { once: true });
})();

$('btn-minimize').addEventListener('click', () => electronAPI.minimize());
$('btn-maximize').addEventListener('click', () => electronAPI.maximize());
$('btn-close').addEventListener('click', () => electronAPI.close());

for (const link of document.querySelectorAll('.topnav-link[data-href], .legal-link[data-href]')) {
  const open = (e) => {
    e.preventDefault();
    const url = EXTERNAL_URLS[link.dataset.href];
    if (url) electronAPI.openExternal(url);
  };
  link.addEventListener('click', open);
  link.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') open(e);
  });
}

wireModal();
buildHotkeyTables();
wireGraphics();

wireServerPicker();

renderTopbarDiscord();

$('premium-link').addEventListener('click', (e) => {
  e.preventDefault();
  electronAPI.openExternal(NEXUS_PREMIUM_URL);
});
electronAPI.nexusGetUser().then((user) => {
  nexusUser = user === undefined ? null : user;
  renderTopbarNexus();
});

wirePresenceAndVoice();

wireInstallChannels();

setInterval(refreshPlayState, PLAY_STATE_POLL_MS);
setInterval(pollGameRunning, GAME_POLL_MS);
pollGameRunning();

$('btn-connect').addEventListener('click', onPlayClick);
wireUpdateProgress();

loadSettings();
checkServerStatus();
checkLauncherUpdate();
loadNews();
loadServerInfo();
loadModlist();

setInterval(checkServerStatus, STATUS_POLL_MS);
setInterval(checkLauncherUpdate, UPDATE_POLL_MS);

refreshPlayState();
