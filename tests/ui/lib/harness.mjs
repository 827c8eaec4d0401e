// Test harness for the launcher page: starts the backend that serves the page (the real
// tolvane-headless when it is built, else a static double of it), drives Debian's Chromium with
// Playwright, logs every command the page sends with its arguments, answers the commands that
// the native side does not serve yet from a visible double, and collects page errors and
// content-security-policy violations, which fail the test.
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import { request as httpRequest } from 'node:http';
import { mkdtempSync, mkdirSync, writeFileSync, readdirSync, statSync, existsSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createInterface } from 'node:readline';
import { startDoubleServer, SOURCE_DIR } from './double-server.mjs';
import { createNativeDouble } from './native-double.mjs';

// Screenshots and call logs: in the build folder under ctest (the account that runs the tests may
// not write in the checkout), beside the tests otherwise.
export const ARTIFACTS = process.env.TOLVANE_UI_ARTIFACTS || join(SOURCE_DIR, 'tests', 'ui', 'artifacts');

// Commands that tolvane-headless answers with its real bodies. Every other command is answered
// by the native double (lib/native-double.mjs), in both modes; the call log marks each call with
// where its answer came from ("native", "double" or "script"). game_is_running stays with the
// double: the native one reads the whole machine's process list, where another run's stand-in
// game (the demo walk's "SkyrimSE.exe") would show this page a running game.
export const NATIVE_COMMANDS = new Set([
  'settings_load', 'settings_save', 'game_detect_path', 'game_check_path',
  'graphics_load', 'graphics_save', 'graphics_save_fov',
  'hotkeys_load', 'hotkeys_save', 'game_hotkeys_load', 'game_hotkeys_save',
  'folder_open', 'open_external', 'dialog_open_folder', 'install_cancel', 'game_isolated_status',
  'mo2_status', 'install_status', 'nexus_get_user',
  'api_status', 'api_serverinfo', 'api_news', 'api_modlist', 'app_check_update',
]);

// The player's files that a headless run starts from, below its temporary home folder.
export const GAME_DIR = join('Games', 'Skyrim Special Edition');
export const BASE_DIR = 'Tolvane';
export const PROFILE_DIR = join(BASE_DIR, 'profiles', 'Tolvane');
export const KEYMAP = join(GAME_DIR, 'Data', 'Interface', 'Controls', 'PC', 'controlmap.txt');
export const CLIENT_SETTINGS = join(GAME_DIR, 'Data', 'Platform', 'Plugins', 'tarvo5-client-settings.txt');

const CLOCK_START = Date.parse('2025-11-05T18:00:00Z');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

function findFile(dir, name, depth = 4) {
  if (!dir || !existsSync(dir) || depth < 0) return '';
  for (const entry of readdirSync(dir)) {
    const full = join(dir, entry);
    let st;
    try {
      st = statSync(full);
    } catch {
      continue;
    }
    if (st.isFile() && entry === name) return full;
    if (st.isDirectory() && !entry.startsWith('.') && entry !== 'CMakeFiles' && entry !== '_deps') {
      const found = findFile(full, name, depth - 1);
      if (found) return found;
    }
  }
  return '';
}

export function buildDir() {
  return process.env.TOLVANE_BUILD_DIR || '';
}

function headlessBinary() {
  if (process.env.TOLVANE_UI_BACKEND === 'double') return '';
  if (process.env.TOLVANE_HEADLESS) return process.env.TOLVANE_HEADLESS;
  return findFile(buildDir(), 'tolvane-headless');
}

function fakeBackendBinary() {
  if (process.env.TOLVANE_FAKE_BACKEND) return process.env.TOLVANE_FAKE_BACKEND;
  return findFile(buildDir(), 'tolvane-fake-backend');
}

// Starts a program that prints its base address as the first line of its standard output.
async function startPrinter(binary, args, env, name) {
  const child = spawn(binary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const stderr = [];
  child.stderr.on('data', (d) => stderr.push(d.toString()));
  const lines = createInterface({ input: child.stdout });
  const onExit = new Promise((resolve) => child.once('exit', resolve));
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(name + ' printed no address: ' + stderr.join(''))), 60000);
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim().replace(/\/$/, ''));
    });
    onExit.then((code) => reject(new Error(name + ' exited with ' + code + ': ' + stderr.join(''))));
  });
  lines.on('line', () => {});
  return {
    address,
    stderr,
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await onExit;
    },
  };
}

function writeFiles(root, files) {
  for (const [rel, content] of Object.entries(files)) {
    const full = join(root, rel);
    // Closed to others, as the launcher makes its data folder: under umask 002 it refuses a
    // group-writable one.
    mkdirSync(dirname(full), { recursive: true, mode: 0o700 });
    writeFileSync(full, content);
  }
}

// The files a headless run starts from: a game folder with its key map and the client's
// settings, and the base folder with the Mod Organizer 2 profile's graphics file.
export function defaultGameFiles() {
  return {
    [join(GAME_DIR, 'SkyrimSE.exe')]: '',
    [KEYMAP]: readFileSync(join(SOURCE_DIR, 'resources', 'controlmap.txt')),
    [CLIENT_SETTINGS]: JSON.stringify({
      chatFocusKeyCodes: [28, 20], freeCursorKeyCode: 64, voicePushToTalkKeyCode: 47, hideUiKeyCode: 59,
      altInteractKeyCode: 45, emoteWheelKeyCode: 48, fov: 80,
    }, null, 2),
    [join(PROFILE_DIR, 'skyrimprefs.ini')]: [
      '[Display]', 'bFull Screen=0', 'bBorderless=1', 'iSize W=1920', 'iSize H=1080', 'iTexMipMapSkip=0',
      'bUseTAA=1', 'bFXAAEnabled=0', 'iShadowMapResolution=2048', 'fShadowDistance=8000',
      'bScreenSpaceReflectionEnabled=1', 'bSAOEnable=1', '', '[Controls]', 'bInvertYValues=0', '',
    ].join('\r\n'),
  };
}

async function startHeadless(binary, fakeBinary, { env = {}, files = defaultGameFiles(), settings = {} }) {
  const home = mkdtempSync(join(tmpdir(), 'tolvane-ui-'));
  writeFiles(home, files);
  const community = await startPrinter(fakeBinary, [join(SOURCE_DIR, 'tools', 'fake_backend', 'sample-data.json')],
    process.env, 'tolvane-fake-backend');
  const shellEnv = {
    ...process.env, HOME: home, USERPROFILE: home, APPDATA: join(home, 'AppData'), LOCALAPPDATA: join(home, 'Local'),
    XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local', 'share'),
    API_URL: community.address, ...env,
  };
  let shell;
  try {
    shell = await startPrinter(binary, [], shellEnv, 'tolvane-headless');
  } catch (err) {
    await community.stop();
    throw err;
  }
  const backend = {
    mode: 'headless',
    baseUrl: shell.address + '/',
    home,
    communityUrl: community.address,
    stop: async () => {
      await shell.stop();
      await community.stop();
      rmSync(home, { recursive: true, force: true });
    },
  };
  // The stored settings point at the game folder and play from it directly.
  const seeded = await backendInvoke(backend, 'settings_save', {
    data: { skyrimPath: join(home, GAME_DIR), baseDirPath: join(home, BASE_DIR), isolatedGame: false, ...settings },
  });
  if (!seeded.ok) throw new Error('could not seed the settings: ' + JSON.stringify(seeded));
  return backend;
}

// A request from the test itself to a server on 127.0.0.1, each on a connection of its own: a
// kept-alive connection that the server closes for idleness while the next request is being
// sent fails that request, and on a loaded machine that moment comes often. Answers
// { status, text(), json() }; waits as long as the server takes to accept.
export function localFetch(url, { method = 'GET', body } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { Connection: 'close' };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      headers['Content-Length'] = Buffer.byteLength(body);
    }
    const req = httpRequest(url, { method, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('error', reject);
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        resolve({ status: res.statusCode, text: async () => text, json: async () => JSON.parse(text) });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

// A command sent to the backend from the test itself (not through the page).
export async function backendInvoke(backend, cmd, args = {}) {
  const res = await localFetch(backend.baseUrl + 'invoke', { method: 'POST', body: JSON.stringify({ cmd, args }) });
  return res.json();
}

// Starts what serves the page. The headless backend (with the fake community backend behind it)
// when both are built, else the static double.
export async function startBackend(options = {}) {
  const binary = headlessBinary();
  const fake = binary ? fakeBackendBinary() : '';
  if (binary && fake) {
    for (const b of [binary, fake]) if (!existsSync(b)) throw new Error('not built: ' + b);
    return startHeadless(binary, fake, options);
  }
  const server = await startDoubleServer({ buildDir: buildDir() });
  return { mode: 'double', baseUrl: server.baseUrl, stop: server.stop };
}

export async function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: false,
    args: CHROMIUM_ARGS.concat(extraArgs),
  });
}

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A scripted answer that rejects the command with the given text.
export class Rejection {
  constructor(text) {
    this.text = text;
  }
}

// The page's web fonts, served from the npm packages that carry the same font files: the style
// sheet the page asks the font service for becomes the packages' own rules for the families and
// weights it names, each file fetched from the font-file host. Nothing reaches the internet.
const FONT_PACKAGES = join(SOURCE_DIR, 'tests', 'ui', 'node_modules', '@fontsource');
const FONT_FILE_BASE = 'https://fonts.gstatic.com/fontsource/';

function webFontSheet(url) {
  const rules = [];
  for (const family of url.searchParams.getAll('family')) {
    const [name, axes = ''] = family.split(':');
    const pkg = name.toLowerCase().replace(/ /g, '-');
    const weights = (axes.split('@')[1] || '400').split(';');
    for (const weight of weights) {
      const sheet = readFileSync(join(FONT_PACKAGES, pkg, weight + '.css'), 'utf8');
      rules.push(sheet.replace(/url\(\.\/files\//g, `url(${FONT_FILE_BASE}${pkg}/files/`));
    }
  }
  return rules.join('\n');
}

function webFontFile(url) {
  const m = /^\/fontsource\/([a-z-]+)\/files\/([a-z0-9-]+\.woff2?)$/.exec(url.pathname);
  return m ? readFileSync(join(FONT_PACKAGES, m[1], 'files', m[2])) : null;
}

async function serveWebFont(route, url) {
  const headers = { 'Access-Control-Allow-Origin': '*' };
  if (url.hostname === 'fonts.googleapis.com') {
    return route.fulfill({ contentType: 'text/css', headers, body: webFontSheet(url) });
  }
  const file = url.hostname === 'fonts.gstatic.com' ? webFontFile(url) : null;
  if (!file) return route.abort('internetdisconnected');
  return route.fulfill({ contentType: url.pathname.endsWith('.woff2') ? 'font/woff2' : 'font/woff', headers, body: file });
}

const PNG_1X1 = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M/wHwAEBgIApD5fRAAAAABJRU5ErkJggg==', 'base64');

// Under software rendering every glass layer's blur is costly to paint, and the behaviour tests
// repaint often. They switch the blurs off; the layout tests (paint: 'full') keep the page
// exactly as shipped.
const FAST_PAINT = `document.addEventListener('DOMContentLoaded', () => {
  const style = document.createElement('style');
  style.textContent = '*, *::before, *::after { backdrop-filter: none !important; }';
  document.head.appendChild(style);
});`;

// Counts the server-sent events the page's event source has taken in, so that emit() in a
// headless run returns once the page has the event, however late it arrives. The stream is open
// once the backend has subscribed it: an event sent before that would reach nobody.
const EVENT_COUNTER = `(() => {
  window.__EVENTS_SEEN__ = 0;
  window.__EVENTS_OPEN__ = false;
  const Source = window.EventSource;
  window.EventSource = class extends Source {
    constructor(...args) {
      super(...args);
      this.addEventListener('open', () => { window.__EVENTS_OPEN__ = true; });
      this.addEventListener('message', () => { window.__EVENTS_SEEN__ += 1; });
    }
  };
})();`;

const OBSERVER = `(() => {
  window.__CSP_VIOLATIONS__ = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__CSP_VIOLATIONS__.push(e.violatedDirective + ' ' + e.blockedURI);
  });
})();`;

export class PageSession {
  constructor(browser, backend, options) {
    this.browser = browser;
    this.backend = backend;
    this.options = options;
    this.native = createNativeDouble();
    this.overrides = new Map();
    this.calls = [];
    this.errors = [];
    this.external = [];
    this.origin = new URL(backend.baseUrl).origin;
    this.scripted = new Set();  // work later() queued that has not ended yet
  }

  // Overrides the answer to one command: a value, or a function of the arguments (may be async;
  // a Rejection rejects the call).
  answer(cmd, valueOrFn) {
    this.overrides.set(cmd, typeof valueOrFn === 'function' ? valueOrFn : () => valueOrFn);
  }

  // The next calls of cmd wait until the returned gate is opened with a value.
  hold(cmd) {
    const gate = deferred();
    this.answer(cmd, (args, entry) => {
      entry.held = true;
      return gate.promise;
    });
    return gate;
  }

  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  cmds() {
    return this.calls.map((c) => c.cmd);
  }

  async open() {
    const { viewport = { width: 1280, height: 720 }, clock = false, fonts = 'abort' } = this.options;
    this.context = await this.browser.newContext({ viewport, ...(this.options.contextOptions || {}) });
    // Playwright's own waits (navigation, locators) are hang bounds too: a loaded machine is slow.
    this.context.setDefaultTimeout(120000);
    if (clock) {
      // Paused from the start: the page's timers fire only when a test moves the clock. Set on the
      // context before any page exists, so both steps replay together when the page loads; on an
      // open page the clock would run between them, and a slow second step would find its time
      // already past.
      await this.context.clock.install({ time: CLOCK_START });
      await this.context.clock.pauseAt(CLOCK_START + 1000);
    }
    const page = await this.context.newPage();
    this.page = page;
    page.on('pageerror', (e) => this.errors.push('page error: ' + (e.stack || e.message)));
    page.on('console', (msg) => {
      const text = msg.text();
      if (/Content Security Policy|Refused to/i.test(text)) this.errors.push('policy: ' + text);
    });
    await this.context.route((url) => url.origin !== this.origin, async (route) => {
      const url = new URL(route.request().url());
      if (url.hostname === 'img.test') return route.fulfill({ contentType: 'image/png', body: PNG_1X1 });
      if (url.hostname.startsWith('fonts.') && fonts === 'hang') return undefined;
      if (url.hostname.startsWith('fonts.') && fonts === 'web') return serveWebFont(route, url);
      if (!url.hostname.startsWith('fonts.')) this.external.push(url.href);
      return route.abort('internetdisconnected');
    });
    await page.route((url) => url.origin === this.origin && url.pathname === '/invoke', (route) => this.onInvoke(route));

    await page.addInitScript({ content: EVENT_COUNTER });
    const shellText = this.backend.mode === 'headless'
      ? await (await localFetch(this.backend.baseUrl + '__shell.js')).text()
      : null;
    if (shellText !== null) await page.addInitScript({ content: shellText });
    else await page.addInitScript({ path: new URL('./shell-double.js', import.meta.url).pathname });
    await page.addInitScript({ content: OBSERVER });
    if (this.options.paint !== 'full') await page.addInitScript({ content: FAST_PAINT });
    if (this.options.beforeLoad) await this.options.beforeLoad(this);
    await page.goto(this.backend.baseUrl, { waitUntil: 'domcontentloaded' });
    return this;
  }

  async onInvoke(route) {
    let body = {};
    try {
      body = JSON.parse(route.request().postData() || '{}');
    } catch {
      body = {};
    }
    const entry = { cmd: body.cmd, args: body.args, via: '', answer: undefined };
    this.calls.push(entry);
    try {
      if (this.overrides.has(entry.cmd)) {
        entry.via = 'script';
        const value = await this.overrides.get(entry.cmd)(body.args || {}, entry);
        return await this.fulfil(route, entry, value);
      }
      if (this.backend.mode === 'headless' && NATIVE_COMMANDS.has(entry.cmd)) {
        entry.via = 'native';
        const response = await route.fetch();
        entry.answer = await response.json();
        return await route.fulfill({ response, json: entry.answer });
      }
      entry.via = 'double';
      if (!this.native.has(entry.cmd)) return await this.fulfil(route, entry, new Rejection('unknown command: ' + entry.cmd));
      return await this.fulfil(route, entry, this.native.answer(entry.cmd, body.args));
    } catch (err) {
      if (String(err).includes('Target page, context or browser has been closed')) return undefined;
      this.errors.push('harness: ' + err);
      return undefined;
    }
  }

  async fulfil(route, entry, value) {
    entry.answer = value instanceof Rejection ? { ok: false, error: value.text } : { ok: true, value: value === undefined ? null : value };
    await route.fulfill({ json: entry.answer });
  }

  // Delivers an event to the page's listeners through the shell, and waits for what the page
  // does with it.
  async emit(name, payload) {
    await this.deliver(name, payload);
    return this.settle();
  }

  // Delivers an event and returns once the page has taken it in.
  async deliver(name, payload) {
    if (this.backend.mode === 'headless') {
      await this.pollPage(() => window.__EVENTS_OPEN__, undefined, 'the page\'s event stream to open');
      const seen = await this.page.evaluate(() => window.__EVENTS_SEEN__);
      await localFetch(this.backend.baseUrl + '__test/emit', { method: 'POST', body: JSON.stringify({ event: name, payload }) });
      await this.pollPage((n) => window.__EVENTS_SEEN__ > n, seen, 'the page to receive ' + name);
    } else {
      await this.page.evaluate(([n, p]) => window.__SHELL_EMIT__(n, p), [name, payload]);
    }
  }

  // Runs fn after the current answers have gone out, as the native side would send events after
  // answering a command; settle() waits for it. fn delivers events with deliver() and waits with
  // settleCalls(), never emit() or settle(), which would wait for fn itself.
  later(fn) {
    const run = (async () => {
      await new Promise((r) => setTimeout(r, 0));
      await fn();
    })().catch(() => {
      // The test ended before this work did.
    });
    this.scripted.add(run);
    run.finally(() => this.scripted.delete(run));
  }

  // The window actions (minimise, maximise, close, dragging) the page asked the shell for.
  async shellActions() {
    if (this.backend.mode === 'headless') {
      const res = await localFetch(this.backend.baseUrl + '__test/window-actions');
      return (await res.json()).windowActions;
    }
    return this.page.evaluate(() => window.__SHELL_ACTIONS__ || []);
  }

  // The texts of the native message boxes the page asked for (its alert calls).
  async alerts() {
    if (this.backend.mode === 'headless') {
      const res = await localFetch(this.backend.baseUrl + '__test/dialogs');
      return (await res.json()).dialogs.filter((d) => d.kind === 'alert').map((d) => d.text);
    }
    return this.page.evaluate(() => (window.__SHELL_ACTIONS__ || [])
      .filter((a) => a.startsWith('alert:')).map((a) => a.slice('alert:'.length)));
  }

  // Links the native opener was asked to open.
  async opened() {
    if (this.backend.mode !== 'headless') return this.callsOf('open_external').map((c) => c.args.url);
    const res = await localFetch(this.backend.baseUrl + '__test/opened');
    return (await res.json()).opened;
  }

  // Polls a condition in the page until it holds. Polled from here rather than with the page's
  // own timers, which a test may have stopped.
  async pollPage(fn, arg, what, timeout = 120000) {
    const end = Date.now() + timeout;
    while (!(await this.page.evaluate(fn, arg))) {
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
      await new Promise((r) => setTimeout(r, 5));
    }
  }

  // Waits until cmd has been called at least n times (in the page's real time).
  async waitForCalls(cmd, n = 1, timeout = 120000) {
    const end = Date.now() + timeout;
    while (this.callsOf(cmd).length < n) {
      if (Date.now() > end) throw new Error(`expected ${n} call(s) of ${cmd}; log: ${this.cmds().join(', ')}`);
      await new Promise((r) => setTimeout(r, 10));
    }
  }

  // Waits as settleCalls() does, and until the work later() queued has ended: an answer the
  // page is still waiting for may queue more.
  async settle(timeout = 120000) {
    const end = Date.now() + timeout;
    for (;;) {
      while (this.scripted.size) {
        const left = end - Date.now();
        if (left <= 0) throw new Error('page did not settle: events a test scripted are still being sent');
        let timer;
        await Promise.race([Promise.all([...this.scripted]), new Promise((r) => { timer = setTimeout(r, left); })]);
        clearTimeout(timer);
      }
      await this.settleCalls(Math.max(0, end - Date.now()));
      if (!this.scripted.size) return;
    }
  }

  // Waits until the page has taken in the answer of every command it sent, apart from the ones a
  // test holds back (hold()), and has done what those answers set off: the page counts its calls
  // in flight, and a count read in a later task comes after every continuation of an answer.
  async settleCalls(timeout = 120000) {
    const end = Date.now() + timeout;
    const heldBack = () => this.calls.filter((c) => c.held && c.answer === undefined).length;
    for (;;) {
      const before = heldBack();
      const inPage = await this.page.evaluate(() => window.__TOLVANE_PENDING__);
      const after = heldBack();
      const unanswered = this.calls.some((c) => c.answer === undefined && !c.held);
      if (before === after && inPage === after && !unanswered) return;
      if (Date.now() > end) {
        throw new Error(`page did not settle (${inPage} call(s) in flight, ${after} held); log: ${this.cmds().join(', ')}`);
      }
      await new Promise((r) => setTimeout(r, 5));
    }
  }

  // Waits until every transition and finite animation on the page has run to its end, so that
  // boxes are measured and pictures taken in the final layout.
  async animationsDone() {
    await this.page.evaluate(() => Promise.all(document.getAnimations()
      .filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity)
      .map((a) => a.finished.catch(() => undefined))));
  }

  // Waits until the page has switched its web-font sheet on and the fonts it uses have arrived
  // (with the fonts option 'web').
  async webFontsReady() {
    await this.pollPage(() => document.getElementById('webfont').media === 'all', undefined, 'the web-font sheet');
    // A layout asks for the faces the page's texts use; check() holds once those have loaded.
    await this.pollPage(async () => {
      document.body.getBoundingClientRect();
      await document.fonts.ready;
      return document.fonts.check('400 13px "Barlow Condensed"') && document.fonts.check('600 13px "Cinzel"');
    }, undefined, 'the web fonts');
  }

  async screenshot(name) {
    mkdirSync(ARTIFACTS, { recursive: true });
    const path = join(ARTIFACTS, name + '.png');
    await this.page.screenshot({ path });
    return path;
  }

  async problems() {
    let csp = [];
    try {
      csp = await this.page.evaluate(() => window.__CSP_VIOLATIONS__ || []);
    } catch {
      csp = [];
    }
    return this.errors.concat(csp.map((v) => 'policy violation: ' + v));
  }

  // Writes the call log as an artifact and fails on page errors or policy violations.
  async close(name) {
    const problems = await this.problems();
    mkdirSync(ARTIFACTS, { recursive: true });
    if (name) {
      writeFileSync(join(ARTIFACTS, name + '.calls.json'), JSON.stringify(this.calls, null, 2));
    }
    await this.context.close();
    if (problems.length) throw new Error('page problems:\n' + problems.join('\n'));
  }
}

export async function openSession(browser, backend, options = {}) {
  const session = new PageSession(browser, backend, options);
  return session.open();
}

export function readUiFile(name) {
  return readFileSync(join(SOURCE_DIR, 'ui', name), 'utf8');
}
