// What reaches the player: every per-server answer kept to the server it was asked about, no
// action offered that cannot run now, every message reachable from the dialog and read out once,
// texts whole, controls named by their words and readable. At the smallest window (1024x600) and
// the starting one (1280x720) where the size matters, against the real headless backend.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { usePage, locIn, text, eventually } from './lib/fixture.mjs';
import { readFileSync } from 'node:fs';
import { deferred, defaultGameFiles } from './lib/harness.mjs';
import { SOURCE_DIR } from './lib/double-server.mjs';
import { measuredContrast } from './lib/pixels.mjs';
import { ax } from './lib/accessibility.mjs';
import { signedInSettings, scriptInstall } from './lib/native-double.mjs';

const { withPage } = usePage();

const SIZES = [[1024, 600], [1280, 720]];
const PLAY_READY = () => document.getElementById('btn-connect').textContent === '\u25BA ' + loc('play.play');
// The session's default deadline, which only bounds a hang: a loaded machine may take long to show a state.
const until = (s, fn, arg) => s.page.waitForFunction(fn, arg);

// Every call of cmd from here waits for the answer the test gives it, in the order it chooses:
// the returned list holds one gate per call, in the order the calls went out.
function queued(s, cmd) {
  const asked = [];
  s.answer(cmd, (args, entry) => {
    entry.held = true;
    const gate = deferred();
    asked.push(gate);
    return gate.promise;
  });
  return asked;
}

async function openTab(s, tab) {
  if (await s.page.locator('#modal-settings').isHidden()) await s.page.click('#btn-gear');
  await s.page.click(`.modal-tab[data-tab="${tab}"]`);
  await until(s, (t) => !document.getElementById('tab-' + t).hidden, tab);
}

async function pickServer(s, n, name) {
  await s.page.click('#server-picker-btn');
  await s.page.click(`#server-menu .server-option:nth-child(${n})`);
  await until(s, (t) => document.getElementById('server-picker-name').textContent === t, name);
}

describe('per-server answers', () => {
  const OPEN = { name: 'Tolvane Test Realm', locked: false, allowed: true, sessionValid: true };
  const LOCKED = { name: 'Tolvane', locked: true, allowed: false, sessionValid: true };
  const ONE_MOD = { ok: true, items: [{ name: 'Realm Mod', enabled: true, required: true, source: 'backend' }] };
  const TWO_MODS = { ok: true, items: [{ name: 'Left Mod A', enabled: true, required: true, source: 'backend' },
    { name: 'Left Mod B', enabled: true, required: true, source: 'backend' }] };
  const goDown = async (s) => {
    s.answer('api_status', { ok: false, error: 'unreachable' });
    await s.page.evaluate(() => checkServerStatus());
    await until(s, () => !document.getElementById('badge-status').classList.contains('online'));
    s.answer('api_status', { ok: true, status: 'online', players: 3, queued: 0 });
  };
  // [case, what sends the pair for the server left: [serverinfo, modlist] call indexes, or a step]
  const CASES = [
    ['the start-up', async () => 0],
    ['a reconnect', async (s, info, mods) => {
      info[0].resolve(LOCKED);
      mods[0].resolve(TWO_MODS);
      await s.settle();
      await goDown(s);
      await s.page.evaluate(() => { checkServerStatus(); });
      await eventually(() => info.length === 2 && mods.length === 2);
      return 1;
    }],
  ];
  for (const [name, stale] of CASES) {
    it(`leaves the server picked to its own answers when ${name}'s pair for the server left comes last`, async () => {
      let info;
      let mods;
      await withPage(`reach-late-${name.split(' ').pop()}`, {
        clock: true,
        beforeLoad: (s) => {
          signedInSettings(s);
          info = queued(s, 'api_serverinfo');
          mods = queued(s, 'api_modlist');
        },
      }, async (s) => {
        const L = locIn(s.page);
        await until(s, () => !document.getElementById('server-picker').hidden);
        await eventually(() => info.length === 1 && mods.length === 1);
        const left = await stale(s, info, mods);
        await pickServer(s, 2, 'Tolvane Test Realm');
        await eventually(() => info.length === left + 2 && mods.length === left + 2);
        info[left + 1].resolve(OPEN);
        mods[left + 1].resolve(ONE_MOD);
        await until(s, () => document.querySelectorAll('#modlist .modlist-item').length === 1);
        info[left].resolve(LOCKED);
        mods[left].resolve(TWO_MODS);
        await s.settle();
        assert.equal(await s.page.locator('#badge-locked').isHidden(), true, 'no lock badge');
        assert.deepEqual(await s.page.locator('#modlist .mod-name').allTextContents(), ['Realm Mod']);
        assert.equal(await text(s.page, '#modlist-count'), await L('modlist.enabled', { enabled: 1, total: 1 }));
        await until(s, PLAY_READY);
        assert.equal(await s.page.locator('#btn-connect').isDisabled(), false);
        assert.notEqual(await text(s.page, '#connect-warning'), await L('play.locked'));
      });
    });
  }
});

describe('no action offered that cannot run now', () => {
  const ACTIONS = ['btn-install-mo2', 'btn-copy-game', 'btn-clean-masters', 'btn-install-skse',
    'btn-download-mods', 'btn-repair-modlist', 'btn-repair-game'];
  // Each control shown that starts an install, a repair or Mod Organizer 2: [id, disabled, tooltip].
  const held = (s) => s.page.evaluate((ids) => ids.concat(['btn-open-mo2', 'server-picker-btn'])
    .map((id) => document.getElementById(id)).filter((b) => !b.hidden).map((b) => [b.id, b.disabled, b.title]), ACTIONS);

  it('keeps the server picker shut through PLAY\'s install, so the server installed for is the one launched', async () => {
    await withPage('reach-picker-install', {
      beforeLoad: (s) => {
        signedInSettings(s);
        s.answer('files_update_check', { updateAvailable: true, serverVersion: '1.5.0' });
      },
    }, async (s) => {
      const L = locIn(s.page);
      await until(s, () => document.getElementById('btn-connect').textContent === '\u2913 ' + loc('play.update')
        && !document.getElementById('server-picker').hidden);
      await s.settle();
      scriptInstall(s, { complete: null });
      s.answer('launch_skse', { success: true });
      await s.page.click('#btn-connect');
      await s.waitForCalls('install_start');
      const reason = await L('trouble.installRunningTitle');
      await until(s, (t) => document.getElementById('server-picker-btn').disabled
        && document.getElementById('server-picker-btn').title === t, reason);
      await s.page.click('#server-picker-btn', { force: true });
      assert.equal(await s.page.locator('#server-menu').isHidden(), true, 'the menu stays shut');
      // Nor does a choice made by other means go through.
      await s.page.evaluate(() => chooseServer(pickerServers[1]));
      await s.deliver('install:complete', { success: true, upToDate: true, modsTotal: 3 });
      await s.waitForCalls('launch_skse');
      await s.settle();
      const order = s.calls.filter((c) => c.cmd === 'install_start' || c.cmd === 'launch_skse'
        || (c.cmd === 'settings_save' && c.args.data && 'activeServerId' in c.args.data)).map((c) => c.cmd);
      assert.deepEqual(order, ['install_start', 'launch_skse']);
      assert.equal(await text(s.page, '#server-picker-name'), 'Tolvane');
    });
  });

  // [state, how it comes, the reason the controls give]
  const STATES = [
    ['the game runs', async (s) => {
      s.answer('game_is_running', true);
      await s.page.evaluate(() => pollGameRunning());
    }, 'trouble.gameRunningTitle'],
    ['a launch is watched', async (s) => {
      await s.page.evaluate(() => startLaunchWatch());
    }, 'play.launchingTitle'],
  ];
  for (const [state, come, key] of STATES) {
    it(`offers no install, repair, Mod Organizer 2 or server switch while ${state}, and says why`, async () => {
      await withPage(`reach-held-${state.split(' ').pop()}`, {
        clock: true,
        beforeLoad: (s) => s.answer('mo2_status', { installed: true, version: '2.5.2', modCount: 3 }),
      }, async (s) => {
        const L = locIn(s.page);
        await until(s, PLAY_READY);
        await s.page.click('#btn-gear');
        await s.page.click('.modal-tab[data-tab="trouble"]');
        await s.settle();
        const free = await held(s);
        assert.deepEqual(free.filter(([, off]) => off), [], 'all offered before');
        await come(s);
        const reason = await L(key);
        await until(s, (r) => document.getElementById('btn-repair-game').title === r, reason);
        await s.settle();
        assert.deepEqual(await held(s), free.map(([id]) => [id, true, reason]));
        assert.equal(await text(s.page, '#trouble-actions-why'), reason);
        assert.ok((await text(s.page, '#mod-manager-hint')).endsWith(reason));
        // Pressed anyway (a stale click, a script), nothing starts.
        const before = s.calls.length;
        await s.page.evaluate(() => document.getElementById('btn-repair-game').click());
        await s.page.evaluate(() => openMo2());
        await s.settle();
        assert.deepEqual(s.calls.slice(before).map((c) => c.cmd).filter((c) => c !== 'game_is_running'), []);
      });
    });
  }

  it('offers Open and Configure Mod Manager only once Mod Organizer 2 is installed, saying why', async () => {
    await withPage('reach-mo2-missing', {
      beforeLoad: (s) => s.answer('mo2_status', { installed: false }),
    }, async (s) => {
      const L = locIn(s.page);
      await until(s, PLAY_READY);
      await s.page.click('#btn-gear');
      const why = await L('options.openMo2Missing');
      await until(s, (t) => document.getElementById('btn-open-mo2').disabled
        && document.getElementById('mod-manager-hint').textContent.endsWith(t), why);
      assert.equal(await text(s.page, '#mo2-status-text'), await L('options.mo2Missing'));
      s.answer('mo2_status', { installed: true, version: '2.5.2', modCount: 3 });
      await s.page.evaluate(() => refreshMo2Status());
      await until(s, () => !document.getElementById('btn-open-mo2').disabled);
      assert.equal(await text(s.page, '#mod-manager-hint'), await L('options.mo2Hint'));
    });
  });

  it('offers Cancel Install once: a second press sends nothing more', async () => {
    await withPage('reach-cancel-once', {}, async (s) => {
      const L = locIn(s.page);
      await until(s, PLAY_READY);
      scriptInstall(s, { complete: null });
      await s.page.click('#btn-gear');
      await s.page.click('.modal-tab[data-tab="trouble"]');
      await until(s, () => !document.getElementById('btn-download-mods').disabled);
      await s.page.click('#btn-download-mods');
      await s.waitForCalls('install_start');
      await until(s, (t) => document.getElementById('btn-download-mods').textContent === t, await L('trouble.cancel'));
      await s.page.click('#btn-download-mods');
      await s.waitForCalls('install_cancel');
      await until(s, (t) => document.getElementById('btn-download-mods').textContent === t
        && document.getElementById('btn-download-mods').disabled, await L('trouble.cancelling'));
      await s.page.click('#btn-download-mods', { force: true });
      await s.page.evaluate(() => runModlist(document.getElementById('btn-download-mods'), false));
      await s.settle();
      assert.equal(s.callsOf('install_cancel').length, 1);
      const cancelling = await L('trouble.log.cancelling');
      assert.equal((await text(s.page, '#install-progress')).split('\n').filter((l) => l === cancelling).length, 1);
      await s.emit('install:complete', { success: false, error: await L('installer.cancelled') });
      await until(s, (t) => document.getElementById('btn-download-mods').textContent === t
        && !document.getElementById('btn-download-mods').disabled, await L('trouble.downloadMods'));
    });
  });
});

describe('messages a listening player gets', () => {
  const refusedConfig = {
    files: {
      ...defaultGameFiles(),
      [join('AppData', 'Tolvane Launcher', 'config.json')]: JSON.stringify({ skyrimPath: 'Games/Skyrim Special Edition' }),
    },
    settings: { skyrimPath: undefined },
  };
  // [reason PLAY opens the dialog for, backend, the dialog's copy of the strip: role, text check;
  // null when the field's own notice says it and the copy is left empty, so it is heard once]
  const REDIRECTS = [
    ['no game folder', { settings: { skyrimPath: '' } }, null, null],
    ['a refused stored game folder', refusedConfig, 'alert', (t) => t.startsWith('Games/Skyrim Special Edition')],
  ];
  for (const [reason, backend, role, says] of REDIRECTS) {
    it(`reads PLAY's reason in the dialog it opens, and as the focused field's description (${reason})`, async () => {
      await withPage(`reach-redirect-${reason.split(' ').pop()}`, { backend }, async (s) => {
        await until(s, PLAY_READY);
        await s.settle();
        await s.page.click('#btn-connect');
        await until(s, () => document.activeElement.id === 'setting-skyrim-path'
          && !document.getElementById('skyrim-path-warning').hidden);
        await s.settle();
        if (role === null) {
          assert.equal(await s.page.locator('#modal-warning').isHidden(), true, 'no copy beside the field\'s notice');
        } else {
          const copy = await ax(s, '#modal-warning');
          assert.equal(copy.ignored, false, 'in the tree');
          assert.equal(copy.role, role);
          assert.ok(await s.page.evaluate(says, await text(s.page, '#modal-warning')), await text(s.page, '#modal-warning'));
        }
        const field = await ax(s, '#setting-skyrim-path');
        assert.equal(field.description, await text(s.page, '#skyrim-path-warning'));
        assert.notEqual(field.description, '');
        assert.equal((await ax(s, '#skyrim-path-warning')).role, 'alert');
        await s.screenshot(`reach-redirect-${reason.split(' ').pop()}`);
      });
    });
  }

  // [control, tab, how its save is refused, how it is changed, its notice]
  const REFUSED = 'The disk is full.';
  const SAVES = [
    ['the portable switch', 'install', (s) => s.answer('settings_save', { error: REFUSED }),
      (s) => s.page.click('#setting-isolated-game'), '#setting-isolated-game', '#portable-error'],
    ['the mod manager', 'install', (s) => s.answer('settings_save', { error: REFUSED }),
      (s) => s.page.selectOption('#setting-mod-manager', 'none'), '#setting-mod-manager', '#mod-manager-error'],
    ['rich presence', 'settings', async (s) => {
      s.answer('settings_save', { error: REFUSED });
      await s.page.click('.settings-collapse:first-of-type > summary');
    }, (s) => s.page.click('#setting-discord-presence'), '#setting-discord-presence', '#presence-error'],
    ['a graphics choice', 'settings', (s) => s.answer('graphics_save', { ok: false, error: REFUSED }),
      (s) => s.page.selectOption('#gfx-texquality', 'low'), '#gfx-texquality', '#gfx-save-error'],
    ['the field of view', 'settings', (s) => s.answer('graphics_save_fov', { ok: false, error: REFUSED }),
      async (s) => {
        await s.page.focus('#gfx-fov');
        await s.page.keyboard.press('ArrowRight');
      }, '#gfx-fov', '#gfx-fov-error'],
  ];
  for (const [name, tab, refuse, change, control, notice] of SAVES) {
    it(`ties a refused save's reason to its control as an alert (${name})`, async () => {
      await withPage(`reach-refused-${name.split(' ').pop()}`, {}, async (s) => {
        await until(s, PLAY_READY);
        await openTab(s, tab);
        await s.settle();
        await refuse(s);
        await change(s);
        await until(s, ([n, t]) => document.querySelector(n).textContent === t && !document.querySelector(n).hidden, [notice, REFUSED]);
        await s.page.focus(control);
        assert.equal((await ax(s, control)).description, REFUSED);
        const region = await ax(s, notice);
        assert.deepEqual([region.role, region.ignored], ['alert', false]);
      });
    });
  }

  // The strip's failures are alerts: [failure, how it comes, its text]
  const ALERTS = [
    ['the settings notice', { beforeLoad: (s) => s.answer('settings_load', () => ({ ...s.native.answer('settings_load'), settingsNotice: 'Your settings could not be read just now.' })) },
      async () => undefined, 'Your settings could not be read just now.'],
    ['the launch watch\'s failure', { clock: true }, async (s) => {
      await s.page.evaluate(() => startLaunchWatch());
      await s.page.clock.runFor(32000);
    }, null],
  ];
  for (const [name, options, come, shown] of ALERTS) {
    it(`shows ${name} in the strip as an alert`, async () => {
      await withPage(`reach-alert-${name.split(' ').pop().replace(/'/g, '')}`, options, async (s) => {
        const L = locIn(s.page);
        await until(s, PLAY_READY);
        await s.settle();
        await come(s);
        const expected = shown || await L('play.timeout');
        await until(s, (t) => document.getElementById('connect-warning').textContent === t, expected);
        await s.settle();
        const strip = await ax(s, '#connect-warning');
        assert.deepEqual([strip.role, strip.live], ['alert', 'assertive']);
      });
    });
  }
});

describe('live regions set only when their text changes', () => {
  // Counts, per live region, the times its text was set to what it already said.
  const WATCH = `(() => {
    window.__LIVE_REPEATS__ = {};
    window.__LIVE_SETS__ = {};
    const regions = document.querySelectorAll('[aria-live], [role="status"], [role="alert"], output');
    const observer = new MutationObserver((records) => {
      for (const r of records) {
        const region = Array.from(regions).find((n) => n.contains(r.target));
        if (!region) continue;
        const key = region.id;
        window.__LIVE_SETS__[key] = (window.__LIVE_SETS__[key] || 0) + 1;
        const before = r.type === 'characterData' ? r.oldValue
          : Array.from(r.removedNodes).map((n) => n.textContent).join('');
        const after = r.type === 'characterData' ? r.target.textContent
          : Array.from(r.addedNodes).map((n) => n.textContent).join('');
        if (before === after) window.__LIVE_REPEATS__[key] = (window.__LIVE_REPEATS__[key] || 0) + 1;
      }
    });
    for (const n of regions) observer.observe(n, { childList: true, characterData: true, characterDataOldValue: true, subtree: true });
  })()`;
  const repeats = (s) => s.page.evaluate(() => window.__LIVE_REPEATS__);

  it('sets the strip once through a minute of the manual-download wait', async () => {
    await withPage('reach-live-wait', {
      clock: true,
      beforeLoad: (s) => s.answer('files_update_check', { updateAvailable: true, serverVersion: '1.5.0' }),
    }, async (s) => {
      const L = locIn(s.page);
      await until(s, () => document.getElementById('btn-connect').textContent === '\u2913 ' + loc('play.update'));
      await s.settle();
      scriptInstall(s, { complete: null });
      await s.page.click('#btn-connect');
      await s.waitForCalls('install_start');
      await s.page.evaluate(WATCH);
      const instruction = await L('installer.manualDownloads');
      await s.emit('install:progress', { phase: 'mods', file: instruction, index: 0, total: 2 });
      const waiting = await L('mo2.waiting', { files: 'SkyUI_5_2_SE.7z', note: '' });
      for (let second = 5; second <= 60; second += 5) {
        await s.page.clock.runFor(5000);
        await s.emit('install:progress', { phase: 'mods', file: waiting, index: 0, total: 2 });
      }
      assert.equal(await text(s.page, '#connect-warning'), await L('play.waitingByHand', { waiting, instruction }));
      assert.deepEqual(await repeats(s), {});
      await s.emit('install:complete', { success: false, error: 'stopped by the test' });
    });
  });

  it('sets no live region again to its text through one PLAY click with the settings notice standing', async () => {
    await withPage('reach-live-play', {
      beforeLoad: (s) => {
        s.answer('settings_load', () => ({
          ...s.native.answer('settings_load'), discordUser: { username: 'Eirik', tag: '', avatar: '' },
          settingsNotice: 'Your settings could not be read just now.',
        }));
        s.answer('files_update_check', { updateAvailable: true, serverVersion: '1.5.0' });
      },
    }, async (s) => {
      await until(s, () => document.getElementById('btn-connect').textContent === '\u2913 ' + loc('play.update'));
      await s.settle();
      scriptInstall(s);
      await s.page.evaluate(WATCH);
      await s.page.click('#btn-connect');
      await s.waitForCalls('launch_skse');
      await s.settle();
      assert.deepEqual(await repeats(s), {});
    });
  });

  it('sets the field-of-view readout once per arrow step', async () => {
    await withPage('reach-live-fov', {}, async (s) => {
      await until(s, PLAY_READY);
      await openTab(s, 'settings');
      await s.settle();
      await s.page.evaluate(WATCH);
      await s.page.focus('#gfx-fov');
      await s.page.keyboard.press('ArrowRight');
      await s.page.keyboard.press('ArrowRight');
      await s.settle();
      assert.equal(await text(s.page, '#gfx-fov-value'), '82');
      assert.deepEqual(await repeats(s), {});
    });
  });
});

describe('the settings notice whole', () => {
  // The native side's own texts, as a player with a long data folder path gets them.
  const store = JSON.parse(readFileSync(join(SOURCE_DIR, 'localization', 'en_loc.json'), 'utf8')).launcher.settingsStore;
  const fill = (t) => t.replace('{error}', 'the process cannot access the file because another process has locked a portion of it')
    .replace('{path}', '/home/player/.local/share/Tolvane Launcher/config.json');
  // [notice, how it comes to the strip]
  const NOTICES = [
    ['the settings notice', (s) => s.answer('settings_load', () => ({
      ...s.native.answer('settings_load'), settingsNotice: fill(store.heldBack),
    })), async () => undefined],
    ['a held-back save\'s refusal', () => undefined, async (s) => {
      const refusal = fill(store.saveHeldBack);
      s.answer('settings_save', { error: refusal });
      await pickServer(s, 2, 'Tolvane Test Realm');
      await until(s, (t) => document.getElementById('connect-warning').textContent === t, refusal);
    }],
  ];
  for (const fonts of ['web', 'abort']) {
    for (const [width, height] of SIZES) {
      for (const [name, before, come] of NOTICES) {
        it(`shows ${name} whole, beside PLAY and inside the window, at ${width}x${height} with ${fonts === 'web' ? 'the page\'s' : 'fallback'} fonts`, async () => {
          await withPage(`reach-notice-${name.split(' ').pop().replace(/'/g, '')}-${fonts}-${width}`, {
            viewport: { width, height }, paint: 'full', fonts, beforeLoad: before,
          }, async (s) => {
            if (fonts === 'web') await s.webFontsReady();
            await until(s, () => !document.getElementById('server-picker').hidden);
            await until(s, PLAY_READY);
            await come(s);
            await until(s, () => document.getElementById('connect-warning').textContent.length > 300);
            await s.settle();
            const play = await s.page.locator('#btn-connect').boundingBox();
            const seen = await s.page.evaluate(() => {
              const node = document.getElementById('connect-warning');
              const r = node.getBoundingClientRect();
              return {
                text: node.textContent,
                cut: node.scrollHeight > node.clientHeight + 0.5 || node.scrollWidth > node.clientWidth + 0.5,
                rect: { left: r.left, top: r.top, right: r.right, bottom: r.bottom },
              };
            });
            assert.ok(seen.text.endsWith('.'), seen.text);
            assert.equal(seen.cut, false, `cut: ${JSON.stringify(seen)}`);
            assert.ok(seen.rect.right <= play.x + 0.5, `the strip reaches PLAY: ${JSON.stringify(seen.rect)}`);
            assert.ok(seen.rect.top >= 0 && seen.rect.bottom <= height, `the strip leaves the window: ${JSON.stringify(seen.rect)}`);
            await s.screenshot(`reach-notice-${name.split(' ').pop().replace(/'/g, '')}-${fonts}-${width}x${height}`);
          });
        });
      }
    }
  }
});

describe('controls named by their words', () => {
  it('names the hotkey buttons, the picker and its list, the section headings, PLAY, the tabs and the mod links in words, from the tree', async () => {
    await withPage('reach-names', {
      beforeLoad: (s) => s.answer('api_modlist', { ok: true, items: [
        { name: 'SkyUI', enabled: true, required: true, source: 'nexus', nexusId: 12604 },
        { name: 'Address Library', enabled: true, required: true, source: 'nexus', nexusId: 32444 },
      ] }),
    }, async (s) => {
      const L = locIn(s.page);
      await until(s, PLAY_READY);
      await until(s, () => !document.getElementById('server-picker').hidden && document.querySelectorAll('.mod-nexus-link').length === 2);
      assert.equal((await ax(s, '#btn-connect')).name.toLowerCase(), (await L('play.play')).toLowerCase());
      assert.equal((await ax(s, '#server-picker-btn')).name, 'Tolvane');
      await s.page.click('#server-picker-btn');
      assert.equal((await ax(s, '#server-menu')).name, await L('picker.listName'));
      await s.page.keyboard.press('Escape');
      assert.deepEqual([(await ax(s, '#modlist .modlist-item:nth-child(1) .mod-nexus-link')).name,
        (await ax(s, '#modlist .modlist-item:nth-child(2) .mod-nexus-link')).name],
      [await L('modlist.nexusOf', { name: 'SkyUI' }), await L('modlist.nexusOf', { name: 'Address Library' })]);

      await openTab(s, 'settings');
      await s.settle();
      const tabs = [];
      for (const tab of ['install', 'settings', 'trouble']) {
        const t = await ax(s, `.modal-tab[data-tab="${tab}"]`);
        tabs.push([t.role, t.name.toLowerCase(), t.selected]);
      }
      // Shown in capitals by the style sheet, which the tree follows.
      const lower = async (key) => (await L(key)).toLowerCase();
      assert.deepEqual(tabs, [['tab', await lower('settings.tabs.install'), false], ['tab', await lower('settings.tabs.settings'), true],
        ['tab', await lower('settings.tabs.trouble'), false]]);
      for (const [n, key] of [[1, 'prefs.discord.summary'], [3, 'prefs.gfx.summary'], [4, 'prefs.hk.summary'], [5, 'prefs.ghk.summary']]) {
        assert.equal((await ax(s, `#tab-settings > details:nth-of-type(${n}) > summary`)).name.toLowerCase(), await lower(key));
      }
      await s.page.evaluate(() => {
        for (const d of document.querySelectorAll('#tab-settings details')) d.open = true;
      });
      const buttons = await s.page.evaluate(() => Array.from(document.querySelectorAll('.hotkey-btn'))
        .map((b) => [b.id, (b.previousElementSibling.textContent + ' ' + b.textContent).toLowerCase()]));
      assert.equal(buttons.length, 30);
      const names = [];
      for (const [id] of buttons) names.push([id, (await ax(s, '#' + id)).name.toLowerCase()]);
      assert.deepEqual(names, buttons);
      // An update reads as its word too.
      s.answer('files_update_check', { updateAvailable: true, serverVersion: '1.5.0' });
      await s.page.keyboard.press('Escape');
      await s.page.evaluate(() => refreshPlayState());
      await until(s, () => document.getElementById('btn-connect').textContent === '\u2913 ' + loc('play.update'));
      assert.equal((await ax(s, '#btn-connect')).name.toLowerCase(), (await L('play.update')).toLowerCase());
    });
  });
});

describe('readable at 4.5:1', () => {
  // PLAY's labels that take the smaller type, through an install and a launch.
  const SHRUNK = [['play.downloading', '\u2913 '], ['play.installing', '\u2699 '], ['play.gameRunning', '\u23F3 '],
    ['play.checkingFiles', '\u2699 '], ['play.launching', '\u25BA '], ['play.updateLauncher', '\u2913 ']];
  for (const [width, height] of SIZES) {
    it(`reads the Locked badge and PLAY's shrunk labels at 4.5:1 or more, measured from the pixels, at ${width}x${height}`, async () => {
      await withPage(`reach-contrast-${width}`, {
        viewport: { width, height }, paint: 'full', fonts: 'web', contextOptions: { reducedMotion: 'reduce' },
        beforeLoad: (s) => s.answer('api_serverinfo', { name: 'Tolvane', locked: true, allowed: true, sessionValid: true }),
      }, async (s) => {
        await s.webFontsReady();
        await until(s, () => !document.getElementById('badge-locked').hidden);
        await until(s, PLAY_READY);
        await s.settle();
        await s.page.mouse.move(0, 0);
        const measured = [['Locked badge', await measuredContrast(s, '#badge-locked [data-loc="status.locked"]')]];
        for (const [key, glyph] of SHRUNK) {
          await s.page.evaluate(([k, g]) => setPlayLabel(g + loc(k)), [key, glyph]);
          assert.ok(await s.page.evaluate(() => document.getElementById('btn-connect').className.includes('long')), key);
          measured.push([key, await measuredContrast(s, '#btn-connect')]);
        }
        await s.screenshot(`reach-contrast-${width}x${height}`);
        console.log(`contrast at ${width}x${height}: ` + measured.map(([n, m]) => `${n} ${m.ratio}`).join(', '));
        assert.deepEqual(measured.filter(([, m]) => m.ratio < 4.5), [], 'texts below 4.5:1');
      });
    });
  }
});

describe('long folder paths', () => {
  // 120 characters without a blank, as a deep folder of one long name gives.
  const LONG = '/home/player/' + 'TolvaneInstallFolderWithAVeryLongNameThatKeepsGoing_'.repeat(3).slice(0, 107);
  for (const [width, height] of SIZES) {
    it(`keep a 120-character folder without a blank inside the dialog, whole, at ${width}x${height}`, async () => {
      assert.equal(LONG.length, 120);
      await withPage(`reach-long-path-${width}`, {
        viewport: { width, height }, paint: 'full', fonts: 'web',
        backend: { settings: { isolatedGame: true } },
        beforeLoad: (s) => {
          s.answer('game_isolated_status', { enabled: true, ready: true, base: LONG, dir: LONG + '/skyrim' });
          s.answer('game_check_path', { warning: `${LONG} holds no SkyrimSE.exe.` });
        },
      }, async (s) => {
        await s.webFontsReady();
        await until(s, PLAY_READY);
        await s.page.click('#btn-gear');
        await until(s, (p) => document.getElementById('isolated-status-text').textContent.includes(p)
          && document.getElementById('skyrim-path-warning').textContent.includes(p), LONG);
        await s.settle();
        const seen = await s.page.evaluate(() => {
          const body = document.querySelector('.modal-body');
          const b = body.getBoundingClientRect();
          return {
            scrolls: body.scrollWidth > body.clientWidth,
            out: ['isolated-status-text', 'skyrim-path-warning'].map((id) => {
              const r = document.getElementById(id).getBoundingClientRect();
              const range = document.createRange();
              range.selectNodeContents(document.getElementById(id));
              const t = range.getBoundingClientRect();
              return [id, Math.max(r.right, t.right) - b.right];
            }).filter(([, over]) => over > 0.5),
          };
        });
        assert.deepEqual(seen, { scrolls: false, out: [] });
        await s.screenshot(`reach-long-path-${width}x${height}`);
      });
    });
  }
});

describe('the hotkey and game-file answers read', () => {
  const REFUSED = 'The file is read-only.';
  const openSections = (s) => s.page.evaluate(() => {
    for (const d of document.querySelectorAll('#tab-settings details')) d.open = true;
  });
  // [keys, save command, a button, its notice]
  const SAVES = [
    ['server hotkeys', 'hotkeys_save', '#hk-hide-ui', '#hk-save-error'],
    ['game hotkeys', 'game_hotkeys_save', '#ghk-jump', '#ghk-save-error'],
  ];
  for (const [name, cmd, button, notice] of SAVES) {
    it(`shows a refused save of the ${name} as refused: the stored key again, the reason tied to the key as an alert`, async () => {
      await withPage(`reach-hotkeys-${name.split(' ')[0]}`, {}, async (s) => {
        await until(s, PLAY_READY);
        await openTab(s, 'settings');
        await openSections(s);
        await s.settle();
        const stored = await text(s.page, button);
        s.answer(cmd, { ok: false, error: REFUSED });
        await s.page.click(button);
        await s.page.keyboard.press('KeyK');
        await s.waitForCalls(cmd);
        await until(s, ([n, t]) => document.querySelector(n).textContent === t && !document.querySelector(n).hidden, [notice, REFUSED]);
        await s.settle();
        assert.equal(await text(s.page, button), stored, 'the key the file holds');
        assert.equal((await ax(s, notice)).role, 'alert');
        assert.equal((await ax(s, button)).description, REFUSED);
        // A save that holds takes the reason away.
        s.answer(cmd, { ok: true, path: 'x' });
        await s.page.click(button);
        await s.page.keyboard.press('KeyL');
        await until(s, (n) => document.querySelector(n).hidden, notice);
        assert.equal(await text(s.page, button), 'L');
      });
    });
  }

  // [file, load command, its notice, how a save is tried, the save commands that must not go out]
  const UNREAD = 'The file is locked by another program.';
  const LOADS = [
    ['graphics', 'graphics_load', '#gfx-load-error', async (s) => {
      await s.page.evaluate(() => saveGraphics(document.getElementById('gfx-texquality')));
      await s.page.evaluate(() => document.getElementById('gfx-fov').dispatchEvent(new Event('change')));
    }, ['graphics_save', 'graphics_save_fov']],
    ['game key map', 'game_hotkeys_load', '#ghk-load-error', async (s) => {
      await s.page.evaluate(() => saveHotkeys(document.getElementById('ghk-jump')));
    }, ['game_hotkeys_save']],
  ];
  for (const [name, cmd, notice, trySave, saves] of LOADS) {
    it(`says why the ${name} could not be read beside its section, and saves nothing of it until a reading succeeds`, async () => {
      await withPage(`reach-unread-${name.split(' ').pop()}`, {}, async (s) => {
        await until(s, PLAY_READY);
        await openTab(s, 'settings');
        await openSections(s);
        await s.settle();
        s.answer(cmd, { ok: false, error: UNREAD });
        await s.page.evaluate(() => loadGameSettingsTab());
        await until(s, ([n, t]) => document.querySelector(n).textContent === t && !document.querySelector(n).hidden, [notice, UNREAD]);
        assert.deepEqual([(await ax(s, notice)).role, (await ax(s, notice)).ignored], ['alert', false]);
        await trySave(s);
        await s.settle();
        assert.deepEqual(s.calls.filter((c) => saves.includes(c.cmd)), []);
        // Readable again: the notice goes and a change is saved.
        s.overrides.delete(cmd);
        await s.page.evaluate(() => loadGameSettingsTab());
        await until(s, (n) => document.querySelector(n).hidden, notice);
        await trySave(s);
        await s.waitForCalls(saves[0]);
      });
    });
  }

  // A sign-in or sign-out the settings file refused holds for this run only: the answer's warning
  // reaches the player as an alert.
  for (const [what, cmd, button, signedIn] of [
    ['a Discord sign-in', 'discord_login', '.btn-discord-topbar', false],
    ['a Nexus Mods sign-in', 'nexus_login', '.btn-nexus-topbar', false],
    ['a Discord sign-out', 'discord_logout', '#discord-topbar-slot .discord-topbar-logout', true],
  ]) {
    it(`says when ${what} could not be saved`, async () => {
      await withPage(`reach-not-saved-${cmd}`, {
        beforeLoad: (s) => { if (signedIn) signedInSettings(s); },
      }, async (s) => {
        const NOT_SAVED = 'Signed in for now, but the settings file refused it: sign in again after the next start.';
        await until(s, PLAY_READY);
        const user = cmd === 'nexus_login' ? { name: 'Ysolda', isPremium: false, profileUrl: '' }
          : { username: 'ysolda', tag: 'Ysolda', avatar: '' };
        s.answer(cmd, cmd.endsWith('logout') ? { warning: NOT_SAVED } : { success: true, user, warning: NOT_SAVED });
        await s.page.click(button);
        await s.waitForCalls(cmd);
        await until(s, (t) => document.getElementById('connect-warning').textContent === t, NOT_SAVED);
        assert.equal((await ax(s, '#connect-warning')).role, 'alert');
      });
    });
  }

  it('puts the stored field of view back when its save is refused with it, the reason under the slider', async () => {
    await withPage('reach-fov-stored', {}, async (s) => {
      await until(s, PLAY_READY);
      await openTab(s, 'settings');
      await s.settle();
      s.answer('graphics_save_fov', { ok: false, error: REFUSED, fov: 75 });
      s.answer('graphics_load', { ok: false, error: UNREAD });
      await s.page.focus('#gfx-fov');
      await s.page.keyboard.press('ArrowRight');
      await until(s, (t) => document.getElementById('gfx-fov-error').textContent === t, REFUSED);
      await s.settle();
      assert.deepEqual([await s.page.inputValue('#gfx-fov'), await text(s.page, '#gfx-fov-value')], ['75', '75']);
      assert.equal((await ax(s, '#gfx-fov')).description, REFUSED);
    });
  });

  it('keeps Open and Configure Mod Manager disabled while Mod Organizer 2 starts, whatever the settings answer meanwhile', async () => {
    await withPage('reach-mo2-starting', {
      beforeLoad: (s) => s.answer('mo2_status', { installed: true, version: '2.5.2', modCount: 3 }),
    }, async (s) => {
      const L = locIn(s.page);
      await until(s, PLAY_READY);
      await s.page.click('#btn-gear');
      await until(s, () => !document.getElementById('btn-open-mo2').disabled);
      const gate = s.hold('mo2_open');
      await s.page.click('#btn-open-mo2');
      await s.waitForCalls('mo2_open');
      const loads = s.callsOf('settings_load').length;
      await s.page.evaluate(() => { loadSettings(); refreshMo2Status(); });
      await s.waitForCalls('settings_load', loads + 1);
      await s.settleCalls();
      assert.deepEqual(await s.page.evaluate(() => [document.getElementById('btn-open-mo2').disabled,
        document.getElementById('btn-open-mo2').textContent]), [true, await L('options.mo2Starting')]);
      gate.resolve({ success: true });
      await until(s, (t) => !document.getElementById('btn-open-mo2').disabled
        && document.getElementById('btn-open-mo2').textContent === t, await L('options.openMo2'));
      assert.equal(s.callsOf('mo2_open').length, 1);
    });
  });
});
