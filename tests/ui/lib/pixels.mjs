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
