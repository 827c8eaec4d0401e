// The page's message lookup over window.EN_LOC, the same English catalogue the native side uses.
'use strict';

function locOwn(node, name) {
  return node !== null && typeof node === 'object' && Object.prototype.hasOwnProperty.call(node, name)
    ? node[name]
    : undefined;
}

// A missing key, a group or a path through a text gives the key back, so a gap shows as its key.
// Placeholders are looked up as own members only and inserted through a function, so values
// holding "$&" or names such as "constructor" come out literally.
function loc(key, vars) {
  let node = window.EN_LOC;
  for (const part of String(key).split('.')) node = locOwn(node, part);
  if (typeof node !== 'string') return key;
  if (vars === undefined || vars === null) return node;
  return node.replace(/\{(\w+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : whole);
}

// Fills the markup's fixed texts. data-loc-html is honoured for catalogue texts only; the page
// never routes outside text through it.
function applyLoc(root) {
  const scope = root || document;
  const pick = (attr) => {
    const found = Array.from(scope.querySelectorAll('[' + attr + ']'));
    if (scope.nodeType === 1 && scope.hasAttribute(attr)) found.unshift(scope);
    return found;
  };
  for (const el of pick('data-loc')) el.textContent = loc(el.getAttribute('data-loc'));
  for (const el of pick('data-loc-html')) el.innerHTML = loc(el.getAttribute('data-loc-html'));
  for (const el of pick('data-loc-title')) el.title = loc(el.getAttribute('data-loc-title'));
  for (const el of pick('data-loc-placeholder')) el.placeholder = loc(el.getAttribute('data-loc-placeholder'));
  for (const el of pick('data-loc-label')) el.setAttribute('aria-label', loc(el.getAttribute('data-loc-label')));
}

document.addEventListener('DOMContentLoaded', () => applyLoc());
