'use strict';
// The live view of a fleet run: one tile per unit, fed by the station's event
// stream (/api/events: every tile at first, then the tiles that changed). Each
// text of the run (unit ids, devices, status texts, failure details) enters
// the page as text (textContent), never as markup.
(() => {
  const kStates = ['ok', 'failed', 'running', 'waiting', 'cancelled'];
  const tiles = new Map(); // unit index -> tile
  let finished = false;
  let source = null;

  const $ = (id) => document.getElementById(id);

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function stateOf(u) {
    return kStates.includes(u.state) ? u.state : 'waiting';
  }

  function rateText(bytesPerSecond) {
    if (bytesPerSecond === null || bytesPerSecond === undefined) return '';
    if (bytesPerSecond >= 1024 * 1024) return (bytesPerSecond / 1048576).toFixed(1) + ' MiB/s';
    if (bytesPerSecond >= 1024) return (bytesPerSecond / 1024).toFixed(1) + ' KiB/s';
    return bytesPerSecond + ' B/s';
  }

  function timeText(seconds) {
    if (!(seconds > 0)) return '';
    if (seconds < 60) return seconds.toFixed(1) + ' s';
    const m = Math.floor(seconds / 60);
    const s = Math.floor(seconds % 60);
    return m + ':' + String(s).padStart(2, '0');
  }

  function makeTile(u) {
    const t = { data: null, receivedAt: 0 };
    t.root = el('article', 'tile');
    t.root.dataset.unit = String(u.unit);
    const head = el('div', 'tile-head');
    t.id = el('h2', 'tile-id');
    t.badge = el('span', 'badge');
    head.append(t.id, t.badge);
    t.device = el('div', 'tile-device');
    t.phase = el('div', 'tile-phase');
    t.bar = el('div', 'progress');
    t.bar.setAttribute('role', 'progressbar');
    t.bar.setAttribute('aria-valuemin', '0');
    t.bar.setAttribute('aria-valuemax', '100');
    t.fill = el('div', 'progress-fill');
    t.bar.append(t.fill);
    const facts = el('div', 'tile-facts');
    t.percent = el('span', 'fact fact-percent');
    t.rate = el('span', 'fact fact-rate');
    t.retries = el('span', 'fact fact-retries');
    t.elapsed = el('span', 'fact fact-elapsed');
    facts.append(t.percent, t.rate, t.retries, t.elapsed);
    t.detail = el('div', 'tile-detail');
    t.root.append(head, t.device, t.phase, t.bar, facts, t.detail);
    return t;
  }

  function tileOf(u) {
    let t = tiles.get(u.unit);
    if (!t) {
      t = makeTile(u);
      tiles.set(u.unit, t);
      // In the units' order, whatever order their first news came in.
      const after = [...tiles.keys()].filter((k) => k > u.unit).sort((a, b) => a - b)[0];
      $('tiles').insertBefore(t.root, after === undefined ? null : tiles.get(after).root);
    }
    return t;
  }

  function showElapsed(t) {
    const u = t.data;
    let seconds = u.elapsed_s;
    if (stateOf(u) === 'running' && !finished) seconds += (Date.now() - t.receivedAt) / 1000;
    t.elapsed.textContent = timeText(seconds);
  }

  function update(u) {
    const t = tileOf(u);
    t.data = u;
    t.receivedAt = Date.now();
    const state = stateOf(u);
    t.root.className = 'tile state-' + state;
    t.root.dataset.state = state;
    t.id.textContent = u.id;
    t.id.title = u.id;
    t.badge.textContent = state;
    t.device.textContent = u.device;
    t.device.title = u.device;
    let phase = '';
    if (state === 'waiting') phase = 'waiting for a free slot of the run';
    else if (state === 'running') phase = [u.phase, u.status].filter((s) => s).join(' \u00b7 ');
    else if (state === 'ok') phase = u.operation + ' ok';
    else phase = u.reason;
    t.phase.textContent = phase;
    const percent = u.percent === null ? (state === 'ok' ? 100 : 0) : u.percent;
    t.fill.style.width = Math.max(0, Math.min(100, percent)) + '%';
    t.bar.setAttribute('aria-valuenow', String(percent));
    t.percent.textContent = u.percent === null ? '' : u.percent + ' %';
    t.rate.textContent = rateText(u.rate_bps);
    t.retries.textContent = u.retries > 0 ? u.retries + (u.retries === 1 ? ' retry' : ' retries') : '';
    t.detail.textContent = state === 'failed' || state === 'cancelled' ? u.detail : '';
    t.detail.title = t.detail.textContent;
    showElapsed(t);
  }

  function showCounts() {
    const counts = { ok: 0, failed: 0, running: 0, waiting: 0, cancelled: 0 };
    for (const t of tiles.values()) counts[stateOf(t.data)] += 1;
    const stack = $('stack');
    stack.replaceChildren();
    for (const state of kStates) {
      $('count-' + state).textContent = String(counts[state]);
      if (counts[state] === 0 || tiles.size === 0) continue;
      const part = el('span', 'stack-' + state);
      part.style.flexGrow = String(counts[state]);
      stack.append(part);
    }
    $('count-total').textContent = String(tiles.size);
    document.title = 'bootload station: ' + counts.ok + ' ok, ' + counts.failed + ' failed';
  }

  function setLink(text, kind) {
    const link = $('link');
    link.textContent = text;
    link.className = 'link link-' + kind;
  }

  function showMessage(text) {
    const message = $('message');
    message.textContent = text;
    message.hidden = !text;
  }

  function apply(message) {
    for (const u of message.units) update(u);
    showCounts();
    if (message.finished && !finished) {
      finished = true;
      document.body.dataset.finished = 'true';
      setLink('run ended', 'ended');
      if (source) source.close();
    }
  }

  function listen() {
    source = new EventSource('/api/events');
    source.addEventListener('open', () => {
      if (!finished) setLink('live', 'live');
    });
    source.addEventListener('units', (event) => apply(JSON.parse(event.data)));
    source.addEventListener('error', () => {
      if (!finished) setLink('reconnecting', 'wait');
    });
  }

  async function start() {
    const answer = await fetch('/api/units', { cache: 'no-store' });
    if (!answer.ok) {
      setLink('no run', 'ended');
      showMessage(answer.status === 404 ? 'No fleet run is served here.' : 'The station refused: ' + answer.status + '.');
      return;
    }
    const first = await answer.json();
    $('run').textContent = first.run.manifest + ' \u00b7 started ' + new Date(first.run.started).toLocaleTimeString();
    $('history-link').hidden = !first.run.history;
    apply({ finished: first.run.finished, units: first.units });
    if (!finished) listen();
  }

  // A running unit's time goes on between its events.
  setInterval(() => {
    for (const t of tiles.values()) if (stateOf(t.data) === 'running') showElapsed(t);
  }, 500);

  start().catch(() => {
    setLink('unreachable', 'ended');
    showMessage('The station does not answer.');
  });
})();
