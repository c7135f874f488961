// The station's web view in a real headless Chromium, driven through its
// DevTools protocol (puppeteer-core, with the machine's own chromium):
//   - a 16-unit fleet run against bootload-unit over UDP, slowed by the units'
//     answer delay, served with --serve on loopback and a token: the page
//     refuses without it (401), takes it once from the address and goes on
//     by its cookie, which no script of the page can read; the tiles move, end
//     in the colours and counts of the run (14 ok, 2 failed), and a unit id
//     that is markup shows as text with no script of it run;
//   - the history page of the run's database with its two charts;
//   - a non-loopback --serve without a token is refused (exit 2).
// Screenshots at the start and the end of the run, and of the history page,
// go to the artefacts folder. Every step is bounded in time.
//
//   node live_view.mjs --tool BOOTLOAD --unit BOOTLOAD_UNIT --image FILE.s19 --out DIR
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import puppeteer from 'puppeteer-core';

const kWholeTestMS = 110_000;
const kStepMS = 20_000;
const kRunEndMS = 60_000;
// A unit id that is markup: shown as text, it runs nothing.
const kHostileId = '<img/src=x/onerror=pwned=1><script>pwned=2</script>';
const kToken = 'station-view-token-0123456789abcdef';
const kColours = { ok: 'rgb(26, 127, 55)', failed: 'rgb(207, 34, 46)' };

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const name of ['tool', 'unit', 'image', 'out']) {
  if (!args[name]) throw new Error(`live_view.mjs: --${name} is missing`);
}
fs.mkdirSync(args.out, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bootload-browser-'));
const children = [];
let browser = null;

function log(text) {
  console.log(`[${(performance.now() / 1000).toFixed(1)} s] ${text}`);
}

// The promise, or a failure naming the step once ms have passed.
function bounded(name, promise, ms = kStepMS) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`step "${name}" took over ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

function check(condition, text) {
  if (!condition) throw new Error(text);
}

// A program of the build, its output read line by line.
function start(program, programArgs) {
  const child = spawn(program, programArgs, { cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  child.lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  child.errText = '';
  child.stderr.on('data', (chunk) => { child.errText += chunk; });
  child.exited = once(child, 'exit').then(([code]) => code);
  return child;
}

// The first match of `pattern` in what the program writes to stderr.
async function errMatch(child, pattern, name) {
  const found = () => child.errText.match(pattern);
  return bounded(name, new Promise((resolve, reject) => {
    const look = () => {
      if (found()) return resolve(found()[0]);
      if (child.exitCode !== null) return reject(new Error(`${name}: the program ended (${child.errText.trim()})`));
      setTimeout(look, 50);
    };
    look();
  }));
}

async function nextLine(child, name) {
  const { value, done } = await bounded(name, child.lines.next());
  check(!done, `${name}: the program ended (${child.errText.trim()})`);
  return value;
}

// The "udp: 127.0.0.1:PORT" lines of a unit program, as manifest devices.
async function devices(child, count) {
  const found = [];
  for (let i = 0; i < count; ++i) found.push('udp:' + (await nextLine(child, 'unit address')).replace(/^udp: /, ''));
  return found;
}

function chromiumPath() {
  if (process.env.BOOTLOAD_CHROMIUM) return process.env.BOOTLOAD_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error('no chromium on PATH (scripts/install-deps.sh installs it), nor BOOTLOAD_CHROMIUM');
}

async function launch() {
  const flags = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'];
  // Chromium's sandbox does not start as root; a user's run keeps it.
  if (process.getuid?.() === 0) flags.push('--no-sandbox');
  return bounded('chromium start', puppeteer.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: flags,
    userDataDir: path.join(work, 'profile'),
    defaultViewport: { width: 1360, height: 900 },
  }));
}

// What the page shows: counts, and each tile's id, state, edge colour and progress.
function pageState(page) {
  return page.evaluate(() => {
    const counts = {};
    for (const state of ['ok', 'failed', 'running', 'waiting', 'cancelled']) {
      counts[state] = Number(document.getElementById('count-' + state).textContent);
    }
    const tiles = [...document.querySelectorAll('.tile')].map((tile) => ({
      id: tile.querySelector('.tile-id').textContent,
      state: tile.dataset.state,
      edge: getComputedStyle(tile).borderLeftColor,
      progress: parseFloat(tile.querySelector('.progress-fill').style.width) || 0,
    }));
    return { counts, tiles, finished: document.body.dataset.finished === 'true' };
  });
}

async function fleetRun() {
  const image = path.join(work, 'line.s19');
  fs.copyFileSync(args.image, image);
  // 14 units that take the image, slowly enough to be watched (each answer
  // 5 ms late: some 8 s a download), one that refuses its data, one that
  // never answers.
  const common = ['--slots', '2', '--exit-after-s', '100'];
  const good = start(args.unit, ['--udp', '0', '--count', '14', '--delay-ms', '5', ...common]);
  const refusing = start(args.unit, ['--udp', '0', '--reject', '100%', '--faults-on', 'data', ...common]);
  const silent = start(args.unit, ['--udp', '0', '--drop-answers', '100%', ...common]);
  const units = (await devices(good, 14)).map((device, i) => ({ id: i === 6 ? kHostileId : `line-${String(i).padStart(2, '0')}`, device }));
  units.push({ id: 'refusing', device: (await devices(refusing, 1))[0] });
  units.push({ id: 'silent', device: (await devices(silent, 1))[0] });
  const toml = (text) => JSON.stringify(text); // a TOML basic string of these texts
  let manifest = '[defaults]\noperation = "download"\nslot = 1\nimage = "line.s19"\n';
  for (const u of units) manifest += `[[unit]]\nid = ${toml(u.id)}\ndevice = ${toml(u.device)}\n`;
  fs.writeFileSync(path.join(work, 'line.toml'), manifest);
  fs.writeFileSync(path.join(work, 'token'), kToken + '\n');

  // Beyond loopback without a token: refused before anything is touched.
  const open = start(args.tool, ['fleet', 'line.toml', '--serve', '0.0.0.0:0']);
  check((await bounded('non-loopback refusal', open.exited)) === 2, 'a non-loopback --serve without a token was not refused with exit 2');
  check(/--serve-token-file/.test(open.errText), `the refusal does not name --serve-token-file: ${open.errText}`);

  const fleet = start(args.tool, ['fleet', 'line.toml', '--jobs', '12', '--results', 'station.db', '--json',
    '--serve', '127.0.0.1:0', '--serve-token-file', 'token']);
  const served = JSON.parse(await nextLine(fleet, 'the served address'));
  check(served.event === 'serve' && /^http:\/\/127\.0\.0\.1:\d+\/$/.test(served.url), `no served address: ${JSON.stringify(served)}`);
  check(!fleet.errText.includes(kToken), 'the token was printed');
  log(`fleet serves ${served.url}`);
  // The JSON lines are read on, so that the tool never waits on a full pipe.
  const drained = (async () => { for await (const line of fleet.lines) void line; })();

  browser = await launch();
  const page = await browser.newPage();
  page.on('pageerror', (error) => log(`page error: ${error.message}`));
  let answer = await bounded('page without the token', page.goto(served.url));
  check(answer.status() === 401, `the page without the token answered ${answer.status()}`);
  answer = await bounded('page with the token', page.goto(served.url + '?token=' + kToken));
  check(answer.status() === 200 && new URL(page.url()).search === '', `the token did not lead to the page: ${answer.status()} ${page.url()}`);
  await bounded('16 tiles', page.waitForFunction(() => document.querySelectorAll('.tile').length === 16));

  await bounded('progress shows', page.waitForFunction(() => [...document.querySelectorAll('.progress-fill')].some((e) => parseFloat(e.style.width) > 3)));
  const early = await pageState(page);
  check(early.counts.waiting > 0 && early.counts.running > 0, `at the start: ${JSON.stringify(early.counts)}`);
  await page.screenshot({ path: path.join(args.out, 'live-start.png'), fullPage: true });
  log(`start: ${JSON.stringify(early.counts)}`);

  // The tiles move: a running tile's bar grows while the page stays open.
  const moving = early.tiles.find((t) => t.state === 'running' && t.progress > 0 && t.progress < 90);
  check(moving, 'no running tile with a bar under way');
  await bounded('a bar grows', page.waitForFunction((id, was) => {
    const tile = [...document.querySelectorAll('.tile')].find((t) => t.querySelector('.tile-id').textContent === id);
    return parseFloat(tile.querySelector('.progress-fill').style.width) > was + 5;
  }, {}, moving.id, moving.progress));

  await bounded('the run ends', page.waitForFunction(() => document.body.dataset.finished === 'true', { timeout: kRunEndMS }), kRunEndMS + 1000);
  const end = await pageState(page);
  await page.screenshot({ path: path.join(args.out, 'live-end.png'), fullPage: true });
  log(`end: ${JSON.stringify(end.counts)}`);
  check(JSON.stringify(end.counts) === JSON.stringify({ ok: 14, failed: 2, running: 0, waiting: 0, cancelled: 0 }), `counts at the end: ${JSON.stringify(end.counts)}`);
  for (const u of units) {
    const tile = end.tiles.find((t) => t.id === u.id);
    const expected = u.id === 'refusing' || u.id === 'silent' ? 'failed' : 'ok';
    check(tile, `no tile shows the id ${u.id}`);
    check(tile.state === expected && tile.edge === kColours[expected], `${u.id}: ${tile.state} in ${tile.edge}, not ${expected} in ${kColours[expected]}`);
    if (expected === 'ok') check(tile.progress === 100, `${u.id} ends at ${tile.progress} %`);
  }
  // The markup of the id stayed text: no element of it, no script of it run,
  // and neither the token nor the cookie that stands for it reached a script.
  const hostile = await page.evaluate(() => ({
    pwned: typeof window.pwned,
    elements: document.querySelectorAll('main img, main script').length,
    cookie: document.cookie,
    html: document.documentElement.outerHTML,
  }));
  check(hostile.pwned === 'undefined' && hostile.elements === 0, `the hostile id ran or made elements: ${JSON.stringify({ pwned: hostile.pwned, elements: hostile.elements })}`);
  check(hostile.cookie === '' && !hostile.html.includes(kToken), 'the token or its cookie reached the page');

  const code = await bounded('fleet exit', fleet.exited);
  await drained;
  check(code === 1, `the fleet exited ${code}, not 1 (two units failed)`);
  await page.close();
}

async function history() {
  const results = start(args.tool, ['results', 'station.db', '--serve', '127.0.0.1:0']);
  const url = await errMatch(results, /http:\/\/127\.0\.0\.1:\d+\//, 'the history address');
  const page = await browser.newPage();
  page.on('pageerror', (error) => log(`page error: ${error.message}`));
  const answer = await bounded('history page', page.goto(url + 'history'));
  check(answer.status() === 200, `the history page answered ${answer.status()}`);
  await bounded('history loads', page.waitForFunction(() => document.body.dataset.loaded === 'true'));
  const shown = await page.evaluate(() => ({
    attempts: Number(document.getElementById('total-attempts').textContent),
    yieldBars: document.querySelectorAll('#yield-chart svg rect').length,
    reasons: [...document.querySelectorAll('#reason-chart svg text')].map((t) => t.textContent),
    rows: document.querySelectorAll('#records tbody tr').length,
  }));
  await page.screenshot({ path: path.join(args.out, 'history.png'), fullPage: true });
  log(`history: ${JSON.stringify(shown)}`);
  check(shown.attempts === 16 && shown.yieldBars >= 1 && shown.rows === 16, `history: ${JSON.stringify(shown)}`);
  check(shown.reasons.includes('unit-rejected') && shown.reasons.includes('no-answer'), `failure reasons: ${shown.reasons}`);
  results.kill('SIGTERM');
  check((await bounded('results server stops', results.exited)) === 0, 'bootload results --serve did not exit 0 on SIGTERM');
}

const guard = setTimeout(() => {
  console.error(`live_view.mjs: the whole test took over ${kWholeTestMS} ms`);
  for (const child of children) child.kill('SIGKILL');
  process.exit(1);
}, kWholeTestMS);

let status = 0;
try {
  await fleetRun();
  await history();
  log('ok');
} catch (error) {
  console.error(`live_view.mjs: ${error.message}`);
  for (const child of children) if (child.errText) console.error(`  ${child.spawnargs.slice(0, 2).join(' ')}: ${child.errText.trim().split('\n').slice(-3).join(' | ')}`);
  status = 1;
} finally {
  if (browser) await bounded('chromium stop', browser.close(), 10_000).catch(() => browser.process()?.kill('SIGKILL'));
  for (const child of children) if (child.exitCode === null) child.kill('SIGTERM');
  clearTimeout(guard);
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(status);
