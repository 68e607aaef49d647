// Shared set-up of the browser tests: starts the service binary on the
// simulated controller, launches headless chromium and offers small helpers
// for the simulated controller's state files and the page's message boxes.
//
// Every test file is run as
//   sim/enter --private-net -- node tests/browser/<file>.mjs --binary <service> [--out <dir>]
// so it has a network namespace (and port 8100) of its own, the fake host
// programs first on PATH and KT_SIM_STATE naming the state folder.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { parseArgs } from 'node:util';

const require = createRequire(import.meta.url);

export const PORT = 8100;
export const BASE_URL = `http://127.0.0.1:${PORT}`;
export const VIEWPORT = { width: 1280, height: 800 };

/// The screens the operator's main paths are shown on: a phone and a tablet
/// (touch screens: the pointer is coarse) and a desktop.
export const OPERATOR_SCREENS = [
  { name: 'phone', width: 390, height: 844, touch: true },
  { name: 'tablet', width: 768, height: 1024, touch: true },
  { name: 'desktop', width: 1280, height: 800, touch: false },
];

/// Every screen of OPERATOR_SCREENS in each language, as {screen, locale}.
export const SCREENS_AND_LOCALES = OPERATOR_SCREENS.flatMap((screen) =>
  ['en', 'zh'].map((locale) => ({ screen, locale })));

/// The browser-context options of one of OPERATOR_SCREENS.
export function screenOptions(screen) {
  return { viewport: { width: screen.width, height: screen.height },
           ...(screen.touch ? { isMobile: true, hasTouch: true } : {}) };
}

/// The command-line options: --binary (the service) and --out (a folder for
/// artifacts such as screenshots; defaults to a temporary folder).
export function options() {
  const { values } = parseArgs({
    args: process.argv.slice(2),
    options: { binary: { type: 'string' }, out: { type: 'string' } },
    strict: false,
  });
  if (!values.binary) {
    throw new Error('usage: node <test>.mjs --binary <keltran-vexa-manager> [--out <dir>]');
  }
  return { binary: path.resolve(values.binary), out: values.out ? path.resolve(values.out) : null };
}

function loadPlaywright() {
  try {
    return require('playwright-core');
  } catch (error) {
    throw new Error('playwright-core is not installed: run "npm ci" in tests/browser ' +
                    `(${error.message})`);
  }
}

/// The simulated controller's state folder (exported by sim/enter).
export function simState() {
  const dir = process.env.KT_SIM_STATE;
  if (!dir) {
    throw new Error('KT_SIM_STATE is not set: run the test under sim/enter');
  }
  return dir;
}

/// Writes one state file of the simulated controller (e.g. "model", "edition").
export function writeState(name, text) {
  fs.writeFileSync(path.join(simState(), name), text);
}

/// Removes one state file of the simulated controller, if present.
export function removeState(name) {
  fs.rmSync(path.join(simState(), name), { force: true });
}

/// Reads one state file of the simulated controller.
export function readState(name) {
  return fs.readFileSync(path.join(simState(), name), 'utf8');
}

/// Replaces "key=value" lines of a key=value state file (such as
/// devices/eth1 or connections/2) and returns a function that restores it.
export function editState(name, values) {
  const original = readState(name);
  const lines = original.split('\n');
  for (const [key, value] of Object.entries(values)) {
    const at = lines.findIndex((line) => line.split('=')[0] === key);
    if (at < 0) {
      throw new Error(`state file ${name} has no line ${key}=`);
    }
    lines[at] = `${key}=${value}`;
  }
  writeState(name, lines.join('\n'));
  return () => writeState(name, original);
}

/// Every argument vector the fake host programs recorded so far.
export function recordedCalls() {
  const file = path.join(simState(), 'calls.log');
  if (!fs.existsSync(file)) {
    return [];
  }
  return fs.readFileSync(file, 'utf8').split('\n').filter((line) => line !== '')
    .map((line) => JSON.parse(line));
}

function canConnect() {
  return new Promise((resolve) => {
    const socket = net.connect(PORT, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

/// Starts the service in a fresh working folder and waits until it accepts
/// connections on 127.0.0.1:8100. Its output is kept for diagnostics.
export async function startService(binary) {
  const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvm-browser-'));
  const child = spawn(binary, [], { cwd: workDir, stdio: ['ignore', 'pipe', 'pipe'] });
  const service = { child, workDir, stdout: '', stderr: '', exited: false };
  child.stdout.setEncoding('utf8').on('data', (text) => { service.stdout += text; });
  child.stderr.setEncoding('utf8').on('data', (text) => { service.stderr += text; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    service.exited = true;
    resolve({ code, signal });
  }));
  service.exitedPromise = exited;
  service.spawnError = null;
  child.once('error', (error) => { service.spawnError = error; });

  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    if (service.spawnError) {
      throw new Error(`cannot start ${binary}: ${service.spawnError.message}`);
    }
    if (service.exited) {
      throw new Error(`the service ended before listening:\n${service.stdout}${service.stderr}`);
    }
    if (await canConnect()) {
      return service;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  child.kill('SIGKILL');
  throw new Error(`the service did not listen on port ${PORT} within 20 s`);
}

/// Ends the service with SIGTERM (SIGKILL after 10 s) and removes its folder.
export async function stopService(service) {
  if (!service) {
    return;
  }
  if (!service.exited) {
    service.child.kill('SIGTERM');
    const timer = setTimeout(() => service.child.kill('SIGKILL'), 10000);
    await service.exitedPromise;
    clearTimeout(timer);
  }
  fs.rmSync(service.workDir, { recursive: true, force: true });
}

/// Launches the system's chromium headless; never downloads a browser.
/// Playwright gives the browser a fresh temporary profile of its own, and
/// every test opens its own context (cookies, downloads, settings).
/// `extraArgs` are further command-line switches of chromium.
export async function launchBrowser(extraArgs = []) {
  const { chromium } = loadPlaywright();
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           ...extraArgs],
  });
  return browser;
}

/// A new browser context with the usual window size and downloads allowed.
export async function newContext(browser, extra = {}) {
  return browser.newContext({ viewport: VIEWPORT, acceptDownloads: true, ...extra });
}

/// Opens the page (GET / unless told otherwise) in a new tab of the context
/// and records the page's script errors in page.scriptErrors.
export async function openPage(context, urlPath = '/') {
  const page = await context.newPage();
  page.scriptErrors = [];
  page.on('pageerror', (error) => page.scriptErrors.push(error.message));
  const answer = await page.goto(BASE_URL + urlPath);
  if (answer.status() !== 200) {
    throw new Error(`GET ${urlPath} answered ${answer.status()}: ${await answer.text()}`);
  }
  return page;
}

/// Pastes `text` into a field over all it holds, as the browser's paste
/// does: a paste event carrying the clipboard's text, lines and all.
export async function pasteInto(field, text) {
  await field.evaluate((input, pasted) => {
    input.focus();
    input.select();
    const data = new DataTransfer();
    data.setData('text/plain', pasted);
    const event = new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true });
    if (input.dispatchEvent(event)) {
      // Nothing took the paste: the browser would put the text in as one line.
      input.setRangeText(pasted.replace(/\s*[\r\n]+\s*/g, ' '), 0, input.value.length, 'end');
      input.dispatchEvent(new InputEvent('input', { inputType: 'insertFromPaste', bubbles: true }));
    }
  }, text);
}

/// Switches the page to `locale` ("en" or "zh") with its language link, and
/// back to the top of the page, where the link leaves it.
export async function chooseLocale(page, locale) {
  await page.click(locale === 'zh' ? '#id_locales_zh' : '#id_locales_en');
  await page.waitForFunction((lang) => document.documentElement.lang === lang,
                             locale === 'zh' ? 'zh-CN' : 'en');
}

/// The address forms of the page, each as its children read from left to
/// right: texts, 'gap', {input, value, className, placeholder}, {button, type}.
export async function readForms(page) {
  return page.evaluate(() => Array.from(
    document.querySelectorAll('#id_setting_ip > .ip-input-container')).map((row) =>
    Array.from(row.children).map((child) => {
      if (child.tagName === 'INPUT') {
        return { input: child.id, value: child.value, className: child.className,
                 placeholder: child.placeholder };
      }
      if (child.tagName === 'BUTTON') {
        return { button: child.textContent, type: child.type };
      }
      return child.className === 'gap' ? 'gap' : child.textContent;
    })));
}

/// Makes the page record the time-out of every request it sends with
/// XMLHttpRequest, in window.sentTimeouts as {url, timeout}. Call before
/// the page is opened (context.addInitScript) or pass to env.open.
export function recordTimeouts() {
  const send = XMLHttpRequest.prototype.send;
  const open = XMLHttpRequest.prototype.open;
  window.sentTimeouts = [];
  XMLHttpRequest.prototype.open = function (method, url, ...rest) {
    this.recordedUrl = url;
    return open.call(this, method, url, ...rest);
  };
  XMLHttpRequest.prototype.send = function (...args) {
    window.sentTimeouts.push({ url: this.recordedUrl, timeout: this.timeout });
    return send.apply(this, args);
  };
}

/// Waits (10 s at most) until condition() holds, for what the test sees
/// later than the page does: a request reaches a route only after the page
/// has shown it as sent. Returns whether it held.
export async function until(page, condition) {
  for (const deadline = Date.now() + 10000; !condition();) {
    if (Date.now() >= deadline) return false;
    await page.waitForTimeout(20);
  }
  return true;
}

/// Runs action and returns the text of the message box it opens (accepted).
export async function dialogText(page, action) {
  const dialogShown = page.waitForEvent('dialog', { timeout: 10000 });
  const acting = action();
  const dialog = await dialogShown;
  const message = dialog.message();
  await dialog.accept();
  await acting;
  return message;
}

/// Collects every message box the page opens from now on (accepting each).
export function collectDialogs(page) {
  const messages = [];
  page.on('dialog', async (dialog) => {
    messages.push(dialog.message());
    await dialog.accept();
  });
  return messages;
}

/// Name of the running test file, without folder and extension.
export function testName() {
  return path.basename(process.argv[1], '.mjs');
}

/// Answers GET /setip/pending with `pending` (an object, {} for none) in every
/// page of the context, as the service does from its memory.
export async function routePending(context, pending) {
  // The time left counts down from the first question on, as the service's does.
  let since = null;
  await context.route((url) => url.pathname === '/setip/pending', (route) => {
    since ??= Date.now();
    const answer = typeof pending.seconds_left === 'number'
      ? { ...pending, seconds_left: Math.max(0, pending.seconds_left - Math.floor((Date.now() - since) / 1000)) }
      : pending;
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
  });
}

/// File-wide set-up: the service and the browser for all tests of the file,
/// a fresh browser context per page opened through env.open (closed after
/// each test). The service's output is saved beside the artifacts.
export function setUp({ before, after, afterEach }) {
  const env = { options: options(), service: null, browser: null, contexts: [] };
  // prepare(context), when given, runs before the page is opened (to route
  // requests, say).
  env.open = async (urlPath = '/', contextOptions = {}, initScript = null, prepare = null) => {
    const context = await newContext(env.browser, contextOptions);
    env.contexts.push(context);
    if (initScript) {
      await context.addInitScript(initScript);
    }
    if (prepare) {
      await prepare(context);
    }
    return openPage(context, urlPath);
  };
  before(async () => {
    env.service = await startService(env.options.binary);
    env.browser = await launchBrowser();
  });
  afterEach(async () => {
    for (const context of env.contexts.splice(0)) {
      await context.close();
    }
    await keepPendingChange();
  });
  after(async () => {
    if (env.browser) {
      await env.browser.close();
    }
    if (env.service && env.options.out) {
      fs.mkdirSync(env.options.out, { recursive: true });
      fs.writeFileSync(path.join(env.options.out, `${testName()}-service.log`),
                       `--- stdout\n${env.service.stdout}--- stderr\n${env.service.stderr}`);
    }
    await stopService(env.service);
  });
  return env;
}

/// Adds a network interface to the simulated controller: its sysfs entry, what
/// `nmcli device show` knows of it and, unless `connection` is null, a profile
/// of that name numbered `number`. Returns a function that removes them all.
export function addInterface({ iface, number, connection = `Profile ${iface}`, method = 'manual',
                               address = `10.${number}.0.2/24`, gateway = `10.${number}.0.1`,
                               state = '100 (connected)' }) {
  const netDir = path.join('/sys/class/net', iface);
  fs.mkdirSync(netDir);
  const mac = `D0:6F:4A:20:00:${number.toString(16).padStart(2, '0').toUpperCase()}`;
  writeState(`devices/${iface}`, ['type=ethernet', `hwaddr=${mac}`, 'mtu=1500', `state=${state}`,
                                  `connection=${connection === null ? '' : connection}`, ''].join('\n'));
  if (connection !== null) {
    writeState(`connections/${number}`, [`id=${connection}`,
      `uuid=00000000-0000-4000-8000-${String(number).padStart(12, '0')}`, 'type=802-3-ethernet',
      `interface=${iface}`, `method=${method}`, `addresses=${address}`, `gateway=${gateway}`, 'dns=',
      ''].join('\n'));
  }
  return () => {
    fs.rmSync(netDir, { recursive: true, force: true });
    removeState(`devices/${iface}`);
    if (connection !== null) {
      removeState(`connections/${number}`);
    }
  };
}

/// Tells the service to keep an address change that waits for Keep, so that
/// the next test starts with none; a service that has none (or no such
/// route) is left as it is.
export function keepPendingChange() {
  return new Promise((resolve) => {
    const request = http.request({ host: '127.0.0.1', port: PORT, method: 'POST', path: '/setip/keep',
                                   headers: { Origin: BASE_URL, 'Content-Length': 0 } }, (answer) => {
      answer.resume();
      answer.on('end', resolve);
    });
    request.on('error', () => resolve());
    request.end();
  });
}
