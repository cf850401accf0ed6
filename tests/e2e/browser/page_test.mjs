// The page in a real browser: headless Chromium loads http://127.0.0.1:3002
// from the real program (--dummy), which fetches it from the stand-in spot
// service over TLS; the page tunes the dummy radio over "/radio" and sees a
// submitted spot arrive through both spot relays.
//
// Needs: TUNELINK_BUILD_DIR (with spotservice and the binary named by
// TUNELINK_E2E_BINARY), TUNELINK_SPOT_PORT (the port baked into that
// binary), Xvfb, trayer, openssl and /usr/bin/chromium.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const buildDir = process.env.TUNELINK_BUILD_DIR;
const sourceDir = process.env.TUNELINK_SOURCE_DIR;
const binary = path.join(buildDir, process.env.TUNELINK_E2E_BINARY || 'tunelink_spots_e2e');
const spotPort = Number(process.env.TUNELINK_SPOT_PORT || 47443);
const pagePort = 3002; // --dummy
const artifacts = path.join(buildDir, 'test-artifacts');
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tl-browser-'));
const children = [];

function folder(name) {
  const dir = path.join(root, name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

function run(command, args) {
  const result = spawnSync(command, args, { stdio: 'ignore' });
  if (result.status !== 0) throw new Error(`${command} ${args.join(' ')} failed`);
}

function start(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  children.push(child);
  return child;
}

async function waitFor(what, check, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A test CA and a certificate for localhost, made now.
function makeCertificates() {
  const dir = folder('tls');
  const file = (n) => path.join(dir, n);
  fs.writeFileSync(file('ext'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n');
  run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=tunelink browser test CA',
    '-keyout', file('ca.key'), '-out', file('ca.pem')]);
  run('openssl', ['req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=localhost', '-keyout', file('server.key'),
    '-out', file('server.csr')]);
  run('openssl', ['x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-days', '2', '-extfile', file('ext'), '-out', file('server.pem')]);
  return { ca: file('ca.pem'), cert: file('server.pem'), key: file('server.key') };
}

async function startDisplay() {
  const xvfb = start('Xvfb', ['-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'pipe', 'pipe', 'pipe'] });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    xvfb.on('exit', () => reject(new Error('Xvfb did not start')));
  });
  return `:${number}`;
}

// A default "browser" for the program's own launches that only records them.
function desktopEnv(display) {
  const home = folder('home');
  const data = folder('data');
  const config = folder('config');
  const runtime = folder('runtime');
  fs.chmodSync(runtime, 0o700);
  const recorder = path.join(root, 'record-url');
  fs.writeFileSync(recorder, `#!/bin/sh\nprintf "%s\\n" "$1" >> "${path.join(root, 'urls.txt')}"\n`, { mode: 0o755 });
  fs.mkdirSync(path.join(data, 'applications'));
  fs.writeFileSync(path.join(data, 'applications', 'recorder.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${recorder} %u\n` +
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;\n');
  fs.writeFileSync(path.join(config, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=recorder.desktop\nx-scheme-handler/https=recorder.desktop\n');
  const env = { ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: data, XDG_CONFIG_HOME: config,
    XDG_CACHE_HOME: folder('cache'), XDG_RUNTIME_DIR: runtime, NO_COLOR: '1' };
  for (const name of ['http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'all_proxy']) {
    delete env[name];
  }
  if (fs.existsSync(path.join(sourceDir, 'tests/e2e/shell/lsan.supp'))) {
    env.LSAN_OPTIONS = `suppressions=${path.join(sourceDir, 'tests/e2e/shell/lsan.supp')}:print_suppressions=0`;
  }
  return env;
}

async function httpOk(url) {
  try {
    const response = await fetch(url);
    return response.status === 200;
  } catch {
    return false;
  }
}

async function main() {
  fs.mkdirSync(artifacts, { recursive: true });
  const certs = makeCertificates();
  const service = start(path.join(buildDir, 'spotservice'), ['--port', String(spotPort), '--cert', certs.cert,
    '--key', certs.key, '--root', path.join(sourceDir, 'ui/dist')]);
  await waitFor('the stand-in spot service', () => service.output.includes('listening on'));

  const display = await startDisplay();
  const env = desktopEnv(display);
  start('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '200', '--heighttype',
    'pixel', '--height', '32'], { env });
  await waitFor('the tray panel', () => {
    const tree = spawnSync('xwininfo', ['-root', '-tree'], { env, encoding: 'utf8' }).stdout || '';
    return tree.includes('"panel"');
  });
  // Only the program needs to trust the test CA: the page itself is plain http.
  const program = start(binary, ['--dummy'], { env: { ...env, SSL_CERT_FILE: certs.ca } });
  await waitFor('the program to serve the page', () => httpOk(`http://127.0.0.1:${pagePort}/`), 30000)
    .catch((e) => { throw new Error(`${e.message}\n${program.output}`); });

  // A fresh profile of its own for every run.
  const browser = await chromium.launchPersistentContext(folder('chromium'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${pagePort}/`);
    await page.waitForFunction(() => document.getElementById('status').textContent === 'connected');
    const freq = async () => page.textContent('#freq');
    if (await freq() !== '0') throw new Error(`dummy rig frequency: ${await freq()}`);
    if (await page.textContent('#mode') !== 'SSB') throw new Error('dummy rig mode');

    await page.fill('#tune-freq', '7074');
    await page.selectOption('#tune-mode', 'FT8');
    await page.click('#tune-button');
    await page.waitForFunction(() => document.getElementById('freq').textContent === '7074000');

    // A spot submitted through "/submit_spot" comes back through "/spots_ws".
    await waitFor('the page to listen for spots', async () => {
      const stats = await (await fetchDirect(`/stats`, certs.ca)).text();
      return stats.includes('"listeners":1');
    });
    await page.fill('#spot-dx', 'K1ABC');
    await page.fill('#spot-freq', '14074000');
    await page.click('#submit-button');
    await page.waitForSelector('#spots li.spot');
    const spotText = await page.textContent('#spots li.spot');
    if (!spotText.includes('K1ABC') || !spotText.includes('14074000')) throw new Error(`spot: ${spotText}`);
    await page.click('#spots li.spot');
    await page.waitForFunction(() => document.getElementById('freq').textContent === '14074000');
    await page.screenshot({ path: path.join(artifacts, 'browser-page.png'), fullPage: true });
  } finally {
    await browser.close();
  }
}

// The stand-in, asked directly (not through the program), trusting the test CA.
async function fetchDirect(target, ca) {
  const https = await import('node:https');
  return new Promise((resolve, reject) => {
    const request = https.get({ host: '127.0.0.1', port: spotPort, path: target, servername: 'localhost',
      ca: fs.readFileSync(ca) }, (response) => {
      let body = '';
      response.on('data', (d) => { body += d; });
      response.on('end', () => resolve({ text: async () => body }));
    });
    request.on('error', reject);
  });
}

let failed = false;
try {
  await main();
  console.log('browser page test passed');
} catch (error) {
  failed = true;
  console.error(error);
} finally {
  for (const child of children.reverse()) {
    if (child.exitCode === null) child.kill('SIGTERM');
  }
  fs.rmSync(root, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
