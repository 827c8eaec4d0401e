/* Preferences: graphics and field of view, and loading the whole preferences tab. */

const RESOLUTIONS = [
  ['16:9', ['1280x720', '1366x768', '1600x900', '1920x1080', '2560x1440', '3200x1800', '3840x2160']],
  ['16:10', ['1280x800', '1440x900', '1680x1050', '1920x1200', '2560x1600']],
  ['21:9', ['2560x1080', '3440x1440', '3840x1600', '5120x2160']],
  ['32:9', ['3840x1080', '5120x1440']],
  ['4:3', ['1024x768', '1280x960', '1600x1200']],
];

const GFX_SELECTS = [
  ['gfx-texquality', 'texQuality'],
  ['gfx-aa', 'aa'],
  ['gfx-shadowquality', 'shadowQuality'],
  ['gfx-decals', 'decals'],
  ['gfx-godrays', 'godrays'],
  ['gfx-distant', 'distantDetail'],
  ['gfx-fade', 'objectFade'],
];
const GFX_TOGGLES = [
  ['gfx-ssr', 'ssr'], ['gfx-ao', 'ao'], ['gfx-precip', 'precip'],
  ['gfx-snow', 'snow'], ['gfx-lensflare', 'lensFlare'], ['gfx-hdr64', 'hdr64'],
];

function parseResolution(text) {
  const m = /^([0-9]+)x([0-9]+)$/.exec(asText(text));
  if (!m) return null;
  const w = Number(m[1]);
  const h = Number(m[2]);
  return w > 0 && h > 0 ? { w, h } : null;
}

function aspectQuotient(name) {
  const [a, b] = name.split(':').map(Number);
  return a / b;
}

function aspectOf(w, h) {
  const q = w / h;
  let best = RESOLUTIONS[0][0];
  let bestDiff = Infinity;
  for (const [name] of RESOLUTIONS) {
    const diff = Math.abs(aspectQuotient(name) - q);
    if (diff < bestDiff) {
      best = name;
      bestDiff = diff;
    }
  }
  return best;
}

function fillResolutions(current) {
  const aspect = $('gfx-aspect').value;
  const entry = RESOLUTIONS.find(([name]) => name === aspect);
  const list = entry ? entry[1].slice() : [];
  const parsed = parseResolution(current);
  if (parsed && aspectOf(parsed.w, parsed.h) === aspect && !list.includes(current)) list.unshift(current);
  const select = $('gfx-resolution');
  select.replaceChildren();
  for (const res of list) {
    const option = el('option', '', res.replace('x', ' \u00D7 '));
    option.value = res;
    select.appendChild(option);
  }
  select.value = list.includes(current) ? current : list[list.length - 1];
}

// A value that no option has keeps the current choice; an empty select would save an empty text.
function setSelectValue(select, value) {
  const text = asText(value);
  if (text !== '' && Array.from(select.options).some((o) => o.value === text)) select.value = text;
}

function lockGfx() {
  const locked = !mo2Selected();
  const ids = ['gfx-windowmode', 'gfx-aspect', 'gfx-resolution', 'gfx-invert-y']
    .concat(GFX_SELECTS.map(([id]) => id), GFX_TOGGLES.map(([id]) => id));
  for (const id of ids) setDisabled($(id), locked);
  $('gfx-mo2-off').hidden = !locked;
  // The locked controls take no focus; the section's heading, which does, carries the reason,
  // and the reason the file could not be read.
  const why = (locked && !$('gfx-grid').hidden ? ['gfx-mo2-off'] : []).concat($('gfx-load-error').hidden ? [] : ['gfx-load-error']);
  if (why.length > 0) $('gfx-summary').setAttribute('aria-describedby', why.join(' '));
  else $('gfx-summary').removeAttribute('aria-describedby');
}

// The number of the latest graphics save: an older save's answer is not the controls'.
let graphicsSaveTurn = 0;

// The answer of a graphics save: '' when it held, else why not (a refused one may say nothing).
function graphicsRefusal(res, fallbackKey) {
  if (isObject(res) && res.ok === true) return '';
  const error = isObject(res) ? asText(res.error) : '';
  return error !== '' ? error : loc(fallbackKey);
}

// A graphics save refused: the controls show what the file holds again, the reason under them.
async function graphicsSaved(turn, error, noticeId) {
  if (turn !== graphicsSaveTurn) return;
  if (error !== '') await loadGraphics();
  if (turn !== graphicsSaveTurn) return;
  showNotice(noticeId, error);
  if (error !== '' && modalOpen()) $(noticeId).scrollIntoView({ block: 'nearest' });
}

// control: the one the player changed; a refusal is said beside it, where they look.
async function saveGraphics(control) {
  // The grid shows what the save sends: hidden (no file yet), nothing of it was seen.
  if ($('gfx-windowmode').disabled || !graphicsRead || $('gfx-grid').hidden) return;
  const place = control instanceof HTMLElement ? control.closest('.settings-group, label') : null;
  if (place) place.after($('gfx-save-error'));
  const [width, height] = $('gfx-resolution').value.split('x');
  const g = {
    windowMode: $('gfx-windowmode').value,
    width: width || '',
    height: height || '',
    invertY: $('gfx-invert-y').checked,
    fov: $('gfx-fov').value,
  };
  for (const [id, field] of GFX_SELECTS) g[field] = $(id).value;
  for (const [id, field] of GFX_TOGGLES) g[field] = $(id).checked;
  const turn = ++graphicsSaveTurn;
  let error;
  try {
    error = graphicsRefusal(await electronAPI.graphicsSave(g), 'prefs.gfx.saveError');
  } catch (err) {
    error = errorText(err) || loc('prefs.gfx.saveError');
  }
  await graphicsSaved(turn, error, 'gfx-save-error');
}

// The readout is a live region (an output): set only when the value it shows changes.
function showFovValue() {
  const readout = $('gfx-fov-value');
  if (readout.textContent !== $('gfx-fov').value) readout.textContent = $('gfx-fov').value;
}

function wireGraphics() {
  const aspect = $('gfx-aspect');
  for (const [name] of RESOLUTIONS) {
    const option = el('option', '', name);
    option.value = name;
    aspect.appendChild(option);
  }
  aspect.value = '16:9';
  fillResolutions('1920x1080');
  aspect.addEventListener('change', () => {
    fillResolutions($('gfx-resolution').value);
    saveGraphics(aspect);
  });
  const saving = ['gfx-windowmode', 'gfx-resolution', 'gfx-invert-y']
    .concat(GFX_SELECTS.map(([id]) => id), GFX_TOGGLES.map(([id]) => id));
  for (const id of saving) $(id).addEventListener('change', (e) => saveGraphics(e.currentTarget));
  // A refused save's reason is read as the controls take the focus.
  for (const id of saving.concat(['gfx-aspect'])) $(id).setAttribute('aria-describedby', 'gfx-save-error');

  const fov = $('gfx-fov');
  fov.addEventListener('input', showFovValue);
  fov.addEventListener('change', async () => {
    showFovValue();
    if (!graphicsRead) return;
    const turn = ++graphicsSaveTurn;
    let error;
    let stored = null;
    try {
      const res = await electronAPI.graphicsSaveFov(fov.value);
      error = graphicsRefusal(res, 'prefs.gfx.fovError');
      // A refusal that says what the file holds puts that back, without reading the file again.
      if (isObject(res) && typeof res.fov === 'number' && Number.isFinite(res.fov)) stored = res.fov;
    } catch (err) {
      error = loc('prefs.gfx.fovError');
    }
    if (error !== '' && stored !== null && turn === graphicsSaveTurn) {
      fov.value = String(stored);
      showFovValue();
      showNotice('gfx-fov-error', error);
      if (modalOpen()) $('gfx-fov-error').scrollIntoView({ block: 'nearest' });
      return;
    }
    await graphicsSaved(turn, error, 'gfx-fov-error');
  });
}

// The graphics file as the page last read it: false until a reading answered, and while the file
// could not be read; nothing is saved over it meanwhile.
let graphicsRead = false;

// Fills the graphics controls from the profile's file, as it is now.
async function loadGraphics() {
  const g = await answerOrNull(electronAPI.graphicsLoad);
  const error = unreadableError(g);
  showNotice('gfx-load-error', error);
  if (error !== '') {
    graphicsRead = false;
    $('gfx-grid').hidden = true;
    $('gfx-missing').hidden = true;
    lockGfx();
  }
  if (isObject(g) && g.ok === true) {
    graphicsRead = true;
    setSelectValue($('gfx-windowmode'), asText(g.windowMode) !== '' ? g.windowMode : 'borderless');
    const current = asText(g.width) + 'x' + asText(g.height);
    const parsed = parseResolution(current);
    if (parsed) {
      $('gfx-aspect').value = aspectOf(parsed.w, parsed.h);
      fillResolutions(current);
    }
    $('gfx-invert-y').checked = g.invertY === true;
    for (const [id, field] of GFX_SELECTS) setSelectValue($(id), g[field]);
    for (const [id, field] of GFX_TOGGLES) $(id).checked = g[field] === true;
    if (typeof g.fov === 'number' && Number.isFinite(g.fov)) {
      fillFromStored('gfx-fov', String(g.fov), 'gfx-fov-error');
      showFovValue();
    }
    showNotice('gfx-save-error', '');
    $('gfx-grid').hidden = g.exists !== true;
    $('gfx-missing').hidden = g.exists === true;
    lockGfx();
  }
}

// The game's key map as the page last read it: false until a reading answered, and while the
// file could not be read; nothing is saved over it meanwhile.
let gameHotkeysRead = false;

// A reading the native side could not do now ({ok: false, error}): the section says why and
// shows no controls, so nothing of it is saved until a later reading succeeds.
function unreadableError(res) {
  if (!isObject(res) || res.ok !== false) return '';
  return asText(res.error);
}

async function loadGameHotkeys() {
  const gk = await electronAPI.gameHotkeysLoad();
  const error = unreadableError(gk);
  showNotice('ghk-load-error', error);
  gameHotkeysRead = isObject(gk) && gk.ok === true;
  const gkShown = gameHotkeysRead && gk.exists === true;
  $('ghk-grid').hidden = !gkShown;
  $('ghk-missing').hidden = gkShown || error !== '';
  if (gameHotkeysRead) {
    const keys = isObject(gk.keys) ? gk.keys : {};
    for (const row of GAME_HOTKEYS) {
      const code = Object.prototype.hasOwnProperty.call(keys, row.event) ? keys[row.event] : null;
      // 0: the player freed the control, and it stays free (a save sends only bound rows); a
      // control the map does not name shows its default.
      setKey($(row.id), typeof code === 'number' && code >= 0 ? code : row.def);
    }
  } else if (activeCapture && isGameRow(activeCapture.button)) {
    endCapture(true);
  }
}

async function loadGameSettingsTab() {
  try {
    await loadGraphics();
    await loadGameHotkeys();
    await loadServerHotkeys();
  } catch (err) {
    // The tab is best effort: a failed load leaves the remaining controls as they were.
  }
}

// The client's hotkeys file as the page last read it: false until a reading answered, and while
// the file could not be read; nothing is saved over it meanwhile.
let serverHotkeysRead = false;

async function loadServerHotkeys() {
  const hk = await electronAPI.hotkeysLoad();
  const error = unreadableError(hk);
  showNotice('hk-load-error', error);
  serverHotkeysRead = isObject(hk) && hk.ok === true;
  const hkShown = serverHotkeysRead && hk.exists === true;
  $('hk-grid').hidden = !hkShown;
  $('hk-missing').hidden = hkShown || error !== '';
  if (!serverHotkeysRead && activeCapture && !isGameRow(activeCapture.button)) endCapture(true);
  if (serverHotkeysRead) {
    let chat = 20;
    if (Array.isArray(hk.chatFocus)) {
      const other = hk.chatFocus.find((c) => c !== KEY_ENTER);
      if (other !== undefined) chat = other;
      else if (hk.chatFocus.length > 0) chat = hk.chatFocus[0];
    }
    setKey($('hk-chat'), chat);
    for (const h of SERVER_HOTKEYS) {
      if (h.field === 'chatFocus') continue;
      const v = hk[h.field];
      setKey($(h.id), v === null || v === undefined ? h.def : v);
    }
  }
}

