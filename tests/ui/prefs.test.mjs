// The settings dialog's preferences tab in Chromium: the key table, hotkey capture, collision
// warnings, graphics (aspect, resolution, presets, lock without Mod Organizer 2) and the field of
// view. In a headless run the graphics and hotkey commands are the real ones, working on the
// fixture INI, key map and client settings files of the run's temporary game folder.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { usePage, locIn, text, isHidden } from './lib/fixture.mjs';
import { Rejection, PROFILE_DIR, KEYMAP, CLIENT_SETTINGS } from './lib/harness.mjs';

const { withPage } = usePage();

async function openPrefs(s) {
  await s.settle();
  await s.page.click('#btn-gear');
  await s.page.click('.modal-tab[data-tab="settings"]');
  await s.settle();
}

async function openSection(s, summaryKey) {
  const details = s.page.locator(`details:has(> summary[data-loc="${summaryKey}"])`);
  if (!(await details.evaluate((d) => d.open))) await details.locator('summary').click();
}

const code = (s, id) => s.page.locator('#' + id).evaluate((b) => Number(b.dataset.code));
const label = (s, id) => s.page.locator('#' + id).textContent();

async function capture(s, id, key) {
  await s.page.click('#' + id);
  await s.page.keyboard.press(key);
}

const home = (s, rel) => join(s.backend.home, rel);
const headless = (s) => s.backend.mode === 'headless';

// DirectInput 8 scan codes (DIK_* of dinput.h) for the keyboard event codes the launcher takes,
// with the labels the buttons show.
const DIK_TABLE = [
  ['Digit1', 0x02, '1'], ['Digit2', 0x03, '2'], ['Digit3', 0x04, '3'], ['Digit4', 0x05, '4'], ['Digit5', 0x06, '5'],
  ['Digit6', 0x07, '6'], ['Digit7', 0x08, '7'], ['Digit8', 0x09, '8'], ['Digit9', 0x0A, '9'], ['Digit0', 0x0B, '0'],
  ['Minus', 0x0C, '-'], ['Equal', 0x0D, '='], ['Backspace', 0x0E, 'Backspace'], ['Tab', 0x0F, 'Tab'],
  ['KeyQ', 0x10, 'Q'], ['KeyW', 0x11, 'W'], ['KeyE', 0x12, 'E'], ['KeyR', 0x13, 'R'], ['KeyT', 0x14, 'T'],
  ['KeyY', 0x15, 'Y'], ['KeyU', 0x16, 'U'], ['KeyI', 0x17, 'I'], ['KeyO', 0x18, 'O'], ['KeyP', 0x19, 'P'],
  ['BracketLeft', 0x1A, '['], ['BracketRight', 0x1B, ']'], ['Enter', 0x1C, 'Enter'], ['ControlLeft', 0x1D, 'Left Ctrl'],
  ['KeyA', 0x1E, 'A'], ['KeyS', 0x1F, 'S'], ['KeyD', 0x20, 'D'], ['KeyF', 0x21, 'F'], ['KeyG', 0x22, 'G'],
  ['KeyH', 0x23, 'H'], ['KeyJ', 0x24, 'J'], ['KeyK', 0x25, 'K'], ['KeyL', 0x26, 'L'], ['Semicolon', 0x27, ';'],
  ['Quote', 0x28, "'"], ['Backquote', 0x29, 'Grave (~)'], ['ShiftLeft', 0x2A, 'Left Shift'], ['Backslash', 0x2B, '\\'],
  ['KeyZ', 0x2C, 'Z'], ['KeyX', 0x2D, 'X'], ['KeyC', 0x2E, 'C'], ['KeyV', 0x2F, 'V'], ['KeyB', 0x30, 'B'],
  ['KeyN', 0x31, 'N'], ['KeyM', 0x32, 'M'], ['Comma', 0x33, ','], ['Period', 0x34, '.'], ['Slash', 0x35, '/'],
  ['ShiftRight', 0x36, 'Right Shift'], ['NumpadMultiply', 0x37, 'Numpad *'], ['AltLeft', 0x38, 'Left Alt'],
  ['Space', 0x39, 'Space'], ['CapsLock', 0x3A, 'Caps Lock'],
  ['F1', 0x3B, 'F1'], ['F2', 0x3C, 'F2'], ['F3', 0x3D, 'F3'], ['F4', 0x3E, 'F4'], ['F5', 0x3F, 'F5'],
  ['F6', 0x40, 'F6'], ['F7', 0x41, 'F7'], ['F8', 0x42, 'F8'], ['F9', 0x43, 'F9'], ['F10', 0x44, 'F10'],
  ['NumLock', 0x45, 'Num Lock'], ['ScrollLock', 0x46, 'Scroll Lock'],
  ['Numpad7', 0x47, 'Numpad 7'], ['Numpad8', 0x48, 'Numpad 8'], ['Numpad9', 0x49, 'Numpad 9'],
  ['NumpadSubtract', 0x4A, 'Numpad -'], ['Numpad4', 0x4B, 'Numpad 4'], ['Numpad5', 0x4C, 'Numpad 5'],
  ['Numpad6', 0x4D, 'Numpad 6'], ['NumpadAdd', 0x4E, 'Numpad +'], ['Numpad1', 0x4F, 'Numpad 1'],
  ['Numpad2', 0x50, 'Numpad 2'], ['Numpad3', 0x51, 'Numpad 3'], ['Numpad0', 0x52, 'Numpad 0'],
  ['NumpadDecimal', 0x53, 'Numpad .'], ['F11', 0x57, 'F11'], ['F12', 0x58, 'F12'],
  ['NumpadEnter', 0x9C, 'Numpad Enter'], ['ControlRight', 0x9D, 'Right Ctrl'], ['NumpadDivide', 0xB5, 'Numpad /'],
  ['PrintScreen', 0xB7, 'Print Screen'], ['AltRight', 0xB8, 'Right Alt'], ['Pause', 0xC5, 'Pause'],
  ['Home', 0xC7, 'Home'], ['ArrowUp', 0xC8, 'Up'], ['PageUp', 0xC9, 'Page Up'], ['ArrowLeft', 0xCB, 'Left'],
  ['ArrowRight', 0xCD, 'Right'], ['End', 0xCF, 'End'], ['ArrowDown', 0xD0, 'Down'], ['PageDown', 0xD1, 'Page Down'],
  ['Insert', 0xD2, 'Insert'], ['Delete', 0xD3, 'Delete'], ['MetaLeft', 0xDB, 'Left Win'], ['MetaRight', 0xDC, 'Right Win'],
  ['ContextMenu', 0xDD, 'Menu'],
];

describe('key table', () => {
  it('binds every supported key to its DirectInput code and label', async () => {
    assert.equal(DIK_TABLE.length, 103);
    await withPage('key-table', {}, async (s) => {
      await openPrefs(s);
      await openSection(s, 'prefs.ghk.summary');
      const wrong = [];
      for (const [key, dik, name] of DIK_TABLE) {
        const mark = s.calls.length;
        const before = s.callsOf('game_hotkeys_save').length;
        await capture(s, 'ghk-forward', key);
        const [got, shown] = [await code(s, 'ghk-forward'), await label(s, 'ghk-forward')];
        if (got !== dik || shown !== name) wrong.push(`${key}: ${got} "${shown}"`);
        await s.waitForCalls('game_hotkeys_save', before + 1);
        const saves = s.calls.slice(mark).filter((c) => c.cmd === 'game_hotkeys_save');
        if (saves.length !== 1 || saves[0].args.keys.Forward !== dik) wrong.push(`${key}: saved ${JSON.stringify(saves.map((c) => c.args.keys.Forward))}`);
      }
      assert.deepEqual(wrong, []);
      await s.settle();
      if (headless(s)) {
        // The last key written through the real command: the Menu key, 0xdd, in the keyboard column.
        assert.match(readFileSync(home(s, KEYMAP), 'utf8'), /^Forward\t0xdd\t0xff\t/m);
      }
    });
  });
});

describe('hotkey capture', () => {
  it('sends one save at a time and the newest keys last', async () => {
    await withPage('save-order', {}, async (s) => {
      await openPrefs(s);
      await openSection(s, 'prefs.ghk.summary');
      const gate = s.hold('game_hotkeys_save');
      await capture(s, 'ghk-forward', 'KeyA');
      await s.waitForCalls('game_hotkeys_save', 1);
      // Two more while the first is unanswered: the second is dropped for the third.
      await capture(s, 'ghk-forward', 'KeyB');
      await capture(s, 'ghk-forward', 'KeyC');
      assert.equal(await code(s, 'ghk-forward'), 0x2E);
      assert.equal(s.callsOf('game_hotkeys_save').length, 1, 'nothing more is sent while a save runs');
      gate.resolve({ ok: true, path: 'controlmap.txt' });
      await s.waitForCalls('game_hotkeys_save', 2);
      await s.settle();
      assert.deepEqual(s.callsOf('game_hotkeys_save').map((c) => c.args.keys.Forward), [0x1E, 0x2E]);
    });
  });

  it('unbinds with Backspace, cancels with Escape, takes mouse buttons on release and refuses unknown keys', async () => {
    await withPage('capture', { clock: true }, async (s) => {
      await openPrefs(s);
      await openSection(s, 'prefs.hk.summary');
      await openSection(s, 'prefs.ghk.summary');
      const L = locIn(s.page);
      const saves = (cmd) => s.callsOf(cmd).length;

      // The prompt tells whether Backspace unbinds.
      await s.page.click('#hk-chat');
      assert.equal(await label(s, 'hk-chat'), await L('prefs.hk.pressUnbind'));
      assert.ok(await s.page.locator('#hk-chat').evaluate((b) => b.classList.contains('hotkey-btn--capturing')));
      await s.page.keyboard.press('Escape');
      assert.equal(await label(s, 'hk-chat'), 'T');
      assert.ok(!(await s.page.locator('#hk-chat').evaluate((b) => b.classList.contains('hotkey-btn--capturing'))));
      await s.page.click('#hk-alt-interact');
      assert.equal(await label(s, 'hk-alt-interact'), await L('prefs.hk.press'));
      await s.page.keyboard.press('Escape');
      await s.settle();
      assert.equal(saves('hotkeys_save'), 0, 'Escape saves nothing');

      // Backspace unbinds a server key (the chat keeps Enter), restores on Interact, binds on a game row.
      await capture(s, 'hk-chat', 'Backspace');
      await s.settle();
      assert.equal(await code(s, 'hk-chat'), 0);
      assert.equal(await label(s, 'hk-chat'), await L('prefs.hk.none'));
      assert.deepEqual(s.callsOf('hotkeys_save').at(-1).args.h.chatFocus, [28]);
      await capture(s, 'hk-alt-interact', 'Backspace');
      assert.equal(await code(s, 'hk-alt-interact'), 45);
      await capture(s, 'ghk-jump', 'Backspace');
      assert.equal(await code(s, 'ghk-jump'), 14);

      // A chat key on Enter is saved once.
      await capture(s, 'hk-chat', 'Enter');
      await s.settle();
      assert.deepEqual(s.callsOf('hotkeys_save').at(-1).args.h.chatFocus, [28]);

      // An unsupported key shows the notice for a second; the capture goes on.
      await s.page.click('#hk-hide-ui');
      await s.page.keyboard.press('AudioVolumeMute');
      assert.equal(await label(s, 'hk-hide-ui'), await L('prefs.hk.unsupported'));
      await s.page.clock.runFor(999);
      assert.equal(await label(s, 'hk-hide-ui'), await L('prefs.hk.unsupported'));
      await s.page.clock.runFor(1);
      assert.equal(await label(s, 'hk-hide-ui'), await L('prefs.hk.pressUnbind'));
      await s.page.keyboard.press('F2');
      assert.equal(await code(s, 'hk-hide-ui'), 0x3C);

      // Mouse buttons, taken on release.
      const cdp = await s.page.context().newCDPSession(s.page);
      const button = async (id, which) => {
        await s.page.click('#' + id);
        const box = await s.page.locator('#' + id).boundingBox();
        const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
        const buttons = { left: 1, right: 2, middle: 4, back: 8, forward: 16 }[which];
        await cdp.send('Input.dispatchMouseEvent', { type: 'mousePressed', button: which, buttons, clickCount: 1, ...at });
        await cdp.send('Input.dispatchMouseEvent', { type: 'mouseReleased', button: which, buttons: 0, clickCount: 1, ...at });
      };
      const cases = [
        ['hk-cursor', 'middle', 258, 'Middle Mouse'],
        ['hk-cursor', 'back', 259, 'Mouse 4'],
        ['hk-cursor', 'forward', 260, 'Mouse 5'],
        ['hk-cursor', 'left', 260, 'Mouse 5'], // left and right cancel on server rows
        ['hk-cursor', 'right', 260, 'Mouse 5'],
        ['ghk-activate', 'left', 256, 'Left Mouse'],
        ['ghk-activate', 'right', 257, 'Right Mouse'],
        ['ghk-activate', 'back', 259, 'Mouse 4'],
      ];
      for (const [id, which, want, shown] of cases) {
        await button(id, which);
        assert.equal(await code(s, id), want, `${id} ${which}`);
        assert.equal(await label(s, id), shown, `${id} ${which}`);
        assert.ok(!(await s.page.locator('#' + id).evaluate((b) => b.classList.contains('hotkey-btn--capturing'))),
          `${id} ${which}: the release ends the capture and its click starts no new one`);
      }
      assert.equal(s.page.url(), s.backend.baseUrl, 'the back and forward buttons did not navigate');
      await s.settle();
      if (headless(s)) {
        const client = JSON.parse(readFileSync(home(s, CLIENT_SETTINGS), 'utf8'));
        assert.deepEqual(client.chatFocusKeyCodes, [28]);
        assert.equal(client.freeCursorKeyCode, 260);
        assert.equal(client.hideUiKeyCode, 0x3C);
        assert.match(readFileSync(home(s, KEYMAP), 'utf8'), /^Activate\t0xff\t0x3\t/m);
      }
    });
  });

  for (const [width, height] of [[1024, 600], [1280, 720]]) {
    it(`goes on with Tab from the button whose key was just bound, forward and back, at ${width}x${height}`, async () => {
      await withPage(`capture-tab-${width}`, { viewport: { width, height } }, async (s) => {
        await openPrefs(s);
        await openSection(s, 'prefs.hk.summary');
        await openSection(s, 'prefs.ghk.summary');
        const active = () => s.page.evaluate(() => {
          const n = document.activeElement;
          return n.id || n.tagName.toLowerCase() + ':' + (n.dataset.loc || '');
        });
        // [bound button, the key that ends its capture, Tab or Shift+Tab, where the focus goes]
        const cases = [
          ['hk-chat', 'KeyK', 'Tab', 'hk-cursor'],
          ['hk-cursor', 'Escape', 'Shift+Tab', 'hk-chat'],
          ['hk-emote-wheel', 'Backspace', 'Tab', 'summary:prefs.ghk.summary'],
          ['ghk-back', 'KeyJ', 'Shift+Tab', 'ghk-forward'],
        ];
        for (const [id, key, tab, next] of cases) {
          await s.page.focus('#' + id);
          await s.page.keyboard.press('Enter');
          await s.page.waitForFunction((i) => document.getElementById(i).classList.contains('hotkey-btn--capturing'), id);
          await s.page.keyboard.press(key);
          await s.page.waitForFunction((i) => !document.getElementById(i).classList.contains('hotkey-btn--capturing'), id);
          await s.page.keyboard.press(tab);
          assert.equal(await active(), next, `${tab} after ${key} on ${id}`);
          if (id === 'hk-chat') await s.screenshot(`capture-tab-${width}x${height}`);
        }
        assert.equal(await label(s, 'hk-chat'), 'K');
        assert.equal(await label(s, 'ghk-back'), 'J');
      });
    });
  }

  it('restores the key and saves nothing when the dialog closes or the window loses focus mid-capture', async () => {
    await withPage('capture-close', {}, async (s) => {
      await openPrefs(s);
      await openSection(s, 'prefs.hk.summary');
      await openSection(s, 'prefs.ghk.summary');
      const mark = s.calls.length;
      for (const [id, close] of [['hk-cursor', '#modal-close'], ['ghk-jump', '#modal-close'], ['ghk-sneak', 'overlay']]) {
        await s.page.click('#' + id);
        if (close === 'overlay') await s.page.mouse.click(5, 300);
        else await s.page.click(close);
        assert.equal(await isHidden(s.page, '#modal-settings'), true, id);
        // The capture's listeners are gone: a key now changes nothing.
        await s.page.keyboard.press('KeyK');
        await s.page.click('#btn-gear');
        await s.page.click('.modal-tab[data-tab="settings"]');
        await s.settle();
      }
      assert.equal(await label(s, 'hk-cursor'), 'F6');
      assert.equal(await label(s, 'ghk-jump'), 'Space');
      assert.equal(await label(s, 'ghk-sneak'), 'Left Ctrl');
      await s.page.click('#hk-voice-ptt');
      await s.page.evaluate(() => window.dispatchEvent(new Event('blur')));
      await s.page.keyboard.press('KeyK');
      assert.equal(await label(s, 'hk-voice-ptt'), 'V');
      await s.settle();
      const saves = s.calls.slice(mark).filter((c) => c.cmd === 'hotkeys_save' || c.cmd === 'game_hotkeys_save');
      assert.deepEqual(saves, []);
    });
  });
});

describe('collision warnings', () => {
  it('explains the Interact clash and lists keys that do two things, in both sections', async () => {
    await withPage('warnings', {}, async (s) => {
      await openPrefs(s);
      await openSection(s, 'prefs.hk.summary');
      await openSection(s, 'prefs.ghk.summary');
      const L = locIn(s.page);
      assert.equal(await isHidden(s.page, '#hk-conflict'), true);
      assert.equal(await isHidden(s.page, '#hk-duplicate'), true);
      assert.equal(await isHidden(s.page, '#ghk-duplicate'), true);

      await capture(s, 'hk-alt-interact', 'KeyE');
      assert.equal(await isHidden(s.page, '#hk-conflict'), false);
      assert.equal(await isHidden(s.page, '#hk-duplicate'), true, 'the clash is not listed again as a duplicate');

      await capture(s, 'hk-emote-wheel', 'KeyW');
      const w = `W (${await L('prefs.hk.emoteWheel')}, ${await L('prefs.ghk.forward')}, ${await L('prefs.hk.emoteCancel')})`;
      assert.equal(await text(s.page, '#hk-duplicate'), await L('prefs.hk.duplicate', { list: w }));
      assert.equal(await text(s.page, '#ghk-duplicate'), await L('prefs.hk.duplicate', { list: w }));

      // Enter is the chat key for every row; a game key on it is listed for the game section only.
      await capture(s, 'ghk-jump', 'Enter');
      const enter = `Enter (${await L('prefs.ghk.jump')}, ${await L('prefs.hk.chat')})`;
      assert.equal(await text(s.page, '#ghk-duplicate'), await L('prefs.hk.duplicate', { list: `${w}; ${enter}` }));
      assert.equal(await text(s.page, '#hk-duplicate'), await L('prefs.hk.duplicate', { list: w }));

      // Moving the emote wheel away from W leaves W to the game alone: no warning for it.
      await capture(s, 'hk-emote-wheel', 'KeyB');
      assert.equal(await isHidden(s.page, '#hk-duplicate'), true);
      assert.equal(await text(s.page, '#ghk-duplicate'), await L('prefs.hk.duplicate', { list: enter }));
      await s.settle();
      assert.equal(s.callsOf('game_hotkeys_save').at(-1).args.keys.Jump, 28, 'duplicates are saved');
    });
  });
});

describe('loading the hotkeys', () => {
  it('follows the chat-list and default rules and hides sections without game files', async () => {
    await withPage('hotkey-load', {}, async (s) => {
      await openPrefs(s);
      const base = { ok: true, exists: true, freeCursor: 64, voicePtt: 47, hideUi: 59, altInteract: 45, emoteWheel: 48 };
      const cases = [
        [{ ...base, chatFocus: [28, 20] }, { 'hk-chat': 'T' }],
        [{ ...base, chatFocus: [28] }, { 'hk-chat': 'Enter' }],
        [{ ...base, chatFocus: [] }, { 'hk-chat': 'T' }],
        [{ ...base, chatFocus: null, altInteract: null, freeCursor: 0 }, { 'hk-chat': 'T', 'hk-alt-interact': 'X', 'hk-cursor': null }],
        [{ ...base, chatFocus: [28, 47], voicePtt: 300 }, { 'hk-chat': 'V', 'hk-voice-ptt': '0x12c' }],
      ];
      const L = locIn(s.page);
      for (const [answer, expected] of cases) {
        s.answer('hotkeys_load', answer);
        await s.page.click('.modal-tab[data-tab="settings"]');
        await s.settle();
        for (const [id, shown] of Object.entries(expected)) {
          assert.equal(await label(s, id), shown === null ? await L('prefs.hk.none') : shown, `${id} for ${JSON.stringify(answer)}`);
        }
      }
      // 0: a control whose line is there unbound stays unbound; null: one the map does not name
      // shows its default.
      s.answer('game_hotkeys_load', { ok: true, exists: true, keys: { Forward: 0, Jump: null, Activate: 256, Sneak: 42 } });
      s.answer('hotkeys_load', { ...base, exists: false });
      await s.page.click('.modal-tab[data-tab="settings"]');
      await s.settle();
      assert.deepEqual([await label(s, 'ghk-forward'), await label(s, 'ghk-jump'), await label(s, 'ghk-activate'), await label(s, 'ghk-sneak')],
        [await L('prefs.hk.none'), 'Space', 'Left Mouse', 'Left Shift']);
      assert.equal(await isHidden(s.page, '#hk-grid'), true);
      assert.equal(await isHidden(s.page, '#hk-missing'), false);
      assert.equal(await isHidden(s.page, '#ghk-grid'), false);
    });
  });
});

// Sets the resolution the next graphics load reports: in the profile's INI file for a headless
// run, in the double's answer otherwise.
function setResolution(s, width, height) {
  if (headless(s)) {
    const file = home(s, join(PROFILE_DIR, 'skyrimprefs.ini'));
    const ini = readFileSync(file, 'utf8').replace(/iSize W=[^\r\n]*/, 'iSize W=' + width).replace(/iSize H=[^\r\n]*/, 'iSize H=' + height);
    writeFileSync(file, ini);
  } else {
    Object.assign(s.native.state.graphics, { width: String(width), height: String(height) });
  }
}

const options = (s) => s.page.locator('#gfx-resolution option').evaluateAll((os) => os.map((o) => o.value));
const value = (s, id) => s.page.locator('#' + id).inputValue();

describe('graphics', () => {
  it('picks the aspect and resolution list from the loaded size, and saves a change once with text fields', async () => {
    await withPage('graphics', {}, async (s) => {
      await openPrefs(s);
      assert.equal(await value(s, 'gfx-aspect'), '16:9');
      assert.equal(await value(s, 'gfx-resolution'), '1920x1080');

      setResolution(s, 2560, 1080);
      await s.page.click('.modal-tab[data-tab="settings"]');
      await s.settle();
      assert.equal(await value(s, 'gfx-aspect'), '21:9');
      assert.deepEqual(await options(s), ['2560x1080', '3440x1440', '3840x1600', '5120x2160']);
      assert.equal(await value(s, 'gfx-resolution'), '2560x1080');

      setResolution(s, 1920, 1180);
      await s.page.click('.modal-tab[data-tab="settings"]');
      await s.settle();
      assert.equal(await value(s, 'gfx-aspect'), '16:10');
      assert.deepEqual(await options(s), ['1920x1180', '1280x800', '1440x900', '1680x1050', '1920x1200', '2560x1600']);
      assert.equal(await value(s, 'gfx-resolution'), '1920x1180');

      // A size that is not a number leaves the list as it is.
      setResolution(s, 'abc', 1080);
      await s.page.click('.modal-tab[data-tab="settings"]');
      await s.settle();
      assert.equal(await value(s, 'gfx-resolution'), '1920x1180');
      assert.equal(s.callsOf('graphics_save').length, 0, 'loading saves nothing');

      // Changing the aspect refills the list, takes its largest entry and saves.
      await s.page.selectOption('#gfx-aspect', '16:9');
      await s.settle();
      assert.equal(await value(s, 'gfx-resolution'), '3840x2160');
      assert.equal(s.callsOf('graphics_save').length, 1);
      assert.equal(s.callsOf('graphics_save')[0].args.g.width, '3840');

      await s.page.selectOption('#gfx-shadowquality', 'ultra');
      await s.settle();
      const saves = s.callsOf('graphics_save');
      assert.equal(saves.length, 2, 'one save per change');
      assert.deepEqual(saves[1].args.g, {
        windowMode: 'borderless', width: '3840', height: '2160', invertY: false, fov: '80',
        texQuality: 'high', aa: 'taa', shadowQuality: 'ultra', decals: 'high', godrays: await value(s, 'gfx-godrays'),
        distantDetail: await value(s, 'gfx-distant'), objectFade: await value(s, 'gfx-fade'),
        ssr: true, ao: true, precip: await s.page.isChecked('#gfx-precip'), snow: await s.page.isChecked('#gfx-snow'),
        lensFlare: await s.page.isChecked('#gfx-lensflare'), hdr64: await s.page.isChecked('#gfx-hdr64'),
      });
      if (headless(s)) {
        const ini = readFileSync(home(s, join(PROFILE_DIR, 'skyrimprefs.ini')), 'utf8');
        assert.match(ini, /iShadowMapResolution=4096/);
        assert.match(ini, /iSize W=3840/);
        assert.match(ini, /\r\n/, 'the file keeps its line ends');
      }
    });
  });

  it('keeps a choice when the loaded value has no option', async () => {
    await withPage('graphics-unknown', {}, async (s) => {
      await openPrefs(s);
      s.answer('graphics_load', () => ({ ...s.native.state.graphics, texQuality: 'insane', windowMode: 'Borderless', aa: '' }));
      await s.page.click('.modal-tab[data-tab="settings"]');
      await s.settle();
      assert.equal(await value(s, 'gfx-texquality'), 'high');
      assert.equal(await value(s, 'gfx-windowmode'), 'borderless');
      await s.page.click('#gfx-ssr');
      await s.settle();
      const g = s.callsOf('graphics_save').at(-1).args.g;
      assert.equal(g.texQuality, 'high');
      assert.equal(g.aa, 'taa');
      assert.equal(g.windowMode, 'borderless');
    });
  });

  it('locks the profile settings without Mod Organizer 2 but still saves the field of view', async () => {
    await withPage('graphics-locked', {
      backend: { settings: { mo2Enabled: false } },
      beforeLoad: (s) => { s.native.state.settings.mo2Enabled = false; },
    }, async (s) => {
      await openPrefs(s);
      await openSection(s, 'prefs.ghk.summary');
      assert.equal(await isHidden(s.page, '#gfx-mo2-off'), false);
      for (const id of ['gfx-windowmode', 'gfx-aspect', 'gfx-resolution', 'gfx-texquality', 'gfx-fade', 'gfx-ssr', 'gfx-hdr64']) {
        assert.equal(await s.page.locator('#' + id).isDisabled(), true, id);
      }
      assert.equal(await s.page.locator('#gfx-fov').isDisabled(), false);
      // Saved with the profile's graphics file, Invert Y is held with the rest of it.
      assert.equal(await s.page.locator('#gfx-invert-y').isDisabled(), true);
      await s.page.click('#gfx-invert-y', { force: true });
      await s.settle();
      assert.equal(s.callsOf('graphics_save').length, 0, 'invert-Y is not written while locked');
      await dragFov(s, 0.5);
      await s.settle();
      assert.equal(s.callsOf('graphics_save_fov').length, 1);
    });
  });
});

// Drags the field-of-view slider to a place on its track and releases it.
async function dragFov(s, fraction) {
  await s.page.locator('#gfx-fov').scrollIntoViewIfNeeded();
  const box = await s.page.locator('#gfx-fov').boundingBox();
  const y = box.y + box.height / 2;
  const startValue = Number(await value(s, 'gfx-fov'));
  const startX = box.x + 8 + (box.width - 16) * ((startValue - 60) / 80);
  await s.page.mouse.move(startX, y);
  await s.page.mouse.down();
  await s.page.mouse.move(box.x + box.width * fraction, y, { steps: 5 });
  await s.page.mouse.up();
}

describe('field of view', () => {
  it('saves a number on release and shows the error when the answer is not ok', async () => {
    await withPage('fov', {}, async (s) => {
      await openPrefs(s);
      await dragFov(s, 0.45);
      await s.settle();
      const shown = Number(await value(s, 'gfx-fov'));
      assert.ok(shown > 80 && shown < 140, 'moved: ' + shown);
      assert.equal(await text(s.page, '#gfx-fov-value'), String(shown));
      const saves = s.callsOf('graphics_save_fov');
      assert.equal(saves.length, 1, 'one save, on release');
      assert.deepEqual(saves[0].args, { v: shown });
      assert.equal(await isHidden(s.page, '#gfx-fov-error'), true);
      if (headless(s)) {
        assert.match(readFileSync(home(s, join(PROFILE_DIR, 'skyrim.ini')), 'utf8'), new RegExp(`fDefaultWorldFOV=${shown}\\.0000`));
      }

      for (const [answer, hidden, place] of [[{ ok: false, error: 'disk full' }, false, 0.3], [{ ok: true }, true, 0.6],
        [new Rejection('invalid args'), false, 0.25], [{}, false, 0.65]]) {
        s.answer('graphics_save_fov', answer);
        const before = s.callsOf('graphics_save_fov').length;
        await dragFov(s, place);
        await s.settle();
        assert.equal(s.callsOf('graphics_save_fov').length, before + 1);
        assert.equal(await isHidden(s.page, '#gfx-fov-error'), hidden, JSON.stringify(answer));
      }
    });
  });
});

describe('presence', () => {
  it('takes the stored switch and saves only its own key', async () => {
    await withPage('presence', {}, async (s) => {
      await openPrefs(s);
      await openSection(s, 'prefs.discord.summary');
      assert.equal(await s.page.isChecked('#setting-discord-presence'), true);
      await s.page.click('#setting-discord-presence');
      await s.settle();
      assert.deepEqual(s.callsOf('settings_save').map((c) => c.args), [{ data: { discordPresence: false } }]);
    });
  });
});

describe('looks', () => {
  it('shows the hotkey tables with their warnings at 1280x720', async () => {
    await withPage('prefs-look', { paint: 'full' }, async (s) => {
      await openPrefs(s);
      await s.page.locator('details:has(> summary[data-loc="prefs.gfx.summary"]) > summary').click();
      await openSection(s, 'prefs.hk.summary');
      await openSection(s, 'prefs.ghk.summary');
      await capture(s, 'hk-alt-interact', 'KeyE');
      await capture(s, 'hk-emote-wheel', 'KeyW');
      await s.page.click('#hk-cursor');
      await s.page.locator('#hk-grid').scrollIntoViewIfNeeded();
      await s.screenshot('prefs-hotkeys-1280x720');
      await s.page.keyboard.press('Escape');
      await s.page.locator('#ghk-duplicate').scrollIntoViewIfNeeded();
      await s.screenshot('prefs-game-hotkeys-1280x720');
    });
  });
});

