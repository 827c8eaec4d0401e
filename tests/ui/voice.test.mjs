// The voice section of the preferences tab with Chromium's fake microphone: the device lists,
// the level meter (running only while the section is open and visible), the threshold and gain
// arrows, the other players' volume, and a microphone the player refused.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, locIn, text, isHidden, eventually as waitFor } from './lib/fixture.mjs';
import { backendInvoke } from './lib/harness.mjs';

const FAKE_DEVICE = ['--use-fake-device-for-media-stream', '--autoplay-policy=no-user-gesture-required'];
const { withPage: withAnyPage } = usePage({ browserArgs: [...FAKE_DEVICE, '--use-fake-ui-for-media-stream'] });

// On the stopped clock the page's polls run only when a test moves it, so settle() has an end
// however slow the machine is.
const withPage = (name, options, fn) => withAnyPage(name, { clock: true, ...options }, fn);

// The meter draws on animation frames, which the stopped clock holds back: each look at the page
// lets a few frames run first.
const eventually = (s, fn) => waitFor(async () => {
  await s.page.clock.runFor(50);
  return fn();
});

async function openVoice(s) {
  await s.settle();
  await s.page.click('#btn-gear');
  await s.page.click('.modal-tab[data-tab="settings"]');
  await s.page.locator('#voip-collapse > summary').click();
}

// The running test's microphone: the label of its live track, or null when none runs.
const liveMic = (s) => s.page.evaluate(() => {
  const track = voipTest && voipTest.stream && voipTest.stream.getAudioTracks()[0];
  return track && track.readyState === 'live' ? track.label : null;
});

const saved = (s) => s.callsOf('settings_save').map((c) => c.args.data);

// Drags an arrow to a place on its track (0 to 1) and releases it.
async function dragArrow(s, id, fraction) {
  await s.page.locator('#' + id).scrollIntoViewIfNeeded();
  const arrow = await s.page.locator('#' + id).boundingBox();
  const track = await s.page.locator('#' + id).evaluate((a) => {
    const r = a.parentElement.getBoundingClientRect();
    return { x: r.x, width: r.width };
  });
  const y = arrow.y + arrow.height / 2;
  await s.page.mouse.move(arrow.x + arrow.width / 2, y);
  await s.page.mouse.down();
  await s.page.mouse.move(track.x + track.width * (fraction / 2), y, { steps: 3 });
  await s.page.mouse.move(track.x + track.width * fraction, y, { steps: 3 });
  await s.page.mouse.up();
}

describe('voice chat', () => {
  it('runs the meter only while the section is open and visible, and lists the devices by label', async () => {
    await withPage('voice-meter', {}, async (s) => {
      await openVoice(s);
      await eventually(s, () => liveMic(s));
      // The fake microphone beeps: the level moves.
      const levels = new Set();
      await eventually(s, async () => {
        levels.add(await text(s.page, '#voip-level-value'));
        return levels.size >= 3;
      });
      const widths = new Set();
      await eventually(s, async () => {
        widths.add(await s.page.locator('#voip-level').evaluate((n) => n.style.width));
        return widths.size >= 3;
      });

      const inputs = await s.page.locator('#voip-input option').evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
      const L = locIn(s.page);
      assert.deepEqual(inputs[0], ['', await L('prefs.voice.systemDefault')]);
      assert.deepEqual(inputs.slice(1).map(([v]) => v), ['Fake Audio Input 1', 'Fake Audio Input 2']);
      const outputs = await s.page.locator('#voip-output option').evaluateAll((os) => os.map((o) => o.value));
      assert.deepEqual(outputs, ['', 'Fake Audio Output 1', 'Fake Audio Output 2']);

      // A new microphone is saved by its label and the test moves to it.
      await s.page.selectOption('#voip-input', 'Fake Audio Input 2');
      await eventually(s, async () => (await liveMic(s)) === 'Fake Audio Input 2');
      await s.page.selectOption('#voip-output', 'Fake Audio Output 1');
      await s.settle();
      assert.deepEqual(saved(s), [{ voiceInputDevice: 'Fake Audio Input 2' }, { voiceOutputDevice: 'Fake Audio Output 1' }]);

      // Closing the section, another tab, or the dialog stops it; coming back starts it again.
      const stops = [
        ['section', () => s.page.locator('#voip-collapse > summary').click(), () => s.page.locator('#voip-collapse > summary').click()],
        ['tab', () => s.page.click('.modal-tab[data-tab="install"]'), () => s.page.click('.modal-tab[data-tab="settings"]')],
        ['dialog', () => s.page.click('#modal-close'), async () => {
          await s.page.click('#btn-gear');
        }],
      ];
      for (const [what, stop, start] of stops) {
        const stream = await s.page.evaluateHandle(() => voipTest.stream);
        await stop();
        await eventually(s, async () => (await liveMic(s)) === null);
        assert.equal(await stream.evaluate((m) => m.getAudioTracks()[0].readyState), 'ended', what);
        assert.equal(await text(s.page, '#voip-level-value'), '', what);
        await start();
        await eventually(s, () => liveMic(s));
      }
      await s.settle();
      if (s.backend.mode === 'headless') {
        const stored = await backendInvoke(s.backend, 'settings_load');
        assert.equal(stored.value.voice.voiceInputDevice, 'Fake Audio Input 2');
        assert.equal(stored.value.voice.voiceOutputDevice, 'Fake Audio Output 1');
      }
    });
  });

  it('saves a threshold drag, a gain drag and the volume once each, on release', async () => {
    await withPage('voice-arrows', {}, async (s) => {
      await openVoice(s);
      await eventually(s, () => liveMic(s));
      const L = locIn(s.page);
      assert.equal(await isHidden(s.page, '#voip-threshold-row'), true, 'push-to-talk has no threshold');
      await s.page.click('#voip-vad');
      assert.equal(await isHidden(s.page, '#voip-threshold-row'), false);
      assert.equal(await text(s.page, '#voip-threshold-value'), '-40 dB');

      await dragArrow(s, 'voip-threshold', 0.75);
      await s.settle();
      const threshold = Number((await text(s.page, '#voip-threshold-value')).replace(' dB', ''));
      assert.ok(threshold >= -17 && threshold <= -13, 'threshold ' + threshold);
      await dragArrow(s, 'voip-gain', 1);
      await s.settle();
      assert.equal(await s.page.locator('#voip-gain').getAttribute('title'), await L('prefs.voice.gainDb', { db: '+20' }));
      const gainFactor = await s.page.evaluate(() => voipTest.gain.gain.value);
      assert.ok(Math.abs(gainFactor - 10) < 1e-6, 'gain factor ' + gainFactor);

      const volume = s.page.locator('#voip-output-volume');
      await volume.scrollIntoViewIfNeeded();
      const box = await volume.boundingBox();
      await s.page.mouse.click(box.x + box.width * 0.3, box.y + box.height / 2);
      await s.settle();
      const shownVolume = await text(s.page, '#voip-output-volume-value');
      assert.equal(shownVolume, (await volume.inputValue()) + '%');

      assert.deepEqual(saved(s), [
        { voiceActivation: 'vad' },
        { voiceThresholdDb: threshold },
        { voiceGainDb: 20 },
        { voiceOutputVolume: Number(await volume.inputValue()) },
      ]);

      // With voice activation the bar turns gold while the level reaches the threshold.
      await dragArrow(s, 'voip-threshold', 0);
      await eventually(s, () => s.page.locator('#voip-level').evaluate((n) => n.classList.contains('voip-level--open')));
      await s.page.click('#voip-ptt');
      await eventually(s, async () => !(await s.page.locator('#voip-level').evaluate((n) => n.classList.contains('voip-level--open'))));
    });
  });

  for (const [width, height] of [[1024, 600], [1280, 720]]) {
    it(`moves the threshold and the microphone volume from the keyboard and saves each step at ${width}x${height}`, async () => {
      await withPage(`voice-keys-${width}`, { viewport: { width, height } }, async (s) => {
        await openVoice(s);
        const L = locIn(s.page);
        await s.page.focus('#voip-vad');
        await s.page.keyboard.press('Space');
        await s.page.waitForFunction(() => !document.getElementById('voip-threshold-row').hidden);
        const slider = (id) => s.page.locator('#' + id).evaluate((n) => ({
          role: n.getAttribute('role'),
          label: n.getAttribute('aria-label'),
          min: n.getAttribute('aria-valuemin'),
          max: n.getAttribute('aria-valuemax'),
          now: n.getAttribute('aria-valuenow'),
          focused: document.activeElement === n,
        }));
        const lastSaved = async (key) => {
          await s.settle();
          return saved(s).filter((d) => key in d).at(-1)[key];
        };

        // Tab reaches the threshold from the activation choice.
        await s.page.keyboard.press('Tab');
        assert.deepEqual(await slider('voip-threshold'), {
          role: 'slider', label: await L('prefs.voice.threshold'), min: '-60', max: '0', now: '-40', focused: true,
        });
        for (const [key, db] of [['ArrowRight', -39], ['ArrowUp', -38], ['ArrowLeft', -39], ['PageUp', -29], ['End', 0],
          ['ArrowRight', 0], ['Home', -60], ['PageDown', -60], ['ArrowDown', -60], ['PageUp', -50]]) {
          await s.page.keyboard.press(key);
          assert.equal(await text(s.page, '#voip-threshold-value'), db + ' dB', key);
          assert.equal((await slider('voip-threshold')).now, String(db), key);
        }
        assert.equal(await lastSaved('voiceThresholdDb'), -50);

        // On past the level meter to the microphone volume.
        await s.page.keyboard.press('Tab');
        assert.deepEqual(await slider('voip-gain'), {
          role: 'slider', label: await L('prefs.voice.gain'), min: '-20', max: '20', now: '0', focused: true,
        });
        for (const key of ['ArrowLeft', 'End', 'PageDown', 'ArrowUp']) await s.page.keyboard.press(key);
        assert.equal(await s.page.locator('#voip-gain').getAttribute('title'), await L('prefs.voice.gainDb', { db: '+11' }));
        assert.equal(await lastSaved('voiceGainDb'), 11);
        const values = saved(s).flatMap((d) => Object.entries(d));
        assert.ok(values.every(([k]) => ['voiceActivation', 'voiceThresholdDb', 'voiceGainDb'].includes(k)), JSON.stringify(values));
        if (s.backend.mode === 'headless') {
          const stored = await backendInvoke(s.backend, 'settings_load');
          assert.equal(stored.value.voice.voiceThresholdDb, -50);
          assert.equal(stored.value.voice.voiceGainDb, 11);
        }
        const box = await s.page.locator('#voip-gain').boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= width, 'the slider sits inside the window');
        await s.screenshot(`voice-keys-${width}x${height}`);
      });
    });
  }

  it('keeps an unplugged saved microphone selectable and tests the default one instead', async () => {
    await withPage('voice-unplugged', {
      backend: { settings: { voiceInputDevice: 'USB Headset (unplugged)', voiceActivation: 'vad', voiceThresholdDb: -25, voiceGainDb: 5 } },
      beforeLoad: (s) => Object.assign(s.native.state.settings.voice, {
        voiceInputDevice: 'USB Headset (unplugged)', voiceActivation: 'vad', voiceThresholdDb: -25, voiceGainDb: 5,
      }),
    }, async (s) => {
      await openVoice(s);
      await eventually(s, () => liveMic(s));
      assert.equal(await s.page.locator('#voip-input').inputValue(), 'USB Headset (unplugged)');
      assert.ok((await s.page.locator('#voip-input option').allTextContents()).includes('USB Headset (unplugged)'));
      assert.equal(await s.page.isChecked('#voip-vad'), true);
      assert.equal(await text(s.page, '#voip-threshold-value'), '-25 dB');
      assert.equal(await isHidden(s.page, '#voip-error'), true);
      assert.notEqual(await liveMic(s), 'USB Headset (unplugged)');
    });
  });

  it('shows a refused microphone as an error and keeps the rest of the section working', async () => {
    await withPage('voice-denied', { browserArgs: [...FAKE_DEVICE, '--deny-permission-prompts'] }, async (s) => {
      await openVoice(s);
      const L = locIn(s.page);
      await eventually(s, async () => !(await isHidden(s.page, '#voip-error')));
      assert.equal(await text(s.page, '#voip-error'), await L('prefs.voice.micError', { error: 'Permission denied' }));
      assert.equal(await liveMic(s), null);
      await s.page.click('#voip-vad');
      await dragArrow(s, 'voip-threshold', 0.5);
      await s.settle();
      assert.deepEqual(saved(s), [{ voiceActivation: 'vad' }, { voiceThresholdDb: -30 }]);
    });
  });

  it('looks right at the minimum window size', async () => {
    await withPage('voice-look', { viewport: { width: 1024, height: 600 }, paint: 'full' }, async (s) => {
      await openVoice(s);
      await s.page.click('#voip-vad');
      await eventually(s, () => liveMic(s));
      await s.page.locator('#voip-output-volume').scrollIntoViewIfNeeded();
      await eventually(s, async () => (await text(s.page, '#voip-level-value')) !== '');
      await s.screenshot('prefs-voice-1024x600');
    });
  });
});
