import assert from 'node:assert/strict';

// What a screen reader gets for one element from the browser's own accessibility tree: its role,
// name, description, live region, selected state and whether the tree leaves it out.
export async function ax(s, selector) {
  const cdp = await s.context.newCDPSession(s.page);
  try {
    await cdp.send('Accessibility.enable');
    const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    assert.ok(nodeId, `${selector} is in the page`);
    const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
    const node = nodes[0];
    const prop = (name) => {
      const found = (node.properties || []).find((p) => p.name === name);
      return found ? found.value.value : undefined;
    };
    return {
      role: node.role && node.role.value,
      name: node.name ? node.name.value : '',
      description: node.description ? node.description.value : '',
      live: prop('live'),
      selected: prop('selected'),
      ignored: node.ignored === true,
    };
  } finally {
    await cdp.detach();
  }
}
