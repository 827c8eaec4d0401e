// Where the page leads the player and what it tells them: the settings dialog opened for a
// reason shows the field to fix and gives the focus back after, a warning to act on is read
// whole, a disabled action says why, the texts that name or tell something are readable, the
// server picker agrees with the badge and the console drops progress that is over. At the
// smallest window (1024x600) and the starting one (1280x720), against the real headless backend.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { usePage, locIn, text, eventually } from './lib/fixture.mjs';
import { defaultGameFiles, localFetch, backendInvoke, deferred } from './lib/harness.mjs';
import { scriptInstall, signedInSettings } from './lib/native-double.mjs';
import { measuredContrast } from './lib/pixels.mjs';
import { ax } from './lib/accessibility.mjs';

const { withPage } = usePage();

const SIZES = [[1024, 600], [1280, 720]];
const ACTIONS = ['btn-install-mo2', 'btn-copy-game', 'btn-clean-masters', 'btn-install-skse',
  'btn-download-mods', 'btn-repair-modlist', 'btn-repair-game'];
const PLAY_READY = () => document.getElementById('btn-connect').textContent === '\u25BA ' + loc('play.play');

// The session's default deadline, which only bounds a hang: a loaded machine may take long to show a state.
const until = (s, fn, arg) => s.page.waitForFunction(fn, arg);
const activeId = () => document.activeElement ? document.activeElement.id : '';

async function openTab(s, tab) {
  if (await s.page.locator('#modal-settings').isHidden()) await s.page.click('#btn-gear');
  await s.page.click(`.modal-tab[data-tab="${tab}"]`);
  await until(s, (t) => !document.getElementById('tab-' + t).hidden, tab);
}

describe('the settings dialog opened for a reason', () => {
  // Each reason PLAY opens the dialog for: the game folder it needs is missing, or a stored folder
  // was refused (the strip and the notice under the field say why, and nothing is copied or
  // installed elsewhere). [reason, backend, notice key (null: the refused text), field, notice]
  const refusedConfig = (key) => ({
    files: {
      ...defaultGameFiles(),
      [join('AppData', 'Tolvane Launcher', 'config.json')]: JSON.stringify({ [key]: 'Games/Skyrim Special Edition' }),
    },
    settings: { [key]: undefined },  // not stored over by the harness
  });
  const REASONS = [
    ['no game folder', { settings: { skyrimPath: '' } }, 'options.detectFailed', 'setting-skyrim-path', 'skyrim-path-warning'],
    ['a refused stored game folder', refusedConfig('skyrimPath'), null,
      'setting-skyrim-path', 'skyrim-path-warning'],
    ['a refused stored base', refusedConfig('baseDirPath'), null,
      'setting-base-dir', 'base-dir-warning'],
  ];
  for (const [width, height] of SIZES) {
    for (const [reason, backend, noticeKey, field, noticeId] of REASONS) {
      it(`shows the folder's field, focused, after a visit to Troubleshooting, and gives the focus back to PLAY (${reason}, ${width}x${height})`, async () => {
        await withPage(`guidance-reason-${reason.split(' ').pop()}-${width}`, { viewport: { width, height }, backend }, async (s) => {
          await until(s, PLAY_READY);
          const L = locIn(s.page);
          // The player was last on Troubleshooting, scrolled down to the console.
          await openTab(s, 'trouble');
          await s.page.locator('#install-progress').scrollIntoViewIfNeeded();
          await s.page.keyboard.press('Escape');
          await until(s, () => document.getElementById('modal-settings').hidden && document.activeElement.id === 'btn-gear');

          await s.page.focus('#btn-connect');
          await s.page.keyboard.press('Enter');
          await until(s, (id) => !document.getElementById('modal-settings').hidden
            && document.activeElement.id === id, field);
          if (noticeKey) assert.equal(await text(s.page, '#connect-warning'), await L('play.detectFailed'));
          else assert.match(await text(s.page, '#connect-warning'), /^Games\/Skyrim Special Edition is not a full folder path/);
          assert.equal(s.callsOf('game_create_isolated').length + s.callsOf('install_start').length, 0);
          assert.equal(await s.page.locator('.modal-tab.active').getAttribute('data-tab'), 'install');
          // In view inside the dialog's scrolling body, and inside the window.
          const inView = (sel) => s.page.evaluate((q) => {
            const node = document.querySelector(q).getBoundingClientRect();
            const body = document.querySelector('.modal-body').getBoundingClientRect();
            return node.width > 0 && node.top >= body.top && node.bottom <= body.bottom && node.bottom <= innerHeight;
          }, sel);
          assert.equal(await inView('#' + field), true, 'the field is in view');
          assert.equal(await inView(`label[for="${field}"]`), true, 'and its label');
          assert.equal(await s.page.inputValue('#' + field), noticeKey ? '' : 'Games/Skyrim Special Edition');
          const notice = s.page.locator('#' + noticeId);
          await notice.waitFor({ state: 'visible' });
          if (noticeKey) assert.equal(await notice.textContent(), await L(noticeKey));
          else assert.match(await notice.textContent(), /Games\/Skyrim Special Edition/);
          await s.screenshot(`guidance-reason-${reason.split(' ').pop()}-${width}x${height}`);

          await s.page.keyboard.press('Escape');
          await until(s, () => document.getElementById('modal-settings').hidden);
          await until(s, () => document.activeElement.id === 'btn-connect' && !document.activeElement.disabled);
          // The focus is where the player left it: a second Enter presses PLAY again.
          const loads = s.callsOf('settings_load').length;
          await s.page.keyboard.press('Enter');
          await s.waitForCalls('settings_load', loads + 1);
        });
      });
    }
  }

  it('gives the focus back to PLAY once it is enabled again, when it is still disabled as the dialog closes', async () => {
    await withPage('guidance-focus-disabled', { backend: { settings: { skyrimPath: '' } } }, async (s) => {
      await until(s, PLAY_READY);
      await s.page.focus('#btn-connect');
      await s.page.keyboard.press('Enter');
      await until(s, () => document.activeElement.id === 'setting-skyrim-path');
      // The game starts meanwhile: PLAY is disabled as the dialog closes.
      s.answer('game_is_running', true);
      await s.page.evaluate(() => pollGameRunning());
      await until(s, () => document.getElementById('btn-connect').disabled);
      await s.page.keyboard.press('Escape');
      await until(s, () => document.getElementById('modal-settings').hidden);
      assert.notEqual(await s.page.evaluate(activeId), 'btn-connect');
      s.answer('game_is_running', false);
      await s.page.evaluate(() => pollGameRunning());
      await until(s, () => document.activeElement.id === 'btn-connect' && !document.activeElement.disabled);
    });
  });
});

describe('a warning to act on', () => {
  for (const [width, height] of SIZES) {
    it(`shows the manual-download instruction whole, beside PLAY and inside the window, at ${width}x${height}`, async () => {
      await withPage(`guidance-strip-${width}`, {
        viewport: { width, height }, paint: 'full', fonts: 'web',
        // Pending client files: PLAY installs for a player not signed in too.
        beforeLoad: (s) => s.answer('files_update_check', { updateAvailable: true, serverVersion: '1.5.0' }),
      }, async (s) => {
        await s.webFontsReady();
        await until(s, () => document.getElementById('btn-connect').textContent === '\u2913 ' + loc('play.update'));
        const L = locIn(s.page);
        const play = await s.page.locator('#btn-connect').boundingBox();
        scriptInstall(s, { complete: null });
        await s.page.click('#btn-connect');
        await s.waitForCalls('install_start');
        const instruction = await L('installer.manualDownloads');
        await s.emit('install:progress', { phase: 'mods', file: instruction, index: 0, total: 2 });
        const strip = () => s.page.evaluate(() => {
          const node = document.getElementById('connect-warning');
          const r = node.getBoundingClientRect();
          const line = parseFloat(getComputedStyle(node).lineHeight);
          const padding = parseFloat(getComputedStyle(node).paddingTop) + parseFloat(getComputedStyle(node).paddingBottom);
          return {
            text: node.textContent,
            cut: node.scrollHeight > node.clientHeight + 0.5 || node.scrollWidth > node.clientWidth + 0.5,
            lines: Math.round((r.height - padding) / line),
            rect: { left: r.left, top: r.top, right: r.right, bottom: r.bottom },
          };
        });
        const seen = await strip();
        assert.equal(seen.text, instruction);
        assert.equal(seen.cut, false, `the instruction is cut: ${JSON.stringify(seen)}`);
        assert.ok(seen.lines <= 3, `${seen.lines} lines`);
        assert.ok(seen.rect.right <= play.x + 0.5, `the strip reaches PLAY: ${JSON.stringify(seen.rect)}`);
        assert.ok(seen.rect.left >= 0 && seen.rect.top >= 0 && seen.rect.right <= width && seen.rect.bottom <= height,
          `the strip leaves the window: ${JSON.stringify(seen.rect)}`);
        assert.deepEqual(await s.page.locator('#btn-connect').boundingBox(), play, 'PLAY keeps its place');
        await s.screenshot(`guidance-strip-${width}x${height}`);

        // A warning of one line keeps the one-line band.
        const short = await L('play.loginFirst');
        await s.page.evaluate((t) => showWarning(t), short);
        const one = await strip();
        assert.deepEqual([one.text, one.cut, one.lines], [short, false, 1]);
        assert.equal(one.rect.bottom, seen.rect.bottom, 'the band stands on the bar');
      });
    });
  }
});

describe('the warning strip', () => {
  // The longest real texts: the manual-download instruction, and an error from outside of 350
  // characters (cut at three lines).
  const LONG_ERROR = 'Download interrupted: ' + 'the host at mirror.example.org closed the connection '.repeat(7).slice(0, 328);
  for (const [width, height] of [...SIZES, [1280, 800]]) {
    it(`covers none of the news or the mod list, and nothing shows through it, at ${width}x${height}`, async () => {
      await withPage(`guidance-strip-cover-${width}x${height}`, {
        viewport: { width, height }, paint: 'full', fonts: 'web',
      }, async (s) => {
        await s.webFontsReady();
        await until(s, () => document.querySelectorAll('.news-card-date').length > 0
          && document.querySelectorAll('.modlist-item').length > 0);
        const L = locIn(s.page);
        assert.equal(LONG_ERROR.length, 350);
        for (const [name, message] of [['instruction', await L('installer.manualDownloads')], ['error', LONG_ERROR]]) {
          await s.page.evaluate((t) => showWarning(t), message);
          // Scrolled to the end of the main area too, where its last content stands lowest.
          for (const scroll of ['top', 'end']) {
            const seen = await s.page.evaluate(async (to) => {
              const main = document.querySelector('.main');
              main.scrollTop = to === 'end' ? main.scrollHeight : 0;
              await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
              const box = (n) => {
                const r = n.getBoundingClientRect();
                return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
              };
              const strip = document.getElementById('connect-warning');
              const area = box(main);
              // What shows of each piece of content: its box within the main area's.
              const shown = Array.from(main.querySelectorAll('.news-card, .news-card-date, .modlist-item, .section-bar'))
                .map((n) => {
                  const b = box(n);
                  return { what: n.className, left: Math.max(b.left, area.left), right: Math.min(b.right, area.right),
                    top: Math.max(b.top, area.top), bottom: Math.min(b.bottom, area.bottom) };
                })
                .filter((b) => b.right > b.left && b.bottom > b.top);
              return { strip: box(strip), area, shown, background: getComputedStyle(strip).backgroundColor };
            }, scroll);
            const where = `${name}, scrolled to the ${scroll}`;
            assert.ok(seen.shown.length > 0, where);
            assert.ok(seen.area.bottom <= seen.strip.top + 0.5, `${where}: the main area reaches under the strip: ${JSON.stringify(seen)}`);
            const under = seen.shown.filter((b) => b.left < seen.strip.right && b.right > seen.strip.left
              && b.top < seen.strip.bottom - 0.5 && b.bottom > seen.strip.top + 0.5);
            assert.deepEqual(under, [], `${where}: content under the strip`);
            assert.match(seen.background, /^rgb\(/, `${where}: the strip's background lets the window through: ${seen.background}`);
          }
          await s.screenshot(`guidance-strip-cover-${name}-${width}x${height}`);
        }
        // Without a warning the main area takes the room back.
        await s.page.evaluate(() => clearWarning());
        await until(s, () => Math.abs(document.querySelector('.main').getBoundingClientRect().bottom
          - document.querySelector('.bottombar').getBoundingClientRect().top) < 0.5);
      });
    });
  }
});

describe('troubleshooting actions while one runs', () => {
  for (const [width, height] of SIZES) {
    it(`say why they are disabled, and the running modlist's Cancel stays free, at ${width}x${height}`, async () => {
      await withPage(`guidance-actions-${width}`, { viewport: { width, height } }, async (s) => {
        await until(s, PLAY_READY);
        const L = locIn(s.page);
        const why = await L('play.repairRunning', { action: await L('trouble.installSkse') });
        const states = () => s.page.evaluate((ids) => ids.map((id) => {
          const b = document.getElementById(id);
          return [id, b.disabled, b.title];
        }), ACTIONS);
        const free = ACTIONS.map((id) => [id, false, '']);
        await openTab(s, 'trouble');
        await until(s, (ids) => ids.every((id) => !document.getElementById(id).disabled), ACTIONS);

        const gate = s.hold('install_skse');
        await s.page.click('#btn-install-skse');
        await until(s, () => document.getElementById('btn-install-skse').disabled);
        assert.deepEqual(await states(), ACTIONS.map((id) => [id, true, why]));
        gate.resolve({ success: true });
        await until(s, (ids) => ids.every((id) => !document.getElementById(id).disabled), ACTIONS);
        assert.deepEqual(await states(), free);

        scriptInstall(s, { complete: null });
        await s.page.click('#btn-download-mods');
        await s.waitForCalls('install_start');
        const cancel = await L('trouble.cancel');
        await until(s, (t) => document.getElementById('btn-download-mods').textContent === t, cancel);
        // The reason names the action that runs now.
        const whyMods = await L('play.repairRunning', { action: await L('trouble.downloadMods') });
        assert.deepEqual(await states(), ACTIONS.map((id) => (id === 'btn-download-mods' ? [id, false, ''] : [id, true, whyMods])));
        await s.emit('install:complete', { success: true, upToDate: true, modsTotal: 2 });
        await until(s, (ids) => ids.every((id) => !document.getElementById(id).disabled), ACTIONS);
        assert.deepEqual(await states(), free);
      });
    });
  }
});

describe('server picker', () => {
  // The community backend's answer for the active server changes under the page; its list
  // entry keeps what it said when the settings were loaded. The picker's line for a server (its
  // dot and its players) speaks from one source: the poll for the active server once it has
  // answered, the list before that and for every other server.
  const route = (s, path, body) => localFetch(s.backend.communityUrl + '/__control/route',
    { method: 'POST', body: JSON.stringify({ path, status: 200, body }) });
  const lit = (s) => s.page.evaluate(() => [
    document.getElementById('badge-status').classList.contains('online'),
    document.getElementById('server-picker-dot').classList.contains('online'),
  ]);
  // Each option's line as the open menu shows it: [name, dot lit, players text].
  const lines = (s) => s.page.evaluate(() => Array.from(document.querySelectorAll('#server-menu .server-option'))
    .map((o) => [o.querySelector('.server-option-name').textContent,
      o.querySelector('.server-dot').classList.contains('online'),
      o.querySelector('.server-option-players').textContent]));
  const polled = async (s, online) => {
    await s.page.evaluate(() => checkServerStatus());
    await until(s, (on) => document.getElementById('badge-status').classList.contains('online') === on, online);
  };
  for (const [width, height] of SIZES) {
    it(`lights the active server's dot and counts its players as the status poll says, at ${width}x${height}`, async () => {
      await withPage(`guidance-picker-${width}`, { viewport: { width, height } }, async (s) => {
        const L = locIn(s.page);
        const players = (online, max) => L('picker.players', { online, max });
        const offline = await L('picker.offline');
        await until(s, () => !document.getElementById('server-picker').hidden
          && document.getElementById('badge-status').classList.contains('online'));
        assert.deepEqual(await lit(s), [true, true]);
        // Listed up with 42 of 150, polled offline: the whole line says offline.
        await route(s, '/api/status', { status: 'offline', players: 0, queued: 0 });
        await polled(s, false);
        assert.deepEqual(await lit(s), [false, false]);
        assert.equal(await s.page.locator('#btn-connect').isDisabled(), true);
        await s.page.click('#server-picker-btn');
        assert.deepEqual(await lines(s), [['Tolvane', false, offline], ['Tolvane Test Realm', false, offline]]);
        // Polled online again with another count: the open menu's line follows.
        await route(s, '/api/status', { status: 'online', players: 7, queued: 0 });
        await polled(s, true);
        assert.deepEqual(await lines(s), [['Tolvane', true, await players(7, 150)], ['Tolvane Test Realm', false, offline]]);
        await s.page.keyboard.press('Escape');
        // Listed down, polled online: the dot and the count follow the poll of the server now
        // chosen, in the menu too; the server left goes back to its list entry.
        await route(s, '/api/status?server=tolvane-test', { status: 'online', players: 2, queued: 0 });
        await s.page.click('#server-picker-btn');
        await s.page.click('#server-menu .server-option:nth-child(2)');
        // Its poll has answered once the badge counts its players.
        await until(s, (count) => document.getElementById('badge-players').textContent === count
          && document.getElementById('server-picker-name').textContent === 'Tolvane Test Realm',
        await L('status.players', { players: 2 }));
        assert.deepEqual(await lit(s), [true, true]);
        await s.page.click('#server-picker-btn');
        assert.deepEqual(await lines(s), [['Tolvane', true, await players(42, 150)], ['Tolvane Test Realm', true, await players(2, 20)]]);
        await s.page.keyboard.press('Escape');
        await route(s, '/api/status?server=tolvane-test', { status: 'offline', players: 0, queued: 0 });
        await polled(s, false);
        assert.deepEqual(await lit(s), [false, false]);
        await s.page.click('#server-picker-btn');
        assert.deepEqual(await lines(s), [['Tolvane', true, await players(42, 150)], ['Tolvane Test Realm', false, offline]]);
        await s.screenshot(`guidance-picker-${width}x${height}`);
      });
    });

    it(`counts the active server's players from the list when the poll gives no count, never 0, at ${width}x${height}`, async () => {
      await withPage(`guidance-picker-count-${width}`, { viewport: { width, height } }, async (s) => {
        const L = locIn(s.page);
        await until(s, () => !document.getElementById('server-picker').hidden
          && document.getElementById('badge-status').classList.contains('online'));
        await route(s, '/api/status', { status: 'online' });
        await polled(s, true);
        assert.equal(await s.page.locator('#badge-players').isHidden(), true, 'the badge shows no count');
        await s.page.click('#server-picker-btn');
        assert.deepEqual((await lines(s))[0], ['Tolvane', true, await L('picker.players', { online: 42, max: 150 })]);
        await s.page.keyboard.press('Escape');
        // Neither the poll nor the list has a count: the line shows none.
        await s.page.evaluate(() => setupServerPicker([{ id: 'tolvane', name: 'Tolvane', up: true, maxPlayers: 150 }], 'tolvane'));
        await s.page.click('#server-picker-btn');
        assert.deepEqual(await lines(s), [['Tolvane', true, '']]);
      });
    });

    it(`takes a status answer only for the server it asked about while that one is active, at ${width}x${height}`, async () => {
      await withPage(`guidance-picker-order-${width}`, { viewport: { width, height }, clock: true }, async (s) => {
        const L = locIn(s.page);
        await until(s, () => !document.getElementById('server-picker').hidden
          && document.getElementById('badge-status').classList.contains('online'));
        await until(s, PLAY_READY);
        await s.settle();
        // Every status poll from here waits for the answer the test gives it, in the order it chooses.
        const asked = [];
        s.answer('api_status', (args, entry) => {
          entry.held = true;
          const gate = deferred();
          asked.push(gate);
          return gate.promise;
        });
        const answered = async (players) => {
          await until(s, (t) => document.getElementById('badge-players').textContent === t && !document.getElementById('badge-players').hidden,
            await L('status.players', { players }));
          await s.settle();
        };
        const stillOnline = async (why) => {
          assert.deepEqual(await lit(s), [true, true], why);
          assert.equal(await text(s.page, '#badge-label'), await L('status.online'), why);
          assert.equal(await s.page.locator('#btn-connect').isDisabled(), false, why);
        };
        // A poll for Tolvane answers after the one for the server chosen meanwhile.
        await s.page.evaluate(() => { checkServerStatus(); });
        await s.waitForCalls('api_status', 1);
        await s.page.click('#server-picker-btn');
        await s.page.click('#server-menu .server-option:nth-child(2)');
        await until(s, () => document.getElementById('server-picker-name').textContent === 'Tolvane Test Realm');
        await eventually(() => asked.length === 2);
        asked[1].resolve({ ok: true, status: 'online', players: 2, queued: 0 });
        await answered(2);
        asked[0].resolve({ ok: true, status: 'offline' });
        await s.settle();
        await stillOnline('the answer about the server left');
        await s.page.click('#server-picker-btn');
        assert.deepEqual((await lines(s))[1], ['Tolvane Test Realm', true, await L('picker.players', { online: 2, max: 20 })]);
        await s.page.keyboard.press('Escape');

        // A poll sent while the switch back is still being saved asks the native side about the
        // server stored until then.
        const save = deferred();
        s.answer('settings_save', async (args, entry) => {
          entry.held = true;
          await save.promise;
          return (await backendInvoke(s.backend, 'settings_save', args)).value;
        });
        const saves = s.callsOf('settings_save').length;
        await s.page.click('#server-picker-btn');
        await s.page.click('#server-menu .server-option:nth-child(1)');
        await s.waitForCalls('settings_save', saves + 1);
        await until(s, () => document.getElementById('server-picker-name').textContent === 'Tolvane');
        await s.page.evaluate(() => { checkServerStatus(); });
        await eventually(() => asked.length === 3);
        asked[2].resolve({ ok: true, status: 'offline' });
        await s.settle();
        // Not known yet: the server left's state is forgotten at the switch, and the answer asked
        // while the switch was saved is not taken; PLAY is not refused on either.
        const why = 'the answer asked while the switch was saved';
        assert.equal(await text(s.page, '#badge-label'), await L('status.checking'), why);
        assert.equal((await lit(s))[0], false, why);
        assert.equal(await s.page.locator('#btn-connect').isDisabled(), false, why);
        save.resolve();
        await eventually(() => asked.length === 4);
        asked[3].resolve({ ok: true, status: 'online', players: 5, queued: 0 });
        await answered(5);
        await stillOnline('the answer about the server chosen');
      });
    });
  }
});

describe('console', () => {
  const lines = async (s) => (await text(s.page, '#install-progress')).split('\n');
  // Each action as the native side runs it: its progress arrives as events while its command is
  // held, then it answers.
  const ACTIONS_RUN = [
    ['Install SKSE', 'install_skse', '#btn-install-skse', async (L) => ({
      progress: [{ phase: 'mods', file: await L('trouble.log.installingSkse'), index: 0, total: 0 }],
      answer: { success: true, warning: 'your SKSE folder was renamed' },
      during: [await L('trouble.log.installingSkse')],
      after: [await L('trouble.log.installingSkse'), '\u26A0 your SKSE folder was renamed', await L('trouble.log.skseInstalled')],
    })],
    ['Clean Masters', 'install_masters', '#btn-clean-masters', async (L) => {
      const pct = await L('gamecopy.cleaning', { pct: 42, n: 2, total: 4, name: 'Update.esm', edition: 'SE' });
      return {
        progress: [{ phase: 'download', file: pct, index: 2, total: 4 }],
        answer: { success: true, cleaned: 3, warning: 'Dawnguard.esm left as is' },
        during: [await L('trouble.log.cleaningMasters'), pct],
        after: [await L('trouble.log.cleaningMasters'), '\u26A0 Dawnguard.esm left as is', await L('trouble.log.mastersReady', { n: 3 })],
      };
    }],
    ['Install MO2, failing', 'install_mo2_only', '#btn-install-mo2', async (L) => ({
      progress: [{ phase: 'download', file: 'ModOrganizer-2.5.2.7z 40%', index: 1, total: 1 }],
      answer: { success: false, error: 'disk full' },
      during: [await L('mo2.installing'), 'ModOrganizer-2.5.2.7z 40%'],
      after: [await L('mo2.installing'), await L('trouble.log.error', { error: 'disk full' })],
    })],
  ];
  for (const [width, height] of SIZES) {
    it(`drops an action's progress lines with its end line, and shows a repeated line once, at ${width}x${height}`, async () => {
      await withPage(`guidance-console-${width}`, { viewport: { width, height } }, async (s) => {
        await until(s, PLAY_READY);
        const L = locIn(s.page);
        await openTab(s, 'trouble');
        let before = [];
        for (const [name, cmd, button, script] of ACTIONS_RUN) {
          const { progress, answer, during, after } = await script(L);
          const gate = s.hold(cmd);
          await s.page.click(button);
          await s.waitForCalls(cmd);
          for (const payload of progress) await s.emit('install:progress', payload);
          assert.deepEqual(await lines(s), before.concat(during), `${name}: while it runs`);
          gate.resolve(answer);
          await until(s, (last) => document.getElementById('install-progress').textContent.endsWith(last), after.at(-1));
          assert.deepEqual(await lines(s), before.concat(after), name);
          before = before.concat(after);
        }
        // A pending line that the next permanent line repeats is not kept.
        await s.page.evaluate(() => {
          installLive('Checking the downloads folder…');
          installLog('Checking the downloads folder…');
        });
        assert.deepEqual((await lines(s)).slice(before.length), ['Checking the downloads folder…']);
      });
    });
  }
});

describe('console after PLAY', () => {
  const lines = async (s) => (await text(s.page, '#install-progress')).split('\n');
  // PLAY's install ends its lines as the troubleshooting actions do (the progress lines go with
  // the end line), and whatever PLAY fails on stays written there once the strip moves on.
  const CASES = [
    ['an install, then a sign-in blocker', { signedIn: false, update: true, complete: { success: true, upToDate: false, modsTotal: 2 } },
      async (L) => [await L('trouble.log.modlistReady', { n: 2 })], 'play.loginFirst'],
    ['a failed install', { signedIn: false, update: true, complete: { success: false, error: 'disk full' } },
      async (L) => [await L('trouble.log.error', { error: 'disk full' })], null],
    ['an install, then a failed launch', { signedIn: true, update: false, complete: { success: true, upToDate: true, modsTotal: 3 } },
      async (L) => [await L('trouble.log.modlistReady', { n: 3 }), await L('trouble.log.error', { error: 'Not ready to launch.' })], null],
  ];
  for (const [width, height] of SIZES) {
    for (const [name, { signedIn, update, complete }, expected, stripKey] of CASES) {
      it(`ends the install's lines and keeps PLAY's failure: ${name}, at ${width}x${height}`, async () => {
        await withPage(`guidance-play-console-${name.split(' ').pop()}-${width}`, {
          viewport: { width, height },
          beforeLoad: (s) => {
            if (update) s.answer('files_update_check', { updateAvailable: true, serverVersion: '1.5.0' });
            if (signedIn) signedInSettings(s);
          },
        }, async (s) => {
          const L = locIn(s.page);
          await until(s, (want) => document.getElementById('btn-connect').textContent === want,
            update ? '\u2913 ' + await L('play.update') : '\u25BA ' + await L('play.play'));
          scriptInstall(s, { complete: null });
          await s.page.click('#btn-connect');
          await s.waitForCalls('install_start');
          await s.emit('install:progress', { phase: 'mods', file: 'SkyUI', index: 1, total: 2 });
          const running = await L('progress.mods', { index: 1, total: 2, file: 'SkyUI' });
          assert.deepEqual(await lines(s), [running]);
          if (update) s.answer('files_update_check', { updateAvailable: false, serverVersion: '1.5.0' });
          await s.emit('install:complete', complete);
          const want = await expected(L);
          await until(s, () => !playBusy);
          assert.deepEqual(await lines(s), want);
          const strip = await text(s.page, '#connect-warning');
          if (stripKey) assert.equal(strip, await L(stripKey));
          else assert.equal(await L('trouble.log.error', { error: strip }), want.at(-1));
          // The strip moves on; the console keeps what happened.
          await s.page.evaluate(() => showWarning(loc('play.repairRunning', { action: loc('trouble.installSkse') })));
          assert.deepEqual(await lines(s), want);
        });
      });
    }
  }
});

describe('a cancel the player asked for', () => {
  for (const [width, height] of SIZES) {
    it(`ends the modlist run with a plain line, not an error, at ${width}x${height}`, async () => {
      await withPage(`guidance-cancel-${width}`, { viewport: { width, height } }, async (s) => {
        await until(s, PLAY_READY);
        const L = locIn(s.page);
        await openTab(s, 'trouble');
        await until(s, () => !document.getElementById('btn-download-mods').disabled);
        scriptInstall(s, { complete: null });
        await s.page.click('#btn-download-mods');
        await s.waitForCalls('install_start');
        await s.emit('install:progress', { phase: 'download', file: 'SkyUI 40%', index: 1, total: 2 });
        await s.page.click('#btn-download-mods');
        await s.waitForCalls('install_cancel');
        // The native side ends the run with its cancel text, and what the run still had to say.
        const cancelled = (await L('installer.cancelled')) + ' | your folder "SkyUI" was moved aside';
        await s.emit('install:complete', { success: false, error: cancelled });
        await until(s, (t) => document.getElementById('install-progress').textContent.endsWith(t), cancelled);
        assert.deepEqual((await text(s.page, '#install-progress')).split('\n'),
          [await L('trouble.log.downloadingMods'), await L('trouble.log.cancelling'), cancelled]);
      });
    });
  }
});

describe('a disabled control\'s reason', () => {
  // Read without a mouse: shown as text by the control, which describes it too; a disabled
  // button is no Tab stop and its tooltip needs a pointer.
  const described = (s, id) => s.page.evaluate((i) => {
    const button = document.getElementById(i);
    const by = button.getAttribute('aria-describedby');
    const note = by ? document.getElementById(by) : null;
    return [button.disabled, note && !note.hidden && note.checkVisibility() ? note.textContent : ''];
  }, id);
  for (const [width, height] of SIZES) {
    it(`is shown beside the troubleshooting actions and the mod manager's button, at ${width}x${height}`, async () => {
      await withPage(`guidance-reasons-${width}`, { viewport: { width, height } }, async (s) => {
        await until(s, PLAY_READY);
        const L = locIn(s.page);
        await openTab(s, 'trouble');
        await until(s, (ids) => ids.every((id) => !document.getElementById(id).disabled), ACTIONS);
        assert.equal(await s.page.locator('#trouble-actions-why').isHidden(), true);
        // An action runs: every other action says why it waits.
        const gate = s.hold('install_skse');
        await s.page.focus('#btn-install-skse');
        await s.page.keyboard.press('Enter');
        await until(s, () => document.getElementById('btn-install-skse').disabled);
        const running = await L('play.repairRunning', { action: await L('trouble.installSkse') });
        for (const id of ACTIONS) {
          if (await s.page.locator('#' + id).isHidden()) continue;
          assert.deepEqual(await described(s, id), [true, running], id);
        }
        await s.screenshot(`guidance-reasons-running-${width}x${height}`);
        gate.resolve({ success: true });
        await until(s, () => !document.getElementById('btn-install-skse').disabled
          && document.getElementById('trouble-actions-why').hidden);
        // No game copy yet: the actions that write into it say what to do first.
        s.answer('game_isolated_status', { enabled: true, ready: false, base: '', dir: '' });
        await openTab(s, 'install');
        await s.page.locator('#setting-isolated-game').check();
        await openTab(s, 'trouble');
        const copyFirst = await L('options.copyFirst');
        await until(s, () => document.getElementById('btn-download-mods').disabled);
        await until(s, (t) => document.getElementById('trouble-actions-why').textContent === t, copyFirst);
        assert.deepEqual(await described(s, 'btn-download-mods'), [true, copyFirst]);
        assert.deepEqual(await described(s, 'btn-repair-modlist'), [true, copyFirst]);
        assert.deepEqual(await described(s, 'btn-install-skse'), [true, copyFirst]);
        assert.deepEqual(await described(s, 'btn-clean-masters'), [true, copyFirst]);
        assert.deepEqual(await described(s, 'btn-install-mo2'), [false, '']);

        // The mod manager "None": the button to open it says why it is disabled.
        await openTab(s, 'install');
        await s.page.focus('#setting-mod-manager');
        await s.page.selectOption('#setting-mod-manager', 'none');
        await until(s, () => document.getElementById('btn-open-mo2').disabled);
        const [disabled, hint] = await described(s, 'btn-open-mo2');
        assert.equal(disabled, true);
        assert.ok(hint.includes(await L('options.openMo2Off')), hint);
        await s.screenshot(`guidance-reasons-none-${width}x${height}`);
      });
    });
  }
});

describe('readable texts', () => {
  // The texts that name a control or tell the player something, where they show.
  const MAIN = [
    ['footer label', '.info-label'],
    ['mod version', '.modlist-item .mod-version'],
    ['news date', '.news-card-date'],
    ['mod count', '#modlist-count'],
    ['disabled mod name', '.modlist-item--disabled .mod-name'],
    ['optional badge', '.mod-badge--optional'],
    ['top bar link', '.topnav-link'],
    ['terms link', '.legal-link'],
    ['window button', '#btn-close'],
    ['mod Nexus link', '.mod-nexus-link'],
  ];
  const DIALOG = [
    ['field label', 'label[for="setting-skyrim-path"]'],
    ['field hint', '#mod-manager-hint'],
    ['tab name', '.modal-tab:not(.active)'],
    ['status row', '#mo2-status-text'],
    ['close button', '#modal-close'],
  ];
  for (const [width, height] of SIZES) {
    it(`reach 4.5:1 against their background, measured from the pixels, at ${width}x${height}`, async () => {
      await withPage(`guidance-contrast-${width}`, {
        viewport: { width, height }, paint: 'full', fonts: 'web', contextOptions: { reducedMotion: 'reduce' },
      }, async (s) => {
        await s.webFontsReady();
        await until(s, () => document.querySelector('.modlist-item .mod-version') && document.querySelector('.news-card-date')
          && document.querySelector('.modlist-item--disabled .mod-name') && document.getElementById('modlist-count').textContent !== '');
        await s.page.mouse.move(0, height - 1);
        const measured = [];
        for (const [name, selector] of MAIN) measured.push([name, await measuredContrast(s, selector)]);
        // The strip's own text, over the news it stands by.
        await s.page.evaluate(() => showWarning(loc('play.loginFirst')));
        measured.push(['warning strip', await measuredContrast(s, '#connect-warning')]);
        await s.screenshot(`guidance-contrast-${width}x${height}`);
        await s.page.evaluate(() => clearWarning());
        // The sign-in chips while they wait for the browser: for minutes the only status the player has.
        s.hold('discord_login');
        s.hold('nexus_login');
        await s.page.click('.btn-discord-topbar');
        await s.page.click('.btn-nexus-topbar');
        await until(s, () => document.querySelector('.btn-discord-topbar').disabled && document.querySelector('.btn-nexus-topbar').disabled);
        await s.page.mouse.move(0, height - 1);
        measured.push(['Discord chip waiting', await measuredContrast(s, '.btn-discord-topbar')]);
        measured.push(['Nexus chip waiting', await measuredContrast(s, '.btn-nexus-topbar')]);
        await s.page.click('#server-picker-btn');
        measured.push(['server players', await measuredContrast(s, '.server-option-players')]);
        await s.page.keyboard.press('Escape');
        await s.page.click('#btn-gear');
        await s.page.mouse.move(0, 0);
        await s.settle();
        for (const [name, selector] of DIALOG) measured.push([name, await measuredContrast(s, selector)]);
        await s.screenshot(`guidance-contrast-dialog-${width}x${height}`);
        console.log(`contrast at ${width}x${height}: ` + measured.map(([n, m]) => `${n} ${m.ratio}`).join(', '));
        const faint = measured.filter(([, m]) => m.ratio < 4.5);
        assert.deepEqual(faint, [], 'texts below 4.5:1');
      });
    });
  }
});

describe('read aloud', () => {
  // What a screen reader gets from the browser's own accessibility tree: the warning strip is a
  // live region (polite for a state or a step, an alert for a failure), the settings dialog is
  // named by its title, the buttons that show a glyph are named in words, and the reason the
  // graphics controls are locked belongs to a control the keyboard reaches.
  const region = async (s) => {
    const r = await ax(s, '#connect-warning');
    return [r.role, r.live, r.ignored];
  };
  for (const [width, height] of SIZES) {
    it(`announces the strip, names the dialog and the glyph buttons, and ties the graphics lock's reason, at ${width}x${height}`, async () => {
      await withPage(`guidance-read-aloud-${width}`, { viewport: { width, height } }, async (s) => {
        const L = locIn(s.page);
        await until(s, PLAY_READY);
        await s.settle();
        // Empty, the strip is already a live region, so its first text is read out.
        assert.deepEqual(await region(s), ['status', 'polite', false]);
        for (const [selector, key] of [['#btn-gear', 'settings.title'], ['#btn-minimize', 'topbar.minimize'],
          ['#btn-maximize', 'topbar.maximize'], ['#btn-close', 'topbar.close']]) {
          assert.equal((await ax(s, selector)).name, await L(key), selector);
        }
        await s.page.evaluate(() => showWarning(loc('play.loginFirst')));
        assert.deepEqual(await region(s), ['status', 'polite', false]);

        // A failed sign-in is an alert; both sign-ins then succeed and their sign-out buttons say what they do.
        s.answer('discord_login', { success: false, error: 'the browser was closed' });
        await s.page.click('.btn-discord-topbar');
        await until(s, (t) => document.getElementById('connect-warning').textContent === t,
          await L('discord.loginFailed', { error: 'the browser was closed' }));
        assert.deepEqual(await region(s), ['alert', 'assertive', false]);
        await s.page.evaluate(() => showWarning(loc('play.loginFirst')));
        assert.deepEqual(await region(s), ['status', 'polite', false]);
        // PLAY's failures are alerts too.
        await s.page.evaluate(() => playFailed('', 'play.launchFailed'));
        assert.deepEqual(await region(s), ['alert', 'assertive', false]);
        await s.page.evaluate(() => clearWarning());
        assert.deepEqual(await region(s), ['status', 'polite', false]);
        s.answer('discord_login', { success: true, user: { username: 'ysolda', tag: 'Ysolda', avatar: '' } });
        s.answer('nexus_login', { success: true, user: { name: 'Ysolda', isPremium: false, profileUrl: '' } });
        await s.page.click('.btn-discord-topbar');
        await s.page.click('.btn-nexus-topbar');
        await until(s, () => document.querySelectorAll('.discord-topbar-logout').length === 2);
        assert.equal((await ax(s, '#discord-topbar-slot .discord-topbar-logout')).name, await L('discord.logout'));
        assert.equal((await ax(s, '#nexus-topbar-slot .discord-topbar-logout')).name, await L('nexus.logout'));

        await openTab(s, 'settings');
        await s.settle();
        const dialog = await ax(s, '#modal-settings [role="dialog"]');
        assert.deepEqual([dialog.role, dialog.name], ['dialog', await L('settings.title')]);
        assert.equal((await ax(s, '#modal-close')).name, await L('settings.close'));
        // With Mod Organizer 2 chosen the graphics controls are open, and their heading says nothing of a lock.
        await until(s, () => !document.getElementById('gfx-windowmode').disabled);
        assert.equal((await ax(s, '#gfx-summary')).description, '');
        // Without it they are locked, and the section's heading, a Tab stop, carries the reason.
        await openTab(s, 'install');
        await s.page.selectOption('#setting-mod-manager', 'none');
        await openTab(s, 'settings');
        await until(s, () => document.getElementById('gfx-windowmode').disabled && !document.getElementById('gfx-mo2-off').hidden);
        assert.equal(await s.page.evaluate(() => tabbableIn(document.getElementById('modal-settings'))
          .includes(document.getElementById('gfx-summary'))), true, 'the heading is a Tab stop');
        assert.equal((await ax(s, '#gfx-summary')).description, await L('prefs.gfx.mo2Off'));
      });
    });
  }
});
