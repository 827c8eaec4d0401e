// A stand-in for the launcher's native side, answering the page's commands from a small state
// object. The harness uses it for every command whose native body is not served by the backend
// under test (see NATIVE_COMMANDS in harness.mjs); each test can override single answers.

// The same two servers as the fake community backend's sample data.
export const DEFAULT_SERVERS = [
  { id: 'tolvane', name: 'Tolvane', up: true, staffOnly: false, online: 42, maxPlayers: 150 },
  { id: 'tolvane-test', name: 'Tolvane Test Realm', up: false, staffOnly: true, online: 0, maxPlayers: 20 },
];

export function createNativeDouble() {
  const state = {
    settings: {
      skyrimPath: '/games/Skyrim Special Edition',
      baseDirPath: '/home/player/Tolvane',
      activeServerId: 'tolvane',
      mo2Enabled: true,
      isolatedGame: true,
      discordPresence: true,
      discordUser: null,
      folderWarnings: {},
      servers: DEFAULT_SERVERS,
      voice: {
        voiceInputDevice: null, voiceOutputDevice: null, voiceActivation: null,
        voiceThresholdDb: null, voiceGainDb: null, voiceOutputVolume: null,
      },
    },
    status: { ok: true, status: 'online', players: 12, queued: 0 },
    serverInfo: { name: 'Tolvane', locked: false, allowed: true, sessionValid: true },
    news: {
      ok: true,
      items: [
        { title: 'The Frost Moot', tag: 'EVENT', body: 'Gather at the longhouse when the moons rise.', date: '2025-11-02', image: '' },
        { title: 'Patch 1.4.2', body: 'Fixes to trading and the mail carriers.', date: '2025-10-28' },
      ],
    },
    modlist: {
      ok: true,
      items: [
        { name: 'Tarvo Client', enabled: true, required: true, source: 'backend', version: '5.1.0' },
        { name: 'SkyUI', enabled: true, required: true, source: 'nexus', nexusId: 12604, version: '5.2' },
        { name: 'Immersive Sounds', enabled: false, required: false, source: 'nexus', nexusId: '9999' },
      ],
    },
    update: { current: '3.0.7', latest: '3.0.7', hasUpdate: false, downloadUrl: null },
    nexusUser: null,
    gameRunning: false,
    isolated: { enabled: true, ready: true, base: '/home/player/Tolvane', dir: '/home/player/Tolvane/skyrim' },
    files: { updateAvailable: false, serverVersion: '1.4.2' },
    graphics: {
      ok: true, path: '/home/player/Tolvane/profiles/Tolvane/skyrimprefs.ini', exists: true,
      windowMode: 'borderless', width: '1920', height: '1080', invertY: false, fov: 80,
      texQuality: 'high', aa: 'taa', shadowQuality: 'high', decals: 'high', godrays: 'medium',
      distantDetail: 'high', objectFade: 'high', ssr: true, ao: true, precip: true, snow: true, lensFlare: true, hdr64: false,
    },
    hotkeys: {
      ok: true, path: '/games/Skyrim/Data/Platform/Plugins/tarvo5-client-settings.txt', exists: true,
      chatFocus: [28, 20], freeCursor: 64, voicePtt: 47, hideUi: 59, altInteract: 45, emoteWheel: 48,
    },
    gameHotkeys: { ok: true, path: '/games/Skyrim/Data/Interface/Controls/PC/controlmap.txt', exists: true, keys: {} },
  };

  const answers = {
    settings_load: () => ({ ...state.settings, multiServer: state.settings.servers.length > 1 }),
    settings_save: ({ data }) => {
      if (data && typeof data === 'object') Object.assign(state.settings, data);
      return null;
    },
    dialog_open_folder: () => null,
    game_detect_path: () => ({ path: state.settings.skyrimPath }),
    game_check_path: () => ({ warning: null }),
    graphics_load: () => state.graphics,
    graphics_save: () => ({ ok: true, path: state.graphics.path }),
    graphics_save_fov: () => ({ ok: true }),
    hotkeys_load: () => state.hotkeys,
    hotkeys_save: () => ({ ok: true, path: state.hotkeys.path }),
    game_hotkeys_load: () => state.gameHotkeys,
    game_hotkeys_save: () => ({ ok: true, path: state.gameHotkeys.path }),
    api_status: () => state.status,
    api_news: () => state.news,
    api_serverinfo: () => state.serverInfo,
    api_modlist: () => state.modlist,
    discord_login: () => ({ success: false, error: 'The Discord login was cancelled.' }),
    discord_logout: () => {
      state.settings.discordUser = null;
      return { success: true };
    },
    app_check_update: () => state.update,
    app_install_update: () => ({ ok: false, error: 'No installer published.' }),
    open_external: () => null,
    launch_skse: () => ({ success: false, error: 'Not ready to launch.' }),
    files_update_check: () => state.files,
    game_is_running: () => state.gameRunning,
    install_start: () => null,
    install_cancel: () => null,
    install_mo2_only: () => ({ success: true }),
    install_skse: () => ({ success: true }),
    install_masters: () => ({ success: true, cleaned: 0 }),
    nexus_get_user: () => state.nexusUser,
    nexus_logout: () => {
      state.nexusUser = null;
      return { success: true };
    },
    nexus_login: () => ({ success: false, error: 'The Nexus login was cancelled.' }),
    game_isolated_status: () => state.isolated,
    install_status: () => ({ skse: true, masters: true, modlist: true, filesVersion: '1.4.2' }),
    game_create_isolated: () => ({ success: true, dir: state.settings.baseDirPath }),
    mo2_status: () => ({ installed: true, version: '2.5.2', modCount: 42 }),
    mo2_open: () => ({ success: true }),
    folder_open: () => ({ success: true }),
  };

  return {
    state,
    has: (cmd) => Object.prototype.hasOwnProperty.call(answers, cmd),
    answer: (cmd, args) => structuredClone(answers[cmd](args || {})),
  };
}

// Scripts an install the way the native side reports one: install_start answers at once, then
// the progress payloads and the completion arrive as events. `start` may instead be a Rejection
// (the command refused) and `complete` null (no completion, the test sends it itself).
export function scriptInstall(session, { progress = [], complete = { success: true, upToDate: true, modsTotal: 3 }, start = null } = {}) {
  const runs = [];
  session.answer('install_start', (args) => {
    runs.push(args);
    if (start) return start;
    session.later(async () => {
      for (const payload of progress) {
        await session.deliver('install:progress', payload);
        await session.settleCalls();
      }
      if (complete) {
        await session.deliver('install:complete', complete);
        await session.settleCalls();
      }
    });
    return null;
  });
  return runs;
}

// The stored settings of a player signed in with Discord (access is then the server's say).
export function signedInSettings(session, user = { username: 'Eirik', tag: '', avatar: '' }) {
  session.answer('settings_load', () => ({ ...session.native.answer('settings_load'), discordUser: user }));
}
