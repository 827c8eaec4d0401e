/* The settings dialog: opening and closing, its tabs, loading the settings, and the Install
   Options tab (game folder, base folder, mod manager, portable copy and the status rows). */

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
  adoptDiscordUser(s.discordUser);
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

