/* Install channels and the console: every install the page starts ends through one completion
   slot, and all install progress is shown in the console of the troubleshooting tab. */

const CONSOLE_MAX_LINES = 300;

let installCompleteHandler = null;
let installProgressMirror = null;
let installLogLines = [];
let installLiveLine = '';
// The permanent lines that were transient lines pinned by a later line, by their number counted
// from the console's first line ever: the end line of the action they belong to takes them away,
// as they only told how far it had come.
let installPinned = [];
let installLinesDropped = 0;

function lastLogLine() {
  return installLogLines.length > 0 ? installLogLines[installLogLines.length - 1] : '';
}

function renderConsole() {
  const pre = $('install-progress');
  // A transient line that says what the permanent line above it says is shown once.
  const live = installLiveLine !== '' && installLiveLine !== lastLogLine() ? [installLiveLine] : [];
  pre.textContent = installLogLines.concat(live).join('\n');
  pre.scrollTop = pre.scrollHeight;
}

function installLive(text) {
  installLiveLine = asText(text);
  renderConsole();
}

// A permanent line. A pending transient line is kept above it, unless it repeats the line above
// or the new line itself.
function installLog(text) {
  const line = asText(text);
  const live = installLiveLine;
  installLiveLine = '';
  if (live !== '' && live !== line && live !== lastLogLine()) {
    installPinned.push(installLinesDropped + installLogLines.length);
    installLogLines.push(live);
  }
  appendLogLine(line);
}

// The line that ends an action: its progress lines go, the pending transient one and those that
// its own earlier lines pinned.
function installLogEnd(text) {
  installLiveLine = '';
  const pinned = new Set(installPinned);
  installPinned = [];
  if (pinned.size > 0) {
    installLogLines = installLogLines.filter((line, i) => !pinned.has(installLinesDropped + i));
    installLinesDropped = 0;
  }
  appendLogLine(asText(text));
}

function appendLogLine(line) {
  installLogLines.push(line);
  if (installLogLines.length > CONSOLE_MAX_LINES) {
    const dropped = installLogLines.length - CONSOLE_MAX_LINES;
    installLogLines = installLogLines.slice(dropped);
    installLinesDropped += dropped;
  }
  renderConsole();
  $('install-progress').scrollIntoView({ block: 'nearest' });
}

function formatInstallProgress(p) {
  const payload = isObject(p) ? p : {};
  const file = asText(payload.file);
  const index = asText(payload.index);
  const total = asText(payload.total);
  switch (payload.phase) {
    case 'download':
      return file;
    case 'mods':
      return Number(payload.total) > 0 ? loc('progress.mods', { index, total, file }) : file;
    case 'verify':
      return loc('progress.verify', { index, total });
    default:
      return loc('progress.step', { index, total, file });
  }
}

function installBusy() {
  if (installCompleteHandler) {
    installLog(loc('trouble.log.installBusy'));
    return true;
  }
  return false;
}

// Starts an install whose end comes as install:complete. mirror, when given, also receives every
// progress payload of this install. A refused start (the command itself rejected) ends the
// install at once as failed, so no flow waits for a completion that never comes.
function runInstall(mode, opts, onComplete, mirror) {
  installCompleteHandler = onComplete;
  installProgressMirror = mirror || null;
  Promise.resolve()
    .then(() => electronAPI.startInstall(mode, opts))
    .catch((err) => {
      if (installCompleteHandler !== onComplete) return;
      installCompleteHandler = null;
      installProgressMirror = null;
      onComplete({ success: false, error: errorText(err) });
    });
}

function wireInstallChannels() {
  electronAPI.onInstallProgress((payload) => {
    if (installProgressMirror) installProgressMirror(payload);
    // The instruction to download by hand is the one line the player must act on, for as long as
    // the wait lasts: it stays in the console rather than give way to the wait's next line.
    const byHand = isObject(payload) && asText(payload.file) === loc('installer.manualDownloads');
    if (byHand) installLog(formatInstallProgress(payload));
    else installLive(formatInstallProgress(payload));
  });
  electronAPI.onInstallComplete((payload) => {
    const handler = installCompleteHandler;
    installCompleteHandler = null;
    installProgressMirror = null;
    if (handler) handler(payload);
  });
}

