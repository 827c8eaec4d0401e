// node:test glue: one browser per test file; a fresh backend (settings store, game folder,
// community backend) and a fresh page for every test.
import { before, after } from 'node:test';
import { startBackend, launchBrowser, openSession } from './harness.mjs';

export function usePage({ browserArgs = [] } = {}) {
  const shared = {};
  before(async () => {
    shared.browser = await launchBrowser(browserArgs);
  });
  after(async () => {
    if (shared.browser) await shared.browser.close();
  });

  // Runs fn with a fresh page; the page must end without errors or policy violations.
  // options.backend goes to startBackend (files, settings, env of a headless run).
  // options.browserArgs starts a browser of its own for this test.
  async function withPage(name, options, fn) {
    const own = options.browserArgs ? await launchBrowser(options.browserArgs) : null;
    const backend = await startBackend(options.backend || {});
    let failure = null;
    let session = null;
    try {
      session = await openSession(own || shared.browser, backend, options);
      await fn(session);
    } catch (err) {
      failure = err;
    }
    try {
      if (session) await session.close(name);
    } catch (err) {
      if (!failure) failure = err;
    }
    await backend.stop();
    if (own) await own.close();
    if (failure) throw failure;
  }

  return { shared, withPage };
}

// The page's own lookup, so expectations follow the catalogue's wording. The page's scripts may
// not have run yet when a test first asks (a slow machine, a page still loading), so each call
// waits for the lookup and its catalogue to exist. Polled from here, as the page's own timers may
// be stopped by a test's clock; a navigation under way only means another look.
export function locIn(page, timeout = 120000) {
  const ready = () => page.evaluate(() => typeof window.loc === 'function' && typeof window.EN_LOC === 'object')
    .catch((err) => {
      if (/Execution context was destroyed|navigation/i.test(String(err))) return false;
      throw err;
    });
  return async (key, vars) => {
    const end = Date.now() + timeout;
    while (!(await ready())) {
      if (Date.now() > end) throw new Error('the page defined no message lookup in time');
      await new Promise((r) => setTimeout(r, 10));
    }
    return page.evaluate(([k, v]) => loc(k, v), [key, vars === undefined ? null : vars]);
  };
}

// The first element's text, hidden or not.
export const text = (page, selector) => page.locator(selector).first().evaluate((n) => n.textContent);
export const isHidden = (page, selector) => page.locator(selector).first().evaluate((n) => n.hidden);

// Polls fn until it returns a truthy value (real time), for effects that arrive on their own.
export async function eventually(fn, timeout = 120000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error('condition not met in time: ' + fn.toString());
    await new Promise((r) => setTimeout(r, 25));
  }
}
