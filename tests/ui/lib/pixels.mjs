import assert from 'node:assert/strict';

// Counts the pixels two PNG pictures (Buffers) differ in, decoded in a page of the same browser.
// A pixel counts when its colour channels differ by more than `over`, measured as their largest
// difference ('max') or as the sum of the three ('sum'): the faint changes of a repaint's
// smoothing can be left out.
export function changedPixels(page, a, b, { over, measure = 'max' }) {
  return page.evaluate(async ([x, y, limit, sum]) => {
    const pixels = async (b64) => {
      const img = await createImageBitmap(await (await fetch('data:image/png;base64,' + b64)).blob());
      const canvas = new OffscreenCanvas(img.width, img.height);
      const g = canvas.getContext('2d');
      g.drawImage(img, 0, 0);
      return g.getImageData(0, 0, img.width, img.height).data;
    };
    const [pa, pb] = [await pixels(x), await pixels(y)];
    let n = 0;
    for (let i = 0; i < pa.length; i += 4) {
      const d = [0, 1, 2].map((c) => Math.abs(pa[i + c] - pb[i + c]));
      if ((sum ? d[0] + d[1] + d[2] : Math.max(...d)) > limit) n += 1;
    }
    return n;
  }, [a.toString('base64'), b.toString('base64'), over, measure === 'sum']);
}

// The WCAG contrast of the text inside a box of the page, read from its pixels: the background is
// the box's most common colour, the text its pixel farthest from it (the core of a stroke).
export async function measuredContrast(s, selector) {
  const clip = await s.page.evaluate((sel) => {
    const node = document.querySelector(sel);
    const range = document.createRange();
    range.selectNodeContents(node);
    const r = range.getBoundingClientRect();
    const x = Math.floor(r.left);
    const y = Math.floor(r.top);
    return { x, y, width: Math.ceil(r.right) - x, height: Math.ceil(r.bottom) - y };
  }, selector);
  assert.ok(clip.width > 0 && clip.height > 0, `${selector} shows no text`);
  const png = await s.page.screenshot({ clip });
  const probe = await s.context.newPage();
  try {
    return await probe.evaluate(async (b64) => {
      const bitmap = await createImageBitmap(await (await fetch('data:image/png;base64,' + b64)).blob());
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const g = canvas.getContext('2d');
      g.drawImage(bitmap, 0, 0);
      const data = g.getImageData(0, 0, bitmap.width, bitmap.height).data;
      const lum = (p) => {
        const lin = (v) => {
          const x = v / 255;
          return x <= 0.04045 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
        };
        return 0.2126 * lin(p[0]) + 0.7152 * lin(p[1]) + 0.0722 * lin(p[2]);
      };
      const counts = new Map();
      const pixels = [];
      for (let i = 0; i < data.length; i += 4) {
        const p = [data[i], data[i + 1], data[i + 2]];
        pixels.push(p);
        const key = p.map((v) => v >> 2).join(',');
        counts.set(key, (counts.get(key) || []).concat([p]));
      }
      const common = [...counts.values()].sort((a, b) => b.length - a.length)[0];
      const bg = [0, 1, 2].map((c) => common.reduce((sum, p) => sum + p[c], 0) / common.length);
      const ratio = (a, b) => {
        const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
        return (hi + 0.05) / (lo + 0.05);
      };
      let best = { ratio: 1, text: bg };
      for (const p of pixels) {
        const r = ratio(p, bg);
        if (r > best.ratio) best = { ratio: r, text: p };
      }
      return { ratio: Math.round(best.ratio * 100) / 100, text: best.text, background: bg.map(Math.round) };
    }, png.toString('base64'));
  } finally {
    await probe.close();
  }
}
