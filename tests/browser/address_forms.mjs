// The address forms: the input filter, the address check, and what Apply
// sends and shows.

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setUp, recordedCalls, dialogText, collectDialogs, readForms, writeState,
         removeState, recordTimeouts } from './harness.mjs';
import { FIXTURE, formCells } from './fixture.mjs';

const env = setUp({ before, after, afterEach });

const IFACE = FIXTURE.wired.iface;
const CONNECTION = FIXTURE.wired.connection;
const ipField = (page, iface = IFACE) => page.locator(`[id="id_ip_${iface}"]`);
const gwField = (page, iface = IFACE) => page.locator(`[id="id_gw_${iface}"]`);
const applyButton = (page, iface = IFACE) =>
  page.locator('.ip-input-container').filter({ has: ipField(page, iface) }).locator('button');

const modifyCalls = () => recordedCalls().filter((call) => call[0] === 'nmcli' &&
                                                           call[1] === 'connection' &&
                                                           call[2] === 'modify');

// Records the bodies of the POST /setip requests the page sends.
function setipRequests(page) {
  const requests = [];
  page.on('request', (request) => {
    if (request.method() === 'POST' && new URL(request.url()).pathname === '/setip') {
      requests.push({ body: request.postData(), contentType: request.headers()['content-type'] });
    }
  });
  return requests;
}

test('typing into an address field keeps digits and dots, four parts of three', async () => {
  const page = await env.open('/');
  const cases = [
    { what: 'a fourth part cut to three digits', typed: '192.168.1.1000', shown: '192.168.1.100' },
    { what: 'letters removed', typed: '1a2.3', shown: '12.3' },
    { what: 'a fourth dot refused', typed: '1.2.3.4.', shown: '1.2.3.4' },
    { what: 'no dot inserted', typed: '19216811', shown: '192' },
    { what: 'blanks and signs removed', typed: ' 10 .-0.+0.1 ', shown: '10.0.0.1' },
    { what: 'ranges not checked', typed: '999.256.1.1', shown: '999.256.1.1' },
  ];
  for (const field of [ipField(page), gwField(page)]) {
    for (const c of cases) {
      await field.fill('');
      await field.pressSequentially(c.typed);
      assert.equal(await field.inputValue(), c.shown, c.what);
    }
  }
  // A paste arrives as one input event: a fifth part is dropped whole.
  const pasted = [
    { text: '1.2.3.4.5', shown: '1.2.3.4' },
    { text: 'ip: 1.2.3.4.5.6x', shown: '1.2.3.4' },
    { text: '192.168.1.1000', shown: '192.168.1.100' },
    { text: '1a2.3', shown: '12.3' },
  ];
  for (const c of pasted) {
    await ipField(page).fill(c.text);
    assert.equal(await ipField(page).inputValue(), c.shown, c.text);
  }
});

test('isValidIPv4 accepts dotted addresses with parts 0 to 255 only', async () => {
  const page = await env.open('/');
  const accepted = ['0.0.0.0', '255.255.255.255', '192.168.001.010', '1.2.3.4', '010.00.0.9',
                    '249.250.199.100', '10.1.2.3'];
  const rejected = ['256.1.1.1', '1.2.3', '1.2.3.4.5', ' 1.2.3.4', '1.2.3.4 ', '1.2 .3.4', '',
                    '1..2.3', '1.2.3.4.', '.1.2.3', '0000.1.1.1', 'a.b.c.d', '1.2.3.-4',
                    '1.2.3.4\n', '300.1.1.1', '25.260.1.1', '1,2,3,4', '１.2.3.4'];
  const results = await page.evaluate((texts) => texts.map((text) => isValidIPv4(text)),
                                      [...accepted, ...rejected]);
  accepted.forEach((text, i) => assert.equal(results[i], true, `accepts ${JSON.stringify(text)}`));
  rejected.forEach((text, i) => assert.equal(results[accepted.length + i], false,
                                             `rejects ${JSON.stringify(text)}`));
});

test('Apply with a bad address or gateway shows a message and sends nothing', async () => {
  const page = await env.open('/');
  const requests = setipRequests(page);
  const before = modifyCalls().length;
  const cases = [
    { what: 'short address', ip: '1.2.3', gw: '10.0.0.1', message: 'Invalid ip.' },
    { what: 'address checked first', ip: '', gw: '', message: 'Invalid ip.' },
    { what: 'part above 255', ip: '10.0.0.256', gw: '10.0.0.1', message: 'Invalid ip.' },
    { what: 'empty gateway', ip: '10.0.0.5', gw: '', message: 'Invalid gw.' },
    { what: 'automatic addressing still needs a gateway', ip: '0.0.0.0', gw: '', message: 'Invalid gw.' },
  ];
  for (const c of cases) {
    await ipField(page).fill(c.ip);
    await gwField(page).fill(c.gw);
    assert.equal(await dialogText(page, () => applyButton(page).click()), c.message, c.what);
  }
  assert.deepEqual(requests, []);
  assert.equal(modifyCalls().length, before);
});

test('Apply sends the change and shows Success; the address reaches nmcli', async () => {
  const page = await env.open('/', {}, recordTimeouts);
  const requests = setipRequests(page);
  await ipField(page).fill('10.1.2.3');
  await gwField(page).fill('10.1.2.1');
  assert.equal(await dialogText(page, () => applyButton(page).click()), 'Success');
  assert.deepEqual(requests, [{
    body: JSON.stringify({ connection: CONNECTION, ip: '10.1.2.3', gw: '10.1.2.1' }),
    contentType: 'application/json',
  }]);
  assert.deepEqual(modifyCalls().at(-1),
                   ['nmcli', 'connection', 'modify', 'id', CONNECTION,
                    'ipv4.addresses', '10.1.2.3/24', 'ipv4.gateway', '10.1.2.1',
                    'ipv4.method', 'manual']);
  assert.deepEqual(await page.evaluate(() => window.sentTimeouts),
                   [{ url: '/setip', timeout: 45000 }]);
});

test('Apply sends the address as typed, 0.0.0.0 included', async () => {
  const page = await env.open('/');
  const requests = setipRequests(page);
  // NetworkManager refuses leading zeros; the page sends them all the same.
  const cases = [
    { ip: '192.168.001.010', gw: '192.168.001.001', shown: 'Failed' },
    { ip: '0.0.0.0', gw: '0.0.0.0', shown: 'Success' },
  ];
  for (const c of cases) {
    await ipField(page).fill(c.ip);
    await gwField(page).fill(c.gw);
    assert.equal(await dialogText(page, () => applyButton(page).click()), c.shown);
    assert.equal(requests.at(-1).body,
                 JSON.stringify({ connection: CONNECTION, ip: c.ip, gw: c.gw }));
  }
  assert.equal(requests.length, cases.length);
});

test('each form sends its own interface\'s connection', async () => {
  const page = await env.open('/');
  const requests = setipRequests(page);
  const other = FIXTURE.secondConnected;
  await ipField(page, other.iface).fill('172.16.0.9');
  await gwField(page, other.iface).fill('172.16.0.1');
  assert.equal(await dialogText(page, () => applyButton(page, other.iface).click()), 'Success');
  assert.equal(requests.at(-1).body,
               JSON.stringify({ connection: other.connection, ip: '172.16.0.9', gw: '172.16.0.1' }));
});

test('an answer other than OK shows Failed; other statuses show nothing', async () => {
  const page = await env.open('/');
  await ipField(page).fill('10.1.2.3');
  await gwField(page).fill('10.1.2.1');

  await page.route('**/setip', (route) => route.fulfill({ status: 200, body: 'NO' }));
  assert.equal(await dialogText(page, () => applyButton(page).click()), 'Failed');
  await page.unroute('**/setip');

  const dialogs = collectDialogs(page);
  for (const status of [500, 400, 404]) {
    await page.route('**/setip', (route) => route.fulfill({ status, body: 'OK' }));
    const answered = page.waitForResponse((response) => response.url().endsWith('/setip'));
    await applyButton(page).click();
    await answered;
    await page.waitForTimeout(300);
    await page.unroute('**/setip');
  }
  // A request that never reaches the service.
  await page.route('**/setip', (route) => route.abort());
  const failed = page.waitForEvent('requestfailed');
  await applyButton(page).click();
  await failed;
  await page.waitForTimeout(300);
  assert.deepEqual(dialogs, []);
});

test('names holding quotes, backslash, "<" and a line feed are shown and sent unchanged',
     async (t) => {
  // An interface, its connection and a GPIO line with hostile names, laid into
  // the simulated sysfs and NetworkManager state. A connection name cannot hold
  // a line feed: nmcli shows it on one line.
  const iface = 'et\'h"\\<b>\n9';
  const connection = 'it\'s "q" \\ </script><b>&amp;';
  const line = 'BUZ\'"\\</script><i>\nZ';
  const netDir = path.join('/sys/class/net', iface);
  const lineNames = '/sys/bus/i2c/devices/1-0021/gpiochip2/of_node/gpio-line-names';
  const originalNames = fs.readFileSync(lineNames);
  fs.mkdirSync(netDir);
  writeState(`devices/${iface}`, ['type=ethernet', 'hwaddr=D0:6F:4A:10:00:09', 'mtu=1500',
                                  'state=100 (connected)', `connection=${connection}`, ''].join('\n'));
  writeState('connections/9', [`id=${connection}`, 'uuid=5e0c1d2a-3b4c-4d5e-8f60-718293a4b509',
                               'type=802-3-ethernet', 'interface=eth9', 'method=manual',
                               'addresses=10.9.9.9/24', 'gateway=10.9.9.1', 'dns=', ''].join('\n'));
  fs.writeFileSync(lineNames, `${line}\0`);
  t.after(() => {
    fs.rmSync(netDir, { recursive: true, force: true });
    removeState(`devices/${iface}`);
    removeState('connections/9');
    fs.writeFileSync(lineNames, originalNames);
  });

  const page = await env.open('/');
  assert.deepEqual(page.scriptErrors, []);
  const forms = await readForms(page);
  const form = forms.find((cells) => cells[3] === `${iface}\u00a0>`);
  assert.deepEqual(form, formCells('manual', iface, '10.9.9.9', '10.9.9.1'));
  assert.equal(await page.evaluate(() => document.querySelectorAll('b, i').length), 0);
  const firstRow = await page.evaluate(() => Array.from(
    document.getElementById('dynamicTable').tBodies[0].rows[0].cells).map((c) => c.textContent));
  assert.deepEqual(firstRow, ['gpiochip2', line, '480']);

  const requests = setipRequests(page);
  await page.evaluate((name) => {
    document.getElementById(`id_ip_${name}`).value = '10.9.9.10';
  }, iface);
  const apply = page.locator('.ip-input-container').nth(forms.indexOf(form)).locator('button');
  assert.equal(await dialogText(page, () => apply.click()), 'Success');
  assert.equal(requests.at(-1).body,
               JSON.stringify({ connection, ip: '10.9.9.10', gw: '10.9.9.1' }));
  assert.deepEqual(modifyCalls().at(-1),
                   ['nmcli', 'connection', 'modify', 'id', connection,
                    'ipv4.addresses', '10.9.9.10/24', 'ipv4.gateway', '10.9.9.1',
                    'ipv4.method', 'manual']);
});
