// The launcher page's behaviour, one file per panel or flow. The build joins these files, in the
// order listed in files.txt, into the one renderer.js the page loads (its digest is in the content
// security policy). Every file owns the state it declares at its top: other files read it, and
// change it only through the owner's functions. Outside text enters the page as text only.
'use strict';

/* Helpers shared by every part of the page. */

const $ = (id) => document.getElementById(id);

// Outside values become display text; objects never turn into "[object Object]".
function asText(v) {
  if (v === null || v === undefined) return '';
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return '';
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// A picture from outside (an avatar, a news image). One that fails to load (offline, moved, not a
// picture) gives way to what its place shows without a picture, or to nothing: never the
// browser's broken-image sign.
function outsideImage(className, src, alt, fallback, lazy = false) {
  const img = el('img', className);
  img.alt = alt;
  if (lazy) img.loading = 'lazy';
  img.addEventListener('error', () => {
    if (fallback) img.replaceWith(fallback());
    else img.remove();
  }, { once: true });
  img.src = src;
  return img;
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function setTitle(node, text) {
  if (text) node.title = text;
  else node.removeAttribute('title');
}

// Text that may be longer than its place is cut with an ellipsis by the style sheet; the whole
// text stays readable as the tooltip.
function setClippedText(node, text) {
  node.textContent = text;
  setTitle(node, node.textContent);
}

// A button disabled while it has the focus takes it back when it is enabled again, unless the
// focus went elsewhere meanwhile: a disabled button drops the focus to the page, and the
// keyboard player would otherwise have to find the way back. The claim ends once the focus lands
// anywhere else or a modal dialog opens: a later blank spot under the body (a click in the dialog
// that takes no focus) is not the player going back to that button.
let focusOnEnable = null;

// The open modal dialog's overlay, or null. While one is open nothing outside it may take the
// focus: the page under it is inert, and a control there would act unseen on Enter.
function openModalLayer() {
  return document.querySelector('.modal-overlay:not([hidden])');
}

// True when node may take the focus now: nothing modal stands over it.
function focusAllowedOn(node) {
  const layer = openModalLayer();
  return layer === null || layer.contains(node);
}

// Called when a modal dialog opens: a button that gave the focus up before it was opened no
// longer has the player's focus to take back.
function forgetFocusOnEnable() {
  focusOnEnable = null;
}

function watchFocusClaims() {
  document.addEventListener('focusin', (e) => {
    if (focusOnEnable && e.target !== focusOnEnable) focusOnEnable = null;
  });
}

function setDisabled(button, disabled) {
  if (disabled) {
    if (document.activeElement === button) focusOnEnable = button;
    button.disabled = true;
    return;
  }
  button.disabled = false;
  if (focusOnEnable !== button) return;
  focusOnEnable = null;
  const active = document.activeElement;
  if ((!active || active === document.body) && focusAllowedOn(button)) button.focus();
}

// The control the player last acted on: the one with the focus, or a button that gave the focus
// up when it was disabled on the way and has not taken it back yet.
function focusOwner() {
  const active = document.activeElement;
  if ((!active || active === document.body) && focusOnEnable && focusOnEnable.isConnected) return focusOnEnable;
  return active instanceof HTMLElement && active !== document.body ? active : null;
}

// Gives the focus back to node; a node still disabled takes it once it is enabled again. Under an
// open modal dialog a node outside it takes nothing.
function returnFocusTo(node) {
  if (!node || !node.isConnected || !focusAllowedOn(node)) return;
  if (node.disabled) focusOnEnable = node;
  else node.focus();
}

// True when the player's focus is inside node: on a control there, or on one there that gave it
// up when it was disabled and has not taken it back yet.
function focusWithin(node) {
  const owner = focusOwner();
  return owner !== null && node.contains(owner);
}

// Once a part of the page was rebuilt under the player's focus (a sign-in widget, a panel), the
// control that took the place of the one they used takes the focus, so the next Tab goes on from
// there rather than from the top of the page.
function focusRebuilt(target) {
  if (focusOnEnable && !focusOnEnable.isConnected) focusOnEnable = null;
  returnFocusTo(target);
}

// A link-like control acts on a click and on Enter, the way a link does.
function onActivate(node, action) {
  node.addEventListener('click', (e) => {
    e.preventDefault();
    action(e);
  });
  node.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    action(e);
  });
}

// True when the content of a closed <details> holds node: the browser may still give it boxes,
// but it cannot take the focus. A closed section's own summary stays reachable.
function inClosedSection(node) {
  for (let d = node.closest('details:not([open])'); d; d = d.parentElement && d.parentElement.closest('details:not([open])')) {
    const summary = d.querySelector(':scope > summary');
    if (!summary || !summary.contains(node)) return true;
  }
  return false;
}

// True when node is shown where the focus could reach it: it has boxes, is visible, and is not in
// a hidden, inert or closed part of the page.
function shownForFocus(node) {
  if (node.getClientRects().length === 0) return false;
  if (node.closest('[hidden], [inert]') || inClosedSection(node)) return false;
  return getComputedStyle(node).visibility === 'visible';
}

// True when node can take the focus now: in the order, enabled and shown.
function canTakeFocus(node) {
  if (node.tabIndex < 0 || node.matches(':disabled')) return false;
  return shownForFocus(node);
}

// Tab stops once in a group of radio buttons, on the chosen one.
function radioPassedOver(node) {
  if (node.type !== 'radio' || node.checked || node.name === '') return false;
  return Array.from(node.getRootNode().querySelectorAll('input[type="radio"]'))
    .some((r) => r.checked && r.name === node.name && r.form === node.form);
}

const CONTROL_SELECTOR = 'button, input, select, textarea, a[tabindex], a[href], summary, [tabindex]';

// The browser makes a box that the player can scroll a Tab stop of its own when nothing inside it
// takes the focus (a console full of lines), so the keyboard can scroll it too. A tabindex of its
// own decides instead, and a scroller that has the focus keeps it whatever comes in.
function isFocusScroller(node) {
  const overY = node.scrollHeight > node.clientHeight;
  const overX = node.scrollWidth > node.clientWidth;
  if (!overY && !overX) return false;
  const st = getComputedStyle(node);
  const scrolls = (overflow) => overflow === 'auto' || overflow === 'scroll';
  if (!(overY && scrolls(st.overflowY)) && !(overX && scrolls(st.overflowX))) return false;
  if (!shownForFocus(node)) return false;
  if (document.activeElement === node) return true;
  return !Array.from(node.querySelectorAll('*')).some(isTabStop);
}

function isTabStop(node) {
  return node.matches(CONTROL_SELECTOR) ? canTakeFocus(node) : isFocusScroller(node);
}

// The places inside root that Tab reaches now, in document order: the controls, and the
// scrollers the browser adds.
function tabbableIn(root) {
  return Array.from(root.querySelectorAll('*')).filter((n) => isTabStop(n) && !radioPassedOver(n));
}

// The text of a rejected command: the shell rejects with the native side's finished message.
function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return asText(err);
}

// The answer of a reading command, or null when the call itself was refused (a command the
// native side does not serve, a broken bridge): panels then show their unreachable state
// instead of staying blank.
async function answerOrNull(call) {
  try {
    return await call();
  } catch (err) {
    return null;
  }
}

function clamp01(x) {
  return Math.min(1, Math.max(0, x));
}

// The warning strip under the PLAY button's left edge. It is a live region, read out when its
// text changes: politely for a state or a step, at once (an alert) for a failure. A text set
// again unchanged is not news: the region is left alone, so nothing is read out twice.
function showWarning(text, urgent = false) {
  if (alertHeldBack(text, urgent)) return;
  const strip = $('connect-warning');
  setStripUrgency(strip, urgent);
  if (strip.textContent !== text) setClippedText(strip, text);
  strip.classList.add('visible');
  strip.classList.toggle('connect-warning--error', text !== '' && text === standingWarning);
  mirrorStrip();
}

// A notice in the dialog that says what the strip's present text says, tied to the field it
// concerns: the dialog's copy then leaves it to that notice, so it is heard once. Any later text
// in the strip ends it.
let stripSaidBy = null;
let stripSaidText = '';

// While the settings dialog is open the page under it is inert, the strip with it: the dialog
// holds the strip's text in a live region of its own, of the same kind, so that PLAY's reason
// for opening it and a failure meanwhile reach the player there.
function mirrorStrip() {
  const strip = $('connect-warning');
  const copy = $('modal-warning');
  const role = strip.getAttribute('role');
  if (copy.getAttribute('role') !== role) {
    copy.setAttribute('role', role);
    copy.setAttribute('aria-live', strip.getAttribute('aria-live'));
  }
  if (stripSaidBy !== null && stripSaidText !== strip.textContent) stripSaidBy = null;
  const text = strip.classList.contains('visible') && stripSaidBy === null ? strip.textContent : '';
  if (copy.textContent !== text) copy.textContent = text;
  copy.hidden = text === '';
  placeNoticeCommand();
}

// A text whose words the dialog's notice says for the field it concerns (see stripSaidBy).
function showWarningSaidBy(text, notice) {
  stripSaidBy = notice;
  stripSaidText = text;
  showWarning(text);
}

// A failure the player should hear about at once.
function showError(text) {
  showWarning(text, true);
}

// The kind is set before the text, so that the text arrives in a region of the right kind.
function setStripUrgency(strip, urgent) {
  const role = urgent ? 'alert' : 'status';
  if (strip.getAttribute('role') === role) return;
  strip.setAttribute('role', role);
  strip.setAttribute('aria-live', urgent ? 'assertive' : 'polite');
}

// The strip stands on the bar, over the bottom of the main area: the main area ends above it,
// so it never covers the news or the mod list, however many lines it takes.
function watchWarningStrip() {
  const strip = $('connect-warning');
  const command = $('strip-command');
  const observer = new ResizeObserver(() => {
    const height = strip.classList.contains('visible') ? strip.getBoundingClientRect().height : 0;
    const under = command.hidden ? 0 : command.getBoundingClientRect().height;
    document.documentElement.style.setProperty('--strip-command-h', under + 'px');
    document.documentElement.style.setProperty('--strip-h', (height + under) + 'px');
  });
  observer.observe(strip);
  observer.observe(command);
}

// A text that stands in the strip while its cause lasts (the settings file could not be read):
// whatever passes through the strip meanwhile, the strip comes back to it rather than going blank.
let standingWarning = '';

function standWarning(text) {
  const before = standingWarning;
  standingWarning = text;
  if (before !== '' && before !== text && warningText() === before) clearWarning();
}

// An alert that must be heard whole (what a sign-in could not keep) stands until the player acts
// or another alert comes: a state's text meanwhile (the server's access, read just after) waits
// behind it, and is shown at the player's next key or click.
let heldAlert = '';
let behindHeldAlert = null;

function showHeldError(text) {
  heldAlert = text;
  behindHeldAlert = null;
  showError(text);
}

// True when text (null: the strip cleared) waits behind the held alert.
function alertHeldBack(text, urgent) {
  if (heldAlert === '' || warningText() !== heldAlert) return false;
  if (text === heldAlert) return true;
  if (urgent) {
    heldAlert = '';
    return false;
  }
  behindHeldAlert = text;
  return true;
}

function releaseHeldAlert() {
  if (heldAlert === '') return;
  heldAlert = '';
  const behind = behindHeldAlert;
  behindHeldAlert = null;
  if (behind === '' || behind === null) return behind === '' ? clearWarning() : undefined;
  showWarning(behind);
}
document.addEventListener('pointerdown', releaseHeldAlert, true);
document.addEventListener('keydown', releaseHeldAlert, true);

function clearWarning() {
  if (alertHeldBack('', false)) return;
  const strip = $('connect-warning');
  if (standingWarning !== '') {
    // The settings could not be used: an error for as long as it stands.
    showError(standingWarning);
    return;
  }
  strip.classList.remove('visible', 'connect-warning--error');
  if (strip.textContent !== '') strip.textContent = '';
  strip.removeAttribute('title');
  setStripUrgency(strip, false);
  mirrorStrip();
}

function warningText() {
  return $('connect-warning').textContent;
}
