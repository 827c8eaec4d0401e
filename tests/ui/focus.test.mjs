// The page as a keyboard player meets it: every place the focus can land shows that it is there,
// the settings dialog's Tab round holds exactly the stops the browser itself has (a scrolling
// console among them), and no scroller's edge cuts the focus ring. Each at the smallest window
// (1024x600) and the starting one (1280x720).
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePage } from './lib/fixture.mjs';
import { changedPixels } from './lib/pixels.mjs';

const { withPage } = usePage();

const SIZES = [[1024, 600], [1280, 720]];
// The two sign-ins: name, commands, the top bar's button, and a sign-in's answer.
const SIGN_INS = [
  ['Discord', 'discord_login', 'discord_logout', 'btn-discord-topbar',
    { success: true, user: { username: 'ysolda', tag: 'Ysolda', avatar: '' } }],
  ['Nexus', 'nexus_login', 'nexus_logout', 'btn-nexus-topbar',
    { success: true, user: { name: 'Ysolda', isPremium: false, profileUrl: '' } }],
];

// Marks every element of the page with a number once, so that a stop found by the browser and one
// the page counts are compared as the same element; the name adds the id or class to read.
const MARK = `window.__stopName = (n) => {
  if (!n || !(n instanceof Element)) return 'none';
  if (!n.dataset.stop) {
    window.__stopCount = (window.__stopCount || 0) + 1;
    n.dataset.stop = String(window.__stopCount);
  }
  const what = n.id || [n.tagName.toLowerCase()].concat(Array.from(n.classList)).join('.');
  return what + '@' + n.dataset.stop;
};`;

const marked = (s) => s.page.addInitScript({ content: MARK });

// The stops the browser's own Tab goes through inside scope, in its order: the page's own Tab
// handling is held back by a listener ahead of it, and the walk starts from a mark put before
// everything in scope.
async function browserStops(s, scope) {
  await s.page.evaluate((sel) => {
    const start = document.createElement('span');
    start.id = 'walk-start';
    start.tabIndex = -1;
    start.style.position = 'fixed';
    const root = document.querySelector(sel);
    root.insertBefore(start, root.firstChild);
    start.focus({ preventScroll: true });
    window.__rawTab = (e) => {
      if (e.key === 'Tab') e.stopImmediatePropagation();
    };
    window.addEventListener('keydown', window.__rawTab, true);
  }, scope);
  const stops = [];
  try {
    for (let i = 0; i < 400; i++) {
      await s.page.keyboard.press('Tab');
      const at = await s.page.evaluate((sel) => {
        const a = document.activeElement;
        return document.querySelector(sel).contains(a) && a.id !== 'walk-start' ? window.__stopName(a) : null;
      }, scope);
      if (at === null || stops.includes(at)) break;
      stops.push(at);
    }
  } finally {
    await s.page.evaluate(() => {
      window.removeEventListener('keydown', window.__rawTab, true);
      document.getElementById('walk-start').remove();
    });
  }
  return stops;
}

// The dialog's own round, as the page counts it.
const pageRound = (s) => s.page.evaluate(() => tabbableIn(document.getElementById('modal-settings')).map(window.__stopName));

const activeName = (s) => s.page.evaluate(() => window.__stopName(document.activeElement));

async function openDialog(s) {
  await s.page.focus('#btn-gear');
  await s.page.keyboard.press('Enter');
  await s.page.waitForFunction(() => !document.getElementById('modal-settings').hidden);
  await s.settle();
}

async function showTab(s, tab, sections) {
  await s.page.evaluate((t) => document.querySelector(`.modal-tab[data-tab="${t}"]`).click(), tab);
  await s.page.waitForFunction((t) => !document.getElementById('tab-' + t).hidden, tab);
  if (sections !== undefined) {
    await s.page.evaluate((open) => {
      for (const d of document.querySelectorAll('#modal-settings details')) d.open = open;
    }, sections);
  }
  await s.settle();
}

// A console long enough to scroll, written the way the actions write it.
const fillConsole = (s, lines) => s.page.evaluate((n) => {
  for (let i = 1; i <= n; i++) installLog(`Step ${i} of the repair done.`);
}, lines);

describe('focus ring', () => {
  // The page at rest, a failed news panel with its retry button, the server menu's options, and
  // the dialog on each tab with every section open (the voice threshold shown) and a long console.
  for (const [width, height] of SIZES) {
    it(`shows where the focus is on every control of the page and the dialog at ${width}x${height}`, async () => {
      await withPage(`focus-ring-${width}`, {
        viewport: { width, height },
        paint: 'full',
        contextOptions: { reducedMotion: 'reduce' },
        // The polls hold still: an answer repainting the page behind the glass would change a
        // picture without the focus.
        clock: true,
        beforeLoad: async (s) => {
          await marked(s);
          s.answer('api_news', { ok: false });
        },
      }, async (s) => {
        await s.page.waitForFunction(() => document.querySelector('.mod-nexus-link') !== null
          && document.querySelector('.panel-error-retry') !== null && !document.getElementById('server-picker').hidden);
        await s.settle();
        // The text caret blinks in a focused field; hidden, a field shows its focus only by the ring.
        await s.page.addStyleTag({ content: '* { caret-color: transparent !important; }' });

        // The pixels two pictures differ in, beyond the faint changes of a repaint's smoothing:
        // counted in a blank page of the same browser.
        const decoder = await s.page.context().newPage();
        const changed = (a, b) => changedPixels(decoder, a, b, { over: 48, measure: 'sum' });

        // Pictures of the control and the ring's room around it, without and with the focus; the
        // first and the last are both without, so a change comes from the focus alone.
        const pictures = async (name) => {
          const box = await s.page.evaluate((n) => {
            const node = document.querySelector(`[data-stop="${n.split('@').pop()}"]`);
            node.focus();
            const r = node.getBoundingClientRect();
            node.blur();
            const x = Math.max(0, Math.floor(r.left) - 6);
            const y = Math.max(0, Math.floor(r.top) - 6);
            return {
              x, y,
              width: Math.min(innerWidth, Math.ceil(r.right) + 6) - x,
              height: Math.min(innerHeight, Math.ceil(r.bottom) + 6) - y,
            };
          }, name);
          const shot = () => s.page.screenshot({ clip: box, animations: 'disabled' });
          const without = await shot();
          const shown = await s.page.evaluate((n) => {
            const node = document.querySelector(`[data-stop="${n.split('@').pop()}"]`);
            node.focus({ preventScroll: true });
            return document.activeElement === node && node.matches(':focus-visible');
          }, name);
          const focused = await shot();
          await s.page.evaluate(() => document.activeElement.blur());
          const again = await shot();
          return { shown, box, noise: await changed(without, again), focus: await changed(without, focused) };
        };
        const problems = [];
        let checked = 0;
        const check = async (where, names) => {
          for (const name of names) {
            const seen = await pictures(name);
            checked += 1;
            if (seen.noise > 16) problems.push(`${where} ${name}: the picture changes without the focus ${JSON.stringify(seen)}`);
            else if (!seen.shown || seen.focus < 40) problems.push(`${where} ${name}: no visible focus ${JSON.stringify(seen)}`);
          }
        };
        const page = await browserStops(s, '#app');
        assert.ok(page.some((n) => n.includes('panel-error-retry@')), page.join(' '));
        await check('page', page);
        await s.page.focus('#server-picker-btn');
        await s.page.keyboard.press('Enter');
        await s.page.waitForFunction(() => document.activeElement.classList.contains('server-option'));
        const options = await s.page.evaluate(() => Array.from(document.querySelectorAll('.server-option')).map(window.__stopName));
        await check('server menu', options);
        await s.page.keyboard.press('Escape');

        await openDialog(s);
        await fillConsole(s, 80);
        for (const tab of ['install', 'settings', 'trouble']) {
          await showTab(s, tab, true);
          if (tab === 'settings') {
            await s.page.check('#voip-vad');
            await s.page.keyboard.press('Tab'); // back on the keyboard after the click
          }
          const stops = await browserStops(s, '#modal-settings');
          if (tab === 'settings') {
            for (const id of ['gfx-fov', 'voip-output-volume', 'voip-threshold', 'voip-gain', 'hk-chat']) {
              assert.ok(stops.some((n) => n.startsWith(id + '@')), `${id} among ${stops.join(' ')}`);
            }
          }
          await check(tab, stops);
        }
        await decoder.close();
        assert.deepEqual(problems, []);
        assert.ok(checked > 80, `only ${checked} controls checked`);
      });
    });
  }
});

describe('dialog Tab round', () => {
  const cases = [
    ['install', undefined], ['settings', undefined], ['settings', true], ['trouble', undefined],
  ];
  for (const [width, height] of SIZES) {
    it(`holds exactly the browser's own stops, the long console's among them, on each tab at ${width}x${height}`, async () => {
      await withPage(`focus-round-${width}`, { viewport: { width, height }, beforeLoad: marked }, async (s) => {
        await s.settle();
        await openDialog(s);
        await fillConsole(s, 80);
        for (const [tab, sections] of cases) {
          const state = `${tab} tab${sections ? ', sections open' : ''}`;
          await showTab(s, tab, sections);
          const browser = await browserStops(s, '#modal-settings');
          assert.deepEqual(await pageRound(s), browser, state);
          if (tab !== 'trouble') continue;
          assert.equal(browser.at(-1).split('@')[0], 'install-progress', `${state}: the console is a stop: ${browser.join(' ')}`);
          // The round itself: Tab from the last button reaches the console, Tab from the console
          // goes round to the close button, and Shift+Tab comes back.
          await s.page.evaluate(() => {
            const stops = tabbableIn(document.getElementById('modal-settings'));
            stops[stops.length - 2].focus();
          });
          await s.page.keyboard.press('Tab');
          assert.equal((await activeName(s)).split('@')[0], 'install-progress', state);
          await s.screenshot(`focus-round-console-${width}x${height}`);
          await s.page.keyboard.press('Tab');
          assert.equal((await activeName(s)).split('@')[0], 'modal-close', state);
          await s.page.keyboard.press('Shift+Tab');
          assert.equal((await activeName(s)).split('@')[0], 'install-progress', state);
        }
      });
    });
  }
});

describe('focus ring at the dialog body\'s edge', () => {
  // Each stop of the dialog's body is put flush with the body's bottom edge and reached by Tab
  // from the stop before it, then flush with the top edge and reached by Shift+Tab from the stop
  // after it: the whole ring must show inside the body.
  for (const [width, height] of SIZES) {
    it(`shows the whole ring of a control the focus brings in at either edge at ${width}x${height}`, async () => {
      await withPage(`focus-edge-${width}`, {
        viewport: { width, height }, contextOptions: { reducedMotion: 'reduce' }, beforeLoad: marked,
      }, async (s) => {
        await s.settle();
        await openDialog(s);
        await fillConsole(s, 80);
        const problems = [];
        let scrolled = 0;
        for (const tab of ['install', 'settings', 'trouble']) {
          await showTab(s, tab, true);
          const count = await s.page.evaluate(() => tabbableIn(document.getElementById('modal-settings')).length);
          for (const [key, edge, step] of [['Tab', 'bottom', -1], ['Shift+Tab', 'top', 1]]) {
            for (let i = 0; i < count; i++) {
              const placed = await s.page.evaluate(([at, side, from]) => {
                const stops = tabbableIn(document.getElementById('modal-settings'));
                const body = document.querySelector('.modal-body');
                const node = stops[at];
                const before = stops[at + from];
                if (!body.contains(node) || !before) return null;
                if (body.scrollHeight <= body.clientHeight) return null;
                before.focus({ preventScroll: true });
                const b = body.getBoundingClientRect();
                const r = node.getBoundingClientRect();
                body.scrollTop += side === 'bottom' ? r.bottom - (b.top + body.clientTop + body.clientHeight) : r.top - (b.top + body.clientTop);
                return true;
              }, [i, edge, step]);
              if (!placed) continue;
              scrolled += 1;
              await s.page.keyboard.press(key);
              const seen = await s.page.evaluate(async (at) => {
                // The browser may bring a focused control into view with the next frame, not
                // with the key itself: measure once a frame has been drawn after the press.
                await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
                const node = tabbableIn(document.getElementById('modal-settings'))[at];
                if (document.activeElement !== node) return { name: window.__stopName(node), focus: false };
                const body = document.querySelector('.modal-body');
                const st = getComputedStyle(node);
                const reach = parseFloat(st.outlineOffset) + parseFloat(st.outlineWidth);
                const r = node.getBoundingClientRect();
                const b = body.getBoundingClientRect();
                const top = b.top + body.clientTop;
                const bottom = top + body.clientHeight;
                return {
                  name: window.__stopName(node),
                  focus: true,
                  inside: r.top - reach >= top - 0.5 && r.bottom + reach <= bottom + 0.5,
                };
              }, i);
              if (!seen.focus) problems.push(`${tab} ${key} stop ${i}: the focus went elsewhere`);
              else if (!seen.inside) problems.push(`${tab} ${key} ${seen.name}: the ring is cut at the ${edge}`);
            }
          }
        }
        assert.deepEqual(problems, []);
        assert.ok(scrolled > 40, `only ${scrolled} stops were tried`);
      });
    });
  }
});

describe('focus through a rebuilt control', () => {
  // The keyboard player's focus stays where they work when the control they pressed is disabled
  // while it works and then rebuilt: on the button to press again after a failure, on the control
  // that took its place after success, so the next Tab goes on from there.
  const active = (s) => s.page.evaluate(() => {
    const n = document.activeElement;
    return n && n !== document.body ? (n.id || n.className) : 'body';
  });
  const focusedAs = (s, cls) => s.page.waitForFunction((c) => document.activeElement
    && document.activeElement.classList.contains(c) && !document.activeElement.disabled, cls);
  for (const [width, height] of SIZES) {
    for (const [name, login, logout, buttonClass, success] of SIGN_INS) {
      it(`keeps it on the ${name} sign-in through a failure, a sign-in and a sign-out at ${width}x${height}`, async () => {
        await withPage(`focus-signin-${name}-${width}`, { viewport: { width, height } }, async (s) => {
          // Every answer of the start is in first: a late one (the stored Nexus user) rebuilds the
          // widget under the press.
          await s.settle();
          const button = s.page.locator('.' + buttonClass);
          await button.focus();
          let gate = s.hold(login);
          await s.page.keyboard.press('Enter');
          await s.waitForCalls(login, 1);
          await s.page.waitForFunction((c) => document.querySelector('.' + c).disabled, buttonClass);
          gate.resolve({ success: false, error: 'the browser was closed' });
          await focusedAs(s, buttonClass);
          // The next Tab goes on from the button, to the control after it in the top bar.
          const next = await s.page.evaluate((c) => {
            const stops = tabbableIn(document.querySelector('.topbar'));
            const n = stops[stops.indexOf(document.querySelector('.' + c)) + 1];
            return n.id || n.className;
          }, buttonClass);
          await s.page.keyboard.press('Tab');
          assert.equal(await active(s), next);
          await s.page.keyboard.press('Shift+Tab');
          assert.equal(await active(s), buttonClass);

          gate = s.hold(login);
          await s.page.keyboard.press('Enter');
          await s.waitForCalls(login, 2);
          gate.resolve(success);
          await focusedAs(s, 'discord-topbar-logout');
          assert.equal(await s.page.evaluate(() => document.activeElement.closest('#discord-topbar-slot, #nexus-topbar-slot').id),
            name === 'Discord' ? 'discord-topbar-slot' : 'nexus-topbar-slot');

          s.answer(logout, null);
          await s.page.keyboard.press('Enter');
          await s.waitForCalls(logout, 1);
          await focusedAs(s, buttonClass);
        });
      });
    }

    it(`keeps it on Open and Configure Mod Manager while Mod Organizer 2 starts, at ${width}x${height}`, async () => {
      await withPage(`focus-open-mo2-${width}`, {
        viewport: { width, height },
        // Installed: Open and Configure is offered only then.
        beforeLoad: (s) => s.answer('mo2_status', { installed: true, version: '2.5.2', modCount: 3 }),
      }, async (s) => {
        await s.page.click('#btn-gear');
        // The button is enabled in the markup already: only the dialog's settings, once they are
        // in, say whether it stays so; a load that lands after the press would enable it again.
        await s.settle();
        const button = s.page.locator('#btn-open-mo2');
        assert.equal(await button.isDisabled(), false);
        await button.focus();
        const gate = s.hold('mo2_open');
        await s.page.keyboard.press('Enter');
        await s.waitForCalls('mo2_open');
        await s.page.waitForFunction(() => document.getElementById('btn-open-mo2').disabled);
        gate.resolve({ success: true });
        await s.page.waitForFunction(() => document.activeElement.id === 'btn-open-mo2' && !document.activeElement.disabled);
      });
    });

    it(`keeps it on the panels' Retry until the panel loads, then on what took its place, at ${width}x${height}`, async () => {
      await withPage(`focus-retry-${width}`, {
        viewport: { width, height },
        beforeLoad: (s) => {
          s.answer('api_news', { ok: false });
          s.answer('api_modlist', { ok: false });
        },
      }, async (s) => {
        for (const [panel, cmd, took] of [['news-grid', 'api_news', 'news-grid'], ['modlist', 'api_modlist', 'mod-nexus-link']]) {
          const retry = s.page.locator(`#${panel} .panel-error-retry`);
          await retry.waitFor();
          await s.settle();
          await retry.focus();
          const calls = s.callsOf(cmd).length;
          await s.page.keyboard.press('Enter');
          await s.waitForCalls(cmd, calls + 1);
          // Failed again: the new Retry has the focus.
          await s.page.waitForFunction((p) => document.activeElement === document.querySelector(`#${p} .panel-error-retry`)
            && !document.activeElement.disabled, panel);
          s.answer(cmd, undefined);
          s.overrides.delete(cmd);
          await s.page.keyboard.press('Enter');
          await s.waitForCalls(cmd, calls + 2);
          await s.page.waitForFunction(([p, t]) => document.getElementById(p).querySelector('.panel-error') === null
            && (document.activeElement.id === t || document.activeElement.classList.contains(t)), [panel, took]);
        }
      });
    });
  }
});

describe('focus under an open dialog', () => {
  // A sign-in or a panel's Retry pressed from the keyboard, then Settings opened with the mouse and
  // a spot in it clicked that takes no focus: the answer that rebuilds the control under the
  // overlay must not pull the focus out of the dialog, and Enter must not act on what lies under it.
  const where = (s) => s.page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return 'body';
    return document.getElementById('modal-settings').contains(a) ? 'dialog' : 'page: ' + (a.id || a.className);
  });
  async function openWithMouseAndClickBlank(s) {
    await s.page.click('#btn-gear');
    await s.page.waitForFunction(() => !document.getElementById('modal-settings').hidden);
    await s.settle();
    // The title is text: it takes no focus of its own.
    await s.page.click('.modal-title');
    assert.ok(!(await where(s)).startsWith('page'), 'a click in the dialog left the focus under it');
  }
  for (const [width, height] of SIZES) {
    for (const [name, login, logout, buttonClass, success] of SIGN_INS) {
      it(`keeps it in the dialog when a ${name} sign-in ends there, and Enter signs nobody out, at ${width}x${height}`, async () => {
        await withPage(`focus-dialog-signin-${name}-${width}`, { viewport: { width, height } }, async (s) => {
          await s.settle();
          await s.page.focus('.' + buttonClass);
          const gate = s.hold(login);
          await s.page.keyboard.press('Enter');
          await s.waitForCalls(login, 1);
          await s.page.waitForFunction((c) => document.querySelector('.' + c).disabled, buttonClass);
          await openWithMouseAndClickBlank(s);
          gate.resolve(success);
          await s.page.waitForFunction(() => document.querySelector('.discord-topbar-logout') !== null);
          await s.settle();
          assert.equal(await where(s), 'dialog');
          s.answer(logout, null);
          await s.page.keyboard.press('Enter');
          await s.page.keyboard.press(' ');
          await s.settle();
          assert.equal(s.callsOf(logout).length, 0, 'signed out from under the dialog');
          assert.equal(await s.page.locator('.discord-topbar-logout').count(), 1);
          // Tab goes round inside the dialog, and the dialog gives the focus back where it was
          // opened from once it closes.
          await s.page.keyboard.press('Tab');
          assert.equal(await where(s), 'dialog');
          await s.page.keyboard.press('Escape');
          await s.page.waitForFunction(() => document.getElementById('modal-settings').hidden
            && document.activeElement.id === 'btn-gear');
        });
      });
    }

    it(`keeps it in the dialog when a panel's Retry answers there, and Enter retries nothing, at ${width}x${height}`, async () => {
      await withPage(`focus-dialog-retry-${width}`, {
        viewport: { width, height },
        beforeLoad: (s) => s.answer('api_news', { ok: false }),
      }, async (s) => {
        const retry = s.page.locator('#news-grid .panel-error-retry');
        await retry.waitFor();
        await s.settle();
        await retry.focus();
        const calls = s.callsOf('api_news').length;
        const gate = s.hold('api_news');
        await s.page.keyboard.press('Enter');
        await s.waitForCalls('api_news', calls + 1);
        await openWithMouseAndClickBlank(s);
        gate.resolve({ ok: false });
        await s.page.waitForFunction(() => {
          const b = document.querySelector('#news-grid .panel-error-retry');
          return b !== null && !b.disabled;
        });
        await s.settle();
        assert.equal(await where(s), 'dialog');
        s.answer('api_news', { ok: false });
        await s.page.keyboard.press('Enter');
        await s.settle();
        assert.equal(s.callsOf('api_news').length, calls + 1, 'retried from under the dialog');
      });
    });
  }
});
