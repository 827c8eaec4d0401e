// The settings dialog: the Install Options controls and the troubleshooting actions.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, locIn, text, isHidden, eventually } from './lib/fixture.mjs';
import { Rejection } from './lib/harness.mjs';
import { scriptInstall } from './lib/native-double.mjs';

const { withPage } = usePage();

const ACTIONS = ['btn-install-mo2', 'btn-copy-game', 'btn-clean-masters', 'btn-install-skse',
  'btn-download-mods', 'btn-repair-modlist', 'btn-repair-game'];
const COPY_READY = { enabled: true, ready: true, base: '/home/player/Tolvane', dir: '/home/player/Tolvane/skyrim' };

async function openTab(s, tab) {
  await s.page.click('#btn-gear');
  await s.page.click(`.modal-tab[data-tab="${tab}"]`);
  await s.settle();
}

const disabledMap = (s) => s.page.evaluate((ids) => Object.fromEntries(ids.map((id) => [id, document.getElementById(id).disabled])), ACTIONS);
const consoleLines = async (s) => (await text(s.page, '#install-progress')).split('\n');

describe('install options', () => {
  it('switches the mod manager with one save of both keys, and locks the portable switch', async () => {
    await withPage('mod-manager', { backend: { settings: { isolatedGame: true, mo2Enabled: true } } }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      await openTab(s, 'install');
      const mark = s.calls.length;
      await s.page.selectOption('#setting-mod-manager', 'none');
      await s.settle();
      const saves = s.calls.slice(mark).filter((c) => c.cmd === 'settings_save');
      assert.deepEqual(saves.map((c) => c.args), [{ data: { mo2Enabled: false, isolatedGame: false } }]);
      assert.equal(await s.page.locator('#setting-isolated-game').isDisabled(), true);
      assert.equal(await s.page.locator('#setting-isolated-game').isChecked(), false);
      assert.equal(await s.page.locator('#btn-open-mo2').isDisabled(), true);
      // The hint says why Open and Configure Mod Manager is disabled too.
      assert.equal(await text(s.page, '#mod-manager-hint'), (await L('options.directHint')) + ' ' + (await L('options.openMo2Off')));
      for (const cmd of ['mo2_status', 'game_isolated_status', 'files_update_check']) {
        assert.ok(s.calls.slice(mark).some((c) => c.cmd === cmd), cmd);
      }
      // Without the portable copy its row and buttons are hidden, and the modlist buttons open.
      assert.equal(await isHidden(s.page, '#isolated-install-group'), true);
      assert.equal(await isHidden(s.page, '#btn-copy-game'), true);
      assert.equal(await isHidden(s.page, '#btn-repair-game'), true);
      assert.equal(await s.page.locator('#btn-download-mods').isEnabled(), true);
    });
  });

  it('keeps the modlist buttons shut while the portable copy is missing', async () => {
    await withPage('copy-first', {
      beforeLoad: (s) => s.answer('game_isolated_status', { enabled: true, ready: false, base: '', dir: '' }),
      backend: { settings: { isolatedGame: true } },
    }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      await openTab(s, 'trouble');
      for (const id of ['#btn-download-mods', '#btn-repair-modlist']) {
        assert.equal(await s.page.locator(id).isDisabled(), true, id);
        assert.equal(await s.page.locator(id).getAttribute('title'), await L('options.copyFirst'));
      }
      assert.equal(await text(s.page, '#isolated-status-text'), await L('options.copyMissing'));
    });
  });

  it('sets the game folder by detection and by the picker, and shows a failed detection', async () => {
    await withPage('game-folder', {}, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      await openTab(s, 'install');
      s.answer('game_detect_path', { path: '/detected/Skyrim' });
      await s.page.click('#btn-detect-path');
      await s.settle();
      assert.equal(await s.page.inputValue('#setting-skyrim-path'), '/detected/Skyrim');
      assert.ok(s.callsOf('settings_save').some((c) => c.args.data.skyrimPath === '/detected/Skyrim'));
      s.answer('game_detect_path', { path: null });
      await s.page.click('#btn-detect-path');
      await s.settle();
      assert.equal(await text(s.page, '#skyrim-path-warning'), await L('options.detectFailed'));

      s.answer('dialog_open_folder', null);
      const saves = s.callsOf('settings_save').length;
      await s.page.click('#btn-browse');
      await s.settle();
      assert.equal(s.callsOf('settings_save').length, saves, 'a cancelled picker changes nothing');
      s.answer('dialog_open_folder', '/picked/base');
      await s.page.click('#btn-browse-base');
      await s.settle();
      assert.deepEqual(s.callsOf('dialog_open_folder').at(-1).args, { title: await L('options.chooseBase') });
      assert.equal(await s.page.inputValue('#setting-base-dir'), '/picked/base');
      assert.deepEqual(s.callsOf('settings_save').at(-1).args, { data: { baseDirPath: '/picked/base' } });
    });
  });

  it('shows why a typed folder was refused and keeps the one stored', async () => {
    await withPage('typed-folder', {}, async (s) => {
      await s.settle();
      await openTab(s, 'install');
      const stored = async () => (await s.page.evaluate(() => electronAPI.loadSettings())).baseDirPath;
      const before = await stored();
      // A relative folder would land in the launcher's working folder: the native side refuses it.
      if (s.backend.mode !== 'headless') s.answer('settings_save', { error: 'The folder "Tolvane" is not a full path.' });
      await s.page.fill('#setting-base-dir', 'Tolvane');
      await s.page.dispatchEvent('#setting-base-dir', 'change');
      await s.settle();
      const refusal = s.callsOf('settings_save').at(-1).answer;
      assert.ok(JSON.stringify(refusal).includes('error'), 'the save was refused');
      assert.equal(await isHidden(s.page, '#base-dir-warning'), false);
      assert.notEqual(await text(s.page, '#base-dir-warning'), '');
      assert.equal(await s.page.inputValue('#setting-base-dir'), 'Tolvane', 'the typed text stays to be mended');
      assert.equal(await stored(), before);
      // A folder that is kept takes the reason away.
      s.answer('dialog_open_folder', '/picked/base');
      if (s.backend.mode !== 'headless') s.answer('settings_save', null);
      await s.page.click('#btn-browse-base');
      await s.settle();
      assert.equal(await isHidden(s.page, '#base-dir-warning'), true);
      assert.equal(await stored(), '/picked/base');
    });
  });

  it('says under each folder field why its stored folder is not used, until the settings say nothing', async () => {
    await withPage('stored-folders', {}, async (s) => {
      await s.settle();
      const refused = 'The launcher does not use the folder saved here: Made is not a full folder path.';
      const moved = 'The folder saved here, D:\\Games\\Skyrim., is one Windows reads as D:\\Games\\Skyrim.';
      let folderWarnings = { baseDirPath: refused, skyrimPath: moved };
      s.answer('settings_load', () => ({ ...s.native.answer('settings_load'), folderWarnings }));
      await openTab(s, 'install');
      assert.equal(await text(s.page, '#base-dir-warning'), refused);
      assert.equal(await isHidden(s.page, '#base-dir-warning'), false);
      // The game folder's own check does not talk over it.
      assert.equal(await text(s.page, '#skyrim-path-warning'), moved);
      assert.equal(await isHidden(s.page, '#skyrim-path-warning'), false);

      folderWarnings = {};
      await s.page.click('#modal-close');
      await s.page.click('#btn-gear');
      await s.settle();
      assert.equal(await isHidden(s.page, '#base-dir-warning'), true);
      assert.equal(await text(s.page, '#base-dir-warning'), '');
      assert.notEqual(await text(s.page, '#skyrim-path-warning'), moved);
    });
  });

  it('shows a failure to open Mod Organizer 2 in a message box and gives the button back', async () => {
    await withPage('open-mo2', {
      backend: { settings: { mo2Enabled: true } },
      // Installed: Open and Configure is offered only then.
      beforeLoad: (s) => s.answer('mo2_status', { installed: true, version: '2.5.2', modCount: 3 }),
    }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      await openTab(s, 'install');
      s.answer('mo2_open', { success: false, error: 'not installed' });
      await s.page.click('#btn-open-mo2');
      await s.settle();
      assert.deepEqual(await eventually(async () => {
        const texts = await s.alerts();
        return texts.length > 0 && texts;
      }), [await L('options.mo2OpenFailed', { error: 'not installed' })]);
      assert.equal(await s.page.locator('#btn-open-mo2').isEnabled(), true);
      assert.equal(await text(s.page, '#btn-open-mo2'), await L('options.openMo2'));
    });
  });
});

describe('troubleshooting', () => {
  it('runs one action at a time and gives every button back when it ends', async () => {
    await withPage('one-at-a-time', {
      beforeLoad: (s) => s.answer('game_isolated_status', COPY_READY),
      backend: { settings: { isolatedGame: true } },
    }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      await openTab(s, 'trouble');
      const gate = s.hold('install_skse');
      await s.page.click('#btn-install-skse');
      await s.waitForCalls('install_skse');
      assert.deepEqual(Object.values(await disabledMap(s)), ACTIONS.map(() => true));
      await s.page.evaluate(() => withRepairLock(async () => {}));
      gate.resolve({ success: false, error: 'no archive' });
      await s.settle();
      assert.deepEqual(Object.values(await disabledMap(s)), ACTIONS.map(() => false));
      assert.deepEqual(await consoleLines(s), [
        await L('trouble.log.installingSkse'),
        await L('trouble.log.repairBusy'),
        await L('trouble.log.error', { error: 'no archive' }),
      ]);
      assert.deepEqual(s.callsOf('install_skse')[0].args, { opts: { force: true } });
    });
  });

  it('writes the masters and SKSE warnings before their ready lines, and keeps the nested copy folder', async () => {
    await withPage('masters-copy', {
      beforeLoad: (s) => s.answer('game_isolated_status', COPY_READY),
      backend: { settings: { isolatedGame: true } },
    }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      await openTab(s, 'trouble');
      s.answer('install_masters', { success: true, cleaned: 4, warning: 'Update.esm left as is' });
      await s.page.click('#btn-clean-masters');
      await s.settle();
      s.answer('install_skse', { success: true, warning: 'your SKSE folder was renamed' });
      await s.page.click('#btn-install-skse');
      await s.settle();
      s.answer('game_create_isolated', { success: true, dir: '/games/Base/Tolvane' });
      const gate = s.hold('game_create_isolated');
      await s.page.click('#btn-copy-game');
      await s.waitForCalls('game_create_isolated');
      await s.emit('isolated:progress', 'Copying Data/Skyrim.esm');
      assert.equal((await consoleLines(s)).at(-1), 'Copying Data/Skyrim.esm');
      gate.resolve({ success: true, dir: '/games/Base/Tolvane' });
      await s.settle();
      assert.deepEqual(await consoleLines(s), [
        await L('trouble.log.cleaningMasters'),
        '\u26A0 Update.esm left as is',
        await L('trouble.log.mastersReady', { n: 4 }),
        await L('trouble.log.installingSkse'),
        '\u26A0 your SKSE folder was renamed',
        await L('trouble.log.skseInstalled'),
        await L('trouble.log.copyingGame'),
        await L('trouble.log.gameCopyReady'),
      ]);
      assert.deepEqual(s.callsOf('game_create_isolated')[0].args.opts, { force: false });
      assert.equal(await s.page.inputValue('#setting-base-dir'), '/games/Base/Tolvane');
    });
  });

  it('turns the running Download Mods button into Cancel, which cancels the install', async () => {
    await withPage('download-cancel', {
      beforeLoad: (s) => s.answer('game_isolated_status', COPY_READY),
      backend: { settings: { isolatedGame: true } },
    }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      await openTab(s, 'trouble');
      const runs = scriptInstall(s, { complete: null });
      const button = s.page.locator('#btn-download-mods');
      const before = await button.textContent();
      await button.click();
      await s.waitForCalls('install_start');
      assert.deepEqual(runs, [{ mode: 'modlist', opts: { force: false } }]);
      assert.equal(await button.textContent(), await L('trouble.cancel'));
      const disabled = await disabledMap(s);
      assert.equal(disabled['btn-download-mods'], false);
      for (const id of ACTIONS.filter((i) => i !== 'btn-download-mods')) assert.equal(disabled[id], true, id);

      await s.emit('install:progress', { phase: 'mods', file: 'SkyUI', index: 1, total: 2, skipped: false });
      await button.click();
      await s.waitForCalls('install_cancel');
      await s.emit('install:complete', { success: false, error: await L('installer.cancelled') });
      await s.settle();
      assert.equal(await button.textContent(), before);
      assert.deepEqual(Object.values(await disabledMap(s)), ACTIONS.map(() => false));
      assert.deepEqual(await consoleLines(s), [
        await L('trouble.log.downloadingMods'),
        await L('trouble.log.cancelling'),
        await L('installer.cancelled'),
      ]);

      scriptInstall(s, { complete: { success: true, modsTotal: 7 } });
      await s.page.click('#btn-repair-modlist');
      await s.settle();
      assert.equal((await consoleLines(s)).at(-1), await L('trouble.log.modlistReady', { n: 7 }));
      assert.deepEqual(s.callsOf('install_start').at(-1).args, { mode: 'modlist', opts: { force: true } });
    });
  });

  it('reports a folder that cannot be opened in the console', async () => {
    await withPage('quick-links', {}, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      await openTab(s, 'trouble');
      s.answer('folder_open', { success: false, error: 'no such folder' });
      await s.page.click('[data-open-folder="logs"]');
      await s.settle();
      assert.deepEqual(s.callsOf('folder_open').at(-1).args, { kind: 'logs' });
      assert.equal((await consoleLines(s)).at(-1), await L('trouble.log.folderFailed', { error: 'no such folder' }));
      s.answer('install_mo2_only', new Rejection('offline'));
      await s.page.click('#btn-install-mo2');
      await s.settle();
      assert.equal((await consoleLines(s)).at(-1), await L('trouble.log.error', { error: 'offline' }));
      assert.equal(await s.page.locator('#btn-install-mo2').isEnabled(), true);
    });
  });
});
