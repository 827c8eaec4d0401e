/* Sign-in: the Discord and Nexus widgets in the top bar, the premium notice, and the player's
   access to the selected server. */

const NEXUS_PREMIUM_URL = 'https://www.nexusmods.com/premium';

let discordUser = null;
let serverLocked = false;
let serverAllowed = true;
let nexusUser = null;
// The last server information: the stored sign-in may be read after it arrives.
let serverAccessInfo = null;

// The server information decides the access of a signed-in player; a session the backend no
// longer knows signs the page out.
async function applyServerAccess(info) {
  serverAccessInfo = info;
  serverLocked = !!info.locked;
  if (info.sessionValid === false && discordUser) {
    await electronAPI.discordLogout();
    discordUser = null;
    serverAllowed = true;
    renderTopbarDiscord();
  } else {
    serverAllowed = info.allowed !== false;
  }
  updateLockState();
}

// A switch of server: what the server left said of the player's access is no word on the new
// one, which is not known until it answers itself.
function forgetServerAccess() {
  serverAccessInfo = null;
  serverLocked = false;
  serverAllowed = true;
}

// The stored user from the settings; a missing one does not sign the page out.
function adoptDiscordUser(user) {
  if (!user) return;
  const signingIn = !discordUser;
  discordUser = user;
  renderTopbarDiscord();
  reviewWarning();
  if (signingIn && serverAccessInfo) applyServerAccess(serverAccessInfo);
}

// A sign-out button is disabled while its command runs; a refused command leaves the player
// signed in, with the button back.
async function signOut(button, command) {
  setDisabled(button, true);
  try {
    showNotSaved(await command());
    return true;
  } catch (err) {
    setDisabled(button, false);
    return false;
  }
}

// A sign-in or sign-out the settings file could not keep holds for this run only: the answer
// says so, and the player hears it, since the next start will differ.
function showNotSaved(res) {
  if (isObject(res) && typeof res.warning === 'string' && res.warning !== '') showHeldError(res.warning);
}

function clearWarningStartingWith(prefix) {
  if (prefix !== '' && warningText().startsWith(prefix)) clearWarning();
}

// The widget is rebuilt on every change; the player's focus inside it goes to the control that
// took the place of the one they used (the sign-out button after a sign-in, and back).
function renderTopbarDiscord() {
  const slot = $('discord-topbar-slot');
  const hadFocus = focusWithin(slot);
  slot.replaceChildren();
  if (discordUser) {
    const user = isObject(discordUser) ? discordUser : {};
    const box = el('div', 'discord-topbar-user');
    const placeholder = () => el('div', 'discord-topbar-avatar-placeholder', '\u2726');
    if (typeof user.avatar === 'string' && user.avatar !== '') {
      box.appendChild(outsideImage('discord-topbar-avatar', user.avatar, asText(user.username), placeholder));
    } else {
      box.appendChild(placeholder());
    }
    const name = asText(user.tag) || asText(user.username);
    const label = el('span', 'discord-topbar-name');
    setClippedText(label, loc('discord.user', { name }));
    box.appendChild(label);
    const logout = el('button', 'discord-topbar-logout', '\u2715');
    logout.type = 'button';
    logout.title = loc('discord.logout');
    logout.setAttribute('aria-label', loc('discord.logout'));
    logout.addEventListener('click', async () => {
      if (!(await signOut(logout, electronAPI.discordLogout))) return;
      discordUser = null;
      serverAllowed = true;
      renderTopbarDiscord();
      updateLockState();
    });
    box.appendChild(logout);
    slot.appendChild(box);
    if (hadFocus) focusRebuilt(logout);
    return;
  }
  const button = el('button', 'btn-discord-topbar', loc('discord.login'));
  button.type = 'button';
  button.addEventListener('click', async () => {
    setDisabled(button, true);
    button.textContent = loc('discord.waiting');
    button.title = loc('discord.waitingTitle');
    clearWarningStartingWith(loc('discord.loginFailed', { error: '' }));
    let res;
    try {
      res = await electronAPI.discordLogin();
    } catch (err) {
      res = { success: false, error: errorText(err) };
    }
    if (isObject(res) && res.success === true) {
      discordUser = res.user || null;
      showNotSaved(res);
      const info = await answerOrNull(electronAPI.fetchServerInfo);
      if (isObject(info) && !('error' in info)) serverAccessInfo = info;
      serverAllowed = !(isObject(info) && info.allowed === false);
      renderTopbarDiscord();
      updateLockState();
    } else {
      button.textContent = loc('discord.login');
      button.removeAttribute('title');
      setDisabled(button, false);
      showError(loc('discord.loginFailed', { error: asText(isObject(res) ? res.error : '') }));
    }
  });
  slot.appendChild(button);
  if (hadFocus) focusRebuilt(button);
}

function renderPremiumNotice() {
  $('premium-notice').hidden = !!(nexusUser && isObject(nexusUser) && nexusUser.isPremium === true);
}

function renderTopbarNexus() {
  renderPremiumNotice();
  const slot = $('nexus-topbar-slot');
  const hadFocus = focusWithin(slot);
  slot.replaceChildren();
  if (nexusUser) {
    const user = isObject(nexusUser) ? nexusUser : {};
    const premium = user.isPremium === true;
    const box = el('div', 'discord-topbar-user nexus-topbar-user');
    // Without a picture the chip shows none.
    if (typeof user.profileUrl === 'string' && user.profileUrl !== '') {
      box.appendChild(outsideImage('discord-topbar-avatar', user.profileUrl, asText(user.name), null));
    }
    const name = el('span', 'discord-topbar-name', loc('nexus.user', { name: asText(user.name) }));
    name.title = loc(premium ? 'nexus.premiumTitle' : 'nexus.freeTitle');
    box.appendChild(name);
    // The star stays whole however long the name is.
    if (premium) box.appendChild(el('span', 'nexus-premium-star', '\u2605'));
    const logout = el('button', 'discord-topbar-logout', '\u2715');
    logout.type = 'button';
    logout.title = loc('nexus.logout');
    logout.setAttribute('aria-label', loc('nexus.logout'));
    logout.addEventListener('click', async () => {
      if (!(await signOut(logout, electronAPI.nexusLogout))) return;
      nexusUser = null;
      renderTopbarNexus();
    });
    box.appendChild(logout);
    slot.appendChild(box);
    if (hadFocus) focusRebuilt(logout);
    return;
  }
  const button = el('button', 'btn-nexus-topbar', loc('nexus.login'));
  button.type = 'button';
  button.addEventListener('click', async () => {
    setDisabled(button, true);
    button.textContent = loc('nexus.waiting');
    button.title = loc('nexus.waitingTitle');
    clearWarningStartingWith(loc('nexus.loginFailed', { error: '' }));
    let res;
    try {
      res = await electronAPI.nexusLogin();
    } catch (err) {
      res = { success: false, error: errorText(err) };
    }
    if (isObject(res) && res.success === true) {
      nexusUser = res.user || null;
      renderTopbarNexus();
      showNotSaved(res);
    } else {
      button.textContent = loc('nexus.login');
      button.removeAttribute('title');
      setDisabled(button, false);
      showError(loc('nexus.loginFailed', { error: asText(isObject(res) ? res.error : '') }));
    }
  });
  slot.appendChild(button);
  if (hadFocus) focusRebuilt(button);
}


function loadNexusUser() {
  answerOrNull(electronAPI.nexusGetUser).then((user) => {
    nexusUser = user === undefined ? null : user;
    renderTopbarNexus();
  });
}
