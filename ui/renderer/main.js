/* Start-up: wires every part of the page and starts the loads and the polls, in the order the
   native side expects them. */

const EXTERNAL_URLS = {
  website: 'https://tolvane.com/',
  discord: 'https://discord.gg/tolvane',
  patreon: 'https://www.patreon.com/tolvane',
  legal: 'https://tolvane.com/legal/',
};

// The web-font sheet arrives as "print" so nothing waits on it; it applies once it is here.
(function enableWebFont() {
  const link = $('webfont');
  if (!link) return;
  if (link.sheet) link.media = 'all';
  else link.addEventListener('load', () => { link.media = 'all'; }, { once: true });
})();

$('btn-minimize').addEventListener('click', () => electronAPI.minimize());
$('btn-maximize').addEventListener('click', () => electronAPI.maximize());
$('btn-close').addEventListener('click', () => electronAPI.close());

for (const link of document.querySelectorAll('.topnav-link[data-href], .legal-link[data-href]')) {
  onActivate(link, () => {
    const url = EXTERNAL_URLS[link.dataset.href];
    if (url) electronAPI.openExternal(url);
  });
}

watchFocusClaims();
wireMotion();
watchWarningStrip();
$('strip-command-copy').addEventListener('click', copyNoticeCommand);
wireModal();
wireInstallOptions();
wireTroubleshooting();
buildHotkeyTables();
wireGraphics();

wireServerPicker();

renderTopbarDiscord();

onActivate($('premium-link'), () => electronAPI.openExternal(NEXUS_PREMIUM_URL));
loadNexusUser();

wirePresenceAndVoice();

wireInstallChannels();

setInterval(refreshPlayState, PLAY_STATE_POLL_MS);
setInterval(pollGameRunning, GAME_POLL_MS);
pollGameRunning();

$('btn-connect').addEventListener('click', onPlayClick);
wireUpdateProgress();

loadSettings();
checkServerStatus();
checkLauncherUpdate();
loadNews();
loadServerInfo();
loadModlist();

setInterval(checkServerStatus, STATUS_POLL_MS);
setInterval(checkLauncherUpdate, UPDATE_POLL_MS);

refreshPlayState();
