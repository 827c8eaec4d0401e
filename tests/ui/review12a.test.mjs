// A server switch leaves nothing of the server left in charge, announcements come at a pace a
// listener can follow and once each, the panels' Retry buttons say what they retry, and a command
// the player is told to run can be selected and copied. Against the real headless backend, at the
// smallest window (1024x600) and the starting one (1280x720) where the size matters.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { usePage, locIn, text } from './lib/fixture.mjs';
import { Rejection } from './lib/harness.mjs';
import { SOURCE_DIR } from './lib/double-server.mjs';
import { ax } from './lib/accessibility.mjs';
import { signedInSettings, scriptInstall } from './lib/native-double.mjs';

const { withPage } = usePage();

const SIZES = [[1024, 600], [1280, 720]];
const PLAY_READY = () => document.getElementById('btn-connect').textContent === '\u25BA ' + loc('play.play');
const until = (s, fn, arg) => s.page.waitForFunction(fn, arg);

async function pickServer(s, n, name) {
  await s.page.click('#server-picker-btn');
  await s.page.click(`#server-menu .server-option:nth-child(${n})`);
  await until(s, (t) => document.getElementById('server-picker-name').textContent === t, name);
}

async function openTab(s, tab) {
  if (await s.page.locator('#modal-settings').isHidden()) await s.page.click('#btn-gear');
  await s.page.click(`.modal-tab[data-tab="${tab}"]`);
  await until(s, (t) => !document.getElementById('tab-' + t).hidden, tab);
}

describe('a server switch leaves the server left out of charge', () => {
  const LOCKED = { name: 'Tolvane', locked: true, allowed: false, sessionValid: true };
  const OPEN = { name: 'Tolvane', locked: false, allowed: true, sessionValid: true };
  const UNREAD = new Rejection('the server information could not be fetched');

  for (const [width, height] of SIZES) {
    it(`shows no lock and no allow-list refusal of the server left when the new one's information fails, and asks again at the next poll (${width}x${height})`, async () => {
      let info = LOCKED;
      await withPage(`review12a-switch-unread-${width}`, {
        clock: true,
        viewport: { width, height },
        beforeLoad: (s) => {
          signedInSettings(s);
          s.answer('api_serverinfo', () => info);
        },
      }, async (s) => {
        const L = locIn(s.page);
        await until(s, () => !document.getElementById('server-picker').hidden
          && !document.getElementById('badge-locked').hidden);
        await s.settle();
        assert.equal(await s.page.locator('#btn-connect').isDisabled(), true, 'the left server refuses the player');
        info = UNREAD;
        const asked = s.callsOf('api_serverinfo').length;
        await pickServer(s, 2, 'Tolvane Test Realm');
        await s.waitForCalls('api_serverinfo', asked + 1);
        await s.settle();
        const unread = await L('status.infoUnread');
        await until(s, (t) => document.getElementById('connect-warning').textContent === t, unread);
        assert.equal(await s.page.locator('#badge-locked').isHidden(), true, 'no Locked badge');
        for (const key of ['play.locked', 'play.notWhitelisted', 'play.lockedTitle']) {
          const said = await L(key);
          assert.notEqual(await text(s.page, '#connect-warning'), said);
          assert.notEqual(await s.page.locator('#btn-connect').getAttribute('title'), said);
        }
        assert.equal(await s.page.locator('#btn-connect').isDisabled(), false, 'PLAY is not refused on the left server\'s word');
        assert.equal((await ax(s, '#connect-warning')).role, 'alert');
        await s.screenshot(`review12a-switch-unread-${width}x${height}`);

        // The next status poll reads the information again; the new server's word then decides.
        info = OPEN;
        await s.page.clock.runFor(10000);
        await s.waitForCalls('api_serverinfo', asked + 2);
        await s.settle();
        await until(s, (t) => document.getElementById('connect-warning').textContent !== t, unread);
        assert.equal(await s.page.locator('#badge-locked').isHidden(), true);
        assert.equal(await s.page.locator('#btn-connect').isDisabled(), false);
      });
    });
  }

  it('does not launch on the left open server\'s word: PLAY asks the new server, and says why it stops', async () => {
    let info = OPEN;
    await withPage('review12a-switch-play', {
      clock: true,
      beforeLoad: (s) => {
        signedInSettings(s);
        s.answer('api_serverinfo', () => info);
        s.answer('launch_skse', { success: true });
      },
    }, async (s) => {
      const L = locIn(s.page);
      await until(s, () => !document.getElementById('server-picker').hidden);
      await until(s, PLAY_READY);
      await s.settle();
      info = UNREAD;
      await pickServer(s, 2, 'Tolvane Test Realm');
      await s.settle();
      const asked = s.callsOf('api_serverinfo').length;
      scriptInstall(s);
      await s.page.click('#btn-connect');
      await s.waitForCalls('api_serverinfo', asked + 1);
      await s.settle();
      assert.equal(s.callsOf('launch_skse').length, 0, 'no launch on an unread server');
      assert.equal(await text(s.page, '#connect-warning'), await L('status.infoUnread'));
    });
  });

  it('shows no UPDATE of the server left when the new server\'s files check fails', async () => {
    let files = { updateAvailable: true, serverVersion: '1.5.0' };
    await withPage('review12a-switch-files', {
      clock: true,
      beforeLoad: (s) => s.answer('files_update_check', () => files),
    }, async (s) => {
      const L = locIn(s.page);
      await until(s, () => document.getElementById('btn-connect').textContent === '\u2913 ' + loc('play.update')
        && !document.getElementById('server-picker').hidden);
      await s.settle();
      files = new Rejection('the files check failed');
      const checks = s.callsOf('files_update_check').length;
      await pickServer(s, 2, 'Tolvane Test Realm');
      await s.waitForCalls('files_update_check', checks + 1);
      await s.settle();
      assert.equal(await s.page.locator('#update-pill').isHidden(), true);
      assert.notEqual(await text(s.page, '#client-version'), '\u2B06 ' + await L('update.available'));
      // PLAY shows the new server's state (offline in the sample data), not the left one's update.
      assert.notEqual((await ax(s, '#btn-connect')).name, await L('play.update'));
    });
  });
});

// Per live region: each time its text was set (the text, the page's clock), and each time it
// was shown or hidden. Installed before the step under test.
const WATCH = `(() => {
  window.__LIVE__ = {};
  const regions = document.querySelectorAll('[aria-live], [role="status"], [role="alert"], output');
  const log = (key) => (window.__LIVE__[key] = window.__LIVE__[key] || []);
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      const region = Array.from(regions).find((n) => n.contains(r.target));
      if (!region) continue;
      if (r.type === 'attributes') log(region.id).push({ hidden: region.hidden, at: Date.now() });
      else log(region.id).push({ text: region.textContent, at: Date.now() });
    }
  });
  for (const n of regions) {
    observer.observe(n, { childList: true, characterData: true, subtree: true, attributes: true, attributeFilter: ['hidden'] });
  }
})()`;
const liveLog = (s, id) => s.page.evaluate((i) => (window.__LIVE__[i] || []), id);

describe('announcements at a pace a listener can follow, once each', () => {
  it('announces a steady download on its start, every quarter or ten seconds, and its end', async () => {
    await withPage('review12a-pace-download', {
      clock: true,
      beforeLoad: (s) => s.answer('files_update_check', { updateAvailable: true, serverVersion: '1.5.0' }),
    }, async (s) => {
      await until(s, () => document.getElementById('btn-connect').textContent === '\u2913 ' + loc('play.update'));
      await s.settle();
      scriptInstall(s, { complete: null });
      await s.page.click('#btn-connect');
      await s.waitForCalls('install_start');
      await s.settle();
      await s.page.evaluate(WATCH);
      const L = locIn(s.page);
      // A minute's download reported four times a second, as the native side does.
      const texts = [];
      for (let tick = 0; tick <= 240; tick += 1) {
        const pct = Math.floor((tick * 100) / 240);
        texts.push(await L('installer.downloadPct', { label: 'SkyUI_5_2_SE.7z', pct, mb: (pct * 0.2).toFixed(1), totalMb: '20.0' }));
      }
      for (const [tick, file] of texts.entries()) {
        if (tick > 0) await s.page.clock.runFor(250);
        await s.deliver('install:progress', { phase: 'mods', file, index: 0, total: 0 });
      }
      await s.settle();
      const said = (await liveLog(s, 'connect-warning')).filter((e) => 'text' in e);
      assert.equal(said[0].text, texts[0], 'its start');
      assert.equal(said[said.length - 1].text, texts[texts.length - 1], 'its end');
      // Start, three quarters and the end, and one at most each ten seconds between them.
      assert.ok(said.length >= 5 && said.length <= 11, `${said.length} announcements: ${said.map((e) => e.text).join(' | ')}`);
      const pctOf = (t) => Number(/(\d+)%/.exec(t)[1]);
      for (let i = 1; i < said.length; i += 1) {
        const quarterPassed = Math.floor(pctOf(said[i].text) / 25) > Math.floor(pctOf(said[i - 1].text) / 25);
        assert.ok(quarterPassed || said[i].at - said[i - 1].at >= 10000, `${said[i - 1].text} then ${said[i].text}`);
      }
      await s.emit('install:complete', { success: false, error: 'stopped by the test' });
    });
  });

  it('says PLAY\'s reason without a game folder once, by the field it opens the dialog at', async () => {
    await withPage('review12a-once-nofolder', {
      beforeLoad: (s) => s.answer('settings_load', () => ({ ...s.native.answer('settings_load'), skyrimPath: '' })),
    }, async (s) => {
      const L = locIn(s.page);
      await until(s, PLAY_READY);
      await s.settle();
      await s.page.click('#btn-connect');
      await until(s, () => document.activeElement.id === 'setting-skyrim-path'
        && !document.getElementById('skyrim-path-warning').hidden);
      await s.settle();
      const reasons = [await L('play.detectFailed'), await L('options.detectFailed')];
      const saying = [];
      for (const id of ['connect-warning', 'modal-warning', 'skyrim-path-warning']) {
        const node = await ax(s, '#' + id);
        if (!node.ignored && reasons.includes(await text(s.page, '#' + id))) saying.push(id);
      }
      assert.deepEqual(saying, ['skyrim-path-warning']);
      const field = await ax(s, '#setting-skyrim-path');
      assert.equal(field.description, await L('options.detectFailed'));
      await s.page.keyboard.press('Escape');
      assert.equal(await text(s.page, '#connect-warning'), await L('play.detectFailed'), 'still in the strip');
    });
  });

  it('sets the other players\' volume readout once per arrow step', async () => {
    await withPage('review12a-once-volume', {}, async (s) => {
      await until(s, PLAY_READY);
      await openTab(s, 'settings');
      await s.page.locator('#voip-collapse > summary').click();
      await s.settle();
      await s.page.evaluate(WATCH);
      await s.page.focus('#voip-output-volume');
      await s.page.keyboard.press('ArrowLeft');
      await s.page.keyboard.press('ArrowLeft');
      await s.settle();
      assert.deepEqual((await liveLog(s, 'voip-output-volume-value')).map((e) => e.text), ['99%', '98%']);
    });
  });

  it('raises the no-microphone alert once for its cause, not again at each return to the Settings tab', async () => {
    await withPage('review12a-once-mic', {
      beforeLoad: (s) => s.page.addInitScript(() => {
        navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Requested device not found', 'NotFoundError'));
      }),
    }, async (s) => {
      await until(s, PLAY_READY);
      await openTab(s, 'settings');
      await s.page.locator('#voip-collapse > summary').click();
      await until(s, () => !document.getElementById('voip-error').hidden);
      await s.settle();
      const alert = await text(s.page, '#voip-error');
      await s.page.evaluate(WATCH);
      for (let visit = 0; visit < 2; visit += 1) {
        await openTab(s, 'install');
        await openTab(s, 'settings');
        await s.page.keyboard.press('Escape');
        await until(s, () => document.getElementById('modal-settings').hidden);
        await openTab(s, 'settings');
        await s.settle();
      }
      assert.deepEqual(await liveLog(s, 'voip-error'), [], 'neither hidden nor set again');
      assert.equal(await text(s.page, '#voip-error'), alert);
      assert.equal((await ax(s, '#voip-error')).role, 'alert');
    });
  });
});

describe('Retry buttons named by what they retry', () => {
  for (const [width, height] of SIZES) {
    it(`names the news panel's and the mod list's Retry buttons apart, from the tree (${width}x${height})`, async () => {
      await withPage(`review12a-retry-${width}`, {
        viewport: { width, height },
        beforeLoad: (s) => {
          s.answer('api_news', { ok: false, error: 'unreachable' });
          s.answer('api_modlist', { ok: false, error: 'unreachable' });
        },
      }, async (s) => {
        const L = locIn(s.page);
        await until(s, () => document.querySelectorAll('.panel-error-retry').length === 2);
        await s.settle();
        assert.equal((await ax(s, '#news-grid .panel-error-retry')).name, await L('news.retry'));
        assert.equal((await ax(s, '#modlist .panel-error-retry')).name, await L('modlist.retry'));
        assert.deepEqual([await L('news.retry'), await L('modlist.retry')], ['Retry news', 'Retry mod list']);
        // The visible word is the start of the name.
        assert.equal(await text(s.page, '#news-grid .panel-error-retry'), await L('panel.retry'));
        await s.screenshot(`review12a-retry-${width}x${height}`);
      });
    });
  }
});

describe('a command the player is told to run', () => {
  const catalogue = JSON.parse(readFileSync(join(SOURCE_DIR, 'localization', 'en_loc.json'), 'utf8')).launcher.dataFolder;
  const to = '/home/player/.local/share/Tolvane Launcher';
  const from = '/home/player/Tolvane Launcher';
  const command = `mv '${to}' '${to}.unused' && mv '${from}' '${to}'`;
  const steps = catalogue.earlierSteps.replace('{commands}', command).replace('{to}', to).replace('{log}', to + '/install.log');
  const notice = catalogue.earlierNotTaken.replace('{from}', from).replace('{why}', catalogue.earlierIsLink).replace('{steps}', steps);

  for (const [width, height] of SIZES) {
    it(`offers the earlier data folder's command as selectable text with a copy button, and says the log keeps it (${width}x${height})`, async () => {
      await withPage(`review12a-command-${width}`, {
        viewport: { width, height },
        paint: 'full',
        beforeLoad: async (s) => {
          await s.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: s.origin });
          s.answer('settings_load', () => ({ ...s.native.answer('settings_load'), settingsNotice: notice, settingsNoticeCommand: command }));
        },
      }, async (s) => {
        const L = locIn(s.page);
        await until(s, () => !document.getElementById('strip-command').hidden);
        await until(s, PLAY_READY);
        await s.settle();
        assert.equal(await text(s.page, '#connect-warning'), notice);
        assert.ok(notice.includes(to + '/install.log'), 'the notice says where the log keeps it');
        assert.equal(await s.page.evaluate(() => getComputedStyle(document.body).userSelect), 'none');

        await s.page.click('#strip-command-text', { clickCount: 3 });
        assert.equal((await s.page.evaluate(() => window.getSelection().toString())).trim(), command);
        assert.match(await s.page.evaluate(() => getComputedStyle(document.getElementById('strip-command-text')).fontFamily), /mono/i);

        await s.page.click('#strip-command-copy');
        await until(s, (t) => document.getElementById('strip-command-copied').textContent === t, await L('notice.commandCopied'));
        assert.equal(await s.page.evaluate(() => navigator.clipboard.readText()), command);
        assert.equal((await ax(s, '#strip-command-copy')).name, await L('notice.copyCommand'));
        assert.equal(await s.page.locator('#strip-command-copied').isVisible(), true, 'the answer is seen too');

        // Whole, inside the window, beside PLAY, and the notice above the command, not over it.
        const play = await s.page.locator('#btn-connect').boundingBox();
        const boxes = await s.page.evaluate(() => ['connect-warning', 'strip-command', 'strip-command-text', 'strip-command-copied'].map((id) => {
          const n = document.getElementById(id);
          const r = n.getBoundingClientRect();
          return { id, top: r.top, bottom: r.bottom, right: r.right, cut: n.scrollWidth > n.clientWidth + 0.5 || n.scrollHeight > n.clientHeight + 0.5 };
        }));
        const [strip, box, code] = boxes;
        assert.ok(boxes[3].right <= box.right + 0.5, JSON.stringify(boxes));
        assert.ok(strip.bottom <= box.top + 0.5, JSON.stringify(boxes));
        for (const b of boxes) {
          assert.equal(b.cut, false, JSON.stringify(b));
          assert.ok(b.top >= 0 && b.right <= play.x + 0.5, JSON.stringify(b));
        }
        assert.ok(code.bottom <= height, JSON.stringify(code));
        await s.screenshot(`review12a-command-${width}x${height}`);
      });
    });
  }
});
