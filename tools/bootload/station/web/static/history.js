'use strict';
// The history of the station's records (/api/results): first-pass yield per
// hour and the failure reasons as SVG charts drawn here, and the latest
// attempts. Every text of the records enters the page as text (textContent),
// never as markup.
(() => {
  const kSvg = 'http://www.w3.org/2000/svg';
  const $ = (id) => document.getElementById(id);

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function svg(tag, attributes, text) {
    const e = document.createElementNS(kSvg, tag);
    for (const [name, value] of Object.entries(attributes || {})) e.setAttribute(name, String(value));
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function percentText(fraction) {
    return fraction === null || fraction === undefined ? '\u2013' : Math.round(fraction * 1000) / 10 + ' %';
  }

  function empty(target, text) {
    target.replaceChildren(el('p', 'empty', text));
  }

  function hourLabel(iso) {
    const d = new Date(iso);
    return String(d.getHours()).padStart(2, '0') + ':00';
  }

  function dayLabel(iso) {
    const d = new Date(iso);
    return d.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
  }

  // Every hour from the first to the last, so that the axis is time; hours
  // without attempts stay empty. A span of over a month keeps its hours only.
  function everyHour(hours) {
    const kHourMS = 3600 * 1000;
    if (hours.length < 2) return hours;
    const first = Date.parse(hours[0].hour);
    const last = Date.parse(hours[hours.length - 1].hour);
    if (!(last - first <= 31 * 24 * kHourMS)) return hours;
    const known = new Map(hours.map((h) => [Date.parse(h.hour), h]));
    const all = [];
    for (let t = first; t <= last; t += kHourMS) {
      all.push(known.get(t) || { hour: new Date(t).toISOString(), attempts: 0, first_units: 0, first_pass: 0, first_pass_yield: undefined });
    }
    return all;
  }

  // One bar per hour, its height the first-pass yield, its colour how good.
  function drawYield(target, measured) {
    if (measured.length === 0) return empty(target, 'No attempts in this period.');
    const hours = everyHour(measured);
    const width = 960;
    const height = 260;
    const left = 44;
    const right = 12;
    const top = 18;
    const bottom = 46;
    const plotW = width - left - right;
    const plotH = height - top - bottom;
    const chart = svg('svg', { viewBox: `0 0 ${width} ${height}`, class: 'chart', role: 'img', 'aria-label': 'first-pass yield per hour' });
    for (const tick of [0, 0.25, 0.5, 0.75, 1]) {
      const y = top + plotH * (1 - tick);
      chart.append(svg('line', { x1: left, x2: width - right, y1: y, y2: y, class: 'grid' }));
      chart.append(svg('text', { x: left - 6, y: y + 4, 'text-anchor': 'end' }, Math.round(tick * 100) + '%'));
    }
    const slot = plotW / hours.length;
    const barW = Math.max(2, Math.min(48, slot * 0.7));
    const labelEvery = Math.max(1, Math.ceil(hours.length / 16));
    let lastDay = '';
    hours.forEach((h, i) => {
      const x = left + slot * i + (slot - barW) / 2;
      if (i % labelEvery === 0) {
        chart.append(svg('text', { x: x + barW / 2, y: height - bottom + 16, 'text-anchor': 'middle' }, hourLabel(h.hour)));
        const day = dayLabel(h.hour);
        if (day !== lastDay) {
          chart.append(svg('text', { x: x + barW / 2, y: height - bottom + 31, 'text-anchor': 'middle' }, day));
          lastDay = day;
        }
      }
      const fraction = h.first_pass_yield;
      if (fraction === undefined) return;
      if (fraction === null) {
        // Attempts, but none a unit's first for its image: no yield to show.
        const none = svg('rect', { x, y: top + plotH - 2, width: barW, height: 2, class: 'bar-none' });
        none.append(svg('title', {}, `${dayLabel(h.hour)} ${hourLabel(h.hour)}: ${h.attempts} attempts, none a unit's first`));
        chart.append(none);
        return;
      }
      const barH = Math.max(1, plotH * fraction);
      const kind = fraction >= 0.95 ? 'good' : fraction >= 0.8 ? 'fair' : 'poor';
      const bar = svg('rect', { x, y: top + plotH - barH, width: barW, height: barH, rx: 2, class: 'bar-' + kind });
      bar.append(svg('title', {}, `${dayLabel(h.hour)} ${hourLabel(h.hour)}: ${percentText(fraction)} first-pass yield, ${h.first_pass} of ${h.first_units} units, ${h.attempts} attempts`));
      chart.append(bar);
      if (slot >= 30) {
        chart.append(svg('text', { x: x + barW / 2, y: top + plotH - barH - 4, 'text-anchor': 'middle', class: 'value' }, Math.round(fraction * 100) + '%'));
      }
    });
    chart.append(svg('line', { x1: left, x2: width - right, y1: top + plotH, y2: top + plotH, class: 'axis' }));
    target.replaceChildren(chart);
  }

  // One bar per reason, longest first.
  function drawReasons(target, reasons) {
    if (reasons.length === 0) return empty(target, 'No failures in this period.');
    const rows = reasons.slice(0, 10);
    const width = 420;
    const rowH = 28;
    const labelW = 130;
    const countW = 40;
    const height = rows.length * rowH + 8;
    const most = Math.max(...rows.map((r) => r.attempts));
    const chart = svg('svg', { viewBox: `0 0 ${width} ${height}`, width, height, class: 'chart chart-rows', role: 'img', 'aria-label': 'failure reasons' });
    rows.forEach((r, i) => {
      const y = 4 + i * rowH;
      chart.append(svg('text', { x: labelW - 8, y: y + rowH / 2 + 4, 'text-anchor': 'end' }, r.reason));
      const barW = Math.max(2, (width - labelW - countW) * (r.attempts / most));
      const bar = svg('rect', { x: labelW, y: y + 5, width: barW, height: rowH - 10, rx: 3, class: 'bar-reason' });
      bar.append(svg('title', {}, `${r.reason}: ${r.attempts} attempts`));
      chart.append(bar);
      chart.append(svg('text', { x: labelW + barW + 6, y: y + rowH / 2 + 4, class: 'value' }, String(r.attempts)));
    });
    target.replaceChildren(chart);
  }

  function drawRecords(target, records) {
    if (records.length === 0) return empty(target, 'No attempts in this period.');
    const table = el('table', 'records');
    const head = el('tr');
    for (const name of ['start', 'unit', 'image', 'result', 'reason', 'station']) head.append(el('th', '', name));
    const thead = el('thead');
    thead.append(head);
    table.append(thead);
    const body = el('tbody');
    for (const r of records) {
      const row = el('tr');
      const start = new Date(r.start);
      row.append(el('td', '', isNaN(start) ? r.start : start.toLocaleString()));
      row.append(el('td', '', r.unit));
      row.append(el('td', '', r.image));
      const result = ['ok', 'failed', 'cancelled'].includes(r.result) ? r.result : 'failed';
      row.append(el('td', 'result-' + result, r.result));
      const reason = el('td', '', r.result === 'ok' ? '' : r.reason);
      reason.title = r.detail || '';
      row.append(reason);
      row.append(el('td', '', r.station));
      body.append(row);
    }
    table.append(body);
    const box = el('div', 'table-box');
    box.append(table);
    target.replaceChildren(box);
  }

  function query() {
    const params = new URLSearchParams();
    const age = $('period').value;
    if (age) params.set('since', age);
    for (const name of ['image', 'unit', 'station']) {
      const value = $(name).value.trim();
      if (value) params.set(name, value);
    }
    if ($('failed').checked) params.set('failed', '1');
    return params.toString();
  }

  function showMessage(text) {
    $('message').textContent = text;
    $('message').hidden = !text;
  }

  async function load() {
    const answer = await fetch('/api/results?' + query(), { cache: 'no-store' });
    const body = await answer.json().catch(() => ({}));
    if (!answer.ok) {
      showMessage(body.error ? 'The station refused: ' + body.error : 'The station refused: ' + answer.status + '.');
      return;
    }
    showMessage('');
    $('total-attempts').textContent = String(body.attempts);
    $('total-yield').textContent = percentText(body.first_pass_yield);
    drawYield($('yield-chart'), body.hours);
    drawReasons($('reason-chart'), body.reasons);
    drawRecords($('records'), body.records);
    document.body.dataset.loaded = 'true';
  }

  $('filters').addEventListener('submit', (event) => {
    event.preventDefault();
    load().catch(() => showMessage('The station does not answer.'));
  });
  fetch('/api/units', { cache: 'no-store' })
    .then((answer) => { $('live-link').hidden = !answer.ok; })
    .catch(() => {});
  load().catch(() => showMessage('The station does not answer.'));
})();
