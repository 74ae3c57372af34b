// End-to-end check of the front with a real browser: Debian's chromium, driven by
// playwright-core, opens the front of a supervisor that runs three stand-in instances, reads the
// server switcher, switches to instance 2 through the menu, and the supervisor is then stopped
// with SIGINT. On the way, the supervisor's status page shows a killed instance restarting. A
// second supervisor, with its health monitor on, shows a stopped instance in the switcher as
// "Unreachable".
//
// Usage: node switcher_test.mjs <build folder>   (the folder holding src/multiserver and
// standin/standin). Every wait is bounded; on failure, screenshots, the page's HTML and the
// supervisor's log stay in the temporary folder, whose path is printed.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

// Three instances start one after another, each waiting for its health check; a sanitizer
// build starts slower, so the bound is generous. The ctest TIMEOUT (300 s) caps the whole run.
const kStartTimeoutMs = 120_000;
const kStepTimeoutMs = 20_000;  // one browser step: a navigation, a menu, a click
const kExitTimeoutMs = 20_000;  // the supervisor exits right after interrupting its instances
const kPollMs = 100;
// The status token of the monitoring supervisor, whose status page's actions are checked.
const kStatusToken = 'browser-test-token';

const kChromiumFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Event states of the three instances and the switcher texts they must produce.
const kInstances = [
  {
    event: { in_progress: true, championship: false, race_weekend: false, practice: false, drivers: 5 },
    status: 'Event in Progress',
    color: 'text-success',
    players: '5 players online',
    results: ['2021_1_1_RACE.json', '2021_1_2_QUALIFY.json'],
  },
  {
    event: { in_progress: false, championship: false, race_weekend: false, practice: false, drivers: 0 },
    status: 'Server Offline',
    color: 'text-danger',
    players: null,
    results: ['2021_2_1_RACE.json'],
  },
  {
    event: { in_progress: true, championship: true, race_weekend: false, practice: true, drivers: 3 },
    status: 'Championship Practice in Progress',
    color: 'text-warning',
    players: '3 players online',
    results: ['2021_2_1_RACE.json', '2021_3_1_RACE.json'],
  },
];

class TestFailure extends Error {}

function check(condition, message) {
  if (!condition) throw new TestFailure(message);
}

function log(message) {
  process.stdout.write(`[browser_switcher] ${message}\n`);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it returns a truthy value or the deadline passes.
async function waitFor(what, timeoutMs, probe) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() >= deadline) throw new TestFailure(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(kPollMs);
  }
}

function freeLoopbackPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// One GET on loopback, bounded; resolves to {status, body} or null when nothing answers.
function httpGet(url, timeoutMs = 2000) {
  return new Promise((resolve) => {
    const request = http.get(url, { timeout: timeoutMs, agent: false }, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => (body += chunk));
      response.on('end', () => resolve({ status: response.statusCode, body }));
      response.on('error', () => resolve(null));
    });
    request.on('timeout', () => request.destroy());
    request.on('error', () => resolve(null));
  });
}

// The config.yml template the demo and the benchmarks also write, with this test's port and key.
const kConfigTemplate = new URL('../../scripts/config.template.yml', import.meta.url);

function configYml(port) {
  return fs
    .readFileSync(kConfigTemplate, 'utf8')
    .replaceAll('@PORT@', String(port))
    .replaceAll('@SESSION_KEY@', 'browser-test-session-key-0123456789abcdef');
}

function resultFile(name) {
  return JSON.stringify({ TrackName: 'ks_vallelunga', Type: name.includes('RACE') ? 'RACE' : 'QUALIFY', Cars: [], Laps: [] });
}

// The demo-like working folder: servers.yml, config.yml, racedesk.exe and, per instance, the
// stand-in's control file and a few result files.
function layOutWorkingFolder(dir, buildDir, frontPort, serversYml = 'servers: 3\nmax_clients_override: [12]\n', control = {}) {
  fs.writeFileSync(path.join(dir, 'servers.yml'), serversYml);
  fs.writeFileSync(path.join(dir, 'config.yml'), configYml(frontPort));
  fs.copyFileSync(path.join(buildDir, 'standin', 'standin'), path.join(dir, 'racedesk.exe'));
  fs.chmodSync(path.join(dir, 'racedesk.exe'), 0o755);
  kInstances.forEach((instance, k) => {
    const instanceDir = path.join(dir, 'servers', `SERVER_0${k}`);
    const resultsDir = path.join(instanceDir, 'assetto', 'results');
    fs.mkdirSync(resultsDir, { recursive: true });
    fs.writeFileSync(path.join(instanceDir, 'standin.json'), JSON.stringify({ health_ok: true, event: instance.event, ...(control[k] ?? {}) }, null, 2));
    for (const name of instance.results) fs.writeFileSync(path.join(resultsDir, name), resultFile(name));
  });
}

// The supervisor's own copy of each instance's config.yml names the instance's port.
function instancePort(dir, k) {
  const text = fs.readFileSync(path.join(dir, 'servers', `SERVER_0${k}`, 'config.yml'), 'utf8');
  const match = /hostname:\s*["']?127\.0\.0\.1:(\d+)/.exec(text);
  check(match, `no http.hostname in servers/SERVER_0${k}/config.yml:\n${text}`);
  return Number(match[1]);
}

// Processes of stand-ins this run started, from their starts.log files, that are still alive
// and run inside this run's folder (so a reused pid is never touched).
function liveStandins(dir) {
  const pids = [];
  for (let k = 0; k < kInstances.length; ++k) {
    let text = '';
    try {
      text = fs.readFileSync(path.join(dir, 'servers', `SERVER_0${k}`, 'starts.log'), 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n')) {
      const pid = Number(line.trim());
      if (!pid) continue;
      try {
        if (fs.readlinkSync(`/proc/${pid}/cwd`).startsWith(dir)) pids.push(pid);
      } catch {
        // gone
      }
    }
  }
  return pids;
}

class Supervisor {
  constructor(binary, dir) {
    this.logPath = path.join(dir, 'supervisor.log');
    const logFd = fs.openSync(this.logPath, 'w');
    this.child = spawn(binary, [], { cwd: dir, stdio: ['ignore', logFd, logFd] });
    fs.closeSync(logFd);
    this.exit = null;
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exit = { code, signal };
        resolve(this.exit);
      });
    });
  }

  log() {
    try {
      return fs.readFileSync(this.logPath, 'utf8');
    } catch {
      return '';
    }
  }

  async waitForLog(text, timeoutMs) {
    await waitFor(`"${text}" in the supervisor's log`, timeoutMs, async () => {
      if (this.log().includes(text)) return true;
      if (this.exit) throw new TestFailure(`the supervisor exited (${JSON.stringify(this.exit)}) before logging "${text}"`);
      return false;
    });
  }

  async interruptAndWait(timeoutMs) {
    this.child.kill('SIGINT');
    return Promise.race([this.exited, sleep(timeoutMs).then(() => null)]);
  }

  kill() {
    if (!this.exit) this.child.kill('SIGKILL');
  }
}

async function switcherEntries(page) {
  return page.$$eval('.multiserver-dropdown a.multiserver', (links) =>
    links.map((a) => ({
      href: a.getAttribute('href'),
      marked: a.classList.contains('border-success'),
      name: a.querySelector('.name')?.textContent.trim() ?? '',
      status: a.querySelector('.status')?.textContent.trim() ?? '',
      statusClass: a.querySelector('.status')?.className ?? '',
      players: a.querySelector('.players')?.textContent.trim() ?? null,
    })),
  );
}

function checkSwitcher(entries, health, current) {
  check(entries.length === kInstances.length, `expected ${kInstances.length} switcher entries, got ${entries.length}: ${JSON.stringify(entries)}`);
  entries.forEach((entry, k) => {
    const want = kInstances[k];
    const where = `entry ${k} ${JSON.stringify(entry)}`;
    check(entry.name !== '' && entry.name === health[k].ServerName, `${where}: name should be the health check's "${health[k].ServerName}"`);
    check(entry.status === want.status, `${where}: status should be "${want.status}"`);
    check(entry.statusClass.split(/\s+/).includes(want.color), `${where}: status should carry ${want.color}`);
    check(entry.players === want.players, `${where}: players should be ${JSON.stringify(want.players)}`);
    check(entry.href.startsWith(`/set-server?server=${k}&url=`), `${where}: link should lead to /set-server?server=${k}`);
    check(entry.marked === (k === current), `${where}: only entry ${current} should be marked`);
  });
}

// The status page: a row per instance, all healthy; a stand-in killed meanwhile shows as
// restarting in its row, refreshed in place by the page's own script (which the page's policy
// must let run), and screenshots of the page (desktop and phone widths) stay in the build folder.
async function checkStatusPage(page, front, buildDir) {
  const consoleErrors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  const answer = await page.goto(`${front}/multiserver/`, { waitUntil: 'load' });
  check(answer && answer.status() === 200, `GET /multiserver/ answered ${answer?.status()}`);
  const states = () => page.$$eval('#rows tr', (rows) => rows.map((row) => row.dataset.state));
  const initial = await states();
  check(JSON.stringify(initial) === JSON.stringify(['healthy', 'healthy', 'healthy']), `status rows should be three healthy instances, got ${JSON.stringify(initial)}`);
  await page.evaluate(() => {
    window.keptSinceLoad = true;
  });

  const status = JSON.parse((await httpGet(`${front}/multiserver/status.json`)).body);
  const pid = status.instances[1].pid;
  check(Number.isInteger(pid) && pid > 0, `status.json should give instance 1's pid: ${JSON.stringify(status.instances[1])}`);
  process.kill(pid, 'SIGKILL');
  log(`status page: three healthy rows; killed instance 1 (pid ${pid})`);

  const row = page.locator('#rows tr[data-instance="1"]');
  await waitFor("instance 1's row to show it restarting", kStepTimeoutMs, async () =>
    (await row.getAttribute('data-state')) === 'restarting');
  check(await page.evaluate(() => window.keptSinceLoad === true), 'the rows should change in place, without a reload');
  const cells = await row.locator('td').allInnerTexts();
  check(cells[5] === '1', `instance 1 should count one restart: ${JSON.stringify(cells)}`);
  check(cells[6].startsWith('signal: killed'), `instance 1's last exit should be the kill: ${JSON.stringify(cells)}`);
  check((await row.locator('.state').evaluate((el) => getComputedStyle(el).backgroundColor)) !== (await page.locator('#rows tr[data-instance="0"] .state').evaluate((el) => getComputedStyle(el).backgroundColor)),
    'a restarting row should be coloured unlike a healthy one');

  const desktop = path.join(buildDir, 'browser-status-page.png');
  await page.screenshot({ path: desktop, fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  const phone = path.join(buildDir, 'browser-status-page-phone.png');
  await page.screenshot({ path: phone, fullPage: true });
  check(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1), 'the status page should fit a phone screen without sideways scrolling');
  check(consoleErrors.length === 0, `the status page logged errors: ${consoleErrors.join('; ')}`);
  log(`status page: instance 1 shown restarting; screenshots ${desktop} and ${phone}`);
}

// The status page's actions: without the status token the rows have no buttons; once it is
// entered (kept in the tab's session storage, never in a cookie) each row gets its buttons, a
// stop holds the instance "stopped (by request)" and a start runs it again; a wrong token is
// refused. The page with its buttons is photographed.
async function checkTokenActions(context, front, buildDir) {
  const page = await context.newPage();
  const consoleErrors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  const answer = await page.goto(`${front}/multiserver/`, { waitUntil: 'load' });
  check(answer && answer.status() === 200, `GET /multiserver/ answered ${answer?.status()}`);
  const row = page.locator('#rows tr[data-instance="0"]');
  check((await row.locator('button').count()) === 0, 'without the token a row should have no buttons');

  await page.fill('#token', kStatusToken);
  await page.click('#token-use');
  await row.locator('button', { hasText: 'Stop when idle' }).waitFor({ state: 'visible' });
  check(await page.evaluate((token) => sessionStorage.getItem('multiserver-token') === token, kStatusToken), 'the token should be kept in session storage');
  const cookies = await context.cookies(front);
  check(!cookies.some((cookie) => cookie.value.includes(kStatusToken)) && !(await page.evaluate(() => document.cookie)).includes(kStatusToken), `the token must never be a cookie: ${JSON.stringify(cookies)}`);
  await page.locator('#actions button', { hasText: 'Update the game-server files' }).waitFor({ state: 'visible' });

  await row.locator('button', { hasText: /^Stop$/ }).click();
  await waitFor("instance 0's row to show it stopped by request", kStepTimeoutMs, async () =>
    (await row.getAttribute('data-state')) === 'stopped (by request)');
  check((await page.textContent('#action-note')).includes('done'), `the note should say the stop is done: ${await page.textContent('#action-note')}`);
  await row.locator('button', { hasText: /^Start$/ }).click();
  await waitFor("instance 0's row to show it healthy again", kStepTimeoutMs, async () =>
    (await row.getAttribute('data-state')) === 'healthy');
  const shot = path.join(buildDir, 'browser-status-actions.png');
  await page.screenshot({ path: shot, fullPage: true });

  await page.click('#token-forget');
  check((await row.locator('button').count()) === 0, 'a forgotten token should take the buttons away');
  await page.fill('#token', 'not-the-token');
  await page.click('#token-use');
  await row.locator('button', { hasText: /^Restart$/ }).click();
  await waitFor('the note to say the action was refused', kStepTimeoutMs, async () =>
    (await page.textContent('#action-note')).includes('refused'));
  check(consoleErrors.length === 0 || consoleErrors.every((text) => text.includes('404')), `the status page logged errors: ${consoleErrors.join('; ')}`);
  await page.close();
  log(`status page: the token's buttons stopped and started instance 0; screenshot ${shot}`);
}

// A supervisor with the health monitor on, whose instance 1 ends cleanly after start-up (and so
// stays down): every page keeps its switcher, instance 1 in it as "Unreachable" in text-danger,
// and the others as their health checks say. The menu is opened and photographed. Then its
// status page's actions (checkTokenActions).
async function checkUnreachableSwitcher(context, buildDir, supervisorBinary) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'browser-monitor-')));
  const frontPort = await freeLoopbackPort();
  const front = `http://127.0.0.1:${frontPort}`;
  layOutWorkingFolder(dir, buildDir, frontPort, `servers: 3\nhealth: {interval: 300ms}\nstatus: {token: "${kStatusToken}"}\n`, { 1: { exit_after_ms: 3000, exit_status: 0 } });
  const supervisor = new Supervisor(supervisorBinary, dir);
  let passed = false;
  try {
    await supervisor.waitForLog('Starting HTTP server', kStartTimeoutMs);
    await waitFor('instance 1 to be stopped and polled', kStepTimeoutMs, async () => {
      const answer = await httpGet(`${front}/multiserver/status.json`);
      if (!answer) return false;
      const instance = JSON.parse(answer.body).instances[1];
      return instance.state === 'stopped' && instance.last_health_poll && !instance.last_health_poll.answered;
    });
    const page = await context.newPage();
    const loaded = await page.goto(`${front}/?server=0`, { waitUntil: 'load' });
    check(loaded && loaded.status() === 200, `GET /?server=0 answered ${loaded?.status()}`);
    await page.waitForSelector('#navBarMultiServerDropdown', { state: 'attached' });
    const entries = await switcherEntries(page);
    check(entries.length === 3, `expected 3 switcher entries, got ${JSON.stringify(entries)}`);
    const down = entries[1];
    check(down.status === 'Unreachable' && down.statusClass.split(/\s+/).includes('text-danger'), `entry 1 should be Unreachable in text-danger: ${JSON.stringify(down)}`);
    check(down.name === 'Server 2' && down.players === null, `entry 1 should be named Server 2, without players: ${JSON.stringify(down)}`);
    check(entries[0].status === kInstances[0].status && entries[2].status === kInstances[2].status, `the running instances should show their events: ${JSON.stringify(entries)}`);
    await page.click('#navBarMultiServerDropdown');
    await page.locator('.multiserver-dropdown').waitFor({ state: 'visible' });
    const shot = path.join(buildDir, 'browser-switcher-unreachable.png');
    await page.screenshot({ path: shot, fullPage: true });
    await page.close();
    await checkTokenActions(context, front, buildDir);
    const exit = await supervisor.interruptAndWait(kExitTimeoutMs);
    check(exit && exit.code === 0, `the monitoring supervisor exited with ${JSON.stringify(exit)} after SIGINT`);
    log(`health monitor: a stopped instance shown Unreachable in the switcher; screenshot ${shot}`);
    passed = true;
  } finally {
    if (!passed) log(`monitoring supervisor log (${supervisor.logPath}):\n${supervisor.log()}`);
    supervisor.kill();
    if (passed) fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function main() {
  const buildDir = path.resolve(process.argv[2] ?? '');
  check(process.argv[2], 'usage: node switcher_test.mjs <build folder>');
  const supervisorBinary = path.join(buildDir, 'src', 'multiserver');
  for (const binary of [supervisorBinary, path.join(buildDir, 'standin', 'standin')]) {
    check(fs.existsSync(binary), `missing ${binary}: build the targets multiserver and standin first`);
  }

  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'browser-switcher-')));
  log(`working folder ${dir}`);
  const frontPort = await freeLoopbackPort();
  const front = `http://127.0.0.1:${frontPort}`;
  layOutWorkingFolder(dir, buildDir, frontPort);

  const supervisor = new Supervisor(supervisorBinary, dir);
  let context = null;
  let page = null;
  let passed = false;
  try {
    await supervisor.waitForLog('Starting HTTP server', kStartTimeoutMs);
    await waitFor('the front to answer', kStepTimeoutMs, async () => (await httpGet(`${front}/healthcheck.json`)) !== null);

    // What each instance reports about itself, straight from its own port.
    const health = [];
    for (let k = 0; k < kInstances.length; ++k) {
      const port = instancePort(dir, k);
      const answer = await waitFor(`the health check of instance ${k}`, kStepTimeoutMs, () => httpGet(`http://127.0.0.1:${port}/healthcheck.json`));
      const record = JSON.parse(answer.body);
      check(record.ServerID && record.ServerName, `instance ${k}: health check without ServerID or ServerName: ${answer.body}`);
      health.push({ ...record, port });
    }
    log(`instances: ${health.map((h) => `${h.ServerName} (${h.port})`).join(', ')}`);

    const userDataDir = path.join(dir, 'chromium-profile');
    fs.mkdirSync(userDataDir);
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: kChromiumFlags,
      timeout: kStepTimeoutMs,
    });
    context.setDefaultTimeout(kStepTimeoutMs);
    context.setDefaultNavigationTimeout(kStepTimeoutMs);
    page = context.pages()[0] ?? (await context.newPage());

    // The front page: instance 0, switcher with all three instances, server=0 in the address bar.
    const first = await page.goto(`${front}/`, { waitUntil: 'load' });
    check(first && first.status() === 200, `GET / answered ${first?.status()}`);
    await page.waitForURL((url) => url.searchParams.get('server') === '0');
    await page.waitForSelector('#navBarMultiServerDropdown', { state: 'attached' });
    checkSwitcher(await switcherEntries(page), health, 0);
    check((await page.content()).includes(health[0].ServerID), "instance 0's page should carry its ServerID");
    log('front page: switcher lists three instances, address bar carries server=0');

    // Open the menu and pick instance 2.
    const menu = page.locator('.multiserver-dropdown');
    const entry2 = page.locator('.multiserver-dropdown a.multiserver').nth(2);
    check(!(await entry2.isVisible()), 'the switcher menu should start closed');
    await page.click('#navBarMultiServerDropdown');
    await menu.waitFor({ state: 'visible' });
    await entry2.waitFor({ state: 'visible' });
    await Promise.all([page.waitForURL((url) => url.searchParams.get('server') === '2'), entry2.click()]);
    await page.waitForLoadState('load');
    await page.waitForSelector('#navBarMultiServerDropdown', { state: 'attached' });

    // Instance 2's page: its identity shown, the third entry marked.
    const html = await page.content();
    const text = await page.innerText('body');
    check(html.includes(health[2].ServerID), `instance 2's page should carry its ServerID ${health[2].ServerID}`);
    check(text.includes(String(health[2].port)) || text.includes(health[2].ServerID),
      `the page after the switch should show instance 2's port ${health[2].port} or ServerID`);
    for (const span of await page.$$(`span[data-server-id="${health[2].ServerID}"]`)) {
      check((await span.textContent()) === health[2].ServerName, `span of instance 2 should read "${health[2].ServerName}"`);
    }
    checkSwitcher(await switcherEntries(page), health, 2);
    check(new URL(page.url()).searchParams.get('server') === '2', `address bar ${page.url()} should carry server=2`);
    log('after the switch: instance 2 served, third entry marked, address bar carries server=2');

    await checkStatusPage(page, front, buildDir);
    await checkUnreachableSwitcher(context, buildDir, supervisorBinary);

    await context.close();
    context = null;

    const exit = await supervisor.interruptAndWait(kExitTimeoutMs);
    check(exit, `the supervisor did not exit within ${kExitTimeoutMs} ms of SIGINT`);
    check(exit.code === 0, `the supervisor exited with ${JSON.stringify(exit)} after SIGINT, want status 0`);
    check(supervisor.log().includes('^C detected, shutting down cleanly'), 'the supervisor should log the interrupt');
    log('SIGINT: the supervisor exited with status 0');
    passed = true;
  } catch (error) {
    log(`FAILED: ${error instanceof TestFailure ? error.message : error.stack}`);
    if (page) {
      try {
        await page.screenshot({ path: path.join(dir, 'failure.png'), fullPage: true });
        fs.writeFileSync(path.join(dir, 'failure.html'), await page.content());
        log(`page ${page.url()}: screenshot and HTML saved as ${dir}/failure.{png,html}`);
      } catch (shotError) {
        log(`no screenshot: ${shotError.message}`);
      }
    }
    log(`supervisor log (${supervisor.logPath}):\n${supervisor.log()}`);
  } finally {
    if (context) await context.close().catch(() => {});
    supervisor.kill();
    // Instances that got SIGINT exit by themselves; give them a moment, then stop what is left.
    await waitFor('the stand-ins to exit', 5_000, async () => liveStandins(dir).length === 0).catch(() => {});
    for (const pid of liveStandins(dir)) {
      log(`stand-in ${pid} still running: killing it`);
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  }

  if (passed) {
    fs.rmSync(dir, { recursive: true, force: true });
    log('1 passed, 0 failed');
    return 0;
  }
  log(`0 passed, 1 failed (files kept in ${dir})`);
  return 1;
}

process.exitCode = await main().catch((error) => {
  log(`FAILED: ${error.stack ?? error}`);
  return 1;
});
