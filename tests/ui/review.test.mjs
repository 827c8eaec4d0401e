// The page as a player meets it by mouse and keyboard: the settings dialog while the game runs,
// the warning strip's room beside the update pill, the focus and its ring, the look of disabled
// buttons, the launch's own failure text, the troubleshooting actions during PLAY's install, and
// the access decision whatever order its two answers arrive in. Every wait is for an exact
// condition of the page.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, locIn, text } from './lib/fixture.mjs';
import { scriptInstall, signedInSettings } from './lib/native-double.mjs';

const { withPage } = usePage();

const PLAY_READY = () => document.getElementById('btn-connect').textContent === '\u25BA ' + loc('play.play');
const ACTIONS = ['btn-install-mo2', 'btn-copy-game', 'btn-clean-masters', 'btn-install-skse',
  'btn-download-mods', 'btn-repair-modlist', 'btn-repair-game'];

// The session's default deadline, which only bounds a hang: a loaded machine may take long to show a state.
const until = (s, fn, arg) => s.page.waitForFunction(fn, arg);
const warning = (s) => text(s.page, '#connect-warning');

async function openTrouble(s) {
  await s.page.click('#btn-gear');
  await s.page.click('.modal-tab[data-tab="trouble"]');
  await until(s, () => !document.getElementById('tab-trouble').hidden);
}

describe('settings dialog with motion held', () => {
  const cases = [
    ['while the game runs', {
      beforeLoad: (s) => s.answer('game_is_running', true),
      ready: () => document.documentElement.classList.contains('motion-paused'),
    }],
    ['for a player who asks for less motion', {
      contextOptions: { reducedMotion: 'reduce' },
      ready: PLAY_READY,
    }],
  ];
  for (const [name, { ready, ...options }] of cases) {
    it(`opens fully shown at once ${name}, and a click inside reaches its target`, async () => {
      await withPage(`review-dialog-${name.split(' ').pop()}`, options, async (s) => {
        await until(s, ready);
        await s.page.click('#btn-gear');
        const opacities = await s.page.evaluate(() => ['.modal-overlay', '.modal-box']
          .map((sel) => getComputedStyle(document.querySelector(sel)).opacity));
        assert.deepEqual(opacities, ['1', '1']);
        const tab = s.page.locator('.modal-tab[data-tab="trouble"]');
        const box = await tab.boundingBox();
        const hit = await s.page.evaluate(([x, y]) => document.elementFromPoint(x, y).dataset.tab || '',
          [box.x + box.width / 2, box.y + box.height / 2]);
        assert.equal(hit, 'trouble');
        await s.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        await until(s, () => !document.getElementById('tab-trouble').hidden);
      });
    });
  }
});

describe('warning strip beside the update pill', () => {
  // Every text the strip shows, with example values where a text takes one.
  const MESSAGES = [
    ['play.timeout'], ['play.locked'], ['play.notWhitelisted'], ['play.repairRunning', { action: 'Repair Modlist' }], ['play.detectFailed'],
    ['play.loginFirst'], ['play.installFailed'], ['play.launchFailed'], ['play.updateFailed'], ['play.serverOffline'],
    ['update.failed', { error: 'network timeout' }], ['discord.loginFailed', { error: 'access denied' }],
    ['nexus.loginFailed', { error: 'access denied' }],
  ];
  const LONG = 'Skyrim could not be started because '.repeat(6).trim();

  for (const [width, height] of [[1024, 600], [1280, 720]]) {
    it(`shows every message whole at ${width}x${height}, a short one on one line, clear of PLAY`, async () => {
      await withPage(`review-strip-${width}`, {
        viewport: { width, height },
        beforeLoad: (s) => s.answer('app_check_update', { current: '3.0.7', latest: '3.1.0', hasUpdate: true }),
      }, async (s) => {
        await until(s, () => !document.getElementById('update-pill').hidden
          && document.getElementById('btn-connect').textContent === '\u2913 ' + loc('play.updateLauncher'));
        const reference = await s.page.locator('#btn-connect').boundingBox();
        const show = (message) => s.page.evaluate((t) => {
          showWarning(t);
          const strip = document.getElementById('connect-warning');
          const probe = document.createElement('canvas').getContext('2d');
          probe.font = getComputedStyle(strip).font;
          const r = strip.getBoundingClientRect();
          return {
            textWidth: probe.measureText(t).width,
            cut: strip.scrollWidth > strip.clientWidth || strip.scrollHeight > strip.clientHeight,
            lines: Math.round(r.height / parseFloat(getComputedStyle(strip).lineHeight)),
            title: strip.title,
            rect: { x: r.x, y: r.y, right: r.right, bottom: r.bottom },
          };
        }, message);
        const clear = (a, b) => a.right <= b.x + 0.5 || b.x + b.width <= a.x + 0.5
          || a.bottom <= b.y + 0.5 || b.y + b.height <= a.y + 0.5;
        const L = locIn(s.page);
        let whole = 0;
        for (const [key, vars] of MESSAGES) {
          const message = await L(key, vars);
          const seen = await show(message);
          if (seen.textWidth > 520) continue;
          whole += 1;
          assert.equal(seen.cut, false, `${key} is cut: ${JSON.stringify(seen)}`);
          assert.equal(seen.lines, 1, key);
          assert.ok(clear(seen.rect, reference), `${key} overlaps PLAY: ${JSON.stringify(seen.rect)}`);
          assert.ok(seen.rect.x >= 0 && seen.rect.bottom <= height, key);
          assert.deepEqual(await s.page.locator('#btn-connect').boundingBox(), reference, `${key} moves PLAY`);
        }
        assert.ok(whole >= MESSAGES.length - 2, `only ${whole} messages fit 520 px in this font`);

        // A longer text wraps in the room beside PLAY, whole.
        const long = await show(LONG);
        assert.ok(long.textWidth > 520);
        assert.equal(long.cut, false, 'a longer text is shown whole');
        assert.ok(long.lines > 1 && long.lines <= 3, `${long.lines} lines`);
        assert.ok(clear(long.rect, reference));
        assert.ok(long.rect.x >= 0 && long.rect.y >= 0 && long.rect.bottom <= height);
        await s.screenshot(`review-strip-${width}x${height}`);
      });
    });
  }
});

describe('keyboard focus', () => {
  it('comes back to PLAY when its click is done, so a second Enter works', async () => {
    await withPage('review-focus-play', {}, async (s) => {
      await until(s, PLAY_READY);
      const L = locIn(s.page);
      await s.page.focus('#btn-connect');
      await s.page.keyboard.press('Enter');
      await until(s, (t) => document.getElementById('connect-warning').textContent === t, await L('play.loginFirst'));
      await until(s, () => document.activeElement && document.activeElement.id === 'btn-connect'
        && !document.activeElement.disabled);
      const loads = s.callsOf('settings_load').length;
      await s.page.keyboard.press('Enter');
      await s.waitForCalls('settings_load', loads + 1);
    });
  });

  it('comes back to a troubleshooting action when it is done', async () => {
    await withPage('review-focus-trouble', {}, async (s) => {
      await until(s, PLAY_READY);
      const L = locIn(s.page);
      const done = s.hold('install_skse');
      await openTrouble(s);
      await s.page.focus('#btn-install-skse');
      await s.page.keyboard.press('Enter');
      await until(s, () => document.getElementById('btn-install-skse').disabled);
      done.resolve({ success: true });
      await until(s, (t) => document.getElementById('install-progress').textContent.endsWith(t),
        await L('trouble.log.skseInstalled'));
      await until(s, () => document.activeElement && document.activeElement.id === 'btn-install-skse'
        && !document.activeElement.disabled);
    });
  });
});

describe('focus ring', () => {
  it('shows a ring on every button and link, inside the window and readable on its background', async () => {
    await withPage('review-ring', { viewport: { width: 1024, height: 600 }, paint: 'full' }, async (s) => {
      await until(s, PLAY_READY);
      await until(s, () => document.querySelector('.mod-nexus-link') !== null);
      const check = (scope) => s.page.evaluate((scopeSel) => {
        // The contrast of two colours given as "rgb(a)" texts (alpha ignored), as WCAG counts it.
        const contrast = (a, b) => {
          const lum = (c) => {
            const [r, g, bl] = c.match(/[0-9.]+/g).slice(0, 3).map((v) => {
              const x = Number(v) / 255;
              return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
            });
            return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
          };
          const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
          return (hi + 0.05) / (lo + 0.05);
        };
        const root = document.querySelector(scopeSel);
        const problems = [];
        let seen = 0;
        for (const node of root.querySelectorAll('button, a')) {
          if (node.disabled || node.getClientRects().length === 0 || node.closest('[hidden], details:not([open])')) continue;
          if (scopeSel === '#app' && node.closest('#modal-settings')) continue;
          node.focus();
          const name = node.id || node.className || node.tagName;
          if (document.activeElement !== node) {
            problems.push(name + ' takes no focus');
            continue;
          }
          seen += 1;
          const st = getComputedStyle(node);
          const width = parseFloat(st.outlineWidth);
          if (!node.matches(':focus-visible') || st.outlineStyle === 'none' || width < 2) {
            problems.push(`${name}: ${st.outlineStyle} ${st.outlineWidth}`);
            continue;
          }
          const out = parseFloat(st.outlineOffset) + width;
          const r = node.getBoundingClientRect();
          if (r.left - out < 0 || r.top - out < 0 || r.right + out > innerWidth || r.bottom + out > innerHeight) {
            problems.push(`${name}: ring outside the window`);
          }
          // The ring is read against the control's own fill when it sits inside, else the dark glass.
          const under = out <= 0 && node.id === 'btn-connect' ? ['rgb(255, 34, 34)', 'rgb(217, 20, 20)'] : ['rgb(8, 5, 2)'];
          for (const bg of under) {
            if (contrast(st.outlineColor, bg) < 3) problems.push(`${name}: ring ${st.outlineColor} faint on ${bg}`);
          }
        }
        return { seen, problems };
      }, scope);

      await s.page.keyboard.press('Tab'); // the player is on the keyboard
      const page = await check('#app');
      assert.deepEqual(page.problems, []);
      assert.ok(page.seen >= 10, `only ${page.seen} controls checked`);

      await s.page.focus('#btn-gear');
      await s.page.keyboard.press('Enter');
      for (const tab of ['install', 'settings', 'trouble']) {
        await s.page.focus(`.modal-tab[data-tab="${tab}"]`);
        await s.page.keyboard.press('Enter');
        await until(s, (t) => !document.getElementById('tab-' + t).hidden, tab);
        const dialog = await check('#modal-settings');
        assert.deepEqual(dialog.problems, [], tab);
      }
    });
  });
});

describe('disabled buttons', () => {
  const cases = [
    ['server offline', (s) => s.answer('api_status', { ok: true, status: 'offline' }),
      () => document.getElementById('btn-connect').textContent === loc('status.offline')],
    ['refused player', (s) => {
      signedInSettings(s);
      s.answer('api_serverinfo', { name: 'Tolvane', locked: true, allowed: false, sessionValid: true });
    }, () => document.getElementById('btn-connect').title === loc('play.lockedTitle')],
  ];
  for (const [name, beforeLoad, ready] of cases) {
    it(`keeps a disabled PLAY at rest under the pointer and when pressed (${name})`, async () => {
      await withPage(`review-disabled-${name.split(' ')[0]}`, { beforeLoad, contextOptions: { reducedMotion: 'reduce' } }, async (s) => {
        await until(s, ready);
        const button = s.page.locator('#btn-connect');
        assert.equal(await button.isDisabled(), true);
        const look = () => button.evaluate((n) => {
          const st = getComputedStyle(n);
          return [st.backgroundImage, st.boxShadow, st.letterSpacing, st.cursor].join(' | ');
        });
        await s.page.mouse.move(2, 2);
        const rest = await look();
        const box = await button.boundingBox();
        await s.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await until(s, () => document.getElementById('btn-connect').matches(':hover'));
        assert.equal(await look(), rest, 'hovered');
        await s.page.mouse.down();
        assert.equal(await look(), rest, 'pressed');
        await s.page.mouse.up();
      });
    });
  }
});

describe('launch failure', () => {
  const cases = [
    ['without an error text', { success: false }, 'play.launchFailed'],
    ['with an empty error text', { success: false, error: '' }, 'play.launchFailed'],
    ['with its own error text', { success: false, error: 'SKSE loader missing.' }, null],
  ];
  for (const [name, answer, key] of cases) {
    it(`shows the launch's own text ${name}`, async () => {
      await withPage(`review-launch-${name.split(' ').slice(-2).join('-')}`, { beforeLoad: (s) => signedInSettings(s) }, async (s) => {
        await until(s, PLAY_READY);
        const L = locIn(s.page);
        scriptInstall(s);
        s.answer('launch_skse', answer);
        const expected = key ? await L(key) : answer.error;
        await s.page.click('#btn-connect');
        await until(s, (t) => document.getElementById('connect-warning').textContent === t, expected);
        assert.notEqual(await warning(s), await L('play.installFailed'));
      });
    });
  }
});

describe('troubleshooting during a PLAY install', () => {
  it('disables the seven actions with a tooltip that says why, and gives them back after', async () => {
    await withPage('review-trouble-play', { beforeLoad: (s) => signedInSettings(s) }, async (s) => {
      await until(s, PLAY_READY);
      const L = locIn(s.page);
      const why = await L('trouble.installRunningTitle');
      const runs = scriptInstall(s, { complete: null });
      s.answer('launch_skse', { success: false, error: 'stop here' });
      await openTrouble(s);
      await s.page.evaluate(() => document.getElementById('btn-connect').click());
      await s.waitForCalls('install_start');
      const states = () => s.page.evaluate((ids) => ids.map((id) => {
        const b = document.getElementById(id);
        return [id, b.disabled, b.title];
      }), ACTIONS);
      assert.deepEqual(await states(), ACTIONS.map((id) => [id, true, why]));

      await s.emit('install:complete', { success: true, upToDate: true, modsTotal: 3 });
      await until(s, () => document.getElementById('connect-warning').textContent === 'stop here');
      // Back as they were: the four that write into the game copy follow its own rule (no game
      // copy yet, when the portable copy is on), the other three are free.
      await until(s, (ids) => ids.every((id) => {
        const b = document.getElementById(id);
        if (['btn-clean-masters', 'btn-install-skse', 'btn-download-mods', 'btn-repair-modlist'].includes(id)) {
          return b.disabled === (b.title === loc('options.copyFirst')) && (b.disabled || b.title === '');
        }
        return !b.disabled && b.title === '';
      }), ACTIONS);
      assert.equal(runs.length, 1);
    });
  });
});

describe('access decision', () => {
  const INFO = { name: 'Tolvane Test Realm', locked: false, allowed: false, sessionValid: true };
  const USER = { username: 'Eirik', tag: '', avatar: '' };
  // Each case holds one answer from the start and lets it go once the other one has been taken.
  const cases = [
    ['the server information first', (s) => {
      const settings = s.hold('settings_load');
      s.answer('api_serverinfo', INFO);
      return async () => {
        await until(s, (n) => document.getElementById('footer-server-name').textContent === n, INFO.name);
        settings.resolve({ ...s.native.answer('settings_load'), discordUser: USER });
      };
    }],
    ['the stored sign-in first', (s) => {
      signedInSettings(s, USER);
      const info = s.hold('api_serverinfo');
      return async () => {
        await until(s, () => document.querySelector('.discord-topbar-user') !== null);
        info.resolve(INFO);
      };
    }],
  ];
  for (const [name, setup] of cases) {
    it(`refuses a player the server does not allow with ${name}`, async () => {
      let arrive = null;
      await withPage(`review-access-${name.split(' ')[2]}`, {
        beforeLoad: (s) => {
          arrive = setup(s);
        },
      }, async (s) => {
        await arrive();
        const L = locIn(s.page);
        const refused = await L('play.notWhitelisted');
        await until(s, (t) => {
          const b = document.getElementById('btn-connect');
          return b.disabled && b.title === t && document.getElementById('connect-warning').textContent === t;
        }, refused);
      });
    });
  }
});

describe('server picker and sign-in chips', () => {
  const LONG = 'Tolvane '.repeat(30).trim();
  // The badge says the opposite of the list entry each time: the dot follows the status poll.
  const cases = [
    ['up', { ok: true, status: 'offline' }, true],
    ['down', { ok: true, status: 'online', players: 3 }, false],
  ];
  for (const [width, height] of [[1024, 600], [1280, 720]]) {
    for (const [name, status, lit] of cases) {
      it(`lights the picker dot as the status poll says, not the list entry's up (${name}); the button and the chips keep their bounds at ${width}x${height}`, async () => {
        await withPage(`review-picker-${name}-${width}`, {
          viewport: { width, height },
          beforeLoad: (s) => {
            s.answer('api_status', status);
            s.answer('settings_load', () => ({
              ...s.native.answer('settings_load'),
              servers: [{ id: 'tolvane', name: LONG, up: lit, staffOnly: false, online: 1, maxPlayers: 10 }],
            }));
            s.answer('nexus_get_user', { name: LONG, isPremium: true, profileUrl: '' });
          },
        }, async (s) => {
          await until(s, (t) => document.getElementById('badge-label').textContent === t
            && document.querySelector('.nexus-premium-star') !== null
            && document.getElementById('server-picker-name').textContent !== '', await locIn(s.page)(lit ? 'status.offline' : 'status.online'));
          const seen = await s.page.evaluate(() => {
            const chip = document.querySelector('.nexus-topbar-user').getBoundingClientRect();
            const star = document.querySelector('.nexus-premium-star').getBoundingClientRect();
            return {
              dot: document.getElementById('server-picker-dot').classList.contains('online'),
              button: document.getElementById('server-picker-btn').getBoundingClientRect().width,
              starInside: star.width > 0 && star.left >= chip.left && star.right <= chip.right,
            };
          });
          assert.deepEqual(seen, { dot: !lit, button: Math.min(seen.button, 220), starInside: true });
        });
      });
    }
  }
});
