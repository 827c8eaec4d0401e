/* Key capture: the client's hotkeys and the game's key map on the preferences tab, their key
   tables, capturing a key or mouse button, and the duplicate and conflict notices. */

const UNSUPPORTED_NOTICE_MS = 1000;

let activeCapture = null;

// KeyboardEvent.code to the DirectInput scan code the client and the game's key map use.
const KEY_TABLE = (() => {
  const rows = [];
  const add = (code, dik, label) => rows.push([code, dik, label]);
  const letters = { Q: 0x10, W: 0x11, E: 0x12, R: 0x13, T: 0x14, Y: 0x15, U: 0x16, I: 0x17, O: 0x18, P: 0x19,
    A: 0x1E, S: 0x1F, D: 0x20, F: 0x21, G: 0x22, H: 0x23, J: 0x24, K: 0x25, L: 0x26,
    Z: 0x2C, X: 0x2D, C: 0x2E, V: 0x2F, B: 0x30, N: 0x31, M: 0x32 };
  for (const [letter, dik] of Object.entries(letters)) add('Key' + letter, dik, letter);
  for (let d = 1; d <= 9; d++) add('Digit' + d, 0x01 + d, String(d));
  add('Digit0', 0x0B, '0');
  for (let f = 1; f <= 10; f++) add('F' + f, 0x3A + f, 'F' + f);
  add('F11', 0x57, 'F11');
  add('F12', 0x58, 'F12');
  const numpad = { 7: 0x47, 8: 0x48, 9: 0x49, 4: 0x4B, 5: 0x4C, 6: 0x4D, 1: 0x4F, 2: 0x50, 3: 0x51, 0: 0x52 };
  for (const [n, dik] of Object.entries(numpad)) add('Numpad' + n, dik, 'Numpad ' + n);
  add('Enter', 0x1C, 'Enter');
  add('Space', 0x39, 'Space');
  add('Tab', 0x0F, 'Tab');
  add('Backspace', 0x0E, 'Backspace');
  add('Insert', 0xD2, 'Insert');
  add('Delete', 0xD3, 'Delete');
  add('Home', 0xC7, 'Home');
  add('End', 0xCF, 'End');
  add('Pause', 0xC5, 'Pause');
  add('ShiftLeft', 0x2A, 'Left Shift');
  add('ControlLeft', 0x1D, 'Left Ctrl');
  add('AltLeft', 0x38, 'Left Alt');
  add('ShiftRight', 0x36, 'Right Shift');
  add('ControlRight', 0x9D, 'Right Ctrl');
  add('AltRight', 0xB8, 'Right Alt');
  add('CapsLock', 0x3A, 'Caps Lock');
  add('NumLock', 0x45, 'Num Lock');
  add('ScrollLock', 0x46, 'Scroll Lock');
  add('PrintScreen', 0xB7, 'Print Screen');
  add('Backquote', 0x29, 'Grave (~)');
  add('Minus', 0x0C, '-');
  add('Equal', 0x0D, '=');
  add('BracketLeft', 0x1A, '[');
  add('BracketRight', 0x1B, ']');
  add('Semicolon', 0x27, ';');
  add('Quote', 0x28, '\'');
  add('Backslash', 0x2B, '\\');
  add('Comma', 0x33, ',');
  add('Period', 0x34, '.');
  add('Slash', 0x35, '/');
  add('NumpadMultiply', 0x37, 'Numpad *');
  add('NumpadSubtract', 0x4A, 'Numpad -');
  add('NumpadAdd', 0x4E, 'Numpad +');
  add('NumpadDecimal', 0x53, 'Numpad .');
  add('NumpadDivide', 0xB5, 'Numpad /');
  add('NumpadEnter', 0x9C, 'Numpad Enter');
  add('ArrowUp', 0xC8, 'Up');
  add('ArrowDown', 0xD0, 'Down');
  add('ArrowLeft', 0xCB, 'Left');
  add('ArrowRight', 0xCD, 'Right');
  add('PageUp', 0xC9, 'Page Up');
  add('PageDown', 0xD1, 'Page Down');
  add('MetaLeft', 0xDB, 'Left Win');
  add('MetaRight', 0xDC, 'Right Win');
  add('ContextMenu', 0xDD, 'Menu');
  return rows;
})();
const KEY_BY_EVENT_CODE = new Map(KEY_TABLE.map(([code, dik, label]) => [code, { dik, label }]));
const KEY_LABEL_BY_DIK = new Map(KEY_TABLE.map(([, dik, label]) => [dik, label]));

// MouseEvent.button to code and label; left and right count only on game rows.
const MOUSE_TABLE = new Map([[1, [258, 'Middle Mouse']], [3, [259, 'Mouse 4']], [4, [260, 'Mouse 5']]]);
const GAME_MOUSE_TABLE = new Map([[0, [256, 'Left Mouse']], [2, [257, 'Right Mouse']], ...MOUSE_TABLE]);
const EXTRA_CODE_LABELS = new Map([[1, 'Esc'], [256, 'Left Mouse'], [257, 'Right Mouse'],
  [258, 'Middle Mouse'], [259, 'Mouse 4'], [260, 'Mouse 5'], [261, 'Mouse 6'], [262, 'Mouse 7'], [263, 'Mouse 8']]);

const KEY_ENTER = 28;

const SERVER_HOTKEYS = [
  { id: 'hk-chat', field: 'chatFocus', def: 20, label: 'prefs.hk.chat' },
  { id: 'hk-cursor', field: 'freeCursor', def: 64, label: 'prefs.hk.cursor' },
  { id: 'hk-voice-ptt', field: 'voicePtt', def: 47, label: 'prefs.hk.voicePtt' },
  { id: 'hk-hide-ui', field: 'hideUi', def: 59, label: 'prefs.hk.hideUi' },
  { id: 'hk-alt-interact', field: 'altInteract', def: 45, label: 'prefs.hk.altInteract' },
  { id: 'hk-emote-wheel', field: 'emoteWheel', def: 48, label: 'prefs.hk.emoteWheel' },
];

const GAME_HOTKEYS = [
  { id: 'ghk-forward', label: 'prefs.ghk.forward', event: 'Forward', def: 17 },
  { id: 'ghk-back', label: 'prefs.ghk.back', event: 'Back', def: 31 },
  { id: 'ghk-left', label: 'prefs.ghk.left', event: 'Strafe Left', def: 30 },
  { id: 'ghk-right', label: 'prefs.ghk.right', event: 'Strafe Right', def: 32 },
  { id: 'ghk-left-hand', label: 'prefs.ghk.leftHand', event: 'Left Attack/Block', def: 257 },
  { id: 'ghk-right-hand', label: 'prefs.ghk.rightHand', event: 'Right Attack/Block', def: 256 },
  { id: 'ghk-activate', label: 'prefs.ghk.activate', event: 'Activate', def: 18 },
  { id: 'ghk-ready', label: 'prefs.ghk.ready', event: 'Ready Weapon', def: 19 },
  { id: 'ghk-menu', label: 'prefs.ghk.menu', event: 'Tween Menu', def: 15 },
  { id: 'ghk-pov', label: 'prefs.ghk.pov', event: 'Toggle POV', def: 33 },
  { id: 'ghk-jump', label: 'prefs.ghk.jump', event: 'Jump', def: 57 },
  { id: 'ghk-sprint', label: 'prefs.ghk.sprint', event: 'Sprint', def: 56 },
  { id: 'ghk-shout', label: 'prefs.ghk.power', event: 'Shout', def: 44 },
  { id: 'ghk-sneak', label: 'prefs.ghk.sneak', event: 'Sneak', def: 29 },
  { id: 'ghk-run', label: 'prefs.ghk.run', event: 'Run', def: 42 },
  { id: 'ghk-always-run', label: 'prefs.ghk.alwaysRun', event: 'Toggle Always Run', def: 58 },
  { id: 'ghk-automove', label: 'prefs.ghk.automove', event: 'Auto-Move', def: 46 },
  { id: 'ghk-favorites', label: 'prefs.ghk.favorites', event: 'Favorites', def: 16 },
  { id: 'ghk-journal', label: 'prefs.ghk.journal', event: 'Journal', def: 36 },
  { id: 'ghk-system', label: 'prefs.ghk.system', event: 'Pause', def: 1 },
  { id: 'ghk-inventory', label: 'prefs.ghk.inventory', event: 'Quick Inventory', def: 23 },
  { id: 'ghk-magic', label: 'prefs.ghk.magic', event: 'Quick Magic', def: 25 },
  { id: 'ghk-stats', label: 'prefs.ghk.stats', event: 'Quick Stats', def: 53 },
  { id: 'ghk-map', label: 'prefs.ghk.map', event: 'Quick Map', def: 50 },
];

// Keys the client binds itself. Enter always focuses the chat; the movement keys cancel an emote,
// which only matters when a server hotkey sits on them.
const CLIENT_FIXED_KEYS = [
  { code: 28, label: 'prefs.hk.chat', allRows: true },
  ...[17, 30, 31, 32, 57, 19].map((code) => ({ code, label: 'prefs.hk.emoteCancel', allRows: false })),
];

function labelForCode(code) {
  if (code === 0) return loc('prefs.hk.none');
  if (KEY_LABEL_BY_DIK.has(code)) return KEY_LABEL_BY_DIK.get(code);
  if (EXTRA_CODE_LABELS.has(code)) return EXTRA_CODE_LABELS.get(code);
  return '0x' + Number(code).toString(16);
}

function isGameRow(button) {
  return button.id.startsWith('ghk-');
}

function codeOf(button) {
  const code = Number(button.dataset.code);
  return Number.isFinite(code) ? code : 0;
}

function setKey(button, code) {
  const value = typeof code === 'number' && Number.isFinite(code) ? code : 0;
  button.dataset.code = String(value);
  button.textContent = labelForCode(value);
  showHotkeyConflict();
}

function buildHotkeyTables() {
  const rows = $('ghk-rows');
  for (const row of GAME_HOTKEYS) {
    const group = el('div', 'settings-group');
    group.appendChild(el('label', 'setting-label', loc(row.label)));
    const button = el('button', 'setting-input hotkey-btn');
    button.type = 'button';
    button.id = row.id;
    group.appendChild(button);
    rows.appendChild(group);
  }
  for (const button of document.querySelectorAll('.hotkey-btn')) {
    // Named by what the key does, then the key: the label before it and its own text.
    const label = button.previousElementSibling;
    label.id = button.id + '-label';
    button.setAttribute('aria-labelledby', label.id + ' ' + button.id);
    button.setAttribute('aria-describedby', isGameRow(button) ? 'ghk-save-error' : 'hk-save-error');
    button.dataset.code = '0';
    button.textContent = labelForCode(0);
    button.addEventListener('click', () => startCapture(button));
  }
  window.addEventListener('blur', () => endCapture(true));
}

function startCapture(button) {
  endCapture(true);
  const game = isGameRow(button);
  const canUnbind = !game && button.id !== 'hk-alt-interact';
  const prompt = loc(canUnbind ? 'prefs.hk.pressUnbind' : 'prefs.hk.press');
  const capture = {
    button, previous: codeOf(button), onKey: null, onMouse: null, onContext: null, noticeTimer: null, prompt,
  };

  capture.onKey = (e) => {
    e.preventDefault();
    e.stopImmediatePropagation();
    if (e.code === 'Escape') {
      endCapture(true);
    } else if (e.code === 'Backspace' && !game) {
      swallowKeyUp(e.code);
      endCapture(!canUnbind);
      if (canUnbind) {
        setKey(button, 0);
        saveHotkeys(button);
      }
    } else if (KEY_BY_EVENT_CODE.has(e.code)) {
      swallowKeyUp(e.code);
      endCapture(false);
      setKey(button, KEY_BY_EVENT_CODE.get(e.code).dik);
      saveHotkeys(button);
    } else {
      clearTimeout(capture.noticeTimer);
      button.textContent = loc('prefs.hk.unsupported');
      capture.noticeTimer = setTimeout(() => {
        capture.noticeTimer = null;
        if (activeCapture === capture) button.textContent = prompt;
      }, UNSUPPORTED_NOTICE_MS);
    }
  };

  capture.onMouse = (e) => {
    // A release on the dialog's close button or outside the box closes the dialog, never binds.
    const closing = e.target === $('modal-settings') || (e.target instanceof Node && $('modal-close').contains(e.target));
    const known = closing ? undefined : (game ? GAME_MOUSE_TABLE : MOUSE_TABLE).get(e.button);
    const onButton = e.target instanceof Node && button.contains(e.target);
    if (known) {
      e.preventDefault();
      e.stopImmediatePropagation();
      endCapture(false);
      swallowNextClick();
      setKey(button, known[0]);
      saveHotkeys(button);
    } else {
      endCapture(true);
      // Cancelling on the button itself must not start a fresh capture through its click.
      if (onButton) swallowNextClick();
    }
  };

  activeCapture = capture;
  button.classList.add('hotkey-btn--capturing');
  button.textContent = prompt;
  button.title = prompt;
  window.addEventListener('keydown', capture.onKey, true);
  window.addEventListener('mouseup', capture.onMouse, true);
  capture.onContext = (e) => e.preventDefault();
  window.addEventListener('contextmenu', capture.onContext, true);
}

let swallowTimer = null;
function swallowClick(e) {
  e.preventDefault();
  e.stopImmediatePropagation();
  releaseSwallow();
}
function releaseSwallow() {
  window.removeEventListener('click', swallowClick, true);
  window.removeEventListener('auxclick', swallowClick, true);
  clearTimeout(swallowTimer);
  swallowTimer = null;
}
// The click that follows a captured button release belongs to the capture, not to the page.
function swallowNextClick() {
  releaseSwallow();
  window.addEventListener('click', swallowClick, true);
  window.addEventListener('auxclick', swallowClick, true);
  swallowTimer = setTimeout(releaseSwallow, 0);
}

function endCapture(restore) {
  const capture = activeCapture;
  if (!capture) return;
  activeCapture = null;
  window.removeEventListener('keydown', capture.onKey, true);
  window.removeEventListener('mouseup', capture.onMouse, true);
  // The context menu of a right-button release that ended the capture arrives just after it.
  setTimeout(() => window.removeEventListener('contextmenu', capture.onContext, true), 0);
  clearTimeout(capture.noticeTimer);
  capture.noticeTimer = null;
  capture.button.classList.remove('hotkey-btn--capturing');
  capture.button.removeAttribute('title');
  if (restore) setKey(capture.button, capture.previous);
  // The focus stays on the key's button, where the player goes on from (its released key's keyup
  // is swallowed, so it does not press the button again).
  if (focusAllowedOn(capture.button) && capture.button.isConnected) capture.button.focus({ preventScroll: true });
  resumeTabFrom(capture.button);
}

// The keyup of the key just bound belongs to the capture: on the focused button, Space's would
// press it and start another capture.
function swallowKeyUp(code) {
  const up = (e) => {
    if (e.code !== code) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    window.removeEventListener('keyup', up, true);
  };
  window.addEventListener('keyup', up, true);
}

// Saves of one kind go out one at a time, the newest values last: two in flight at once may be
// carried out in either order, and the older keys would stay on disk. Values that arrive while a
// save runs replace any still waiting, so only the newest follows it.
const saveQueues = new Map();
function queueSave(send, values) {
  let queue = saveQueues.get(send);
  if (!queue) {
    queue = { busy: false, waiting: undefined };
    saveQueues.set(send, queue);
  }
  queue.waiting = values;
  if (queue.busy) return;
  const next = () => {
    const v = queue.waiting;
    queue.waiting = undefined;
    queue.busy = true;
    send(v).catch(() => {}).then(() => {
      queue.busy = false;
      if (queue.waiting !== undefined) next();
    });
  };
  next();
}

// A hotkey save's answer, read like every other save's: a refused one shows what the file holds
// again, with the reason under the keys; one that held takes an older reason away. Only the last
// save of a kind speaks: an answer with a newer save waiting behind it is left to that one.
async function sentHotkeys(kind, send, values, noticeId, reload, fallbackKey) {
  let error;
  try {
    const res = await send(values);
    error = isObject(res) && res.ok === true ? '' : (isObject(res) ? asText(res.error) : '') || loc(fallbackKey);
  } catch (err) {
    error = errorText(err) || loc(fallbackKey);
  }
  if (saveQueues.get(kind).waiting !== undefined) return;
  if (error !== '') await reload().catch(() => {});
  showNotice(noticeId, error);
  if (error !== '' && modalOpen()) $(noticeId).scrollIntoView({ block: 'nearest' });
}

const saveGameHotkeys = (keys) => sentHotkeys(saveGameHotkeys, electronAPI.gameHotkeysSave, keys, 'ghk-save-error',
  loadGameHotkeys, 'prefs.ghk.saveError');
const saveServerHotkeys = (h) => sentHotkeys(saveServerHotkeys, electronAPI.hotkeysSave, h, 'hk-save-error',
  loadServerHotkeys, 'prefs.hk.saveError');

function saveHotkeys(button) {
  if (isGameRow(button)) {
    // The key map was not read: what the buttons show is not the file's, and saving it would
    // write over the player's keys.
    if (!gameHotkeysRead) return;
    const keys = {};
    for (const row of GAME_HOTKEYS) {
      const code = codeOf($(row.id));
      if (code > 0) keys[row.event] = code;
    }
    queueSave(saveGameHotkeys, keys);
    return;
  }
  // The same for the client's file: the keys shown would be defaults, not the player's.
  if (!serverHotkeysRead) return;
  const chat = codeOf($('hk-chat'));
  const chatFocus = [KEY_ENTER];
  if (chat > 0 && chat !== KEY_ENTER) chatFocus.push(chat);
  const h = { chatFocus };
  for (const hk of SERVER_HOTKEYS) {
    if (hk.field !== 'chatFocus') h[hk.field] = codeOf($(hk.id));
  }
  queueSave(saveServerHotkeys, h);
}

function showHotkeyConflict() {
  const alt = codeOf($('hk-alt-interact'));
  const clash = alt > 0 && alt === codeOf($('ghk-activate'));
  const conflict = clash ? loc('prefs.hk.conflict') : '';
  if ($('hk-conflict').textContent !== conflict) $('hk-conflict').textContent = conflict;
  $('hk-conflict').hidden = !clash;
  // Each key's button is described by what it clashes with, beside its save's refusal.
  const notes = new Map();
  const note = (button, id) => {
    if (!button) return;
    if (!notes.has(button)) notes.set(button, []);
    if (!notes.get(button).includes(id)) notes.get(button).push(id);
  };
  if (clash) {
    note($('hk-alt-interact'), 'hk-conflict');
    note($('ghk-activate'), 'hk-conflict');
  }

  const uses = new Map();
  const buttons = SERVER_HOTKEYS.map((h) => $(h.id)).concat(GAME_HOTKEYS.map((g) => $(g.id)));
  for (const button of buttons) {
    if (!button) continue;
    const code = codeOf(button);
    if (code <= 0) continue;
    if (!uses.has(code)) uses.set(code, { server: false, game: false, names: new Set() });
    const use = uses.get(code);
    if (isGameRow(button)) use.game = true;
    else use.server = true;
    const label = button.previousElementSibling;
    use.names.add(label ? label.textContent : button.id);
  }
  const serverList = [];
  const gameList = [];
  for (const [code, use] of uses) {
    for (const fixed of CLIENT_FIXED_KEYS) {
      if (fixed.code === code && (fixed.allRows || use.server)) use.names.add(loc(fixed.label));
    }
    if (use.names.size < 2) continue;
    if (clash && code === alt && use.names.size === 2) continue;
    const text = labelForCode(code) + ' (' + Array.from(use.names).join(', ') + ')';
    if (use.server) serverList.push(text);
    if (use.game) gameList.push(text);
    for (const button of buttons) {
      if (button && codeOf(button) === code) note(button, isGameRow(button) ? 'ghk-duplicate' : 'hk-duplicate');
    }
  }
  showDuplicateList($('hk-duplicate'), serverList);
  showDuplicateList($('ghk-duplicate'), gameList);
  for (const button of buttons) {
    if (!button) continue;
    const ids = [isGameRow(button) ? 'ghk-save-error' : 'hk-save-error'].concat(notes.get(button) || []);
    if (button.getAttribute('aria-describedby') !== ids.join(' ')) button.setAttribute('aria-describedby', ids.join(' '));
  }
}

// A live region: its text set only when it changes, so a clash is read out once.
function showDuplicateList(node, list) {
  node.hidden = list.length === 0;
  const text = list.length ? loc('prefs.hk.duplicate', { list: list.join('; ') }) : '';
  if (node.textContent !== text) node.textContent = text;
}

