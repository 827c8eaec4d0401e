// Every text a state can put into the bars, the sign-in chips, the hotkey buttons and the mod rows,
// read as a player would at the smallest window (1024x600) and the starting one (1280x720): whole
// (not cut, no ellipsis in effect), clear of its neighbours, and in the case the catalogue gives.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, locIn } from './lib/fixture.mjs';

const { withPage } = usePage();

const SIZES = [[1024, 600], [1280, 720]];
// The page with its web fonts, and with the fallback font it shows while they are away.
const FONTS = ['web', 'fallback'];
const FONT_OPTION = { web: 'web', fallback: 'abort' };

// Each element's box, and whether its text shows whole: no part scrolled out of its box in
// either direction, so no ellipsis is drawn in its place. The scroll and client sizes are whole
// pixels rounded apart (a box at a fractional place reads one pixel taller inside than out);
// a cut text overflows by a glyph or a line, far more than that pixel.
function boxes(s, selectors) {
  return s.page.evaluate((list) => list.map((sel) => {
    const n = document.querySelector(sel);
    if (!n) return { sel, missing: true };
    const r = n.getBoundingClientRect();
    return {
      sel,
      text: n.innerText,
      x: r.x, y: r.y, right: r.right, bottom: r.bottom,
      whole: n.scrollWidth <= n.clientWidth + 1 && n.scrollHeight <= n.clientHeight + 1,
    };
  }), selectors);
}

const overlap = (a, b) => a.x < b.right - 0.5 && b.x < a.right - 0.5 && a.y < b.bottom - 0.5 && b.y < a.bottom - 0.5;

function assertWhole(seen, state) {
  for (const b of seen) {
    assert.ok(!b.missing, `${state}: ${b.sel} is missing`);
    assert.ok(b.whole, `${state}: ${b.sel} is cut: ${JSON.stringify(b)}`);
  }
}

function assertApart(seen, state) {
  for (let i = 0; i < seen.length; i++) {
    for (let j = i + 1; j < seen.length; j++) {
      assert.ok(!overlap(seen[i], seen[j]),
        `${state}: ${seen[i].sel} and ${seen[j].sel} overlap: ${JSON.stringify([seen[i], seen[j]])}`);
    }
  }
}

function assertInside(seen, frame, state) {
  for (const b of seen) {
    assert.ok(b.x >= frame.x - 0.5 && b.right <= frame.right + 0.5 && b.y >= frame.y - 0.5 && b.bottom <= frame.bottom + 0.5,
      `${state}: ${b.sel} leaves ${frame.sel}: ${JSON.stringify([b, frame])}`);
  }
}

describe('bottom bar', () => {
  // Both update notices, the picker with the active server, and a launcher update to run.
  const updates = (s) => {
    s.answer('app_check_update', { current: '3.0.7', latest: '3.1.0', hasUpdate: true });
    s.answer('game_isolated_status', { enabled: false, ready: true });
    s.answer('files_update_check', { updateAvailable: true, serverVersion: '1.4.2' });
  };
  const ITEMS = ['.info-item:nth-of-type(1)', '.info-item:nth-of-type(2)', '.info-item--server', '#update-pill', '#btn-connect'];
  const TEXTS = ['.info-item:nth-of-type(1) .info-label', '#launcher-version', '.info-item:nth-of-type(2) .info-label',
    '#client-version', '.info-item--server .info-label', '#server-picker-name', '#update-pill', '#btn-connect'];

  // The window's size when the update starts, and while it runs: the player may resize it.
  const RUNS = SIZES.map((size) => [size, size]).concat([[SIZES[1], SIZES[0]], [SIZES[0], SIZES[1]]]);
  for (const [[startWidth, startHeight], [width, height]] of RUNS) for (const fonts of FONTS) {
    const sizes = startWidth === width ? `${width}x${height}` : `${width}x${height}, started at ${startWidth}x${startHeight}`;
    it(`keeps every item whole and apart through the launcher's self-update at ${sizes} (${fonts} fonts)`, async () => {
      await withPage(`fit-bar-${startWidth}-${width}-${fonts}`, {
        viewport: { width: startWidth, height: startHeight }, paint: 'full', fonts: FONT_OPTION[fonts], beforeLoad: updates,
      }, async (s) => {
        const L = locIn(s.page);
        if (fonts === 'web') await s.webFontsReady();
        await s.page.waitForFunction((t) => document.getElementById('launcher-version').textContent === t
          && document.getElementById('client-version').textContent === t
          && !document.getElementById('update-pill').hidden
          && !document.getElementById('server-picker').hidden
          && document.getElementById('btn-connect').textContent === '\u2913 ' + loc('play.updateLauncher'),
        '\u2B06 ' + await L('update.available'));

        // Where the items after the launcher's version stand while the update runs: every phase
        // leaves them in place.
        let places = null;
        const check = async (state, shown) => {
          await s.animationsDone();
          await s.screenshot(`fit-bar-${state}-${startWidth}-${width}x${height}-${fonts}`);
          const [bar] = await boxes(s, ['.bottombar']);
          const items = await boxes(s, ITEMS);
          assertApart(items, state);
          assertInside(items, bar, state);
          const texts = await boxes(s, TEXTS);
          assertWhole(texts, state);
          assert.equal(texts[1].text, shown, state);
          assert.equal(texts[5].text, 'Tolvane', state);
          const now = texts.slice(2).concat(items.slice(1)).map(({ sel, x, y }) => ({ sel, x: Math.round(x), y: Math.round(y) }));
          if (state !== 'notices') {
            if (places) assert.deepEqual(now, places, `${state} moves the bar's items`);
            places = now;
          }
        };
        await check('notices', '\u2B06 ' + await L('update.available'));

        const gate = s.hold('app_install_update');
        await s.page.click('#btn-connect');
        await s.waitForCalls('app_install_update');
        await s.page.setViewportSize({ width, height });
        await check('downloading', await L('update.downloading'));
        const progress = [
          ['download', { phase: 'download', received: 200, total: 200 }, await L('update.downloadingPct', { pct: 100 })],
          ['unpacking', { phase: 'extract' }, await L('update.unpacking')],
          ['installing', { phase: 'install' }, await L('update.installing')],
        ];
        for (const [state, payload, shown] of progress) {
          await s.emit('update:progress', payload);
          await check(state, shown);
        }
        gate.resolve({ ok: true });
      });
    });
  }
});

describe('hotkey capture', () => {
  // The server row where Backspace unbinds has the longest prompt; the interact row and a game
  // row the plain one.
  const ROWS = [['hk-chat', 'prefs.hk.pressUnbind'], ['hk-alt-interact', 'prefs.hk.press'], ['ghk-forward', 'prefs.hk.press']];

  for (const [width, height] of SIZES) {
    it(`shows the whole prompt on the capturing button, clear of the rows around it, at ${width}x${height}`, async () => {
      await withPage(`fit-capture-${width}`, { viewport: { width, height }, paint: 'full' }, async (s) => {
        const L = locIn(s.page);
        await s.settle();
        await s.page.click('#btn-gear');
        await s.page.click('.modal-tab[data-tab="settings"]');
        await s.settle();
        for (const key of ['prefs.hk.summary', 'prefs.ghk.summary']) {
          await s.page.locator(`details:has(> summary[data-loc="${key}"]) > summary`).click();
        }
        await s.page.waitForFunction(() => !document.getElementById('hk-grid').hidden && !document.getElementById('ghk-grid').hidden
          && document.querySelectorAll('#ghk-rows .hotkey-btn').length === 24);
        // Every label and hotkey button of the dialog, where it stands.
        const places = () => s.page.evaluate(() => Array.from(document.querySelectorAll('#modal-settings .setting-label, #modal-settings .hotkey-btn'))
          .filter((n) => n.getClientRects().length > 0)
          .map((n) => { const r = n.getBoundingClientRect(); return [n.id || n.textContent, r.x, r.y, r.width, r.height].join(' '); }));
        for (const [id, key] of ROWS) {
          const prompt = await L(key);
          await s.page.locator('#' + id).scrollIntoViewIfNeeded();
          const resting = await places();
          await s.page.click('#' + id);
          await s.page.waitForFunction(([i, t]) => document.getElementById(i).textContent === t, [id, prompt]);
          const state = id + ' capturing';
          const [button] = await boxes(s, ['#' + id]);
          assertWhole([button], state);
          // Every other control and label of the same grid keeps clear of the grown button.
          const others = await s.page.evaluate((i) => {
            const grid = document.getElementById(i).closest('.collapse-grid');
            return Array.from(grid.querySelectorAll('.setting-label, .hotkey-btn'))
              .filter((n) => n.id !== i && n.getClientRects().length > 0)
              .map((n) => { const r = n.getBoundingClientRect(); return { sel: n.id || n.textContent, x: r.x, y: r.y, right: r.right, bottom: r.bottom }; });
          }, id);
          for (const other of others) assert.ok(!overlap(button, other), `${state}: overlaps ${JSON.stringify(other)}`);
          assert.deepEqual(await places(), resting, `${state}: the button and the rows around it keep their places`);
          await s.screenshot(`fit-capture-${id}-${width}x${height}`);
          await s.page.keyboard.press('Escape');
          await s.page.waitForFunction((i) => !document.getElementById(i).classList.contains('hotkey-btn--capturing'), id);
        }
      });
    });
  }
});

describe('top bar', () => {
  const TOPBAR = ['.topbar-logo', '.topnav-link[data-href="website"]', '.topnav-link[data-href="discord"]',
    '.topnav-link[data-href="patreon"]', '#nexus-topbar-slot button', '#discord-topbar-slot button', '#btn-gear', '.win-btns'];

  for (const [width, height] of SIZES) {
    it(`keeps the links and both sign-in buttons whole and apart, signed out and waiting, at ${width}x${height}`, async () => {
      await withPage(`fit-topbar-${width}`, { viewport: { width, height }, paint: 'full' }, async (s) => {
        await s.page.waitForFunction(() => document.querySelector('.btn-nexus-topbar') && document.querySelector('.btn-discord-topbar'));
        const check = async (state) => {
          const [bar] = await boxes(s, ['.topbar']);
          const seen = await boxes(s, TOPBAR);
          assertWhole(seen.slice(1, 6), state);
          assertApart(seen, state);
          assertInside(seen, bar, state);
          await s.screenshot(`fit-topbar-${state}-${width}x${height}`);
        };
        await check('signed-out');
        s.hold('nexus_login');
        s.hold('discord_login');
        await s.page.click('.btn-nexus-topbar');
        await s.page.click('.btn-discord-topbar');
        await s.waitForCalls('nexus_login');
        await s.waitForCalls('discord_login');
        await s.page.waitForFunction(() => document.querySelector('.btn-nexus-topbar').textContent === loc('nexus.waiting')
          && document.querySelector('.btn-discord-topbar').textContent === loc('discord.waiting'));
        await check('waiting');
      });
    });
  }
});

describe('case of the catalogue texts', () => {
  // Shown as the catalogue writes them: the style gives none of these elements capitals.
  for (const [width, height] of SIZES) {
    it(`shows Locked, Retry, Retrying… and Nexus as written at ${width}x${height}`, async () => {
      await withPage(`fit-case-${width}`, {
        viewport: { width, height },
        beforeLoad: (s) => {
          s.answer('api_serverinfo', { name: 'Tolvane', locked: true, allowed: true, sessionValid: true });
          s.answer('api_news', { ok: false });
        },
      }, async (s) => {
        const L = locIn(s.page);
        await s.page.waitForFunction(() => !document.getElementById('badge-locked').hidden
          && document.querySelector('#news-grid .panel-error-retry') && document.querySelector('#modlist .mod-nexus-link'));
        const shown = (sel) => s.page.locator(sel).first().evaluate((n) => n.innerText.trim());
        assert.equal(await shown('#badge-locked [data-loc="status.locked"]'), await L('status.locked'));
        assert.equal(await shown('#modlist .mod-nexus-link'), await L('modlist.nexus'));
        assert.equal(await shown('#news-grid .panel-error-retry'), await L('panel.retry'));
        s.hold('api_news');
        await s.page.click('#news-grid .panel-error-retry');
        await s.page.waitForFunction(() => document.querySelector('#news-grid .panel-error-retry').disabled);
        assert.equal(await shown('#news-grid .panel-error-retry'), await L('panel.retrying'));
      });
    });
  }
});

describe('Mod Organizer 2 starting', () => {
  for (const [width, height] of SIZES) {
    it(`shows the starting notice as written, in the button's place, at ${width}x${height}`, async () => {
      await withPage(`fit-mo2-${width}`, {
        viewport: { width, height }, backend: { settings: { mo2Enabled: true } },
        // Installed: Open and Configure is offered only then.
        beforeLoad: (s) => s.answer('mo2_status', { installed: true, version: '2.5.2', modCount: 3 }),
      }, async (s) => {
        const L = locIn(s.page);
        await s.settle();
        await s.page.click('#btn-gear');
        await s.settle();
        // The dialog's opening animation moves the row: its place is read once the dialog stands.
        await s.animationsDone();
        const row = () => s.page.evaluate(() => ['#setting-mod-manager', '#btn-open-mo2'].map((sel) => {
          const r = document.querySelector(sel).getBoundingClientRect();
          return [sel, Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)];
        }));
        const resting = await row();
        const started = s.hold('mo2_open');
        await s.page.click('#btn-open-mo2');
        await s.page.waitForFunction(() => document.getElementById('btn-open-mo2').disabled);
        const button = s.page.locator('#btn-open-mo2');
        assert.equal(await button.evaluate((n) => n.innerText.trim()), await L('options.mo2Starting'));
        assert.equal(await button.evaluate((n) => n.scrollWidth <= n.clientWidth), true, 'the notice shows whole');
        assert.deepEqual(await row(), resting, 'the select and the button keep their places');
        await s.screenshot(`fit-mo2-starting-${width}x${height}`);
        started.resolve({ success: true });
        await s.page.waitForFunction(() => !document.getElementById('btn-open-mo2').disabled);
        assert.equal(await button.evaluate((n) => n.innerText.trim()), (await L('options.openMo2')).toUpperCase());
        assert.deepEqual(await row(), resting);
      });
    });
  }
});

describe('news cards', () => {
  const BODY = Array.from({ length: 12 }, (_, i) => `Part ${i + 1} of the longest notice the realm has posted, meant to be read to its end.`)
    .join(' ') + ' Farewell.';
  const news = (s) => s.answer('api_news', {
    ok: true,
    items: [
      { title: 'The Long Winter', tag: 'EVENT', body: BODY, date: '2025-11-02' },
      { title: 'Patch 1.4.2', body: 'Fixes to trading.', date: '2025-10-28' },
    ],
  });

  for (const [width, height] of SIZES) {
    it(`lets a long description be read to its last word at ${width}x${height}`, async () => {
      await withPage(`fit-news-${width}`, { viewport: { width, height }, paint: 'full', beforeLoad: news }, async (s) => {
        await s.page.waitForFunction(() => document.querySelectorAll('.news-card-desc').length === 2);
        // Brought into view as the player scrolls to it, the description's last word shows inside
        // its card and above the bottom bar, and is what the pointer finds there.
        const seen = await s.page.evaluate(() => {
          const desc = document.querySelector('.news-card-desc');
          desc.scrollIntoView({ block: 'end' });
          const text = desc.firstChild;
          const range = document.createRange();
          range.setStart(text, text.length - 'Farewell.'.length);
          range.setEnd(text, text.length);
          const word = Array.from(range.getClientRects()).at(-1);
          const inside = (r, n) => {
            const b = n.getBoundingClientRect();
            return r.left >= b.left - 0.5 && r.right <= b.right + 0.5 && r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5;
          };
          const hit = document.elementFromPoint(word.left + word.width / 2, word.top + word.height / 2);
          return {
            whole: desc.scrollHeight <= desc.clientHeight,
            inDesc: inside(word, desc),
            inCard: inside(word, desc.closest('.news-card')),
            inMain: inside(word, document.querySelector('.main')),
            hit: hit === desc,
          };
        });
        await s.screenshot(`fit-news-${width}x${height}`);
        assert.deepEqual(seen, { whole: true, inDesc: true, inCard: true, inMain: true, hit: true });
      });
    });
  }
});

describe('news tags', () => {
  // A tag that is one word longer than its card, and one of many words.
  const WORD = 'Jarlsmoot' + 'Proclamation'.repeat(6);
  const WORDS = 'Moot of the jarls and the thanes of the northern holds';
  const news = (s) => s.answer('api_news', {
    ok: true,
    items: [
      { title: 'The Moot', tag: WORD, body: 'Gather.', date: '2025-11-02' },
      { title: 'The Thing', tag: WORDS, body: 'Gather too.', date: '2025-11-01' },
    ],
  });

  for (const [width, height] of SIZES) {
    it(`cuts a tag too long for its card with an ellipsis and keeps it whole as the tooltip at ${width}x${height}`, async () => {
      await withPage(`fit-news-tag-${width}`, { viewport: { width, height }, paint: 'full', beforeLoad: news }, async (s) => {
        await s.page.waitForFunction(() => document.querySelectorAll('.news-card-tag').length === 2);
        const seen = await s.page.evaluate(() => Array.from(document.querySelectorAll('.news-card-tag')).map((tag) => {
          const st = getComputedStyle(tag);
          const r = tag.getBoundingClientRect();
          const body = tag.closest('.news-card-body').getBoundingClientRect();
          return {
            cut: tag.scrollWidth > tag.clientWidth,
            ellipsis: st.textOverflow === 'ellipsis' && st.overflowX === 'hidden' && st.whiteSpace === 'nowrap',
            inside: r.left >= body.left - 0.5 && r.right <= body.right + 0.5,
            title: tag.title,
          };
        }));
        await s.screenshot(`fit-news-tag-${width}x${height}`);
        assert.deepEqual(seen, [WORD, WORDS].map((title) => ({ cut: true, ellipsis: true, inside: true, title })));
      });
    });
  }
});

describe('mod rows', () => {
  const VERSION = '10.2.33-beta.4';
  const LONG = 'Immersive Sounds Compendium and Every Patch It Ever Needed';
  // [name, version, required, source]: short and long names beside short and long versions.
  const ROWS = [
    ['Legacy Weather', VERSION, false, 'nexus'],
    ['SkyUI', '2024.11.05-hotfix.3+build.77', true, 'backend'],
    [LONG, VERSION, true, 'nexus'],
    [LONG, '1.5', true, 'nexus'],
    [LONG, '2.0.11', false, 'backend'],
    ['Tolvane Core', '5.1.0', true, 'backend'],
  ];
  const mods = (s) => s.answer('api_modlist', {
    ok: true,
    items: ROWS.map(([name, version, required, source]) => ({ name, version, required, source, enabled: true, nexusId: 12604 })),
  });

  for (const [width, height] of SIZES) {
    it(`keeps a short version whole and gives a long one way only after the name reads at ${width}x${height}`, async () => {
      await withPage(`fit-mods-${width}`, { viewport: { width, height }, paint: 'full', beforeLoad: mods }, async (s) => {
        await s.page.waitForFunction((n) => document.querySelectorAll('#modlist .modlist-item').length === n, ROWS.length);
        const rows = await s.page.evaluate(() => Array.from(document.querySelectorAll('#modlist .modlist-item')).map((row) => {
          const name = row.querySelector('.mod-name');
          const version = row.querySelector('.mod-version');
          row.scrollIntoView({ block: 'nearest' });
          const box = version.getBoundingClientRect();
          const em = (n) => parseFloat(getComputedStyle(n).fontSize);
          return {
            nameWhole: name.scrollWidth <= name.clientWidth,
            // A name cut to less than five of its ems keeps too little to be told apart; cut to
            // more than eight, it held room that a cut version lacks.
            nameEms: name.getBoundingClientRect().width / em(name),
            versionWhole: version.scrollWidth <= version.clientWidth,
            // At least "v" and a digit before the ellipsis, and the pointer finds it for the tooltip.
            versionShows: box.width >= 2 * em(version)
              && document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2) === version,
            versionTitle: version.title,
            rowRight: row.getBoundingClientRect().right,
            right: Math.max(...Array.from(row.children).map((c) => c.getBoundingClientRect().right)),
          };
        }));
        await s.screenshot(`fit-mods-${width}x${height}`);
        // [name whole, version whole]; null where the font decides.
        const expected = [
          [null, false],
          [true, false], // a short name shows whole beside a long version
          [false, false], // a long name shrinks to its readable width before a long version gives way
          [false, true], // and a short version stays whole beside it
          [false, true],
          [true, true],
        ];
        for (const [i, row] of rows.entries()) {
          const state = `row ${i}: ${JSON.stringify(row)}`;
          if (expected[i][0] !== null) assert.equal(row.nameWhole, expected[i][0], state);
          assert.equal(row.versionWhole, expected[i][1], state);
          if (!row.nameWhole) assert.ok(row.nameEms >= 5 && (row.versionWhole || row.nameEms <= 8), state);
          assert.equal(row.versionShows, true, state);
          assert.equal(row.versionTitle, 'v' + ROWS[i][1], `${state}: the whole version is the tooltip`);
          assert.ok(row.right <= row.rowRight + 0.5, `${state}: stays inside`);
        }
      });
    });
  }
});
