// The launcher page in Chromium: texts, start-up, polling, status panels, sign-in widgets, the
// server picker and the layout at the window's two sizes.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, locIn, text, isHidden, eventually } from './lib/fixture.mjs';
import { Rejection, backendInvoke, localFetch } from './lib/harness.mjs';

const { withPage } = usePage();

const BACKEND_DOWN = {
  api_status: { ok: false },
  api_news: { ok: false, error: 'Could not reach the backend.' },
  api_modlist: { ok: false, error: 'Could not reach the backend.' },
  api_serverinfo: null,
};

function answerAll(s, table) {
  for (const [cmd, value] of Object.entries(table)) s.answer(cmd, value);
}

async function tick(s, ms) {
  await s.page.clock.runFor(ms);
  await s.settle();
}

describe('texts and start-up', () => {
  it('shows no raw message key anywhere, also with the web-font service hanging', async () => {
    await withPage('texts', { fonts: 'hang' }, async (s) => {
      await s.settle();
      await s.page.click('#btn-gear');
      for (const tab of ['settings', 'trouble', 'install']) await s.page.click(`.modal-tab[data-tab="${tab}"]`);
      await s.settle();
      const found = await s.page.evaluate(() => {
        const keys = new Set();
        const walk = (node, prefix) => {
          for (const [k, v] of Object.entries(node)) {
            if (v && typeof v === 'object') walk(v, prefix + k + '.');
            else keys.add(prefix + k);
          }
        };
        walk(window.EN_LOC, '');
        const looksLikeKey = (t) => keys.has(t) || /^[a-z][A-Za-z0-9]*(\.[A-Za-z][A-Za-z0-9]*)+$/.test(t);
        const bad = [];
        const all = document.createTreeWalker(document.documentElement, NodeFilter.SHOW_TEXT);
        while (all.nextNode()) {
          const t = all.currentNode.textContent.trim();
          if (t && looksLikeKey(t)) bad.push(t);
        }
        for (const e of document.querySelectorAll('[title], [placeholder]')) {
          for (const attr of ['title', 'placeholder']) {
            const t = (e.getAttribute(attr) || '').trim();
            if (t && looksLikeKey(t)) bad.push(attr + ': ' + t);
          }
        }
        const empty = Array.from(document.querySelectorAll('[data-loc]'))
          .filter((e) => e.textContent.trim() === '').map((e) => e.getAttribute('data-loc'));
        return { bad, empty, title: document.title, webfontMedia: document.getElementById('webfont').media };
      });
      assert.deepEqual(found.bad, []);
      assert.deepEqual(found.empty, []);
      assert.equal(found.title, 'Tolvane Launcher');
      // The font sheet never arrived and nothing waited for it.
      assert.equal(found.webfontMedia, 'print');
    });
  });

  it('issues its start-up commands in order and polls on its timers', async () => {
    await withPage('startup', { clock: true }, async (s) => {
      await s.settle();
      const cmds = s.cmds();
      assert.deepEqual(cmds.slice(0, 2), ['nexus_get_user', 'game_is_running']);
      assert.deepEqual(cmds.slice(2, 8),
        ['settings_load', 'api_status', 'app_check_update', 'api_news', 'api_serverinfo', 'api_modlist']);
      assert.equal(cmds[8], 'game_isolated_status');
      for (const cmd of ['game_check_path', 'mo2_status', 'install_status', 'files_update_check']) {
        assert.ok(cmds.includes(cmd), cmd + ' after load');
      }
      assert.ok(cmds.indexOf('install_status') > cmds.lastIndexOf('game_isolated_status'));

      const count = (cmd) => s.callsOf(cmd).length;
      const before = Object.fromEntries(
        ['api_status', 'game_is_running', 'app_check_update', 'files_update_check', 'api_news'].map((c) => [c, count(c)]));
      // Three ticks of ten seconds; the running-game poll skips a turn while its call is out, so
      // the clock is moved a tick at a time.
      for (let i = 0; i < 3; i++) await tick(s, 10000);
      assert.equal(count('api_status') - before.api_status, 3);
      assert.equal(count('game_is_running') - before.game_is_running, 3);
      assert.equal(count('app_check_update') - before.app_check_update, 1);
      assert.equal(count('files_update_check') - before.files_update_check, 1);
      assert.equal(count('api_news'), before.api_news, 'news load only at start while the backend stays up');
    });
  });
});

describe('status badge and reconnect', () => {
  it('shows player and queue counts', async () => {
    await withPage('badge', { clock: true }, async (s) => {
      const L = locIn(s.page);
      // The start-up status call is answered and handled first, so its next poll is on the clock.
      await s.settle();
      const cases = [
        [{ ok: true, status: 'online', players: 57, queued: 3 }, await L('status.playersQueued', { players: 57, queued: 3 })],
        [{ ok: true, status: 'online', players: 57, queued: 0 }, await L('status.players', { players: 57 })],
        [{ ok: true, status: 'online', players: 0 }, await L('status.players', { players: 0 })],
        [{ ok: true, status: 'online' }, null],
        [{ ok: true, status: 'offline', players: 5 }, null],
      ];
      for (const [answer, expected] of cases) {
        s.answer('api_status', answer);
        await tick(s, 10000);
        const online = answer.status === 'online';
        assert.equal(await s.page.locator('#badge-status').evaluate((n) => n.classList.contains('online')), online);
        assert.equal(await text(s.page, '#badge-label'), await L(online ? 'status.online' : 'status.offline'));
        assert.equal(await isHidden(s.page, '#badge-players'), expected === null, JSON.stringify(answer));
        if (expected !== null) assert.equal(await text(s.page, '#badge-players'), expected);
      }
    });
  });

  it('shows the offline state with Retry while the backend is down and refetches once when it is back', async () => {
    await withPage('reconnect', {
      clock: true,
      beforeLoad: (s) => answerAll(s, BACKEND_DOWN),
    }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      assert.equal(await text(s.page, '#badge-label'), await L('status.offline'));
      assert.equal(await text(s.page, '#news-grid .panel-error-text'), await L('news.unreachable'));
      assert.equal(await text(s.page, '#modlist .panel-error-text'), await L('modlist.unreachable'));
      assert.equal(await text(s.page, '#modlist-count'), '\u2014');
      assert.equal(await text(s.page, '#news-grid .panel-error-retry'), await L('panel.retry'));
      const play = s.page.locator('#btn-connect');
      assert.equal(await play.isDisabled(), true);
      assert.equal(await play.textContent(), await L('status.offline'));

      // Retry reloads the panel (the backend is still down: the error comes back, ready again).
      const gate = s.hold('api_news');
      await s.page.click('#news-grid .panel-error-retry');
      assert.equal(await s.page.locator('#news-grid .panel-error-retry').isDisabled(), true);
      assert.equal(await text(s.page, '#news-grid .panel-error-retry'), await L('panel.retrying'));
      gate.resolve(BACKEND_DOWN.api_news);
      await s.settle();
      assert.equal(await s.page.locator('#news-grid .panel-error-retry').isDisabled(), false);
      answerAll(s, BACKEND_DOWN);

      // A second down poll refetches nothing.
      const count = (cmd) => s.callsOf(cmd).length;
      const watched = ['api_news', 'api_modlist', 'api_serverinfo', 'game_isolated_status', 'files_update_check'];
      const snapshot = () => Object.fromEntries(watched.map((c) => [c, count(c)]));
      let before = snapshot();
      await tick(s, 10000);
      assert.deepEqual(snapshot(), before);

      // Back up: one tick refetches each panel exactly once.
      answerAll(s, {
        api_status: { ok: true, status: 'online', players: 4, queued: 0 },
        api_news: { ok: true, items: [{ title: 'Back again', date: '2025-11-05' }] },
        api_modlist: { ok: true, items: [{ name: 'Tarvo Client', enabled: true, required: true, source: 'backend' }] },
        api_serverinfo: { name: 'Tolvane', locked: false, allowed: true, sessionValid: true },
      });
      before = snapshot();
      await tick(s, 10000);
      const after = snapshot();
      for (const cmd of watched) assert.equal(after[cmd] - before[cmd], 1, cmd);
      assert.equal(await text(s.page, '#badge-label'), await L('status.online'));
      assert.equal(await text(s.page, '.news-card-title'), 'Back again');
      assert.equal(await s.page.locator('.modlist-item').count(), 1);
      assert.equal(await play.isDisabled(), false);

      // Staying up refetches no panel (the play state keeps its own 30-second timer).
      before = snapshot();
      await tick(s, 10000);
      const later = snapshot();
      for (const cmd of ['api_news', 'api_modlist', 'api_serverinfo']) assert.equal(later[cmd], before[cmd], cmd);
    });
  });
});

describe('panels take outside text as text', () => {
  it('shows markup in news, mod names, server names and errors literally, and links only digit ids', async () => {
    const markup = '<img src=x id=injected onerror="document.title=1">';
    await withPage('literal', {
      beforeLoad: (s) => answerAll(s, {
        api_news: { ok: true, items: [
          { title: markup, tag: '<b>tag</b>', body: '<i>body</i> $& {name}', date: '<u>date</u>', image: 'https://img.test/a.png' },
          { title: 'No tag, no image', date: '2025-01-01' },
        ] },
        api_modlist: { ok: true, items: [
          { name: '<b>Bold Mod</b>', enabled: true, required: true, source: 'nexus', nexusId: 12604, version: '<s>1</s>' },
          { name: 'Path Mod', enabled: false, required: false, source: 'nexus', nexusId: '12/../../x' },
          { name: 'Loose Mod', enabled: true, required: false, source: 'nexus' },
          { name: 'Plain Mod', enabled: true, required: false },
        ] },
        api_serverinfo: { name: '<i>Server</i>', locked: false, allowed: true },
        settings_load: () => ({
          skyrimPath: '', baseDirPath: '', activeServerId: 'a', mo2Enabled: true, isolatedGame: true, discordPresence: true,
          discordUser: null, voice: {}, multiServer: false,
          servers: [{ id: 'a', name: '<script>x</script>', up: true, online: 3, maxPlayers: 9, staffOnly: true }],
        }),
        discord_login: { success: false, error: 'refused $& $1 {error} <b>x</b>' },
      }),
    }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      assert.equal(await text(s.page, '.news-card-title'), markup);
      assert.equal(await text(s.page, '.news-card-tag'), '<b>tag</b>');
      assert.equal(await text(s.page, '.news-card-desc'), '<i>body</i> $& {name}');
      assert.equal(await text(s.page, '.news-card-date'), '<u>date</u>');
      assert.equal(await s.page.locator('#injected, .news-card-body img, .news-card-body b').count(), 0);
      assert.equal(await s.page.locator('.news-card').nth(0).locator('.news-card-image img').count(), 1);
      assert.equal(await s.page.locator('.news-card').nth(1).locator('.news-card-image img').count(), 0);
      assert.equal(await s.page.locator('.news-card').nth(1).locator('.news-card-tag').textContent(), await L('news.defaultTag'));
      assert.equal(await s.page.locator('.news-card').nth(1).locator('.news-card-desc').count(), 0);

      const rows = s.page.locator('.modlist-item');
      assert.equal(await rows.nth(0).locator('.mod-name').textContent(), '<b>Bold Mod</b>');
      assert.equal(await rows.nth(0).locator('.mod-version').textContent(), 'v<s>1</s>');
      assert.equal(await rows.nth(0).locator('.mod-nexus-link').count(), 1);
      for (const i of [1, 2, 3]) assert.equal(await rows.nth(i).locator('.mod-nexus-link').count(), 0, 'row ' + i);
      assert.equal(await rows.nth(1).evaluate((n) => n.classList.contains('modlist-item--disabled')), true);
      assert.equal(await rows.nth(3).locator('.mod-badge').count(), 1);
      assert.equal(await text(s.page, '#modlist-count'), await L('modlist.enabled', { enabled: 3, total: 4 }));
      await rows.nth(0).locator('.mod-nexus-link').click();
      await s.waitForCalls('open_external');
      assert.deepEqual(s.callsOf('open_external')[0].args,
        { url: 'https://www.nexusmods.com/skyrimspecialedition/mods/12604' });

      assert.equal(await text(s.page, '#server-picker-name'), '<script>x</script>');
      assert.equal(await text(s.page, '#footer-server-name'), '<i>Server</i>');
      assert.equal(await s.page.locator('#server-menu .server-option').count(), 1);

      await s.page.click('.btn-discord-topbar');
      await s.settle();
      assert.equal(await text(s.page, '#connect-warning'), 'Discord login failed: refused $& $1 {error} <b>x</b>');
      assert.equal(await s.page.locator('#connect-warning b').count(), 0);
    });
  });
});

describe('server picker', () => {
  it('saves a new server once, refreshes its panels, and ignores the selected one', async () => {
    // On the stopped clock: no poll of the page's own adds a call while the counts are taken.
    await withPage('picker', { clock: true }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      assert.equal(await isHidden(s.page, '#server-picker'), false);
      assert.equal(await isHidden(s.page, '#footer-server-name'), true);
      const button = s.page.locator('#server-picker-btn');
      await button.click();
      assert.equal(await button.getAttribute('aria-expanded'), 'true');
      const options = s.page.locator('#server-menu .server-option');
      assert.equal(await options.count(), 2);
      assert.equal(await options.nth(0).evaluate((n) => n.classList.contains('selected')), true);
      assert.equal(await options.nth(0).locator('.server-option-players').textContent(), await L('picker.players', { online: 42, max: 150 }));
      assert.equal(await options.nth(1).locator('.server-option-players').textContent(), await L('picker.offline'));
      assert.equal(await options.nth(1).locator('.server-option-tag').textContent(), await L('picker.staff'));

      // Escape and an outside click close it.
      await s.page.keyboard.press('Escape');
      assert.equal(await isHidden(s.page, '#server-menu'), true);
      assert.equal(await button.getAttribute('aria-expanded'), 'false');
      await button.click();
      await s.page.click('.main-header');
      assert.equal(await isHidden(s.page, '#server-menu'), true);

      const mark = s.calls.length;
      await button.click();
      await options.nth(0).click();
      await s.settle();
      assert.deepEqual(s.calls.slice(mark), [], 'choosing the selected server does nothing');

      const community = async () => (s.backend.mode === 'headless'
        ? (await (await localFetch(s.backend.communityUrl + '/__control/requests')).json()).requests
        : []);
      const seenBefore = (await community()).length;
      await button.click();
      await options.nth(1).click();
      await s.settle();
      const after = s.calls.slice(mark).map((c) => c.cmd);
      assert.deepEqual(s.callsOf('settings_save').map((c) => c.args), [{ data: { activeServerId: 'tolvane-test' } }]);
      assert.equal(after[0], 'settings_save');
      for (const cmd of ['api_status', 'api_serverinfo', 'api_modlist', 'game_isolated_status']) {
        assert.equal(after.filter((c) => c === cmd).length, 1, cmd);
      }
      assert.ok(!after.includes('api_news') && !after.includes('app_check_update'));
      assert.equal(await text(s.page, '#server-picker-name'), 'Tolvane Test Realm');
      assert.equal(await isHidden(s.page, '#server-menu'), true);

      if (s.backend.mode === 'headless') {
        // The choice is stored, and the launcher's own requests for server data name the server.
        const stored = await backendInvoke(s.backend, 'settings_load');
        assert.equal(stored.value.activeServerId, 'tolvane-test');
        const later = (await community()).slice(seenBefore).filter((r) => /\/api\/(status|serverinfo|modlist)/.test(r));
        for (const r of later) assert.match(r, /[?&]server=tolvane-test/, r);
      }
    });
  });

  it('shows the plain name when there is no server list', async () => {
    await withPage('picker-empty', {
      beforeLoad: (s) => s.answer('settings_load', () => ({ ...s.native.answer('settings_load'), servers: [] })),
    }, async (s) => {
      await s.settle();
      assert.equal(await isHidden(s.page, '#server-picker'), true);
      assert.equal(await isHidden(s.page, '#footer-server-name'), false);
      assert.equal(await text(s.page, '#footer-server-name'), 'Tolvane');
    });
  });
});

describe('sign-in and access', () => {
  const signedIn = (s) => s.answer('settings_load',
    () => ({ ...s.native.answer('settings_load'), discordUser: { username: 'Eirik', tag: 'eirik#0001', avatar: null } }));

  it('signs out when the server reports the session expired', async () => {
    let gate;
    await withPage('session-expired', {
      beforeLoad: (s) => {
        signedIn(s);
        gate = s.hold('api_serverinfo');
      },
    }, async (s) => {
      await s.waitForCalls('settings_load');
      await s.page.locator('.discord-topbar-user').waitFor();
      gate.resolve({ name: 'Tolvane', locked: false, allowed: true, sessionValid: false });
      await s.settle();
      assert.equal(s.callsOf('discord_logout').length, 1);
      assert.equal(await s.page.locator('.btn-discord-topbar').count(), 1);
      assert.equal(await s.page.locator('#btn-connect').isDisabled(), false);
    });
  });

  it('keeps a signed-out page signed out and blocks a signed-in player the server refuses', async () => {
    await withPage('access', {
      beforeLoad: (s) => s.answer('api_serverinfo', { name: 'Tolvane', locked: true, allowed: false, sessionValid: false }),
    }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      assert.equal(s.callsOf('discord_logout').length, 0);
      assert.equal(await isHidden(s.page, '#badge-locked'), false);
      // PLAY comes up once the first status answer has been shown, which a busy machine delays.
      await eventually(async () => !(await s.page.locator('#btn-connect').isDisabled()), 30000)
        .catch(() => assert.fail('signed out: access unknown, PLAY stays enabled'));

      s.answer('discord_login', { success: true, user: { username: 'Eirik', tag: '', avatar: 'https://img.test/a.png' } });
      s.answer('api_serverinfo', { name: 'Tolvane', locked: true, allowed: false, sessionValid: true });
      await s.page.click('.btn-discord-topbar');
      await s.settle();
      assert.equal(await text(s.page, '.discord-topbar-name'), await L('discord.user', { name: 'Eirik' }));
      assert.equal(await s.page.locator('#btn-connect').isDisabled(), true);
      assert.equal(await s.page.locator('#btn-connect').getAttribute('title'), await L('play.lockedTitle'));
      assert.equal(await text(s.page, '#connect-warning'), await L('play.locked'));

      await s.page.click('.discord-topbar-logout');
      await s.settle();
      assert.equal(s.callsOf('discord_logout').length, 1);
      assert.equal(await s.page.locator('#btn-connect').isDisabled(), false);
    });
  });

  for (const [width, height] of [[1024, 600], [1280, 720]]) {
    it(`takes back the request to sign in once the Discord sign-in succeeds at ${width}x${height}`, async () => {
      await withPage(`login-prompt-${width}`, { viewport: { width, height } }, async (s) => {
        await s.settle();
        const L = locIn(s.page);
        await s.page.click('#btn-connect');
        await s.page.waitForFunction((t) => document.getElementById('connect-warning').textContent === t, await L('play.loginFirst'));
        s.answer('discord_login', { success: true, user: { username: 'Eirik', tag: '', avatar: '' } });
        await s.page.click('.btn-discord-topbar');
        await s.page.locator('.discord-topbar-user').waitFor();
        await s.settle();
        assert.equal(await text(s.page, '#connect-warning'), '');
        assert.equal(await s.page.locator('#connect-warning').isVisible(), false);
        assert.equal(await s.page.locator('#btn-connect').isDisabled(), false);
        await s.screenshot(`login-prompt-${width}x${height}`);
      });
    });
  }

  // An avatar that cannot be had (offline here: only img.test answers) and one that loads.
  const AVATARS = [['https://cdn.invalid/a.png', 'fails'], ['https://img.test/a.png', 'loads']];
  for (const [width, height] of [[1024, 600], [1280, 720]]) {
    for (const [url, outcome] of AVATARS) {
      it(`shows an avatar that ${outcome} as the chip does without one, never a broken picture, at ${width}x${height}`, async () => {
        await withPage(`avatar-${outcome}-${width}`, {
          viewport: { width, height },
          beforeLoad: (s) => {
            s.answer('settings_load', () => ({ ...s.native.answer('settings_load'), discordUser: { username: 'Eirik', tag: '', avatar: url } }));
            s.answer('nexus_get_user', { name: 'Hild', isPremium: true, profileUrl: url.replace('a.png', 'n.png') });
          },
        }, async (s) => {
          await s.page.locator('.discord-topbar-user:not(.nexus-topbar-user)').waitFor();
          await s.page.locator('.nexus-topbar-user').waitFor();
          // Every picture in the chips has had its answer.
          await s.page.waitForFunction(() => Array.from(document.querySelectorAll('.discord-topbar-user img'))
            .every((img) => img.complete));
          await s.settle();
          const chips = await s.page.evaluate(() => ['.discord-topbar-user:not(.nexus-topbar-user)', '.nexus-topbar-user'].map((sel) => {
            const chip = document.querySelector(sel);
            const img = chip.querySelector('img');
            const placeholder = chip.querySelector('.discord-topbar-avatar-placeholder');
            return { img: img ? img.naturalWidth > 0 : null, placeholder: placeholder ? placeholder.textContent : null };
          }));
          assert.deepEqual(chips, outcome === 'loads'
            ? [{ img: true, placeholder: null }, { img: true, placeholder: null }]
            : [{ img: null, placeholder: '\u2726' }, { img: null, placeholder: null }]);
          await s.animationsDone();
          await s.screenshot(`avatar-${outcome}-${width}x${height}`);
        });
      });
    }
  }

  it('renders the Nexus widget and the premium notice from the stored user', async () => {
    await withPage('nexus', {
      beforeLoad: (s) => s.answer('nexus_get_user', { name: '<b>Hild</b>', isPremium: true, profileUrl: '' }),
    }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      assert.equal(await isHidden(s.page, '#premium-notice'), true);
      assert.equal(await text(s.page, '.nexus-topbar-user .discord-topbar-name'), await L('nexus.user', { name: '<b>Hild</b>' }));
      assert.equal(await text(s.page, '.nexus-topbar-user .nexus-premium-star'), '\u2605', 'the star stands outside the cut name');
      s.answer('nexus_login', { success: false, error: 'timed out' });
      await s.page.click('.nexus-topbar-user .discord-topbar-logout');
      await s.settle();
      assert.equal(await isHidden(s.page, '#premium-notice'), false);
      await s.page.click('.btn-nexus-topbar');
      await s.settle();
      assert.equal(await text(s.page, '#connect-warning'), await L('nexus.loginFailed', { error: 'timed out' }));
    });
  });
});

describe('update notice and links', () => {
  it('announces a launcher update on the version and the PLAY button, and shows the version otherwise', async () => {
    await withPage('update', {
      clock: true,
      beforeLoad: (s) => s.answer('app_check_update', { current: '3.0.7', latest: '3.1.0', hasUpdate: true }),
    }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      const version = s.page.locator('#launcher-version');
      assert.equal(await version.textContent(), '\u2B06 ' + await L('update.available'));
      assert.equal(await version.getAttribute('title'), await L('update.launcherAvailable', { version: '3.1.0' }));
      assert.equal(await isHidden(s.page, '#update-pill'), false);
      assert.equal(await s.page.locator('#btn-connect').textContent(), '\u2913 ' + await L('play.updateLauncher'));

      s.answer('app_check_update', { current: '3.0.7', latest: null, hasUpdate: false, downloadUrl: null });
      await tick(s, 30000);
      assert.equal(await version.textContent(), 'v3.0.7');
      assert.equal(await version.getAttribute('title'), null);
      assert.equal(await isHidden(s.page, '#update-pill'), true);
      assert.equal(await s.page.locator('#btn-connect').textContent(), '\u25BA ' + await L('play.play'));
    });
  });

  it('opens the outside links through the native opener and drives the window buttons', async () => {
    // News without images: the images of the sample news are fetched from the community backend,
    // which would count as outside addresses here.
    await withPage('links', { beforeLoad: (s) => s.answer('api_news', s.native.answer('api_news')) }, async (s) => {
      await s.settle();
      // Each click and each window action travels as its own request, so one is answered before
      // the next is made: the order compared is the order of the player's actions, not of the
      // requests' arrival.
      const sels = ['.topnav-link[data-href="website"]', '.topnav-link.discord', '.legal-link', '#premium-link'];
      for (const [i, sel] of sels.entries()) {
        await s.page.click(sel);
        await eventually(() => s.callsOf('open_external').length > i && s.callsOf('open_external')[i].answer !== undefined);
      }
      await s.settle();
      const links = ['https://tolvane.com/', 'https://discord.gg/tolvane', 'https://tolvane.com/legal/', 'https://www.nexusmods.com/premium'];
      assert.deepEqual(s.callsOf('open_external').map((c) => c.args.url), links);
      assert.deepEqual(await s.opened(), links);
      assert.equal(s.external.length, 0, 'the page itself opened no outside address');
      const recorded = (n) => eventually(async () => {
        const actions = await s.shellActions();
        return actions.length >= n && actions;
      });
      await s.page.click('#btn-minimize');
      await recorded(1);
      await s.page.click('#btn-maximize');
      await recorded(2);
      await s.page.mouse.move(640, 20);
      await s.page.mouse.down();
      await s.page.mouse.up();
      await recorded(3);
      await s.page.click('.topbar-nav');
      await s.page.click('#btn-close');
      await s.settle();
      assert.deepEqual(await recorded(4), ['minimize', 'toggleMaximize', 'startDragging', 'close']);
    });
  });
});

describe('running game and install channels', () => {
  it('locks PLAY while the game runs and writes install progress to the console', async () => {
    await withPage('running', { clock: true }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      s.answer('game_is_running', true);
      await tick(s, 10000);
      const play = s.page.locator('#btn-connect');
      assert.equal(await play.isDisabled(), true);
      assert.equal(await play.textContent(), '\u23F3 ' + await L('play.gameRunning'));
      s.answer('game_is_running', false);
      await tick(s, 10000);
      assert.equal(await play.isDisabled(), false);

      await s.emit('install:progress', { phase: 'mods', file: 'SkyUI', index: 2, total: 5, skipped: false });
      await s.emit('install:progress', { phase: 'verify', index: 3, total: 5 });
      assert.equal(await text(s.page, '#install-progress'), await L('progress.verify', { index: 3, total: 5 }));
      await s.emit('install:progress', { phase: 'download', file: '<b>x</b> 40%' });
      assert.equal(await text(s.page, '#install-progress'), '<b>x</b> 40%');
    });
  });
});

describe('layout', () => {
  for (const [width, height] of [[1280, 720], [1024, 600]]) {
    it(`holds at ${width}x${height}`, async () => {
      await withPage(`layout-${width}x${height}`, { viewport: { width, height }, paint: 'full' }, async (s) => {
        await s.settle();
        await s.animationsDone();
        await s.screenshot(`main-${width}x${height}`);
        const box = (sel) => s.page.locator(sel).boundingBox();
        const top = await box('.topbar');
        const bottom = await box('.bottombar');
        const play = await box('#btn-connect');
        assert.equal(Math.round(top.height), 78);
        assert.equal(Math.round(bottom.height), 66);
        assert.equal(Math.round(play.height), 66);
        assert.equal(Math.round(play.x + play.width), width, 'PLAY touches the right edge');
        assert.equal(Math.round(bottom.y + bottom.height), height);
        const overflow = await s.page.evaluate(() => ({
          doc: document.documentElement.scrollWidth,
          topbar: Array.from(document.querySelectorAll('.topbar > *')).map((e) => e.getBoundingClientRect().right),
        }));
        assert.ok(overflow.doc <= width);
        for (const right of overflow.topbar) assert.ok(right <= width + 0.5);

        await s.page.click('#btn-gear');
        await s.page.click('.modal-tab[data-tab="settings"]');
        await s.settle();
        await s.animationsDone();
        await s.screenshot(`settings-${width}x${height}`);
        const dialog = await box('.modal-box');
        assert.ok(dialog.height <= height * 0.88 + 1 && dialog.width <= width * 0.92 + 1);
      });
    });
  }
});

describe('bridge', () => {
  it('maps every method to its command with the argument object the native side expects', async () => {
    const table = [
      ['loadSettings', [], 'settings_load', {}],
      ['saveSettings', [{ mo2Enabled: false }], 'settings_save', { data: { mo2Enabled: false } }],
      ['openFolder', [], 'dialog_open_folder', { title: null }],
      ['openFolder', [''], 'dialog_open_folder', { title: null }],
      ['openFolder', ['Pick'], 'dialog_open_folder', { title: 'Pick' }],
      ['detectSkyrimPath', [], 'game_detect_path', {}],
      ['checkSkyrimPath', ['/g'], 'game_check_path', { dir: '/g' }],
      ['graphicsLoad', [], 'graphics_load', {}],
      ['graphicsSave', [{ aa: 'taa' }], 'graphics_save', { g: { aa: 'taa' } }],
      ['graphicsSaveFov', ['95'], 'graphics_save_fov', { v: 95 }],
      ['hotkeysLoad', [], 'hotkeys_load', {}],
      ['hotkeysSave', [{ hideUi: 59 }], 'hotkeys_save', { h: { hideUi: 59 } }],
      ['gameHotkeysLoad', [], 'game_hotkeys_load', {}],
      ['gameHotkeysSave', [{ Jump: 57 }], 'game_hotkeys_save', { keys: { Jump: 57 } }],
      ['fetchStatus', [], 'api_status', {}],
      ['fetchNews', [], 'api_news', {}],
      ['fetchServerInfo', [], 'api_serverinfo', {}],
      ['fetchModlist', [], 'api_modlist', {}],
      ['discordLogin', [], 'discord_login', {}],
      ['discordLogout', [], 'discord_logout', {}],
      ['checkUpdate', [], 'app_check_update', {}],
      ['installUpdate', [], 'app_install_update', {}],
      ['openExternal', ['https://x.test/'], 'open_external', { url: 'https://x.test/' }],
      ['launchSkse', [], 'launch_skse', {}],
      ['filesUpdateCheck', [], 'files_update_check', {}],
      ['gameIsRunning', [], 'game_is_running', {}],
      ['startInstall', ['auto'], 'install_start', { mode: 'auto', opts: {} }],
      ['startInstall', ['modlist', { force: true }], 'install_start', { mode: 'modlist', opts: { force: true } }],
      ['cancelInstall', [], 'install_cancel', {}],
      ['installMo2Only', [], 'install_mo2_only', { opts: {} }],
      ['installSkse', [{ force: true }], 'install_skse', { opts: { force: true } }],
      ['installMasters', [], 'install_masters', { opts: {} }],
      ['nexusGetUser', [], 'nexus_get_user', {}],
      ['nexusLogout', [], 'nexus_logout', {}],
      ['nexusLogin', [], 'nexus_login', {}],
      ['isolatedStatus', [], 'game_isolated_status', {}],
      ['installStatus', [], 'install_status', {}],
      ['createIsolated', [], 'game_create_isolated', { baseDir: null, opts: {} }],
      ['createIsolated', ['', { force: true }], 'game_create_isolated', { baseDir: null, opts: { force: true } }],
      ['createIsolated', ['/base'], 'game_create_isolated', { baseDir: '/base', opts: {} }],
      ['mo2Status', [], 'mo2_status', {}],
      ['mo2Open', [], 'mo2_open', {}],
      ['openFolderOf', ['logs'], 'folder_open', { kind: 'logs' }],
    ];
    await withPage('bridge', {}, async (s) => {
      await s.settle();
      // Every command is scripted here, so no call reaches a real body with side effects.
      for (const [, , cmd] of table) s.answer(cmd, (args) => ({ echoed: args }));
      s.answer('dialog_open_folder', new Rejection('no such folder'));
      for (const [method, args, cmd, sent] of table) {
        const mark = s.calls.length;
        const result = await s.page.evaluate(([m, a]) => electronAPI[m](...a).then((v) => ({ v }), (e) => ({ e: String(e) })), [method, args]);
        const made = s.calls.slice(mark).filter((c) => c.cmd === cmd);
        assert.equal(made.length, 1, method);
        assert.deepEqual(made[0].args, sent, method);
        if (cmd === 'dialog_open_folder') assert.match(result.e, /no such folder/);
        else assert.deepEqual(result, { v: { echoed: sent } }, method);
      }
      const commands = new Set(table.map(([, , cmd]) => cmd));
      assert.equal(commands.size, 38);
      const methods = await s.page.evaluate(() => Object.keys(electronAPI));
      assert.equal(methods.length, 38 + 3 + 5);
    });
  });

  it('delivers event payloads and drops isolated-progress listeners on request', async () => {
    await withPage('bridge-events', {}, async (s) => {
      await s.settle();
      await s.page.evaluate(() => {
        window.__got = [];
        electronAPI.onIsolatedProgress((p) => window.__got.push('a:' + p));
        electronAPI.onIsolatedProgress((p) => window.__got.push('b:' + p));
      });
      await s.emit('isolated:progress', 'copying');
      await s.page.evaluate(() => {
        electronAPI.removeIsolatedListeners();
        electronAPI.removeIsolatedListeners();
      });
      await s.emit('isolated:progress', 'late');
      assert.deepEqual(await s.page.evaluate(() => window.__got), ['a:copying', 'b:copying']);
    });
  });
});

describe('message lookup', () => {
  it('fills placeholders literally and returns keys for anything that is not a text', async () => {
    await withPage('loc', {}, async (s) => {
      const results = await s.page.evaluate(() => {
        const withProto = Object.create({ name: 'inherited' });
        return [
          loc('discord.loginFailed', { error: '' }),
          loc('discord.loginFailed', { error: 'a $& b $1 $$ c' }),
          loc('discord.loginFailed', { error: null }),
          loc('discord.loginFailed', { error: undefined }),
          loc('picker.players', { online: 3 }),
          loc('prefs.hk.duplicate'),
          loc('discord.user', withProto),
          loc('play'),
          loc('no.such.key'),
          loc('constructor'),
          loc('toString'),
          loc('window.title.length'),
          loc('window.__proto__'),
          loc(''),
          loc('discord.user', { name: '{name}', constructor: 'x' }),
        ];
      });
      const L = locIn(s.page);
      const failed = (await L('discord.loginFailed')).replace('{error}', '');
      assert.deepEqual(results, [
        failed,
        failed + 'a $& b $1 $$ c',
        failed + 'null',
        failed + 'undefined',
        (await L('picker.players')).replace('{online}', '3'),
        await L('prefs.hk.duplicate'),
        await L('discord.user'),
        'play', 'no.such.key', 'constructor', 'toString', 'window.title.length', 'window.__proto__', '',
        (await L('discord.user')).replace('{name}', '{name}'),
      ]);
      assert.ok((await L('prefs.hk.duplicate')).includes('{list}'));
      assert.ok((await L('picker.players', { online: 3 })).includes('{max}'));
      assert.equal(failed, 'Discord login failed: ');
    });
  });

  it('lets a test read the catalogue before the page\'s scripts have run', async () => {
    await withPage('loc-early', {}, async (s) => {
      // The page loads again with its lookup held back: asked now, the helper waits for it.
      let release;
      const held = new Promise((r) => { release = r; });
      await s.page.route((url) => url.pathname === '/loc.js', async (route) => {
        await held;
        await route.continue();
      });
      await s.page.goto(s.backend.baseUrl, { waitUntil: 'commit' });
      const asked = locIn(s.page)('play.play');
      let outcome = 'waiting';
      asked.then(() => { outcome = 'answered'; }, (err) => { outcome = String(err); });
      // The page takes evaluations in order: once a later one is back, the helper has had its look.
      assert.equal(await s.page.evaluate(() => typeof window.loc), 'undefined');
      assert.equal(await s.page.evaluate(() => typeof window.loc), 'undefined');
      assert.equal(outcome, 'waiting');
      release();
      assert.equal(await asked, 'PLAY');
    });
  });
});

describe('refused commands', () => {
  it('shows the unreachable states and working sign-in buttons when the reading commands are refused', async () => {
    const refused = ['api_status', 'api_news', 'api_modlist', 'api_serverinfo', 'app_check_update', 'nexus_get_user', 'discord_login'];
    await withPage('refused', {
      beforeLoad: (s) => {
        for (const cmd of refused) s.answer(cmd, new Rejection('unknown command: ' + cmd));
      },
    }, async (s) => {
      await s.settle();
      const L = locIn(s.page);
      assert.equal(await text(s.page, '#badge-label'), await L('status.offline'));
      assert.equal(await text(s.page, '#news-grid .panel-error-text'), await L('news.unreachable'));
      assert.equal(await text(s.page, '#modlist .panel-error-text'), await L('modlist.unreachable'));
      assert.equal(await s.page.locator('.btn-nexus-topbar').count(), 1);
      await s.page.click('.btn-discord-topbar');
      await s.settle();
      assert.equal(await text(s.page, '#connect-warning'), await L('discord.loginFailed', { error: 'unknown command: discord_login' }));
      assert.equal(await s.page.locator('.btn-discord-topbar').isEnabled(), true);
    });
  });
});
