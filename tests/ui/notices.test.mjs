// The settings dialog's texts that an answer sets: each holds only as long as its cause. A folder
// refused earlier, or a failed field-of-view save, goes once the dialog shows the stored value
// again; a refused status reading leaves the rows what they last showed, or says they could not be
// read. Each at the smallest window (1024x600) and the starting one (1280x720).
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, locIn, text, isHidden } from './lib/fixture.mjs';
import { Rejection } from './lib/harness.mjs';

const { withPage } = usePage();

const SIZES = [[1024, 600], [1280, 720]];
const PORTABLE = { backend: { settings: { isolatedGame: true, mo2Enabled: true } } };

async function openDialog(s, tab) {
  await s.page.click('#btn-gear');
  await s.page.click(`.modal-tab[data-tab="${tab}"]`);
  await s.settle();
}

async function reopen(s, tab) {
  await s.page.click('#modal-close');
  await openDialog(s, tab);
}

// Types a folder into a field as a player does: the change comes when the field is left.
async function typeFolder(s, id, dir) {
  await s.page.fill('#' + id, dir);
  await s.page.dispatchEvent('#' + id, 'change');
  await s.settle();
}

const notice = (s, id) => s.page.evaluate((n) => {
  const node = document.getElementById(n);
  return node.hidden ? '' : node.textContent;
}, id);

describe('a refused folder', () => {
  // Both folder fields: a relative folder is refused by the native side, and the reason stays
  // only while the field shows that text.
  const FIELDS = [['setting-base-dir', 'base-dir-warning', 'baseDirPath'], ['setting-skyrim-path', 'skyrim-path-warning', 'skyrimPath']];
  const REFUSAL = 'The folder "Tolvane" is not a full path.';

  for (const [width, height] of SIZES) {
    it(`loses its reason once the field shows the stored folder again, and Copy Game uses the stored one, at ${width}x${height}`, async () => {
      await withPage(`notice-folder-${width}`, { viewport: { width, height }, ...PORTABLE }, async (s) => {
        await s.settle();
        if (s.backend.mode !== 'headless') s.answer('settings_save', { error: REFUSAL });
        const stored = async () => s.page.evaluate(() => electronAPI.loadSettings());
        await openDialog(s, 'install');
        for (const [field, warning, key] of FIELDS) {
          const kept = (await stored())[key];
          await typeFolder(s, field, 'Tolvane');
          const refusal = await notice(s, warning);
          assert.notEqual(refusal, '', `${field}: the refusal shows`);
          assert.equal(await s.page.inputValue('#' + field), 'Tolvane');
          await reopen(s, 'install');
          assert.equal(await s.page.inputValue('#' + field), kept, `${field}: back on the stored folder`);
          // The game folder's field shows the check of the stored folder instead, if it has one.
          const after = await notice(s, warning);
          assert.notEqual(after, refusal, `${field}: the refusal went with its text`);
          if (field === 'setting-base-dir') assert.equal(after, '');
        }

        // Copy Game while the base field holds a refused text: the stored folder is the one used,
        // and the field shows it as the copy's folder, without the refusal.
        const base = (await stored()).baseDirPath;
        s.answer('game_create_isolated', (args) => ({ success: true, dir: args.baseDir }));
        await typeFolder(s, 'setting-base-dir', 'Tolvane');
        assert.notEqual(await notice(s, 'base-dir-warning'), '');
        await s.page.click('.modal-tab[data-tab="trouble"]');
        await s.page.click('#btn-copy-game');
        await s.settle();
        assert.deepEqual(s.callsOf('game_create_isolated').map((c) => c.args.baseDir), [base]);
        await s.page.click('.modal-tab[data-tab="install"]');
        assert.equal(await s.page.inputValue('#setting-base-dir'), base);
        assert.equal(await notice(s, 'base-dir-warning'), '');
        await s.screenshot(`notice-folder-${width}x${height}`);
      });
    });
  }
});

describe('a failed field-of-view save', () => {
  for (const [width, height] of SIZES) {
    it(`goes once the dialog shows the stored field of view again at ${width}x${height}`, async () => {
      await withPage(`notice-fov-${width}`, { viewport: { width, height } }, async (s) => {
        await s.settle();
        const L = locIn(s.page);
        await openDialog(s, 'settings');
        const stored = await s.page.inputValue('#gfx-fov');
        s.answer('graphics_save_fov', { ok: false });
        await s.page.focus('#gfx-fov');
        await s.page.keyboard.press('ArrowRight');
        await s.settle();
        assert.equal(await notice(s, 'gfx-fov-error'), await L('prefs.gfx.fovError'));
        await reopen(s, 'settings');
        assert.equal(await s.page.inputValue('#gfx-fov'), stored);
        assert.equal(await notice(s, 'gfx-fov-error'), '', 'the error went with the value it was about');
        await s.screenshot(`notice-fov-${width}x${height}`);
      });
    });
  }
});

describe('a refused status reading', () => {
  // Fixed answers for the three readings, so that each row's text is known.
  const ANSWERS = {
    mo2_status: { installed: true, version: '2.5.2', modCount: 42 },
    game_isolated_status: { enabled: true, ready: true, base: '/home/player/Tolvane', dir: '/home/player/Tolvane/skyrim' },
    install_status: { skse: true, masters: true, modlist: true, filesVersion: '1.4.2' },
  };
  const ROWS = { mo2_status: ['mo2'], game_isolated_status: ['isolated'], install_status: ['skse', 'masters', 'modlist'] };
  const expected = async (L) => ({
    mo2: await L('options.mo2Active', { version: '2.5.2', mods: '42' }),
    isolated: await L('options.installedAt', { dir: '/home/player/Tolvane' }),
    skse: await L('options.skseOk'),
    masters: await L('options.mastersOk'),
    modlist: await L('options.modlistOkVersion', { version: '1.4.2' }),
  });
  const rows = (s) => s.page.evaluate(() => Object.fromEntries(['mo2', 'isolated', 'skse', 'masters', 'modlist']
    .map((n) => [n, document.getElementById(n + '-status-text').textContent])));
  const modlistButtons = (s) => s.page.evaluate(() => ['btn-download-mods', 'btn-repair-modlist']
    .map((id) => [document.getElementById(id).disabled, document.getElementById(id).title]));

  for (const [width, height] of SIZES) {
    for (const refused of Object.keys(ANSWERS)) {
      it(`of ${refused} keeps the rows' last state, or says they could not be read, at ${width}x${height}`, async () => {
        await withPage(`notice-status-${refused}-${width}`, {
          viewport: { width, height },
          ...PORTABLE,
          beforeLoad: (s) => {
            for (const [cmd, answer] of Object.entries(ANSWERS)) s.answer(cmd, answer);
            s.answer(refused, new Rejection('the bridge went away'));
          },
        }, async (s) => {
          await s.settle();
          const L = locIn(s.page);
          const answered = await expected(L);
          const unread = await L('options.statusUnread');
          await openDialog(s, 'install');
          // Never read: those rows say so; the others show their answers.
          const first = { ...answered };
          for (const row of ROWS[refused]) first[row] = unread;
          assert.deepEqual(await rows(s), first);
          const copyUnknown = refused === 'game_isolated_status';
          const why = await L(copyUnknown ? 'options.copyUnread' : 'options.copyFirst');
          assert.deepEqual(await modlistButtons(s), copyUnknown ? [[true, why], [true, why]] : [[false, ''], [false, '']],
            'the modlist buttons say why they wait, or are free');
          await s.screenshot(`notice-status-${refused}-${width}x${height}`);

          // Read once, then refused again: the rows keep what they showed, and so do the buttons.
          s.answer(refused, ANSWERS[refused]);
          await reopen(s, 'install');
          assert.deepEqual(await rows(s), answered);
          s.answer(refused, new Rejection('the bridge went away'));
          await reopen(s, 'trouble');
          await s.page.click('.modal-tab[data-tab="install"]');
          assert.deepEqual(await rows(s), answered);
          assert.deepEqual(await modlistButtons(s), [[false, ''], [false, '']]);
          assert.equal(await isHidden(s.page, '#isolated-install-group'), false);
          assert.notEqual(await text(s.page, '#isolated-status-text'), await L('options.checking'));
        });
      });
    }
  }
});
