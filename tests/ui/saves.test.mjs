// Every save's answer reaches the player: a save the native side refuses (a full disk, a settings
// file it could not read) shows its reason where the change was made — inside the dialog for the
// dialog's controls, in the strip for the footer's server picker — and the control shows the
// stored value again. Beside it, the strip's other conditions: the settings file's own notice
// stands while it holds, a refused stored folder goes once it is mended, a running action is
// named, and PLAY's instruction to download by hand stays for the whole wait.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { mkdirSync, rmSync } from 'node:fs';
import { usePage, locIn, text, eventually } from './lib/fixture.mjs';
import { defaultGameFiles, backendInvoke } from './lib/harness.mjs';
import { scriptInstall, signedInSettings } from './lib/native-double.mjs';

const FAKE_DEVICE = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
  '--autoplay-policy=no-user-gesture-required'];
const { withPage: withAnyPage } = usePage({ browserArgs: FAKE_DEVICE });
// On the stopped clock the page's polls run only when a test moves it, so settle() has an end
// however slow the machine is.
const withPage = (name, options, fn) => withAnyPage(name, { clock: true, ...options }, fn);

const SIZES = [[1024, 600], [1280, 720]];
// The C library's words for ENOSPC, as the native side passes them on.
const FULL = 'No space left on device';

const strip = (s) => text(s.page, '#connect-warning');

// The disk refuses every save from now on: the settings and the profile's graphics file alike.
// Nothing reaches the store, so what settings_load and graphics_load answer is what was stored.
function fillDisk(s) {
  s.answer('settings_save', { error: FULL });
  s.answer('graphics_save', { ok: false, error: FULL });
}

function freeDisk(s) {
  for (const cmd of ['settings_save', 'graphics_save']) s.overrides.delete(cmd);
}

async function openTab(s, tab) {
  if (await s.page.locator('#modal-settings').isHidden()) await s.page.click('#btn-gear');
  await s.page.click(`.modal-tab[data-tab="${tab}"]`);
  await s.settle();
}

async function openSection(s, selector) {
  const open = await s.page.locator(selector).evaluate((d) => d.open);
  if (!open) await s.page.locator(`${selector} > summary`).click();
  await s.settle();
}

// A device of the fake ones that the list offers once the microphone test has read them.
async function chooseDevice(s, id) {
  await eventually(async () => {
    await s.page.clock.runFor(50);
    return (await s.page.locator(`#${id} option`).count()) > 1;
  });
  const other = await s.page.locator(`#${id} option`).evaluateAll((os, now) => os.map((o) => o.value)
    .find((v) => v !== '' && v !== now), await value(s, id));
  await s.page.selectOption('#' + id, other);
}

// The notice's text when the player can see it inside the dialog's box: shown, within the
// scrolling body's view, and the topmost thing at its middle (not under the overlay or another
// box). '' when it is hidden; a text that is there but out of sight fails.
async function seenInDialog(s, id) {
  const seen = await s.page.evaluate((n) => {
    const node = document.getElementById(n);
    if (node.hidden) return { text: '' };
    const r = node.getBoundingClientRect();
    const body = document.querySelector('.modal-body').getBoundingClientRect();
    const top = document.elementFromPoint(r.left + Math.min(r.width / 2, 20), r.top + r.height / 2);
    return {
      text: node.textContent,
      inDialog: node.closest('#modal-settings') !== null,
      inView: r.height > 0 && r.top >= body.top - 0.5 && r.bottom <= body.bottom + 0.5 && r.bottom <= innerHeight,
      onTop: top !== null && node.contains(top),
    };
  }, id);
  if (seen.text !== '') assert.deepEqual([seen.inDialog, seen.inView, seen.onTop], [true, true, true], `${id} seen: ${JSON.stringify(seen)}`);
  return seen.text;
}

const value = (s, id) => s.page.locator('#' + id).evaluate((n) => (n.type === 'checkbox' || n.type === 'radio' ? n.checked : n.value));
const ariaValue = (s, id) => s.page.locator('#' + id).getAttribute('aria-valuenow');

// Every control of the dialog that saves: where it lives, how the player changes it, how its
// shown value is read, and the notice that says why its save was refused.
// [name, tab, section (a <details> to open) or null, change, read, notice]
const CONTROLS = [
  ['the portable switch', 'install', null, (s) => s.page.click('#setting-isolated-game'),
    (s) => value(s, 'setting-isolated-game'), 'portable-error'],
  ['presence', 'settings', 'details:has(#setting-discord-presence)', (s) => s.page.click('#setting-discord-presence'),
    (s) => value(s, 'setting-discord-presence'), 'presence-error'],
  ['the microphone', 'settings', '#voip-collapse', (s) => chooseDevice(s, 'voip-input'),
    (s) => value(s, 'voip-input'), 'voice-save-error'],
  ['the speaker', 'settings', '#voip-collapse', (s) => chooseDevice(s, 'voip-output'),
    (s) => value(s, 'voip-output'), 'voice-save-error'],
  ['voice activation', 'settings', '#voip-collapse', (s) => s.page.click('#voip-vad'),
    (s) => value(s, 'voip-vad'), 'voice-save-error'],
  ['the gain', 'settings', '#voip-collapse', async (s) => {
    await s.page.focus('#voip-gain');
    await s.page.keyboard.press('PageUp');
  }, (s) => ariaValue(s, 'voip-gain'), 'voice-save-error'],
  ['the others\' volume', 'settings', '#voip-collapse', (s) => s.page.locator('#voip-output-volume').evaluate((n) => {
    n.value = '40';
    n.dispatchEvent(new Event('input', { bubbles: true }));
    n.dispatchEvent(new Event('change', { bubbles: true }));
  }), (s) => value(s, 'voip-output-volume'), 'voice-save-error'],
  ['the anti-aliasing', 'settings', null, (s) => s.page.selectOption('#gfx-aa', 'fxaa'),
    (s) => value(s, 'gfx-aa'), 'gfx-save-error'],
  ['the window mode', 'settings', null, (s) => s.page.selectOption('#gfx-windowmode', 'windowed'),
    (s) => value(s, 'gfx-windowmode'), 'gfx-save-error'],
  ['a graphics switch', 'settings', null, (s) => s.page.click('#gfx-lensflare'),
    (s) => value(s, 'gfx-lensflare'), 'gfx-save-error'],
  // Last: Direct locks the graphics controls.
  ['the mod manager', 'install', null, (s) => s.page.selectOption('#setting-mod-manager', 'none'),
    (s) => value(s, 'setting-mod-manager'), 'mod-manager-error'],
];

describe('a save the disk refused', () => {
  for (const [width, height] of SIZES) {
    it(`says why inside the dialog and shows the stored value again, for every control, at ${width}x${height}`, async () => {
      await withPage(`saves-dialog-${width}`, { viewport: { width, height } }, async (s) => {
        await s.settle();
        for (const [name, tab, section, change, read, notice] of CONTROLS) {
          await openTab(s, tab);
          if (section) await openSection(s, section);
          const stored = await read(s);
          fillDisk(s);
          await change(s);
          await s.settle();
          assert.equal(await seenInDialog(s, notice), FULL, `${name}: the reason`);
          assert.deepEqual(await read(s), stored, `${name}: the stored value back`);
          await s.screenshot(`saves-dialog-${notice}-${width}x${height}`);

          // With room on the disk again, the same change holds and the reason goes.
          freeDisk(s);
          await change(s);
          await s.settle();
          assert.equal(await seenInDialog(s, notice), '', `${name}: a save that held says nothing`);
          assert.notDeepEqual(await read(s), stored, `${name}: the new value shown`);
          await s.page.click('#modal-close');
          await s.settle();
        }
      });
    });
  }

  it('by the native side itself reaches the dialog with the native side\'s reason', async (t) => {
    await withPage('saves-native', {}, async (s) => {
      if (s.backend.mode !== 'headless') {
        t.skip('needs the native side');
        return;
      }
      await s.settle();
      // A folder with something in it where config.json was: no file can be renamed over it,
      // for the player's account and for root alike.
      const config = join(s.backend.home, 'AppData', 'Tolvane Launcher', 'config.json');
      rmSync(config);
      mkdirSync(join(config, 'in-the-way'), { recursive: true });
      await openTab(s, 'settings');
      await openSection(s, 'details:has(#setting-discord-presence)');
      await s.page.click('#setting-discord-presence');
      await s.settle();
      const save = s.callsOf('settings_save').at(-1);
      assert.equal(save.via, 'native');
      const reason = save.answer.value && save.answer.value.error;
      assert.ok(typeof reason === 'string' && reason !== '', JSON.stringify(save.answer));
      assert.equal(await seenInDialog(s, 'presence-error'), reason);
      const stored = (await backendInvoke(s.backend, 'settings_load')).value;
      assert.equal(await value(s, 'setting-discord-presence'), stored.discordPresence);
    });
  });

  it('from the footer\'s server picker says why in the strip and shows the stored server again', async () => {
    await withPage('saves-picker', {}, async (s) => {
      await s.settle();
      const name = () => text(s.page, '#server-picker-name');
      assert.equal(await name(), 'Tolvane');
      fillDisk(s);
      await s.page.click('#server-picker-btn');
      await s.page.locator('#server-menu .server-option').nth(1).click();
      await s.settle();
      assert.equal(await strip(s), FULL);
      assert.equal(await s.page.locator('#connect-warning').isVisible(), true);
      assert.equal(await name(), 'Tolvane', 'the stored server');
      assert.equal(await s.page.evaluate(() => pickerActiveId), 'tolvane');
      await s.screenshot('saves-picker');

      freeDisk(s);
      await s.page.click('#server-picker-btn');
      await s.page.locator('#server-menu .server-option').nth(1).click();
      await s.settle();
      assert.equal(await name(), 'Tolvane Test Realm');
      assert.notEqual(await strip(s), FULL, 'a choice that held takes the reason away');
    });
  });

  it('after PLAY made the game copy stops PLAY with the reason, and the switch shows what is stored', async () => {
    await withPage('saves-play-copy', {
      backend: { settings: { isolatedGame: false } },
      beforeLoad: (s) => {
        signedInSettings(s);
        s.answer('game_isolated_status', { enabled: true, ready: false, base: '', dir: '' });
      },
    }, async (s) => {
      await s.settle();
      const runs = scriptInstall(s);
      s.answer('game_create_isolated', { success: true, dir: '/home/player/Tolvane' });
      fillDisk(s);
      await s.page.click('#btn-connect');
      await s.settle();
      assert.equal(await strip(s), FULL);
      assert.equal(runs.length, 0, 'no install for a copy the settings do not name');
      const stored = await s.page.evaluate(() => electronAPI.loadSettings());
      assert.equal(await value(s, 'setting-isolated-game'), stored.isolatedGame === true);
    });
  });
});

describe('the settings file\'s notice', () => {
  const NOTICE = 'Your settings could not be read (config.json is held by another program): nothing is saved until they can be. Close the program that holds it, then restart the launcher.';
  // Until the native side says it, the answer is the stored settings with the notice added.
  const withNotice = (s, notice) => s.answer('settings_load', async () => {
    const stored = s.backend.mode === 'headless'
      ? (await backendInvoke(s.backend, 'settings_load')).value
      : s.native.answer('settings_load');
    return { ...stored, settingsNotice: notice };
  });

  for (const [width, height] of SIZES) {
    it(`stands in the strip from the start while it holds, as an error, and goes when it ends, at ${width}x${height}`, async () => {
      await withPage(`saves-notice-${width}`, { viewport: { width, height }, beforeLoad: (s) => withNotice(s, NOTICE) }, async (s) => {
        await s.settle();
        assert.equal(await strip(s), NOTICE);
        assert.equal(await s.page.locator('#connect-warning').isVisible(), true);
        assert.equal(await s.page.locator('#connect-warning').evaluate((n) => n.classList.contains('connect-warning--error')), true);
        await s.screenshot(`saves-notice-${width}x${height}`);
        // Another text passes through the strip; when it goes, the notice is back.
        await s.page.evaluate(() => showWarning('Install failed.'));
        assert.equal(await s.page.locator('#connect-warning').evaluate((n) => n.classList.contains('connect-warning--error')), false);
        await s.page.evaluate(() => clearWarning());
        assert.equal(await strip(s), NOTICE);
        // Read again while it holds: still one notice, in view.
        await openTab(s, 'install');
        await s.page.click('#modal-close');
        await s.settle();
        assert.equal(await strip(s), NOTICE);
        // The native side no longer says it: the strip clears at the next reading.
        withNotice(s, '');
        await openTab(s, 'install');
        await s.settle();
        assert.equal(await s.page.locator('#connect-warning').isVisible(), false);
        assert.equal(await strip(s), '');
      });
    });
  }

  it('is read defensively: anything but a text is no notice', async () => {
    for (const odd of [42, { text: 'x' }, ['x'], null, true, '   ']) {
      await withPage('saves-notice-odd', { beforeLoad: (s) => withNotice(s, odd) }, async (s) => {
        await s.settle();
        assert.equal(await strip(s), '', JSON.stringify(odd));
      });
    }
  });
});

describe('a refused stored folder', () => {
  // A config.json an earlier build wrote with a relative base folder: the launcher refuses it.
  const REFUSED = {
    files: {
      ...defaultGameFiles(),
      [join('AppData', 'Tolvane Launcher', 'config.json')]: JSON.stringify({ baseDirPath: 'Tolvane' }),
    },
    settings: { baseDirPath: undefined },
  };

  it('leaves the strip once the player saved a good folder', async () => {
    await withPage('saves-mended', { backend: REFUSED }, async (s) => {
      if (s.backend.mode !== 'headless') {
        // The double refuses the stored folder until a folder is saved, as the native side does.
        let refused = 'Tolvane is not a full folder path.';
        s.answer('settings_load', () => ({
          ...s.native.answer('settings_load'), baseDirPath: refused ? 'Tolvane' : '/home/player/Tolvane',
          folderRefused: refused ? { baseDirPath: refused } : {},
        }));
        s.answer('settings_save', ({ data }) => {
          if (data && typeof data.baseDirPath === 'string') refused = '';
          return null;
        });
      }
      await s.settle();
      scriptInstall(s);
      await s.page.click('#btn-connect');
      await s.settle();
      const refusal = await strip(s);
      assert.match(refusal, /Tolvane/);
      assert.equal(await s.page.locator('#modal-settings').isHidden(), false);
      const good = s.backend.mode === 'headless' ? join(s.backend.home, 'Tolvane') : '/home/player/Tolvane';
      await s.page.fill('#setting-base-dir', good);
      await s.page.dispatchEvent('#setting-base-dir', 'change');
      await s.settle();
      assert.equal(await s.page.locator('#base-dir-warning').isHidden(), true, 'the notice under the field went');
      assert.equal(await strip(s), '', 'and the strip\'s');
      assert.equal(await s.page.locator('#connect-warning').isVisible(), false);
    });
  });
});

describe('a running action', () => {
  // [button, its label's key]
  const ACTIONS = [['btn-install-skse', 'trouble.installSkse', 'install_skse'], ['btn-download-mods', 'trouble.downloadMods', 'install_start']];
  for (const [id, labelKey, cmd] of ACTIONS) {
    it(`is named in the reason PLAY and the other actions give (${id})`, async () => {
      await withPage(`saves-running-${id}`, {
        beforeLoad: (s) => {
          signedInSettings(s);
          // A game copy is there: the modlist buttons do not wait for one.
          s.answer('game_isolated_status', { enabled: true, ready: true, base: '/home/player/Tolvane', dir: '/home/player/Tolvane/skyrim' });
        },
      }, async (s) => {
        await s.settle();
        const L = locIn(s.page);
        const gate = s.hold(cmd);
        await openTab(s, 'trouble');
        await s.page.click('#' + id);
        await s.waitForCalls(cmd);
        const why = await L('play.repairRunning', { action: await L(labelKey) });
        assert.ok(why.startsWith(await L(labelKey) + ' is running'), why);
        assert.equal(await s.page.locator('#btn-install-mo2').getAttribute('title'), why);
        assert.equal(await text(s.page, '#trouble-actions-why'), why);
        await s.page.click('#modal-close');
        await s.page.click('#btn-connect');
        assert.equal(await strip(s), why);
        gate.resolve(cmd === 'install_start' ? null : { success: true });
        if (cmd === 'install_start') await s.emit('install:complete', { success: true, modsTotal: 1 });
        await s.settle();
        assert.notEqual(await strip(s), why, 'the reason goes with the action');
      });
    });
  }
});

describe('PLAY waiting for downloads by hand', () => {
  for (const [width, height] of SIZES) {
    it(`keeps the instruction in view with the file it waits for, a minute into the wait, at ${width}x${height}`, async () => {
      await withPage(`saves-byhand-${width}`, { viewport: { width, height }, beforeLoad: (s) => signedInSettings(s) }, async (s) => {
        await s.settle();
        const L = locIn(s.page);
        const instruction = await L('installer.manualDownloads');
        scriptInstall(s, { complete: null });
        await s.page.click('#btn-connect');
        await s.waitForCalls('install_start');
        await s.emit('install:progress', { phase: 'mods', file: instruction, index: 0, total: 2 });
        assert.equal(await strip(s), instruction);
        // The wait names what it still waits for at every look; here one look each 5 seconds,
        // the minute passing on the page's clock.
        let waiting = '';
        for (let second = 5; second <= 65; second += 5) {
          await s.page.clock.runFor(5000);
          waiting = await L('mo2.waiting', { files: second < 40 ? 'SkyUI_5_2_SE.7z, Address Library.zip' : 'Address Library.zip', note: '' });
          await s.emit('install:progress', { phase: 'mods', file: waiting, index: second < 40 ? 0 : 1, total: 2 });
        }
        const shown = await strip(s);
        assert.ok(shown.includes(instruction), 'the instruction: ' + shown);
        assert.ok(shown.includes('Address Library.zip'), 'the file beside it: ' + shown);
        assert.equal(await s.page.locator('#connect-warning').isVisible(), true);
        // Read whole: the strip's lines hold it (no cut), or its tooltip does.
        assert.equal(await s.page.locator('#connect-warning').getAttribute('title'), shown);
        await s.screenshot(`saves-byhand-${width}x${height}`);
        // The console keeps the instruction above the wait's line.
        const lines = (await text(s.page, '#install-progress')).split('\n');
        assert.ok(lines.some((l) => l.includes(instruction)), lines.join(' | '));
        assert.ok(lines.at(-1).includes(waiting), lines.at(-1));

        // Everything arrived: the wait is over and the strip moves on.
        await s.emit('install:progress', { phase: 'mods', file: await L('mo2.allReceived'), index: 2, total: 2 });
        assert.equal(await strip(s), await L('mo2.allReceived'));
        await s.emit('install:complete', { success: false, error: 'stopped by the test' });
        await s.settle();
      });
    });
  }
});
