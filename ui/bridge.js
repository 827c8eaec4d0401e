// electronAPI: the renderer's only door to the native side. Each method is one command call,
// one event subscription, one window action, or the removal of one channel's subscriptions.
'use strict';

(function () {
  const shell = window.__TOLVANE__;
  const unlisteners = new Map();

  // Calls whose answer the page has not taken in yet: tests wait for this to reach the number of
  // answers they hold back, rather than for a quiet moment.
  window.__TOLVANE_PENDING__ = 0;
  const finished = () => {
    window.__TOLVANE_PENDING__ -= 1;
  };
  const call = (cmd, args) => {
    const answer = shell.invoke(cmd, args === undefined ? {} : args);
    window.__TOLVANE_PENDING__ += 1;
    answer.then(finished, finished);
    return answer;
  };
  const orNull = (v) => (v === undefined || v === null || v === '' ? null : v);
  const orEmpty = (v) => (v === undefined || v === null ? {} : v);

  // The shell hands each handler the event's payload; the unlisten function may come as a promise.
  function subscribe(channel, callback) {
    const pending = Promise.resolve(shell.listen(channel, (payload) => callback(payload)));
    if (!unlisteners.has(channel)) unlisteners.set(channel, []);
    unlisteners.get(channel).push(pending);
  }

  function unsubscribeAll(channel) {
    const pending = unlisteners.get(channel) || [];
    unlisteners.set(channel, []);
    for (const p of pending) {
      p.then((unlisten) => {
        if (typeof unlisten === 'function') unlisten();
      });
    }
  }

  window.electronAPI = {
    minimize: () => shell.window.minimize(),
    maximize: () => shell.window.toggleMaximize(),
    close: () => shell.window.close(),

    loadSettings: () => call('settings_load'),
    saveSettings: (data) => call('settings_save', { data }),
    openFolder: (title) => call('dialog_open_folder', { title: orNull(title) }),
    detectSkyrimPath: () => call('game_detect_path'),
    checkSkyrimPath: (dir) => call('game_check_path', { dir }),
    graphicsLoad: () => call('graphics_load'),
    graphicsSave: (g) => call('graphics_save', { g }),
    graphicsSaveFov: (v) => call('graphics_save_fov', { v: Number(v) }),
    hotkeysLoad: () => call('hotkeys_load'),
    hotkeysSave: (h) => call('hotkeys_save', { h }),
    gameHotkeysLoad: () => call('game_hotkeys_load'),
    gameHotkeysSave: (keys) => call('game_hotkeys_save', { keys }),
    fetchStatus: () => call('api_status'),
    fetchNews: () => call('api_news'),
    fetchServerInfo: () => call('api_serverinfo'),
    fetchModlist: () => call('api_modlist'),
    discordLogin: () => call('discord_login'),
    discordLogout: () => call('discord_logout'),
    checkUpdate: () => call('app_check_update'),
    installUpdate: () => call('app_install_update'),
    openExternal: (url) => call('open_external', { url }),
    launchSkse: () => call('launch_skse'),
    filesUpdateCheck: () => call('files_update_check'),
    gameIsRunning: () => call('game_is_running'),
    startInstall: (mode, opts) => call('install_start', { mode, opts: orEmpty(opts) }),
    cancelInstall: () => call('install_cancel'),
    installMo2Only: (opts) => call('install_mo2_only', { opts: orEmpty(opts) }),
    installSkse: (opts) => call('install_skse', { opts: orEmpty(opts) }),
    installMasters: (opts) => call('install_masters', { opts: orEmpty(opts) }),
    nexusGetUser: () => call('nexus_get_user'),
    nexusLogout: () => call('nexus_logout'),
    nexusLogin: () => call('nexus_login'),
    isolatedStatus: () => call('game_isolated_status'),
    installStatus: () => call('install_status'),
    createIsolated: (baseDir, opts) =>
      call('game_create_isolated', { baseDir: orNull(baseDir), opts: orEmpty(opts) }),
    mo2Status: () => call('mo2_status'),
    mo2Open: () => call('mo2_open'),
    openFolderOf: (kind) => call('folder_open', { kind }),

    onUpdateProgress: (callback) => subscribe('update:progress', callback),
    onInstallProgress: (callback) => subscribe('install:progress', callback),
    onInstallComplete: (callback) => subscribe('install:complete', callback),
    onIsolatedProgress: (callback) => subscribe('isolated:progress', callback),
    removeIsolatedListeners: () => unsubscribeAll('isolated:progress'),
  };

  // The frameless window moves when its title bar is dragged by an empty spot; controls inside
  // the bar keep their clicks.
  const NOT_DRAG = 'button, a, input, select, img, .topbar-logo, .topbar-nav, .topbar-right';
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest('[data-drag-region]');
    if (!region || e.target.closest(NOT_DRAG)) return;
    e.preventDefault();
    if (e.detail >= 2) shell.window.toggleMaximize();
    else shell.window.startDragging();
  });
})();
