// What the page offers and says when a save cannot happen or an action may not run: files that
// cannot be read, a key the player freed, the settings held back, the game copy not made, a
// disabled server picker; and every result and refusal reaching a live region once.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { usePage, locIn, text } from './lib/fixture.mjs';
import { backendInvoke, defaultGameFiles, CLIENT_SETTINGS, KEYMAP, PROFILE_DIR } from './lib/harness.mjs';
import { measuredContrast } from './lib/pixels.mjs';
import { ax } from './lib/accessibility.mjs';
import { signedInSettings } from './lib/native-double.mjs';

const { withPage } = usePage();

const PLAY_READY = () => document.getElementById('btn-connect').textContent === '\u25BA ' + loc('play.play');
const ACTIONS = ['btn-install-mo2', 'btn-clean-masters', 'btn-install-skse', 'btn-download-mods', 'btn-repair-modlist'];
const SIZES = [[1024, 600], [1280, 720]];

const until = (s, fn, arg) => s.page.waitForFunction(fn, arg);

async function openTab(s, tab) {
  if (await s.page.locator('#modal-settings').isHidden()) await s.page.click('#btn-gear');
  await s.page.click(`.modal-tab[data-tab="${tab}"]`);
  await until(s, (t) => !document.getElementById('tab-' + t).hidden, tab);
}

const openSections = (s) => s.page.evaluate(() => {
  for (const d of document.querySelectorAll('#tab-settings details')) d.open = true;
});

// Every text a live region was given, in order, from the page's start.
const LIVE_LOG = `(() => {
  window.__LIVE__ = [];
  new MutationObserver((records) => {
    for (const r of records) {
      const node = r.target instanceof Element ? r.target : r.target.parentElement;
      const region = node && node.closest('[role=alert],[role=status],[aria-live]');
      if (region && region.id) window.__LIVE__.push([region.id, region.textContent]);
    }
  }).observe(document, { subtree: true, childList: true, characterData: true });
})();`;
const liveOf = (s, id) => s.page.evaluate((i) => window.__LIVE__.filter(([r]) => r === i).map(([, t]) => t), id);

describe('files that cannot be read and keys the player freed', () => {
  it('shows why the client hotkeys file cannot be read, no keys, and sends nothing until it can be read', async () => {
    await withPage('review12b-hotkeys-unread', {}, async (s) => {
      const file = join(s.backend.home, CLIENT_SETTINGS);
      const player = readFileSync(file, 'utf8');
      chmodSync(file, 0o000);
      await until(s, PLAY_READY);
      await openTab(s, 'settings');
      await openSections(s);
      await until(s, () => !document.getElementById('hk-load-error').hidden);
      assert.match(await text(s.page, '#hk-load-error'), /tarvo5-client-settings\.txt/);
      assert.equal((await ax(s, '#hk-load-error')).role, 'alert');
      assert.equal(await s.page.isVisible('#hk-grid'), false, 'no keys shown');
      assert.equal(await s.page.isVisible('#hk-missing'), false);
      await s.page.evaluate(() => saveHotkeys(document.getElementById('hk-hide-ui')));
      await s.settle();
      assert.deepEqual(s.callsOf('hotkeys_save'), []);
      await s.page.locator('#hk-load-error').scrollIntoViewIfNeeded();
      await s.screenshot('review12b-hotkeys-unread');

      chmodSync(file, 0o600);
      await s.page.evaluate(() => loadGameSettingsTab());
      await until(s, () => document.getElementById('hk-load-error').hidden && !document.getElementById('hk-grid').hidden);
      assert.equal(readFileSync(file, 'utf8'), player);
      await s.page.click('#hk-hide-ui');
      await s.page.keyboard.press('KeyK');
      await s.waitForCalls('hotkeys_save');
    });
  });

  it('shows a game control the key map holds unbound as unbound, and a save of another row leaves it unbound', async () => {
    const files = defaultGameFiles();
    files[KEYMAP] = files[KEYMAP].toString().replace(/^Sneak\t0x1d\t0xff/m, 'Sneak\t0xff\t0xff');
    await withPage('review12b-keymap-unbound', { backend: { files } }, async (s) => {
      const L = locIn(s.page);
      await until(s, PLAY_READY);
      await openTab(s, 'settings');
      await openSections(s);
      await until(s, () => !document.getElementById('ghk-grid').hidden);
      const none = await L('prefs.hk.none');
      assert.equal(await text(s.page, '#ghk-sneak'), none);
      assert.match((await ax(s, '#ghk-sneak')).name, new RegExp(none + '$'));
      await s.page.click('#ghk-jump');
      await s.page.keyboard.press('KeyJ');
      await s.waitForCalls('game_hotkeys_save');
      await s.settle();
      const sent = s.callsOf('game_hotkeys_save')[0].args.keys;
      assert.equal(sent.Jump, 0x24);
      assert.equal('Sneak' in sent, false, 'the freed control is not sent');
      const map = readFileSync(join(s.backend.home, KEYMAP), 'utf8');
      assert.match(map, /^Sneak\t0xff\t0xff/m);
      assert.match(map, /^Jump\t0x24\t/m);
    });
  });
});

describe('Invert Y Axis, saved with the graphics file', () => {
  const UNREAD = 'Could not read skyrimprefs.ini (locked).';
  const missing = defaultGameFiles();
  delete missing[join(PROFILE_DIR, 'skyrimprefs.ini')];
  // [state, page options, what tells the player why]
  const CASES = [
    ['the file unreadable', { beforeLoad: (s) => s.answer('graphics_load', { ok: false, error: UNREAD }) }, '#gfx-load-error'],
    ['the file missing', { backend: { files: missing } }, '#gfx-missing'],
    ['Mod Organizer 2 off', { backend: { settings: { mo2Enabled: false } } }, '#gfx-mo2-off'],
  ];
  for (const [state, options, why] of CASES) {
    for (const [width, height] of SIZES) {
      it(`is not offered as a change that cannot be saved with ${state} at ${width}x${height}`, async () => {
        await withPage(`review12b-invert-${state.split(' ').pop()}-${width}`, { ...options, viewport: { width, height } }, async (s) => {
          await until(s, PLAY_READY);
          await openTab(s, 'settings');
          await openSections(s);
          await s.settle();
          await until(s, (w) => !document.querySelector(w).hidden, why);
          const before = await s.page.isChecked('#gfx-invert-y');
          const offered = await s.page.isVisible('#gfx-invert-y') && await s.page.isEnabled('#gfx-invert-y');
          assert.equal(offered, false, 'Invert Y is neither shown nor enabled');
          const node = await ax(s, '#gfx-invert-y');
          assert.ok(node.ignored || node.description !== '' || (await ax(s, '#gfx-summary')).description !== '',
            'the reason is with it');
          // A click where the player could make one: on the box when it is shown, disabled or not.
          if (await s.page.isVisible('#gfx-invert-y')) await s.page.click('#gfx-invert-y', { force: true });
          await s.settle();
          assert.equal(await s.page.isChecked('#gfx-invert-y'), before);
          assert.deepEqual(s.callsOf('graphics_save'), [], 'nothing the player never saw is sent');
          await s.page.locator(await s.page.isVisible('#gfx-invert-y') ? '#gfx-invert-y' : '#gfx-summary').scrollIntoViewIfNeeded();
          await s.screenshot(`review12b-invert-${state.split(' ').pop()}-${width}x${height}`);
        });
      });
    }
  }

  it('is saved with the graphics file where that file is read', async () => {
    await withPage('review12b-invert-saved', {}, async (s) => {
      await until(s, PLAY_READY);
      await openTab(s, 'settings');
      await openSections(s);
      await until(s, () => !document.getElementById('gfx-grid').hidden);
      await s.page.click('#gfx-invert-y');
      await s.waitForCalls('graphics_save');
      await s.screenshot('review12b-invert-in-graphics');
      assert.equal(s.callsOf('graphics_save')[0].args.g.invertY, true);
    });
  });
});

describe('one rule decides what is offered', () => {
  it('holds PLAY and every action with the held-back reason while the settings are held back', async () => {
    const HELD = 'Nothing was done: your settings could not be read at start.';
    await withPage('review12b-held', {
      beforeLoad: (s) => s.answer('settings_load', async () => ({
        ...(await backendInvoke(s.backend, 'settings_load')),
        settingsNotice: 'Your settings could not be read just now.', actionsHeldBack: HELD,
      })),
    }, async (s) => {
      await until(s, (t) => document.getElementById('btn-connect').disabled && document.getElementById('btn-connect').title === t, HELD);
      assert.equal((await ax(s, '#btn-connect')).description, HELD);
      const strip = await text(s.page, '#connect-warning');
      await s.page.locator('#btn-connect').click({ force: true });
      await s.settle();
      assert.equal(await text(s.page, '#connect-warning'), strip, 'the held-back notice stays');
      await openTab(s, 'trouble');
      for (const id of ACTIONS) {
        assert.equal(await s.page.isDisabled('#' + id), true, id);
        assert.match((await ax(s, '#' + id)).description, new RegExp(HELD), id);
      }
      assert.equal(await s.page.isDisabled('#server-picker-btn'), true);
      for (const cmd of ['install_start', 'launch_skse', 'install_masters', 'game_create_isolated']) {
        assert.deepEqual(s.callsOf(cmd), [], cmd);
      }
    });
  });

  for (const [width, height] of SIZES) {
    it(`holds the actions that need the game copy while there is none, at ${width}x${height}`, async () => {
      await withPage(`review12b-copy-first-${width}`, { viewport: { width, height }, backend: { settings: { isolatedGame: true } } }, async (s) => {
        const L = locIn(s.page);
        await openTab(s, 'trouble');
        const first = await L('options.copyFirst');
        for (const id of ['btn-clean-masters', 'btn-install-skse', 'btn-download-mods', 'btn-repair-modlist']) {
          await until(s, (i) => document.getElementById(i).disabled, id);
          assert.match((await ax(s, '#' + id)).description, new RegExp(first.replace(/[.()]/g, '\\$&')), id);
        }
        assert.equal(await s.page.isEnabled('#btn-copy-game'), true);
        await s.screenshot(`review12b-copy-first-${width}x${height}`);
      });
    });
  }

  for (const [width, height] of SIZES) {
    it(`draws a disabled server picker apart from its enabled look, the reason in its description, at ${width}x${height}`, async () => {
      await withPage(`review12b-picker-${width}`, { viewport: { width, height }, paint: 'full' }, async (s) => {
        const L = locIn(s.page);
        await until(s, () => !document.getElementById('server-picker').hidden
          && !document.getElementById('server-picker-btn').disabled && document.getElementById('server-picker-name').textContent !== '');
        await s.animationsDone();
        const enabled = await measuredContrast(s, '#server-picker-name');
        s.answer('game_is_running', true);
        await until(s, () => document.getElementById('server-picker-btn').disabled);
        await s.animationsDone();
        const disabled = await measuredContrast(s, '#server-picker-name');
        const lum = (p) => 0.2126 * lin(p[0]) + 0.7152 * lin(p[1]) + 0.0722 * lin(p[2]);
        const lin = (v) => (v / 255 <= 0.04045 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4);
        const [hi, lo] = [lum(enabled.text), lum(disabled.text)].sort((a, b) => b - a);
        assert.ok((hi + 0.05) / (lo + 0.05) >= 3, `enabled ${enabled.text} against disabled ${disabled.text}`);
        const reason = await L('trouble.gameRunningTitle');
        const node = await ax(s, '#server-picker-btn');
        assert.ok(node.name.includes(reason) || node.description.includes(reason), JSON.stringify(node));
        await s.screenshot(`review12b-picker-disabled-${width}x${height}`);
      });
    });
  }
});

describe('results and refusals reach a live region once', () => {
  it('says a troubleshooting action\'s result politely and its failure as an alert', async () => {
    await withPage('review12b-trouble-results', { beforeLoad: (s) => s.page.addInitScript({ content: LIVE_LOG }) }, async (s) => {
      const L = locIn(s.page);
      await until(s, PLAY_READY);
      await openTab(s, 'trouble');
      s.answer('install_skse', { success: true });
      await s.page.click('#btn-install-skse');
      const done = await L('trouble.log.skseInstalled');
      await until(s, (t) => document.getElementById('trouble-result').textContent === t, done);
      assert.equal((await ax(s, '#trouble-result')).role, 'status');
      await until(s, () => !document.getElementById('btn-clean-masters').disabled);
      s.answer('install_masters', { success: false, error: 'Install cancelled.' });
      await s.page.click('#btn-clean-masters');
      const failed = await L('trouble.log.error', { error: 'Install cancelled.' });
      await until(s, (t) => document.getElementById('trouble-failure').textContent === t, failed);
      assert.equal((await ax(s, '#trouble-failure')).role, 'alert');
      await s.settle();
      assert.deepEqual((await liveOf(s, 'trouble-result')).filter((t) => t !== ''), [done]);
      assert.deepEqual((await liveOf(s, 'trouble-failure')).filter((t) => t !== ''), [failed]);
    });
  });

  it('ties a key clash to the key\'s button, announces it, and keeps the focus on the button', async () => {
    await withPage('review12b-key-clash', { beforeLoad: (s) => s.page.addInitScript({ content: LIVE_LOG }) }, async (s) => {
      const L = locIn(s.page);
      await until(s, PLAY_READY);
      await openTab(s, 'settings');
      await openSections(s);
      await until(s, () => !document.getElementById('hk-grid').hidden && !document.getElementById('ghk-grid').hidden);
      await s.page.focus('#hk-alt-interact');
      await s.page.keyboard.press('Enter');
      await until(s, () => document.getElementById('hk-alt-interact').classList.contains('hotkey-btn--capturing'));
      await s.page.keyboard.press('KeyE');  // Activate's key
      await s.waitForCalls('hotkeys_save');
      const conflict = await L('prefs.hk.conflict');
      await until(s, (t) => document.getElementById('hk-conflict').textContent === t, conflict);
      assert.equal((await ax(s, '#hk-conflict')).role, 'status');
      assert.match((await ax(s, '#hk-alt-interact')).description, new RegExp(conflict.slice(0, 30)));
      assert.match((await ax(s, '#ghk-activate')).description, new RegExp(conflict.slice(0, 30)));
      assert.equal(await s.page.evaluate(() => document.activeElement.id), 'hk-alt-interact');
      // A key bound twice on game rows: the duplicate list, tied to both buttons.
      await s.page.click('#ghk-jump');
      await s.page.keyboard.press('KeyW');  // Forward's key
      await until(s, () => document.getElementById('ghk-duplicate').textContent !== '');
      assert.equal((await ax(s, '#ghk-duplicate')).role, 'status');
      const duplicate = await text(s.page, '#ghk-duplicate');
      assert.ok((await ax(s, '#ghk-jump')).description.includes(duplicate));
      assert.ok((await ax(s, '#ghk-forward')).description.includes(duplicate));
      assert.equal(await s.page.evaluate(() => document.activeElement.id), 'ghk-jump');
      await s.settle();
      assert.deepEqual((await liveOf(s, 'hk-conflict')).filter((t) => t !== ''), [conflict]);
      assert.deepEqual((await liveOf(s, 'ghk-duplicate')).filter((t) => t !== ''), [duplicate]);
    });
  });

  it('keeps a sign-in\'s "could not be saved" alert on a locked server until the player acts', async () => {
    const NOT_SAVED = 'Signed in for now, but the settings file refused it: sign in again after the next start.';
    await withPage('review12b-signin-kept', {}, async (s) => {
      const L = locIn(s.page);
      await until(s, PLAY_READY);
      s.answer('api_serverinfo', { name: 'Tolvane', locked: true, allowed: false, sessionValid: true });
      s.answer('discord_login', { success: true, user: { username: 'ysolda', tag: 'Ysolda', avatar: '' }, warning: NOT_SAVED });
      const infos = s.callsOf('api_serverinfo').length;
      await s.page.click('.btn-discord-topbar');
      await s.waitForCalls('api_serverinfo', infos + 1);
      await until(s, () => document.getElementById('btn-connect').disabled);
      await s.settle();
      assert.equal(await text(s.page, '#connect-warning'), NOT_SAVED);
      assert.equal((await ax(s, '#connect-warning')).role, 'alert');
      // The player acts: the server's word, which waited behind the alert, is shown.
      await s.page.keyboard.press('Shift');
      const access = [await L('play.locked'), await L('play.notWhitelisted')];
      await until(s, (t) => t.includes(document.getElementById('connect-warning').textContent), access);
    });
  });

  it('says so when Detect fails again', async () => {
    await withPage('review12b-detect-again', {
      beforeLoad: async (s) => {
        s.answer('game_detect_path', { path: '' });
        await s.page.addInitScript({ content: LIVE_LOG });
      },
    }, async (s) => {
      const L = locIn(s.page);
      await until(s, PLAY_READY);
      await openTab(s, 'install');
      const failed = await L('options.detectFailed');
      await s.page.click('#btn-detect-path');
      await until(s, (t) => document.getElementById('skyrim-path-warning').textContent === t, failed);
      await s.page.click('#btn-detect-path');
      await s.waitForCalls('game_detect_path', 2);
      await s.page.waitForFunction((t) => window.__LIVE__.filter(([r, x]) => r === 'skyrim-path-warning' && x === t).length === 2, failed);
      assert.equal((await ax(s, '#skyrim-path-warning')).role, 'alert');
    });
  });
});
