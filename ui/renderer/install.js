/* Install channels and the console: every install the page starts ends through one completion
   slot, and all install progress is shown in the console of the troubleshooting tab. */

const CONSOLE_MAX_LINES = 300;

let installCompleteHandler = null;
let installProgressMirror = null;
let installLogLines = [];
let installLiveLine = '';

function renderConsole() {
  const pre = $('install-progress');
  const lines = installLiveLine !== '' ? installLogLines.concat([installLiveLine]) : installLogLines;
  pre.textContent = lines.join('\n');
  pre.scrollTop = pre.scrollHeight;
}

function installLive(text) {
  installLiveLine = asText(text);
  renderConsole();
}

function installLog(text) {
  if (installLiveLine !== '') {
    installLogLines.push(installLiveLine);
    installLiveLine = '';
  }
  installLogLines.push(asText(text));
  if (installLogLines.length > CONSOLE_MAX_LINES) {
    installLogLines = installLogLines.slice(installLogLines.length - CONSOLE_MAX_LINES);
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
    installLive(formatInstallProgress(payload));
  });
  electronAPI.onInstallComplete((payload) => {
    const handler = installCompleteHandler;
    installCompleteHandler = null;
    installProgressMirror = null;
    if (handler) handler(payload);
  });
}

