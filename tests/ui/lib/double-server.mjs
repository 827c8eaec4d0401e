// Serves ui/ over loopback the way the launcher's shell does (index.html at "/", the policy
// header with the four script digests), plus the shell interface double at /__shell.js. Used
// only when no tolvane-headless build is available; commands never reach it, the harness
// answers them in the browser's network layer.
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { readFileSync, existsSync } from 'node:fs';
import { join, extname, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
export const SOURCE_DIR = normalize(join(here, '..', '..', '..'));
const UI_DIR = join(SOURCE_DIR, 'ui');

const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.gif': 'image/gif',
};

// The page copy of the catalogue: the build's output when there is one, else the same text made
// here (compact JSON with sorted members).
export function enLocText(buildDir) {
  const built = buildDir ? join(buildDir, 'ui', 'en_loc.js') : '';
  if (built && existsSync(built)) return readFileSync(built, 'utf8');
  const doc = JSON.parse(readFileSync(join(SOURCE_DIR, 'localization', 'en_loc.json'), 'utf8'));
  const sorted = (v) => {
    if (Array.isArray(v)) return v.map(sorted);
    if (v && typeof v === 'object') return Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])]));
    return v;
  };
  return 'window.EN_LOC = ' + JSON.stringify(sorted(doc.launcher)) + ';\n';
}

// The page script: the build's joined file when there is one, else the same join made here from
// ui/renderer/ in the order of its files.txt.
export function rendererText(buildDir) {
  const built = buildDir ? join(buildDir, 'ui', 'renderer.js') : '';
  if (built && existsSync(built)) return readFileSync(built, 'utf8');
  const dir = join(UI_DIR, 'renderer');
  let text = '// Built from ui/renderer/ in the order of its files.txt: edit those files, not this one.\n';
  for (const raw of readFileSync(join(dir, 'files.txt'), 'utf8').split('\n')) {
    const name = raw.trim();
    if (name === '' || name.startsWith('#')) continue;
    text += '\n// ---- ' + name + ' ----\n' + readFileSync(join(dir, name), 'utf8');
  }
  return text;
}

function digest(text) {
  const lf = text.replace(/\r\n?/g, '\n');
  return "'sha256-" + createHash('sha256').update(lf, 'utf8').digest('base64') + "'";
}

export async function startDoubleServer({ buildDir } = {}) {
  const enLoc = enLocText(buildDir);
  const scripts = {
    'bridge.js': readFileSync(join(UI_DIR, 'bridge.js'), 'utf8'),
    'en_loc.js': enLoc,
    'loc.js': readFileSync(join(UI_DIR, 'loc.js'), 'utf8'),
    'renderer.js': rendererText(buildDir),
  };
  const shell = readFileSync(join(here, 'shell-double.js'), 'utf8');
  let origin = '';
  const policy = () => [
    "default-src 'self'",
    "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com",
    'font-src https://fonts.gstatic.com',
    "script-src 'self' " + Object.values(scripts).map(digest).join(' '),
    "img-src 'self' data: https: asset: http://asset.localhost",
    'connect-src ipc: ' + origin,
  ].join('; ');

  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (path === '/__shell.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      res.end(shell);
      return;
    }
    if (path === '/en_loc.js' || path === '/renderer.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      res.end(path === '/en_loc.js' ? enLoc : scripts['renderer.js']);
      return;
    }
    const rel = path === '/' ? 'index.html' : path.slice(1);
    const file = normalize(join(UI_DIR, rel));
    if (!file.startsWith(UI_DIR + sep) || !existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    const headers = { 'Content-Type': TYPES[extname(file)] || 'application/octet-stream' };
    if (extname(file) === '.html') headers['Content-Security-Policy'] = policy();
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = 'http://127.0.0.1:' + server.address().port;
  return { baseUrl: origin + '/', stop: () => new Promise((resolve) => server.close(resolve)) };
}
