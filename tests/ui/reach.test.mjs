// What reaches the player: every per-server answer kept to the server it was asked about, no
// action offered that cannot run now, every message reachable from the dialog and read out once,
// texts whole, controls named by their words and readable. At the smallest window (1024x600) and
// the starting one (1280x720) where the size matters, against the real headless backend.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, locIn, text, eventually } from './lib/fixture.mjs';
import { deferred } from './lib/harness.mjs';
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
