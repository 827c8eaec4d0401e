// The page under stress: outside text of any length, the type scale, keyboard use and the cost of
// the page at rest.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, text, isHidden } from './lib/fixture.mjs';
import { changedPixels } from './lib/pixels.mjs';

const { withPage } = usePage();

const LONG = 'Tolvane '.repeat(40).slice(0, 300);

function longNames(s) {
  s.answer('settings_load', () => ({
    ...s.native.answer('settings_load'),
    servers: [
      { id: 'tolvane', name: LONG, up: true, staffOnly: true, online: 42, maxPlayers: 150 },
      { id: 'other', name: 'Short', up: false, staffOnly: false, online: 0, maxPlayers: 20 },
    ],
  }));
  s.answer('api_serverinfo', { name: LONG, locked: false, allowed: true, sessionValid: true });
}

describe('server menu over the warning strip', () => {
  // The menu opens upward over the strip's end: what it covers must not show through its rows. The
  // same place is pictured with the strip's text and without it, the menu open both times.
  for (const [width, height] of [[1024, 600], [1280, 720]]) {
    it(`hides the strip under it completely at ${width}x${height}`, async () => {
      await withPage(`menu-over-strip-${width}`, {
        viewport: { width, height }, paint: 'full', contextOptions: { reducedMotion: 'reduce' },
      }, async (s) => {
        await s.settle();
        await s.page.evaluate(() => showWarning('The strip under the menu: a warning long enough to reach across the bar '.repeat(4)));
        await s.page.click('#server-picker-btn');
        await s.page.mouse.move(width - 1, 0);
        const clip = await s.page.evaluate(() => {
          const m = document.getElementById('server-menu').getBoundingClientRect();
          const w = document.getElementById('connect-warning').getBoundingClientRect();
          // Inside the menu's border, where the strip lies under it.
          const x = Math.ceil(Math.max(m.left + 2, w.left));
          const y = Math.ceil(Math.max(m.top + 2, w.top));
          const right = Math.floor(Math.min(m.right - 2, w.right));
          const bottom = Math.floor(Math.min(m.bottom - 2, w.bottom));
          return { x, y, width: right - x, height: bottom - y };
        });
        assert.ok(clip.width > 20 && clip.height > 10, `the menu covers the strip: ${JSON.stringify(clip)}`);
        const shot = () => s.page.screenshot({ clip, animations: 'disabled' });
        const withText = await shot();
        await s.page.evaluate(() => clearWarning());
        const without = await shot();
        const probe = await s.context.newPage();
        try {
          const changed = await changedPixels(probe, withText, without, { over: 2 });
          assert.equal(changed, 0, 'pixels of the menu that change with the strip under it');
        } finally {
          await probe.close();
        }
      });
    });
  }
});

describe('long outside text', () => {
  for (const [width, height] of [[1280, 720], [1024, 600]]) {
    it(`ellipsises a 300-character server name at ${width}x${height} and never moves PLAY`, async () => {
      let reference = null;
      await withPage(`long-ref-${width}`, { viewport: { width, height } }, async (s) => {
        await s.settle();
        reference = await s.page.locator('#btn-connect').boundingBox();
      });
      await withPage(`long-names-${width}x${height}`, {
        viewport: { width, height }, paint: 'full', beforeLoad: longNames,
      }, async (s) => {
        await s.settle();
        await s.page.evaluate(() => showWarning('A warning that the player must be able to read in full.'));
        const box = (sel) => s.page.locator(sel).boundingBox();
        const play = await box('#btn-connect');
        assert.deepEqual(play, reference, 'PLAY keeps its place and size');
        const picker = await box('#server-picker-btn');
        const strip = await box('#connect-warning');
        const apart = (a, b) => a.x + a.width <= b.x + 0.5 || b.x + b.width <= a.x + 0.5
          || a.y + a.height <= b.y + 0.5 || b.y + b.height <= a.y + 0.5;
        assert.ok(apart(picker, strip), 'the picker and the warning strip do not overlap');
        assert.ok(strip.x + strip.width <= play.x + 0.5, 'the warning strip ends before PLAY');
        assert.ok(strip.width > 150, 'the warning strip keeps room to be read');
        const name = s.page.locator('#server-picker-name');
        assert.equal(await name.getAttribute('title'), LONG);
        assert.ok(await name.evaluate((n) => n.scrollWidth > n.clientWidth), 'the name is cut');

        await s.page.click('#server-picker-btn');
        const menu = await box('#server-menu');
        assert.ok(menu.x >= 0 && menu.x + menu.width <= width, `menu inside the window: ${JSON.stringify(menu)}`);
        const option = s.page.locator('#server-menu .server-option-name').first();
        assert.equal(await option.getAttribute('title'), LONG);
        const row = await s.page.locator('#server-menu .server-option').first().boundingBox();
        assert.ok(row.x + row.width <= menu.x + menu.width + 0.5);
        await s.screenshot(`long-names-${width}x${height}`);
      });
    });
  }

  it('cuts a long single server name in the footer and keeps the whole name as its tooltip', async () => {
    await withPage('long-footer', {
      viewport: { width: 1024, height: 600 },
      beforeLoad: (s) => {
        longNames(s);
        s.answer('settings_load', () => ({ ...s.native.answer('settings_load'), servers: [] }));
      },
    }, async (s) => {
      await s.settle();
      const footer = s.page.locator('#footer-server-name');
      assert.equal(await footer.getAttribute('title'), LONG);
      const box = await footer.boundingBox();
      const play = await s.page.locator('#btn-connect').boundingBox();
      assert.ok(box.x + box.width < play.x);
    });
  });
});

describe('type scale', () => {
  it('sizes the mod version and the console on the page scale', async () => {
    await withPage('type-scale', {}, async (s) => {
      await s.settle();
      const size = (sel) => s.page.locator(sel).first().evaluate((n) => getComputedStyle(n).fontSize);
      assert.equal(await size('.mod-version'), '11.2px');
      assert.equal(await size('#install-progress'), '14.56px');
      assert.match(await text(s.page, '.mod-version'), /^v[0-9]/);
    });
  });
});

describe('keyboard', () => {
  it('keeps Tab inside the open settings dialog, closes it on Escape and gives the focus back', async () => {
    await withPage('keys-dialog', {}, async (s) => {
      await s.settle();
      await s.page.focus('#btn-gear');
      await s.page.keyboard.press('Enter');
      await s.settle();
      const where = () => s.page.evaluate(() => ({
        inside: document.getElementById('modal-settings').contains(document.activeElement),
        id: document.activeElement.id || document.activeElement.className,
      }));
      assert.equal(await isHidden(s.page, '#modal-settings'), false);
      assert.deepEqual(await where(), { inside: true, id: 'modal-tab active' });
      for (let i = 0; i < 40; i++) {
        await s.page.keyboard.press('Tab');
        assert.equal((await where()).inside, true, 'Tab ' + (i + 1));
      }
      await s.page.evaluate(() => tabbableIn(document.getElementById('modal-settings'))[0].focus());
      await s.page.keyboard.press('Shift+Tab');
      const last = await s.page.evaluate(() => {
        const stops = tabbableIn(document.getElementById('modal-settings'));
        return stops[stops.length - 1] === document.activeElement;
      });
      assert.equal(last, true, 'Shift+Tab from the first stop goes to the last');
      await s.page.keyboard.press('Escape');
      assert.equal(await isHidden(s.page, '#modal-settings'), true);
      assert.equal(await s.page.evaluate(() => document.activeElement.id), 'btn-gear');
    });
  });

  for (const [width, height] of [[1024, 600], [1280, 720]]) {
    it(`goes round every control that can take the focus, both ways, on each tab with its sections open and closed at ${width}x${height}`, async () => {
      await withPage(`keys-dialog-round-${width}`, { viewport: { width, height } }, async (s) => {
        await s.settle();
        await s.page.click('#btn-gear');
        await s.settle();
        // Where the focus is: inside the dialog or not, and which element (its place in the page).
        const where = () => s.page.evaluate(() => {
          const a = document.activeElement;
          return {
            inside: document.getElementById('modal-settings').contains(a),
            at: Array.from(document.querySelectorAll('*')).indexOf(a),
            name: a.id || a.getAttribute('data-loc') || a.getAttribute('data-tab') || a.tagName,
          };
        });
        // The stops Tab (or Shift+Tab) goes through from the close button until it is back there.
        const round = async (key) => {
          await s.page.focus('#modal-close');
          const stops = [];
          for (let i = 0; i < 200; i++) {
            await s.page.keyboard.press(key);
            const w = await where();
            stops.push(w);
            if (!w.inside || w.name === 'modal-close') break;
          }
          return stops;
        };
        const cases = [
          ['install', 'as shown'], ['settings', 'as it opens'], ['settings', 'closed'], ['settings', 'open'], ['trouble', 'as shown'],
        ];
        for (const [tab, sections] of cases) {
          const state = `${tab} tab, sections ${sections}`;
          await s.page.click(`.modal-tab[data-tab="${tab}"]`);
          if (sections === 'closed' || sections === 'open') {
            await s.page.evaluate((open) => {
              for (const d of document.querySelectorAll('#modal-settings details')) d.open = open;
            }, sections === 'open');
          }
          await s.settle();
          const forward = await round('Tab');
          const back = await round('Shift+Tab');
          const names = (list) => list.map((w) => (w.inside ? w.name : 'OUTSIDE'));
          assert.equal(forward.at(-1).name, 'modal-close', `${state}: Tab comes back to the close button: ${names(forward)}`);
          assert.ok(forward.every((w) => w.inside), `${state}: Tab leaves the dialog: ${names(forward)}`);
          assert.ok(forward.length > 3, `${state}: ${names(forward)}`);
          assert.deepEqual(names(back), names(forward.slice(0, -1).reverse()).concat(['modal-close']),
            `${state}: Shift+Tab goes the same way back`);
          assert.deepEqual(back.map((w) => w.at), forward.slice(0, -1).reverse().map((w) => w.at).concat([forward.at(-1).at]));
          const hotkeys = forward.some((w) => w.name === 'hk-chat');
          assert.equal(hotkeys, sections === 'open', `${state}: the hotkey buttons are stops only in their open section`);
          if (sections === 'as it opens') {
            // Shift+Tab from the close button, as a player sees it.
            await s.page.focus('#modal-close');
            await s.page.keyboard.press('Shift+Tab');
            await s.animationsDone();
            await s.screenshot(`keys-dialog-back-${width}x${height}`);
          }
        }
      });
    });
  }

  it('closes the dialog on a press on the overlay, but not for a drag that starts inside the box', async () => {
    await withPage('overlay-drag', {}, async (s) => {
      await s.settle();
      await s.page.click('#btn-gear');
      const box = await s.page.locator('.modal-box').boundingBox();
      await s.page.mouse.move(box.x + 40, box.y + 20);
      await s.page.mouse.down();
      await s.page.mouse.move(5, 5, { steps: 4 });
      await s.page.mouse.up();
      assert.equal(await isHidden(s.page, '#modal-settings'), false, 'a drag out of the box keeps it open');
      await s.page.mouse.click(5, 5);
      assert.equal(await isHidden(s.page, '#modal-settings'), true);
    });
  });

  it('chooses a server with the keyboard', async () => {
    await withPage('keys-picker', {}, async (s) => {
      await s.settle();
      await s.page.focus('#server-picker-btn');
      await s.page.keyboard.press('Enter');
      assert.equal(await isHidden(s.page, '#server-menu'), false);
      const focused = () => s.page.evaluate(() => document.activeElement.dataset.id || document.activeElement.id);
      assert.equal(await focused(), 'tolvane');
      await s.page.keyboard.press('ArrowDown');
      assert.equal(await focused(), 'tolvane-test');
      await s.page.keyboard.press('ArrowDown');
      assert.equal(await focused(), 'tolvane', 'the arrows wrap round');
      await s.page.keyboard.press('End');
      await s.page.keyboard.press('Enter');
      await s.settle();
      assert.equal(await isHidden(s.page, '#server-menu'), true);
      assert.equal(await focused(), 'server-picker-btn');
      assert.deepEqual(s.callsOf('settings_save').map((c) => c.args), [{ data: { activeServerId: 'tolvane-test' } }]);

      await s.page.keyboard.press('ArrowUp');
      assert.equal(await isHidden(s.page, '#server-menu'), false);
      await s.page.keyboard.press('Escape');
      assert.equal(await isHidden(s.page, '#server-menu'), true);
      assert.equal(await focused(), 'server-picker-btn');
    });
  });

  it('opens the Nexus premium and mod links on Enter', async () => {
    await withPage('keys-links', {}, async (s) => {
      await s.settle();
      await s.page.focus('#premium-link');
      await s.page.keyboard.press('Enter');
      await s.page.focus('.mod-nexus-link');
      await s.page.keyboard.press('Enter');
      await s.settle();
      assert.deepEqual(s.callsOf('open_external').map((c) => c.args.url),
        ['https://www.nexusmods.com/premium', 'https://www.nexusmods.com/skyrimspecialedition/mods/12604']);
    });
  });
});

describe('motion', () => {
  const updateReady = (s) => s.answer('app_check_update', { current: '3.0.7', latest: '3.1.0', hasUpdate: true });
  const paused = (s) => s.page.evaluate(() => document.documentElement.classList.contains('motion-paused'));

  it('runs no animation at rest and holds any while the window is hidden or the game runs', async () => {
    await withPage('motion', { clock: true, beforeLoad: updateReady }, async (s) => {
      await s.settle();
      await s.page.clock.runFor(5000);
      // Transitions run on real time: a fade the start-up began may still be ending on a busy machine.
      await s.animationsDone();
      assert.equal(await s.page.evaluate(() => getComputedStyle(document.querySelector('.bg')).backgroundImage.includes('.gif')), false);
      assert.equal(await s.page.evaluate(() => document.getAnimations().length), 0, 'no animation runs at rest');
      assert.equal(await isHidden(s.page, '#update-pill'), false);
      assert.equal(await paused(s), false);
      const setHidden = (hidden) => s.page.evaluate((h) => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
        document.dispatchEvent(new Event('visibilitychange'));
      }, hidden);
      await setHidden(true);
      assert.equal(await paused(s), true);
      await setHidden(false);
      assert.equal(await paused(s), false);

      s.answer('game_is_running', true);
      await s.page.clock.runFor(10000);
      await s.settle();
      assert.equal(await paused(s), true);
      s.answer('game_is_running', false);
      await s.page.clock.runFor(10000);
      await s.settle();
      assert.equal(await paused(s), false);
    });
  });

  it('opens the dialog without its entrance animation for a player who asks for less motion', async () => {
    await withPage('reduced-motion', { contextOptions: { reducedMotion: 'reduce' } }, async (s) => {
      await s.settle();
      await s.page.click('#btn-gear');
      assert.equal(await s.page.locator('.modal-box').evaluate((n) => getComputedStyle(n).animationName), 'none');
    });
  });
});

describe('dialog and PLAY pictures', () => {
  for (const [width, height] of [[1280, 720], [1024, 600]]) {
    it(`lays out the dialog tabs and a running install at ${width}x${height}`, async () => {
      await withPage(`pictures-${width}x${height}`, { viewport: { width, height }, paint: 'full' }, async (s) => {
        await s.settle();
        s.answer('install_start', null);
        await s.page.click('#btn-gear');
        await s.settle();
        await s.screenshot(`dialog-install-${width}x${height}`);
        const inside = async (sel) => {
          const box = await s.page.locator(sel).boundingBox();
          return box.x >= 0 && box.y >= 0 && box.x + box.width <= width && box.y + box.height <= height;
        };
        assert.ok(await inside('.modal-box'));
        await s.page.click('.modal-tab[data-tab="trouble"]');
        await s.page.evaluate(() => {
          for (let i = 1; i <= 12; i++) installLog('Line ' + i + ' of the console, long enough to show how it wraps inside the box');
          installLive('Downloading SkyUI… 40% (2 / 5 MB)');
        });
        await s.animationsDone();
        await s.screenshot(`dialog-trouble-${width}x${height}`);
        for (const id of ['#btn-install-mo2', '#btn-repair-modlist', '#install-progress']) assert.ok(await inside(id), id);
        await s.page.click('#modal-close');
        await s.page.evaluate(() => {
          setPlayLabel('\u2913 ' + loc('play.downloading'));
          showWarning('Downloading Immersive Sounds - Compendium 2.1… 61% (112 / 183 MB)');
        });
        await s.animationsDone();
        await s.screenshot(`play-downloading-${width}x${height}`);
      });
    });
  }
});

describe('PLAY labels', () => {
  for (const [width, height] of [[1280, 720], [1024, 600]]) {
    it(`fits every label into one fixed button at ${width}x${height}`, async () => {
      await withPage(`play-labels-${width}`, { viewport: { width, height }, paint: 'full' }, async (s) => {
        await s.settle();
        const keys = ['play.play', 'play.launching', 'play.gameRunning', 'play.updateLauncher', 'play.install',
          'play.update', 'play.downloading', 'play.installing', 'play.updating', 'play.checkingFiles',
          'play.updatingLauncher', 'status.offline'];
        const measured = await s.page.evaluate((list) => list.map((key) => {
          setPlayLabel('\u2913 ' + loc(key));
          const b = document.getElementById('btn-connect');
          const r = b.getBoundingClientRect();
          return { key, left: r.left, width: r.width, fits: b.scrollWidth <= b.clientWidth };
        }), keys);
        for (const m of measured) {
          assert.equal(m.fits, true, m.key + ' fits');
          assert.equal(m.width, measured[0].width, m.key + ' keeps the width');
          assert.equal(m.left, measured[0].left, m.key + ' keeps the edge');
        }
        await s.page.hover('#btn-connect');
        const hovered = await s.page.locator('#btn-connect').boundingBox();
        assert.equal(hovered.width, measured[0].width, 'hover keeps the width');
      });
    });
  }
});
