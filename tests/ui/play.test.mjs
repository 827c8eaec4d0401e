// The PLAY button: its states, the click flow with its blockers, installs with progress and the
// console, the launch watch, the launcher's self-update.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, locIn, text, isHidden, eventually } from './lib/fixture.mjs';
import { Rejection } from './lib/harness.mjs';
import { scriptInstall, signedInSettings } from './lib/native-double.mjs';

const { withPage } = usePage();

const OFFLINE = { ok: true, status: 'offline' };
const UPDATE_PENDING = { updateAvailable: true, serverVersion: '1.5.0' };
const LAUNCHED = { success: true };
// Signed in, with the game copy made: the troubleshooting actions that write into it are offered.
const signedInWithCopy = (s) => {
  signedInSettings(s);
  s.answer('game_isolated_status', () => s.native.answer('game_isolated_status'));
};

const play = (s) => s.page.locator('#btn-connect');
const label = (s) => play(s).textContent();
const warning = (s) => text(s.page, '#connect-warning');

async function tick(s, ms) {
  await s.page.clock.runFor(ms);
  await s.settle();
}

describe('button states', () => {
  const rows = [
    ['game running', (s) => s.answer('game_is_running', true), '\u23F3 ', 'play.gameRunning', false, 'play.gameRunningTitle'],
    ['launcher update', (s) => s.answer('app_check_update', { current: '3.0.7', latest: '3.1.0', hasUpdate: true }),
      '\u2913 ', 'play.updateLauncher', true, 'play.updateLauncherTitle'],
    ['no game copy', (s) => s.answer('game_isolated_status', { enabled: true, ready: false, base: '', dir: '' }),
      '\u2699 ', 'play.install', true, 'play.installTitle'],
    ['client files outdated', (s) => s.answer('files_update_check', UPDATE_PENDING), '\u2913 ', 'play.update', true, 'play.updateTitle'],
    ['server offline', (s) => s.answer('api_status', OFFLINE), '', 'status.offline', false, 'play.offlineTitle'],
    ['ready', () => {}, '\u25BA ', 'play.play', true, null],
  ];
  for (const [name, setup, glyph, key, enabled, title] of rows) {
    it(`shows the ${name} state`, async () => {
      await withPage(`state-${name.replace(/ /g, '-')}`, { beforeLoad: setup }, async (s) => {
        await s.settle();
        const L = locIn(s.page);
        assert.equal(await label(s), glyph + await L(key));
        assert.equal(await play(s).isEnabled(), enabled);
        assert.equal(await play(s).getAttribute('title'), title === null ? null : await L(title));
      });
    });
  }
});

describe('blockers', () => {
  it('signed out with current files: installs nothing, asks for the login and shows PLAY again at once', async () => {
    await withPage('blocker-login', {}, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      const runs = scriptInstall(s);
      const refresh = s.hold('game_isolated_status');
      await play(s).click();
      await s.waitForCalls('game_isolated_status', s.callsOf('game_isolated_status').length);
      await eventually(async () => (await warning(s)) === await L('play.loginFirst'));
      // The refresh after the click still waits for its answer; the button is already back.
      assert.equal(await label(s), '\u25BA ' + await L('play.play'));
      assert.equal(await play(s).isEnabled(), true);
      refresh.resolve({ enabled: false, ready: false, base: '', dir: '' });
      await s.settle();
      assert.equal(runs.length, 0);
      assert.equal(s.callsOf('launch_skse').length, 0);
      assert.equal(await warning(s), await L('play.loginFirst'));
    });
  });

  it('signed out with an update pending: installs, then asks for the login and launches nothing', async () => {
    await withPage('blocker-login-update', { beforeLoad: (s) => s.answer('files_update_check', UPDATE_PENDING) }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      assert.equal(await label(s), '\u2913 ' + await L('play.update'));
      const runs = scriptInstall(s);
      await play(s).click();
      await eventually(async () => (await warning(s)) === await L('play.loginFirst'));
      await s.settle();
      assert.deepEqual(runs, [{ mode: 'auto', opts: {} }]);
      assert.equal(s.callsOf('launch_skse').length, 0);
    });
  });

  it('signed in with the server offline and an update pending: installs, then says the server is offline', async () => {
    await withPage('blocker-offline', {
      beforeLoad: (s) => {
        signedInSettings(s);
        s.answer('api_status', OFFLINE);
        s.answer('files_update_check', UPDATE_PENDING);
      },
    }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      assert.equal(await play(s).isEnabled(), true, 'an update stays possible while the server is down');
      const runs = scriptInstall(s);
      await play(s).click();
      await eventually(async () => (await warning(s)) === await L('play.serverOffline'));
      await s.settle();
      assert.equal(runs.length, 1);
      assert.equal(s.callsOf('launch_skse').length, 0);
    });
  });

  it('lets a player the server refuses take a launcher update and install files, but not play', async () => {
    await withPage('blocker-refused', {
      beforeLoad: (s) => {
        signedInSettings(s);
        s.answer('api_serverinfo', { name: 'Tolvane', locked: false, allowed: false, sessionValid: true });
        s.answer('app_check_update', { current: '3.0.7', latest: '3.1.0', hasUpdate: true });
      },
    }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      assert.equal(await label(s), '\u2913 ' + await L('play.updateLauncher'));
      assert.equal(await play(s).isEnabled(), true);
      assert.equal(await warning(s), await L('play.notWhitelisted'));

      s.answer('app_check_update', { current: '3.0.7', latest: '3.0.7', hasUpdate: false });
      s.answer('files_update_check', UPDATE_PENDING);
      await s.page.evaluate(async () => {
        await checkLauncherUpdate();
        await refreshPlayState();
      });
      await s.settle();
      assert.equal(await label(s), '\u2913 ' + await L('play.update'));
      assert.equal(await play(s).isEnabled(), true);
      const runs = scriptInstall(s);
      s.answer('files_update_check', { updateAvailable: false, serverVersion: '1.5.0' });
      await play(s).click();
      await eventually(async () => (await warning(s)) === await L('play.notWhitelisted'));
      await s.settle();
      assert.equal(runs.length, 1);
      assert.equal(s.callsOf('launch_skse').length, 0);
      // Files current now: the refused player's PLAY is shut.
      assert.equal(await label(s), '\u25BA ' + await L('play.play'));
      assert.equal(await play(s).isDisabled(), true);
    });
  });

  it('refuses while a troubleshooting action runs, and opens the settings without a game folder', async () => {
    await withPage('blocker-repair', { beforeLoad: signedInWithCopy }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      const gate = s.hold('install_skse');
      await s.page.click('#btn-gear');
      await s.page.click('.modal-tab[data-tab="trouble"]');
      await s.page.click('#btn-install-skse');
      await s.page.click('#modal-close');
      const mark = s.calls.length;
      await play(s).click();
      assert.equal(await warning(s), await L('play.repairRunning', { action: await L('trouble.installSkse') }));
      gate.resolve({ success: true });
      await s.settle();
      assert.ok(!s.calls.slice(mark).some((c) => c.cmd === 'install_start' || c.cmd === 'settings_load'));

      s.answer('settings_load', () => ({ ...s.native.answer('settings_load'), skyrimPath: '' }));
      await play(s).click();
      await s.settle();
      assert.equal(await warning(s), await L('play.detectFailed'));
      assert.equal(await isHidden(s.page, '#modal-settings'), false);
    });
  });
});

describe('warning strip', () => {
  const noGameFolder = (s) => {
    signedInSettings(s);
    s.answer('settings_load', () => ({ ...s.native.answer('settings_load'), skyrimPath: '', discordUser: { username: 'Eirik' } }));
  };
  const pressPlay = async (s) => {
    await play(s).click();
    await s.settle();
  };
  // Each row: how the page comes to state a condition, and how that condition ends.
  const rows = [
    ['no game folder, then Detect finds one', 'play.detectFailed', noGameFolder, pressPlay, async (s) => {
      s.answer('game_detect_path', { path: '/detected/Skyrim' });
      await s.page.click('#btn-detect-path');
      await s.settle();
      await s.page.click('#modal-close');
    }],
    ['no game folder, then Browse picks one', 'play.detectFailed', noGameFolder, pressPlay, async (s) => {
      s.answer('dialog_open_folder', '/picked/Skyrim');
      await s.page.click('#btn-browse');
      await s.settle();
      await s.page.click('#modal-close');
    }],
    ['a troubleshooting action, then it ends', ['play.repairRunning', { action: 'Install SKSE' }], signedInWithCopy, async (s) => {
      s.gate = s.hold('install_skse');
      await s.page.click('#btn-gear');
      await s.page.click('.modal-tab[data-tab="trouble"]');
      await s.page.click('#btn-install-skse');
      await s.page.click('#modal-close');
      await play(s).click();
    }, async (s) => {
      s.gate.resolve({ success: true });
      await s.settle();
    }],
    ['the server offline, then back', 'play.serverOffline', (s) => {
      signedInSettings(s);
      s.answer('api_status', OFFLINE);
      s.answer('files_update_check', UPDATE_PENDING);
    }, async (s) => {
      scriptInstall(s);
      await pressPlay(s);
    }, async (s) => {
      s.answer('api_status', { ok: true, status: 'online' });
      await s.page.evaluate(() => checkServerStatus());
      await s.settle();
    }],
    ['a locked server, then signed out', 'play.locked', (s) => {
      signedInSettings(s);
      s.answer('api_serverinfo', { name: 'Tolvane', locked: true, allowed: false, sessionValid: true });
    }, async () => {}, async (s) => {
      await s.page.click('.discord-topbar-logout');
      await s.settle();
    }],
  ];

  for (const [i, [name, key, beforeLoad, show, end]] of rows.entries()) {
    it(`takes back its text once the condition has ended: ${name}`, async () => {
      await withPage(`strip-condition-${i + 1}`, { beforeLoad }, async (s) => {
        await s.settle();
        const L = locIn(s.page);
        await show(s);
        await eventually(async () => (await warning(s)) === await L(...[].concat(key)));
        await end(s);
        assert.equal(await warning(s), '');
        assert.equal(await s.page.locator('#connect-warning').isVisible(), false);
        assert.equal(await play(s).isEnabled(), true);
      });
    });
  }
});

describe('install and launch', () => {
  it('installs with progress, launches, watches the game and returns to PLAY when it ends', async () => {
    await withPage('happy-path', { clock: true, beforeLoad: (s) => signedInSettings(s) }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      scriptInstall(s, { complete: null });
      s.answer('launch_skse', LAUNCHED);
      await play(s).click();
      await s.waitForCalls('install_start');
      assert.equal(await label(s), '\u2699 ' + await L('play.checkingFiles'));
      assert.equal(await play(s).isDisabled(), true);

      await s.emit('install:progress', { phase: 'download', file: 'SkyUI 40%', index: 1, total: 3, skipped: false });
      assert.equal(await label(s), '\u2913 ' + await L('play.downloading'));
      assert.equal(await warning(s), 'SkyUI 40%');
      await s.emit('install:progress', { phase: 'mods', file: 'SkyUI', index: 2, total: 3, skipped: false });
      assert.equal(await label(s), '\u2699 ' + await L('play.installing'));
      assert.equal(await text(s.page, '#install-progress'), await L('progress.mods', { index: 2, total: 3, file: 'SkyUI' }));
      await s.emit('install:progress', { phase: 'verify', index: 3, total: 3 });
      assert.equal(await label(s), '\u2699 ' + await L('play.installing'));
      assert.equal(await isHidden(s.page, '#connect-warning') || (await warning(s)) === '', true);
      assert.equal(await text(s.page, '#install-progress'), await L('progress.verify', { index: 3, total: 3 }));

      await s.emit('install:complete', { success: true, upToDate: false, modsTotal: 3, warning: 'one mod skipped' });
      await s.settle();
      assert.equal(s.callsOf('launch_skse').length, 1);
      assert.equal(await label(s), '\u25BA ' + await L('play.launching'));
      assert.equal(await play(s).isDisabled(), true);
      assert.equal(await warning(s), '\u26A0 one mod skipped', 'the install warning stays during the launch');

      s.answer('game_is_running', true);
      await tick(s, 2000);
      assert.equal(await label(s), '\u23F3 ' + await L('play.gameRunning'));
      s.answer('game_is_running', false);
      await tick(s, 10000);
      assert.equal(await label(s), '\u25BA ' + await L('play.play'));
      assert.equal(await play(s).isEnabled(), true);
    });
  });

  it('gives up the launch watch after 30 seconds without a game', async () => {
    await withPage('launch-timeout', { clock: true, beforeLoad: (s) => signedInSettings(s) }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      scriptInstall(s);
      s.answer('launch_skse', LAUNCHED);
      await play(s).click();
      await s.waitForCalls('launch_skse');
      await s.settle();
      for (let waited = 0; waited < 30000; waited += 2000) {
        assert.equal(await label(s), '\u25BA ' + await L('play.launching'), 'still watching at ' + waited);
        await tick(s, 2000);
      }
      await tick(s, 2000);
      assert.equal(await warning(s), await L('play.timeout'));
      assert.equal(await label(s), '\u25BA ' + await L('play.play'));
      assert.equal(await play(s).isEnabled(), true);
    });
  });

  it('ends the flow as failed when install_start is refused, and PLAY works again', async () => {
    await withPage('install-refused', { beforeLoad: (s) => signedInSettings(s) }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      scriptInstall(s, { start: new Rejection('The installer could not start.') });
      await play(s).click();
      await eventually(async () => (await warning(s)) === 'The installer could not start.');
      await s.settle();
      assert.equal(await label(s), '\u25BA ' + await L('play.play'));
      assert.equal(await play(s).isEnabled(), true);
      const runs = scriptInstall(s);
      s.answer('launch_skse', { success: false, error: 'Not ready to launch.' });
      await play(s).click();
      await eventually(async () => (await warning(s)) === 'Not ready to launch.');
      assert.equal(runs.length, 1, 'the page did not think an install was still running');
    });
  });

  it('makes the missing game copy first, showing its progress, and saves the portable switch', async () => {
    await withPage('game-copy', {
      beforeLoad: (s) => {
        signedInSettings(s);
        s.answer('game_isolated_status', { enabled: true, ready: false, base: '', dir: '' });
      },
    }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      const gate = s.hold('game_create_isolated');
      const runs = scriptInstall(s);
      s.answer('launch_skse', { success: false, error: 'stop here' });
      await play(s).click();
      await s.waitForCalls('game_create_isolated');
      assert.equal(await label(s), '\u2699 ' + await L('play.installing'));
      await s.emit('isolated:progress', 'Copying Skyrim.esm');
      assert.equal(await warning(s), 'Copying Skyrim.esm');
      s.answer('game_isolated_status', { enabled: true, ready: true, base: '/b', dir: '/b/skyrim' });
      gate.resolve({ success: true, dir: '/b' });
      await eventually(async () => (await warning(s)) === 'stop here');
      assert.deepEqual(s.callsOf('game_create_isolated')[0].args, { baseDir: null, opts: {} });
      assert.ok(s.callsOf('settings_save').some((c) => c.args.data.isolatedGame === true));
      assert.equal(runs.length, 1);
      // The copy's progress subscription is gone.
      await s.emit('isolated:progress', 'late');
      assert.equal(await warning(s), 'stop here');
    });
  });

  it('drops the copy progress subscription also when the copy command is refused', async () => {
    await withPage('game-copy-refused', {
      beforeLoad: (s) => {
        signedInSettings(s);
        s.answer('game_isolated_status', { enabled: true, ready: false, base: '', dir: '' });
        s.answer('game_create_isolated', new Rejection('disk full'));
      },
    }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      await play(s).click();
      await eventually(async () => (await warning(s)) === 'disk full');
      await s.settle();
      await s.emit('isolated:progress', 'late');
      assert.equal(await warning(s), 'disk full');
      assert.equal(await label(s), '\u2699 ' + await L('play.install'));
      assert.equal(await play(s).isEnabled(), true);
    });
  });
});

describe('console', () => {
  it('keeps the last 300 permanent lines and the transient line after them', async () => {
    await withPage('console', {}, async (s) => {
      await s.settle();
      await s.emit('install:progress', { phase: 'mods', file: 'first live', index: 0, total: 0 });
      await s.page.evaluate(() => {
        for (let i = 0; i < 350; i++) installLog('line ' + i);
        installLive('live');
      });
      const lines = (await text(s.page, '#install-progress')).split('\n');
      assert.equal(lines.length, 301);
      assert.equal(lines[0], 'line 50');
      assert.equal(lines[299], 'line 349');
      assert.equal(lines[300], 'live');
      await s.page.evaluate(() => installLog('after'));
      const again = (await text(s.page, '#install-progress')).split('\n');
      assert.deepEqual(again.slice(-2), ['live', 'after'], 'a pending transient line becomes permanent');
      assert.equal(again.length, 300);
    });
  });
});

describe('launcher self-update', () => {
  it('shows the download within 0 to 100 percent, and after a failure PLAY retries', async () => {
    await withPage('self-update', {
      beforeLoad: (s) => s.answer('app_check_update', { current: '3.0.7', latest: '3.1.0', hasUpdate: true }),
    }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      const gate = s.hold('app_install_update');
      await play(s).click();
      await s.waitForCalls('app_install_update');
      const version = s.page.locator('#launcher-version');
      assert.equal(await version.textContent(), await L('update.downloading'));
      assert.equal(await label(s), '\u2913 ' + await L('play.updatingLauncher'));
      assert.equal(await play(s).isDisabled(), true);
      const cases = [
        [{ phase: 'download', received: 50, total: 200 }, await L('update.downloadingPct', { pct: 25 })],
        [{ phase: 'download', received: 1, total: 0 }, await L('update.downloadingPct', { pct: 25 })],
        [{ phase: 'download', received: 900, total: 200 }, await L('update.downloadingPct', { pct: 100 })],
        [{ phase: 'download', received: -5, total: 200 }, await L('update.downloadingPct', { pct: 0 })],
        [{ phase: 'extract' }, await L('update.unpacking')],
        [{ phase: 'install' }, await L('update.installing')],
      ];
      for (const [payload, shown] of cases) {
        await s.emit('update:progress', payload);
        assert.equal(await version.textContent(), shown, JSON.stringify(payload));
      }
      gate.resolve({ ok: false, error: 'signature mismatch' });
      await s.settle();
      assert.equal(await warning(s), await L('update.failed', { error: 'signature mismatch' }));
      assert.equal(await version.textContent(), '\u2B06 ' + await L('update.available'));
      assert.equal(await label(s), '\u2913 ' + await L('play.updateLauncher'));
      assert.equal(await play(s).isEnabled(), true);

      s.answer('app_install_update', new Rejection('no network'));
      await play(s).click();
      await s.settle();
      assert.equal(s.callsOf('app_install_update').length, 2);
      assert.equal(await warning(s), await L('update.failed', { error: 'no network' }));
      assert.equal(await play(s).isEnabled(), true);
    });
  });
});
