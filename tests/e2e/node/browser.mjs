// The user of the end-to-end tests: Debian's Chromium, headless, driven by playwright-core.
//
// It listens on 127.0.0.1 for small control requests:
//   POST /open   body: a URL. Answers at once; the URL is then played by the next action.
//   POST /plan   body: {"actions": [...], "default": "approve", "login": "alice"}: the actions
//                for the next URLs in order, then the default one; forgets the log and the
//                provider's session cookie.
//   GET  /log    what was opened and what the browser ended on, once nothing is in progress;
//                with ?count=N once N URLs have come.
// Actions: "approve" (sign in, confirm the device code, consent), "deny" (cancel at the first
// page of the provider), "open" (load the page and leave it), "ignore" (never load it).
//
// Environment: KIV_E2E_CERT (the provider's certificate: only its key is trusted),
// KIV_E2E_CHROMIUM (default /usr/bin/chromium). Prints {"port": N} once it listens.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { chromium } from 'playwright-core';

const STEP_TIMEOUT_MS = 15000;

function spkiHash(certFile) {
  const cert = new crypto.X509Certificate(fs.readFileSync(certFile));
  const der = cert.publicKey.export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(der).digest('base64');
}

const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-e2e-chromium-'));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: process.env.KIV_E2E_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    // Nothing but loopback: the provider's pages import a web font from elsewhere.
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    // Trust the test provider's key and nothing else beyond the usual roots.
    `--ignore-certificate-errors-spki-list=${spkiHash(process.env.KIV_E2E_CERT)}`,
  ],
});
context.setDefaultTimeout(STEP_TIMEOUT_MS);

let plan = { actions: [], default: 'approve', login: 'alice' };
let log = [];
let inProgress = 0;
let idleWaiters = [];

async function settle(page, click) {
  const navigation = page.waitForNavigation({ waitUntil: 'load' });
  await click();
  await navigation;
}

async function snapshot(page) {
  let text = '';
  try {
    text = await page.locator('body').innerText({ timeout: 2000 });
  } catch {
    text = '';
  }
  return { url: page.url(), title: await page.title().catch(() => ''), text };
}

// One of the provider's pages, by what is on it.
async function pageKind(page) {
  if (page.url().startsWith('http://127.0.0.1:8484')) return 'redirect';
  if (await page.locator('form[id="op.deviceConfirmForm"]').count()) return 'device-confirm';
  if (await page.locator('input[name="login"]').count()) return 'login';
  if (await page.locator('input[name="prompt"][value="consent"]').count()) return 'consent';
  return 'other';
}

async function approve(page, record) {
  for (let step = 0; step < 8; step += 1) {
    const kind = await pageKind(page);
    record.pages.push(kind);
    if (kind === 'device-confirm') {
      await settle(page, () => page.locator('button[autofocus]').click());
    } else if (kind === 'login') {
      await page.fill('input[name="login"]', plan.login);
      await page.fill('input[name="password"]', 'any password');
      await settle(page, () => page.locator('button[type="submit"]').click());
    } else if (kind === 'consent') {
      await settle(page, () => page.locator('button[type="submit"]').click());
    } else {
      return;
    }
  }
}

async function deny(page, record) {
  const kind = await pageKind(page);
  record.pages.push(kind);
  if (kind === 'device-confirm') {
    await settle(page, () => page.locator('button[name="abort"]').click());
  } else if (kind === 'login' || kind === 'consent') {
    await settle(page, () => page.locator('a', { hasText: '[ Cancel ]' }).click());
  }
  record.pages.push(await pageKind(page));
}

let openPages = [];

async function play(url, action) {
  const record = { url, action, pages: [], started: Date.now() };
  log.push(record);
  if (action === 'ignore') return;
  const page = await context.newPage();
  openPages.push(page);
  try {
    await page.goto(url, { waitUntil: 'load' });
    if (action === 'approve') await approve(page, record);
    else if (action === 'deny') await deny(page, record);
    Object.assign(record, { final: await snapshot(page) });
  } catch (err) {
    record.error = String(err && err.message ? err.message : err);
    Object.assign(record, { final: await snapshot(page) });
  }
  record.ended = Date.now();
}

function finishOne() {
  inProgress -= 1;
  if (inProgress === 0) {
    const waiters = idleWaiters;
    idleWaiters = [];
    waiters.forEach((resolve) => resolve());
  }
}

async function closePages() {
  const pages = openPages;
  openPages = [];
  await Promise.all(pages.map((p) => p.close().catch(() => {})));
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

const control = http.createServer(async (req, res) => {
  try {
    const body = await readBody(req);
    if (req.method === 'POST' && req.url === '/open') {
      const action = plan.actions.length ? plan.actions.shift() : plan.default;
      inProgress += 1;
      play(body.trim(), action).finally(finishOne);
      res.end('ok\n');
    } else if (req.method === 'POST' && req.url === '/plan') {
      const wanted = JSON.parse(body || '{}');
      if (inProgress) await new Promise((resolve) => { idleWaiters.push(resolve); });
      await closePages();
      await context.clearCookies();
      plan = { actions: [], default: 'approve', login: 'alice', ...wanted };
      log = [];
      res.end('ok\n');
    } else if (req.method === 'GET' && req.url.startsWith('/log')) {
      // With ?count=N, first waits (at most 30 s) until N URLs have been opened.
      const count = Number(new URL(req.url, 'http://x').searchParams.get('count') || 0);
      const until = Date.now() + 30000;
      while (log.length < count && Date.now() < until) {
        await new Promise((resolve) => { setTimeout(resolve, 10); });
      }
      if (inProgress) await new Promise((resolve) => { idleWaiters.push(resolve); });
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify(log));
    } else {
      res.statusCode = 404;
      res.end();
    }
  } catch (err) {
    res.statusCode = 500;
    res.end(String(err));
  }
});

async function shutdown() {
  control.close();
  await context.close().catch(() => {});
  fs.rmSync(userDataDir, { recursive: true, force: true });
  process.exit(0);
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);

control.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${JSON.stringify({ port: control.address().port })}\n`);
});
