// The body of an async function the shell runs once the page has loaded, when bench_startup asks
// for it (the shell puts `const WORK = true;` or `false` in front). Waits for the page to show the
// version it asked the native half for, then for two frames, so the answer reflects what is
// painted. Answers the version with the page's clock (its time origin, the moment of the answer and
// of the first contentful paint), which bench_startup turns into times from exec.
const deadline = Date.now() + 60000;
while (Date.now() < deadline) {
  const el = document.querySelector('[data-testid="version"][data-state="ready"]');
  if (el && performance.getEntriesByName('tavrel:screen-mounted').length > 0) {
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const now = performance.now();
    // WebKit files the paint entry after the frame that painted, sometimes after these two frames
    // (the sign-in is ready that fast): wait a little for it rather than answer without it.
    for (let i = 0; i < 100 && performance.getEntriesByName('first-contentful-paint').length === 0; i++) {
      await new Promise((r) => setTimeout(r, 10));
    }
    const fcp = performance.getEntriesByName('first-contentful-paint')[0];
    // A fixed piece of script work of the kind the later screens do (a node list parsed, sorted
    // and drawn), timed on the page's clock: what the script JIT buys during interaction. Only
    // when asked (WORK is put in front of this script).
    let work = null;
    if (WORK) {
      const w0 = performance.now();
      const nodes = Array.from({length: 3000}, (_, i) => ({name: `node ${i}`, country: ['JP', 'US', 'SG', 'DE'][i % 4],
                                                          delay: (i * 7919) % 500}));
      const text = JSON.stringify(nodes);
      for (let round = 0; round < 5; round++) {
        const list = JSON.parse(text).sort((a, b) => a.delay - b.delay || a.name.localeCompare(b.name));
        const box = document.createElement('div');
        for (const n of list) {
          const row = document.createElement('div');
          row.textContent = `${n.country} ${n.name} ${n.delay} ms`;
          box.appendChild(row);
        }
      }
      work = performance.now() - w0;
    }
    return JSON.stringify({version: el.textContent, origin: performance.timeOrigin, now,
                           fcp: fcp ? fcp.startTime : null, work});
  }
  await new Promise((r) => setTimeout(r, 10));
}
return null;
