// DNS rebinding, as a browser meets it: a page loaded from http://evil.test:8100
// (a server of this test's own) whose name then leads to the controller, so
// that its requests to the controller are same-origin for the browser. The
// service refuses them all by their Host (421) and runs nothing; a name the
// operator has allowed still gets the page.
//
// chromium resolves evil.test and plc-alias.test to 127.0.0.1
// (--host-resolver-rules); "rebinding" is the test's own server on port 8100
// giving way to the service on the same address and port.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { launchBrowser, newContext, options, recordedCalls, startService, stopService, PORT } from './harness.mjs';

// The attacker's page: attack() sends what a rebinding page would, reports
// each answer's status and the start of its text, and a failed fetch as 0.
const ATTACK_PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>evil</title></head><body><script>
async function attack() {
  const send = async (path, init = {}) => {
    try {
      const answer = await fetch(path, { cache: 'no-store', ...init });
      return { path, status: answer.status, text: (await answer.text()).slice(0, 200) };
    } catch (error) {
      return { path, status: 0, text: String(error) };
    }
  };
  const json = { 'Content-Type': 'application/json' };
  return [
    await send('/'),
    await send('/admin'),
    await send('/static/'),
    await send('/setip', { method: 'POST', headers: json,
                           body: JSON.stringify({ connection: 'Wired connection 1', ip: '10.66.66.66',
                                                  gw: '10.66.66.1' }) }),
    await send('/devdesc', { method: 'POST' }),
    await send('/close', { method: 'POST' }),
  ];
}
</script></body></html>`;

// Serves ATTACK_PAGE on 127.0.0.1:PORT, closing every connection after its
// answer so that nothing the browser holds outlives the server.
async function startAttackerServer() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store',
                         Connection: 'close' });
    res.end(ATTACK_PAGE);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(PORT, '127.0.0.1', resolve);
  });
  return server;
}

async function stopAttackerServer(server) {
  server.closeAllConnections();
  await new Promise((resolve) => server.close(resolve));
}

let browser = null;
let service = null;

before(async () => {
  browser = await launchBrowser(['--host-resolver-rules=MAP evil.test 127.0.0.1, MAP plc-alias.test 127.0.0.1']);
});

after(async () => {
  if (browser) {
    await browser.close();
  }
  await stopService(service);
});

test('a page whose name was pointed at the controller is refused everything and runs nothing', async () => {
  // 1. The browser loads the attacker's page from evil.test:8100.
  const attacker = await startAttackerServer();
  const context = await newContext(browser);
  const page = await context.newPage();
  const loaded = await page.goto(`http://evil.test:${PORT}/attack.html`);
  assert.equal(loaded.status(), 200);
  assert.equal(await page.title(), 'evil');

  // 2. The name now leads to the controller.
  await stopAttackerServer(attacker);
  process.env.KVM_ALLOWED_HOSTS = 'plc-alias.test';
  service = await startService(options().binary);

  // 3. The page acts, same-origin as far as the browser can tell.
  const answers = await page.evaluate(() => attack());
  for (const answer of answers) {
    assert.equal(answer.status, 421, `${answer.path}: ${answer.status} ${answer.text}`);
    // The refusal names no host name (the rebound page would read them); the
    // names accepted are in the service's log from its start.
    assert.match(answer.text, /^Misdirected request: /, answer.path);
    assert.doesNotMatch(answer.text, /plc-alias|localhost/, answer.path);
    assert.doesNotMatch(answer.text, /Wired connection|nets_str/, answer.path);
  }
  assert.deepEqual(answers.map((answer) => answer.path),
                   ['/', '/admin', '/static/', '/setip', '/devdesc', '/close']);
  assert.deepEqual(recordedCalls(), [], 'no host program may run for the rebound page');
  assert.doesNotMatch(service.stdout, /do set ip|do close|do devdesc/);
  assert.match(service.stdout, /\[Debug\] accepted host names: .*plc-alias\.test/);
  await context.close();

  // Opened afresh, the rebound name shows the refusal, while a name the
  // operator allowed shows the page: the refusal above is the Host check's,
  // not the browser's.
  const fresh = await newContext(browser);
  const tab = await fresh.newPage();
  const refused = await tab.goto(`http://evil.test:${PORT}/`);
  assert.equal(refused.status(), 421);
  const shown = await tab.goto(`http://plc-alias.test:${PORT}/`);
  assert.equal(shown.status(), 200);
  assert.match(await shown.text(), /var nets_str *= *'/);
  await fresh.close();
});
