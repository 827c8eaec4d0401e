/* Preferences: Discord presence and voice chat (devices, activation, the microphone test). */

let voipTest = null;
const voip = { input: '', output: '', activation: 'ptt', thresholdDb: -40, gainDb: 0, outputVolume: 100 };

const VOIP_MIN_DB = -60;
const GAIN_MIN_DB = -20;
const GAIN_SPAN_DB = 40;
const VOIP_FFT = 1024;

function roundHalfUp(x) {
  return Math.round(x) + 0;
}

function applyVoiceSettings(v) {
  const s = isObject(v) ? v : {};
  voip.input = typeof s.voiceInputDevice === 'string' ? s.voiceInputDevice : '';
  voip.output = typeof s.voiceOutputDevice === 'string' ? s.voiceOutputDevice : '';
  voip.activation = s.voiceActivation === 'vad' ? 'vad' : 'ptt';
  voip.thresholdDb = typeof s.voiceThresholdDb === 'number' ? s.voiceThresholdDb : -40;
  voip.gainDb = typeof s.voiceGainDb === 'number' ? s.voiceGainDb : 0;
  voip.outputVolume = typeof s.voiceOutputVolume === 'number' ? s.voiceOutputVolume : 100;
  // A running test already knows the devices; keep them instead of blanking the lists.
  fillVoipDevices(voipTest && voipTest.devices ? voipTest.devices : []);
  renderVoip();
}

function renderVoip() {
  $('voip-ptt').checked = voip.activation === 'ptt';
  $('voip-vad').checked = voip.activation === 'vad';
  $('voip-threshold-row').hidden = voip.activation !== 'vad';
  const threshold = $('voip-threshold');
  threshold.style.left = (clamp01((voip.thresholdDb - VOIP_MIN_DB) / -VOIP_MIN_DB) * 100) + '%';
  threshold.setAttribute('aria-valuenow', String(voip.thresholdDb));
  threshold.setAttribute('aria-valuetext', voip.thresholdDb + ' dB');
  $('voip-threshold-value').textContent = voip.thresholdDb + ' dB';
  const gain = $('voip-gain');
  const gainText = (voip.gainDb > 0 ? '+' : '') + voip.gainDb;
  gain.style.left = (clamp01((voip.gainDb - GAIN_MIN_DB) / GAIN_SPAN_DB) * 100) + '%';
  gain.title = loc('prefs.voice.gainDb', { db: gainText });
  gain.setAttribute('aria-valuenow', String(voip.gainDb));
  gain.setAttribute('aria-valuetext', gainText + ' dB');
  if (voipTest && voipTest.gain) voipTest.gain.gain.value = Math.pow(10, voip.gainDb / 20);
  $('voip-output-volume').value = String(voip.outputVolume);
  // The readout is a live region (an output): set only when the value it shows changes.
  const volume = $('voip-output-volume-value');
  if (volume.textContent !== voip.outputVolume + '%') volume.textContent = voip.outputVolume + '%';
}

function fillVoipSelect(select, devices, kind, saved) {
  const labels = [];
  for (const d of devices) {
    if (!d || d.kind !== kind || d.deviceId === 'default' || d.deviceId === 'communications') continue;
    if (typeof d.label === 'string' && d.label !== '' && !labels.includes(d.label)) labels.push(d.label);
  }
  if (saved !== '' && !labels.includes(saved)) labels.push(saved);
  select.replaceChildren();
  const def = el('option', '', loc('prefs.voice.systemDefault'));
  def.value = '';
  select.appendChild(def);
  for (const label of labels) {
    const option = el('option', '', label);
    option.value = label;
    select.appendChild(option);
  }
  select.value = saved;
}

function fillVoipDevices(devices) {
  fillVoipSelect($('voip-input'), devices, 'audioinput', voip.input);
  fillVoipSelect($('voip-output'), devices, 'audiooutput', voip.output);
}

function voipSectionVisible() {
  return !$('modal-settings').hidden && $('voip-collapse').open && !$('tab-settings').hidden;
}

function syncVoipTest() {
  if (voipSectionVisible()) startVoipTest();
  else stopVoipTest();
}

function releaseVoipTest(test) {
  if (test.raf) cancelAnimationFrame(test.raf);
  test.raf = 0;
  if (test.stream) for (const track of test.stream.getTracks()) track.stop();
  if (test.ctx) test.ctx.close().catch(() => {});
}

async function startVoipTest() {
  if (voipTest) return;
  const test = { stream: null, ctx: null, gain: null, analyser: null, buffer: null, raf: 0, devices: null };
  voipTest = test;
  try {
    const known = await navigator.mediaDevices.enumerateDevices();
    const match = known.find((d) => d.kind === 'audioinput' && d.label !== '' && d.label === voip.input
      && d.deviceId !== 'default' && d.deviceId !== 'communications');
    const audio = match ? { deviceId: { exact: match.deviceId } } : true;
    const stream = await navigator.mediaDevices.getUserMedia({ audio, video: false });
    test.stream = stream;
    if (voipTest !== test) {
      releaseVoipTest(test);
      return;
    }
    const ctx = new AudioContext();
    test.ctx = ctx;
    ctx.resume().catch(() => {});
    const source = ctx.createMediaStreamSource(stream);
    test.gain = ctx.createGain();
    test.analyser = ctx.createAnalyser();
    test.analyser.fftSize = VOIP_FFT;
    source.connect(test.gain);
    test.gain.connect(test.analyser);
    test.buffer = new Float32Array(VOIP_FFT);
    // The microphone works: its alert has no cause left.
    showNotice('voip-error', '');
    renderVoip();
    const devices = await navigator.mediaDevices.enumerateDevices();
    if (voipTest !== test) return;
    test.devices = devices;
    fillVoipDevices(devices);
    runVoipMeter(test);
  } catch (err) {
    releaseVoipTest(test);
    if (voipTest !== test) return;
    voipTest = null;
    const message = err && err.message ? err.message : asText(err && err.name);
    // A standing alert: raised once for its cause, not again at each return to the section.
    showNotice('voip-error', loc('prefs.voice.micError', { error: message }));
  }
}

function runVoipMeter(test) {
  const bar = $('voip-level');
  const readout = $('voip-level-value');
  const tick = () => {
    if (voipTest !== test) return;
    test.analyser.getFloatTimeDomainData(test.buffer);
    let sum = 0;
    for (const s of test.buffer) sum += s * s;
    const rms = Math.sqrt(sum / test.buffer.length);
    const level = Math.max(VOIP_MIN_DB, 20 * Math.log10(rms || 1e-8));
    bar.style.width = (clamp01((level - VOIP_MIN_DB) / -VOIP_MIN_DB) * 100) + '%';
    bar.classList.toggle('voip-level--open', voip.activation === 'vad' && level >= voip.thresholdDb);
    readout.textContent = Math.round(level) + ' dB';
    test.raf = requestAnimationFrame(tick);
  };
  test.raf = requestAnimationFrame(tick);
}

function stopVoipTest() {
  const test = voipTest;
  voipTest = null;
  if (test) releaseVoipTest(test);
  const bar = $('voip-level');
  bar.style.width = '0';
  bar.classList.remove('voip-level--open');
  $('voip-level-value').textContent = '';
}

function dragArrow(arrow, onMove, onDone) {
  let dragging = false;
  const place = (e) => {
    const rect = arrow.parentElement.getBoundingClientRect();
    onMove(clamp01(rect.width > 0 ? (e.clientX - rect.left) / rect.width : 0));
  };
  arrow.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    dragging = true;
    arrow.setPointerCapture(e.pointerId);
    place(e);
  });
  arrow.addEventListener('pointermove', (e) => {
    if (dragging) place(e);
  });
  const finish = () => {
    if (!dragging) return;
    dragging = false;
    onDone();
  };
  arrow.addEventListener('pointerup', finish);
  arrow.addEventListener('pointercancel', finish);
  arrow.addEventListener('lostpointercapture', finish);
}

// The arrows are sliders for the keyboard too: the arrow keys move them one dB, Page Up and Page
// Down ten, Home and End to the ends. Every step is saved, newest last, as a drag's release is.
const ARROW_KEY_STEPS = { ArrowLeft: -1, ArrowDown: -1, ArrowRight: 1, ArrowUp: 1, PageDown: -10, PageUp: 10 };

function keyArrow(arrow, min, max, value, set, save) {
  arrow.addEventListener('keydown', (e) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    let next;
    if (e.key in ARROW_KEY_STEPS) next = value() + ARROW_KEY_STEPS[e.key];
    else if (e.key === 'Home') next = min;
    else if (e.key === 'End') next = max;
    else return;
    e.preventDefault();
    next = Math.min(max, Math.max(min, next));
    if (next === value()) return;
    set(next);
    renderVoip();
    save();
  });
}

// The voice settings are saved one value at a time; the latest save's answer speaks for all of
// them. One refused shows every voice setting as stored, with the reason under them.
async function saveVoice(data) {
  const error = await saveSettingsOf('voice', data);
  await settledSave(error, 'voice-save-error', (stored) => {
    const input = voip.input;
    applyVoiceSettings(stored.voice);
    // The microphone test listens to the stored microphone again.
    if (voip.input !== input) {
      stopVoipTest();
      syncVoipTest();
    }
  });
}

const saveThreshold = (db) => saveVoice({ voiceThresholdDb: db });
const saveGain = (db) => saveVoice({ voiceGainDb: db });

async function savePresence(on) {
  const error = await saveSettingsOf('discordPresence', { discordPresence: on });
  await settledSave(error, 'presence-error', (stored) => {
    $('setting-discord-presence').checked = stored.discordPresence === true;
  });
}

function wirePresenceAndVoice() {
  // A refused save's reason (and the microphone test's failure) is read as the controls take the focus.
  for (const id of ['voip-input', 'voip-output', 'voip-ptt', 'voip-vad', 'voip-threshold', 'voip-gain', 'voip-output-volume']) {
    $(id).setAttribute('aria-describedby', id === 'voip-input' ? 'voice-save-error voip-error' : 'voice-save-error');
  }
  $('setting-discord-presence').addEventListener('change', (e) => savePresence(e.target.checked));
  $('voip-collapse').addEventListener('toggle', syncVoipTest);
  $('voip-input').addEventListener('change', (e) => {
    voip.input = e.target.value;
    saveVoice({ voiceInputDevice: voip.input });
    stopVoipTest();
    syncVoipTest();
  });
  $('voip-output').addEventListener('change', (e) => {
    voip.output = e.target.value;
    saveVoice({ voiceOutputDevice: voip.output });
  });
  for (const radio of document.querySelectorAll('input[name="voip-activation"]')) {
    radio.addEventListener('change', () => {
      if (!radio.checked) return;
      voip.activation = radio.value === 'vad' ? 'vad' : 'ptt';
      renderVoip();
      saveVoice({ voiceActivation: voip.activation });
    });
  }
  const volume = $('voip-output-volume');
  volume.addEventListener('input', () => {
    voip.outputVolume = Number(volume.value);
    renderVoip();
  });
  volume.addEventListener('change', () => {
    voip.outputVolume = Number(volume.value);
    renderVoip();
    saveVoice({ voiceOutputVolume: voip.outputVolume });
  });
  const storeThreshold = () => queueSave(saveThreshold, voip.thresholdDb);
  const storeGain = () => queueSave(saveGain, voip.gainDb);
  dragArrow($('voip-threshold'), (p) => {
    voip.thresholdDb = roundHalfUp(VOIP_MIN_DB * (1 - p));
    renderVoip();
  }, storeThreshold);
  dragArrow($('voip-gain'), (p) => {
    voip.gainDb = roundHalfUp(p * GAIN_SPAN_DB + GAIN_MIN_DB);
    renderVoip();
  }, storeGain);
  keyArrow($('voip-threshold'), VOIP_MIN_DB, 0, () => voip.thresholdDb, (db) => { voip.thresholdDb = db; }, storeThreshold);
  keyArrow($('voip-gain'), GAIN_MIN_DB, GAIN_MIN_DB + GAIN_SPAN_DB, () => voip.gainDb, (db) => { voip.gainDb = db; }, storeGain);
  renderVoip();
  fillVoipDevices([]);
}

