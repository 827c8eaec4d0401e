/* News and the server's mod list. */

const NEXUS_BASE = 'https://www.nexusmods.com/skyrimspecialedition/mods';

let currentModlist = [];

// name: the button's name, which says what it retries (two panels may fail at once); its
// visible word stays the short one the name begins with.
function panelError(container, message, retry, name) {
  const box = el('div', 'panel-error');
  box.appendChild(el('div', 'panel-error-text', message));
  const button = el('button', 'panel-error-retry', loc('panel.retry'));
  button.type = 'button';
  button.setAttribute('aria-label', name);
  button.addEventListener('click', () => {
    setDisabled(button, true);
    button.textContent = loc('panel.retrying');
    button.removeAttribute('aria-label');
    retry();
  });
  box.appendChild(button);
  container.appendChild(box);
}

// A panel rebuilt while the player's focus was in it (on its Retry button) hands the focus on: to
// the new Retry button after another failure, else to the panel's first control, or to the panel
// itself when it has none, so the next Tab goes on from where the player was.
function panelRebuilt(container, hadFocus) {
  if (!hadFocus) return;
  const control = container.querySelector('button, a[tabindex]');
  if (!control) container.tabIndex = -1;
  focusRebuilt(control || container);
}

async function loadNews() {
  const res = await answerOrNull(electronAPI.fetchNews);
  const grid = $('news-grid');
  const hadFocus = focusWithin(grid);
  grid.replaceChildren();
  fillNews(grid, res);
  panelRebuilt(grid, hadFocus);
}

function fillNews(grid, res) {
  if (!isObject(res) || res.ok !== true) {
    panelError(grid, loc('news.unreachable'), loadNews, loc('news.retry'));
    return;
  }
  const items = Array.isArray(res.items) ? res.items : [];
  if (items.length === 0) {
    grid.appendChild(el('div', 'panel-empty', loc('news.empty')));
    return;
  }
  for (const raw of items) {
    const item = isObject(raw) ? raw : {};
    const card = el('div', 'news-card');
    const imageBox = el('div', 'news-card-image');
    if (typeof item.image === 'string' && item.image !== '') {
      imageBox.appendChild(outsideImage('', item.image, asText(item.title), null, true));
    }
    card.appendChild(imageBox);
    const body = el('div', 'news-card-body');
    const tag = asText(item.tag);
    const tagLine = el('div', 'news-card-tag');
    setClippedText(tagLine, tag !== '' ? tag : loc('news.defaultTag'));
    body.appendChild(tagLine);
    body.appendChild(el('div', 'news-card-title', asText(item.title)));
    const desc = asText(item.body);
    if (desc !== '') body.appendChild(el('div', 'news-card-desc', desc));
    body.appendChild(el('div', 'news-card-date', asText(item.date)));
    card.appendChild(body);
    grid.appendChild(card);
  }
}

async function loadModlist() {
  const current = serverQuestion();
  const res = await answerOrNull(electronAPI.fetchModlist);
  if (!current()) return;
  const panel = $('modlist');
  const hadFocus = focusWithin(panel);
  panel.replaceChildren();
  fillModlist(panel, res);
  panelRebuilt(panel, hadFocus);
}

function fillModlist(panel, res) {
  const count = $('modlist-count');
  if (!isObject(res) || res.ok !== true) {
    currentModlist = [];
    count.textContent = '\u2014';
    panelError(panel, loc('modlist.unreachable'), loadModlist, loc('modlist.retry'));
    return;
  }
  currentModlist = Array.isArray(res.items) ? res.items : [];
  if (currentModlist.length === 0) {
    count.textContent = loc('modlist.none');
    panel.appendChild(el('div', 'panel-empty', loc('modlist.empty')));
    return;
  }
  let enabled = 0;
  for (const raw of currentModlist) {
    const item = isObject(raw) ? raw : {};
    if (item.enabled === true) enabled += 1;
    panel.appendChild(buildModRow(item));
  }
  count.textContent = loc('modlist.enabled', { enabled, total: currentModlist.length });
}

function buildModRow(item) {
  const on = item.enabled === true;
  const row = el('div', 'modlist-item' + (on ? '' : ' modlist-item--disabled'));
  row.appendChild(el('span', 'mod-dot ' + (on ? 'mod-dot--enabled' : 'mod-dot--disabled')));
  const name = asText(item.name);
  const nameSpan = el('span', 'mod-name', name);
  nameSpan.title = name;
  row.appendChild(nameSpan);
  row.appendChild(item.required === true
    ? el('span', 'mod-badge mod-badge--required', loc('modlist.required'))
    : el('span', 'mod-badge mod-badge--optional', loc('modlist.optional')));
  const nexusId = asText(item.nexusId);
  if (item.source === 'backend') {
    const auto = el('span', 'mod-badge mod-badge--auto', loc('modlist.auto'));
    auto.title = loc('modlist.autoTitle');
    row.appendChild(auto);
  } else if (item.source === 'nexus' && /^[0-9]+$/.test(nexusId)) {
    // Only an all-digit id goes into the address, so the link always stays on the mod pages.
    const link = el('a', 'mod-nexus-link', loc('modlist.nexus'));
    link.title = loc('modlist.nexusTitle');
    link.setAttribute('aria-label', loc('modlist.nexusOf', { name }));
    link.tabIndex = 0;
    onActivate(link, () => electronAPI.openExternal(NEXUS_BASE + '/' + nexusId));
    row.appendChild(link);
  }
  const version = asText(item.version);
  if (version !== '') {
    const versionSpan = el('span', 'mod-version');
    setClippedText(versionSpan, 'v' + version);
    row.appendChild(versionSpan);
  }
  return row;
}

