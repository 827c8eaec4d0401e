// The demo world's whole road through the real program, as scripts/launch-demo.sh walks it in the
// window: a fresh data folder, the Discord sign-in, PLAY, the isolated copy, the modpack install
// with a Nexus archive downloaded by hand while the launcher waits for it, the launch of the
// stand-in game, and PLAY again once it has ended. Nothing is answered by a test double: the page
// talks to tolvane-headless, which talks to the demo backend serving the generated world.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, mkdirSync, copyFileSync, writeFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import { localFetch } from './lib/harness.mjs';

const BUILD = process.env.TOLVANE_BUILD_DIR || '';
const bin = (rel) => join(BUILD, rel);
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

// Starts a program that prints its base address first; resolves with it.
function startPrinter(program, args, env) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const errors = [];
  child.stderr.on('data', (d) => errors.push(d.toString()));
  const lines = createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    lines.once('line', (line) => resolve({ child, base: line.trim(), errors }));
    child.once('exit', (code) => reject(new Error(`${program} exited with ${code}: ${errors.join('')}`)));
  });
}

// The deadlines only bound a hang: a loaded machine takes its time, the walk goes on as soon as
// each step shows.
async function waitFor(what, fn, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

function gameRunning() {
  try {
    execFileSync('pgrep', ['-f', '^SkyrimSE\\.exe'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

test('the demo road: sign in, PLAY, install, the game runs and ends', { timeout: 300000 }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'tolvane-walk-'));
  const world = join(root, 'world');
  execFileSync(bin('tools/tolvane-demo-world'), [world], { stdio: 'ignore' });
  const backend = await startPrinter(bin('tools/tolvane-fake-backend'), [join(world, 'backend', 'data.json')], process.env);
  const env = { ...process.env, APPDATA: join(root, 'appdata'), LOCALAPPDATA: join(root, 'local'),
                API_URL: backend.base, TOLVANE_DEMO_GAME_SECONDS: '60' };
  for (const line of readFileSync(join(world, 'env'), 'utf8').split('\n')) {
    const eq = line.indexOf('=');
    if (eq > 0) env[line.slice(0, eq)] = line.slice(eq + 1).replaceAll('{base}', backend.base);
  }
  env.USERPROFILE = env.HOME;
  const launcher = await startPrinter(bin('src/shell/tolvane-headless'), [], env);
  const base = launcher.base;
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--disable-gpu', '--no-first-run'] });
  const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const shellJs = await (await localFetch(`${base}/__shell.js`)).text();
  await page.addInitScript({ content: shellJs });
  const play = page.locator('#btn-connect');
  const stop = () => {
    for (const dir of [join(env.HOME, 'Tolvane', 'skyrim'), join(world, 'game', 'Skyrim Special Edition')])
      if (existsSync(join(dir, 'skse64_loader.exe'))) writeFileSync(join(dir, 'stop-game'), '');
  };
  try {
    await page.goto(`${base}/`);
    await waitFor('the news', async () => (await page.locator('text=WELCOME TO THE DEMO REALM').count()) > 0 ||
                                         (await page.locator('text=Welcome to the demo realm').count()) > 0, 60000);

    // Discord: the backend approves after a few polls.
    await page.locator('#discord-topbar-slot button').click();
    await waitFor('the Discord sign-in', async () => /Demo Player/.test(await page.locator('#discord-topbar-slot').innerText()), 60000);

    // The archive that has no download address at all was downloaded by the player beforehand.
    const downloads = join(env.HOME, 'Tolvane', 'downloads');
    mkdirSync(downloads, { recursive: true });
    copyFileSync(join(world, 'manual', 'Whiterun Market Stalls 1.3.7z'), join(downloads, 'Whiterun Market Stalls 1.3.7z'));

    // PLAY on a fresh data folder: copy, install, launch. Without a Nexus Mods sign-in the Nexus
    // archive is a manual download: the launcher opens the download page and waits for the file.
    await play.click();
    await waitFor('the install to start', async () => /INSTALLING|CHECKING|DOWNLOADING/i.test(await play.innerText()), 60000);
    await waitFor('the manual-download page', async () => {
      const opened = (await (await localFetch(`${base}/__test/opened`)).json()).opened;
      return opened.some((u) => u.includes('/api/nexus-downloads'));
    }, 120000);
    const snowfall = 'Snowfall Weathers-4101-2-1.7z';
    copyFileSync(join(world, 'backend', 'files', 'archives', snowfall), join(downloads, snowfall));

    await waitFor('GAME RUNNING', async () => /GAME RUNNING/i.test(await play.innerText()), 180000);
    assert.ok(gameRunning(), 'the stand-in game process runs');
    const loaderLog = join(env.HOME, 'Tolvane', 'skyrim', 'loader-runs.log');
    assert.ok(existsSync(loaderLog) || existsSync(join(world, 'game', 'Skyrim Special Edition', 'loader-runs.log')));

    stop();
    await waitFor('the game to end', async () => !gameRunning(), 60000);
    await waitFor('PLAY again', async () => /^\W*PLAY\W*$/i.test((await play.innerText()).trim()), 60000);

    const log = readFileSync(join(env.APPDATA, 'Tolvane Launcher', 'install.log'), 'utf8');
    for (const secret of ['demo-session-token', 'demo-play-token'])
      assert.ok(!log.includes(secret), `install.log holds no ${secret}`);
    assert.deepEqual(pageErrors, []);
  } catch (e) {
    const logFile = join(env.APPDATA, 'Tolvane Launcher', 'install.log');
    const tail = existsSync(logFile) ? readFileSync(logFile, 'utf8').split('\n').slice(-40).join('\n') : '(no log)';
    let button = '';
    try { button = await play.innerText(); } catch {}
    await page.screenshot({ path: join(tmpdir(), 'tolvane-demo-walk-failure.png') }).catch(() => {});
    throw new Error(`${e.message}\nPLAY shows: ${button}\ninstall.log:\n${tail}`);
  } finally {
    stop();
    await browser.close();
    launcher.child.kill('SIGTERM');
    backend.child.kill('SIGTERM');
    rmSync(root, { recursive: true, force: true });
  }
});
