// The address forms: the input filter, the address check, and what Apply
// sends and shows.

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setUp, recordedCalls, dialogText, collectDialogs, readForms, writeState,
         removeState, editState, recordTimeouts, keepPendingChange } from './harness.mjs';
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


// What a field shows, where its caret is, whether it is marked as no
// address and the reason it is described by.
async function fieldDetail(field) {
  return field.evaluate((input) => {
    const why = document.getElementById(input.getAttribute('aria-describedby'));
    return { value: input.value, caret: input.selectionStart,
             invalid: input.getAttribute('aria-invalid') === 'true', why: why ? why.textContent : null };
  });
}

// Presses Apply and tells what it sent (the ip of the body) or the message
// it showed instead. The service is not reached: the test answers.
async function whatApplySends(page, requests) {
  const count = requests.length;
  await page.route('**/setip', (route) => route.fulfill({ status: 200, body: 'not changed by the test' }));
  const shown = await dialogText(page, () => applyButton(page).click());
  await page.unroute('**/setip');
  if (requests.length === count) {
    return shown;
  }
  assert.equal(shown, 'Failed: not changed by the test');
  return JSON.parse(requests.at(-1).body).ip;
}

const WHY = {
  parts: 'eth0 IP: an address is four numbers separated by dots.',
  range: 'eth0 IP: each number of an address is 0 to 255.',
  blank: 'eth0 IP: a blank is not part of an address.',
  char: (c) => `eth0 IP: \u201c${c}\u201d is not part of an address; only digits and dots are.`,
};

test('typed text: nothing inside is removed, so digits that were apart stay apart', async () => {
  const page = await env.open('/');
  const requests = setipRequests(page);
  await gwField(page).fill('10.0.0.1');
  // Typed key by key into an empty field; `sends` is the ip Apply sends, or its message.
  const cases = [
    { what: 'an address', text: '10.0.0.1', shown: '10.0.0.1', why: '', sends: '10.0.0.1' },
    { what: 'a letter between digits', text: '1a2.3', shown: '1a2.3', why: WHY.char('a'), sends: 'Invalid ip.' },
    { what: 'letter O for a zero', text: '192.168.1.1O', shown: '192.168.1.1O', why: WHY.char('O'),
      sends: 'Invalid ip.' },
    { what: 'a blank between numbers', text: '10.0.0.1 port 8', shown: '10.0.0.1 port 8', why: WHY.blank,
      sends: 'Invalid ip.' },
    { what: 'a blank and a sign inside', text: ' 10 .-0.+0.1', shown: '10 .-0.+0.1', why: WHY.blank,
      sends: 'Invalid ip.' },
    { what: 'a typed prefix length', text: '1.2.3.4/8', shown: '1.2.3.4/8', why: WHY.char('/'), sends: 'Invalid ip.' },
    { what: 'a fourth part of four digits', text: '192.168.1.1000', shown: '192.168.1.1000', why: WHY.range,
      sends: 'Invalid ip.' },
    { what: 'a fifth part', text: '1.2.3.4.5', shown: '1.2.3.4.5', why: WHY.parts, sends: 'Invalid ip.' },
    { what: 'a trailing dot', text: '1.2.3.4.', shown: '1.2.3.4.', why: WHY.parts, sends: 'Invalid ip.' },
    { what: 'no dot inserted', text: '19216811', shown: '19216811', why: WHY.parts, sends: 'Invalid ip.' },
    { what: 'ranges not changed', text: '999.256.1.1', shown: '999.256.1.1', why: WHY.range, sends: 'Invalid ip.' },
    { what: 'full-width digits and ideographic full stops', text: '\uff11\uff19\uff12\u3002\uff11\uff16\uff18\u3002\uff11\u3002\uff11\uff10',
      shown: '192.168.1.10', why: '', sends: '192.168.1.10' },
    { what: 'a blank typed after the address, then removed on leaving the field', text: '10.0.0.9 ',
      shown: '10.0.0.9 ', why: WHY.blank, sends: '10.0.0.9' },
  ];
  for (const c of cases) {
    await ipField(page).fill('');
    await ipField(page).pressSequentially(c.text);
    assert.deepEqual(await fieldDetail(ipField(page)),
                     { value: c.shown, caret: c.shown.length, invalid: c.why !== '', why: c.why }, c.what);
    assert.equal(await whatApplySends(page, requests), c.sends, `${c.what}: Apply`);
  }
  // The gateway field filters alike.
  await gwField(page).fill('');
  await gwField(page).pressSequentially('10.0.0.1x');
  assert.deepEqual(await fieldDetail(gwField(page)), { value: '10.0.0.1x', caret: 9, invalid: true,
    why: 'eth0 Gateway: \u201cx\u201d is not part of an address; only digits and dots are.' });
});

test('pasted text: the first word that is an address, else the text as it is', async () => {
  const page = await env.open('/');
  const requests = setipRequests(page);
  await gwField(page).fill('10.0.0.1');
  // A paste arrives as one input event.
  const cases = [
    { text: '192.168.1.10 (eth0)', shown: '192.168.1.10', sends: '192.168.1.10' },
    { text: '192.168.1.10\tplc2', shown: '192.168.1.10', sends: '192.168.1.10' },
    { text: '10.0.0.1 port 8', shown: '10.0.0.1', sends: '10.0.0.1' },
    { text: 'plc2 192.168.1.12', shown: '192.168.1.12', sends: '192.168.1.12' },
    { text: '192.168.1.10/24', shown: '192.168.1.10', sends: '192.168.1.10' },
    { text: '  192.168.1.10 / 24 \t', shown: '192.168.1.10', sends: '192.168.1.10' },
    { text: '[10.0.0.1/8],', shown: '10.0.0.1', sends: '10.0.0.1' },
    { text: 'gateway 10.0.0.254, mask 255.0.0.0', shown: '10.0.0.254', sends: '10.0.0.254' },
    { text: '\uff11\uff19\uff12\uff0e\uff11\uff16\uff18\uff0e\uff11\uff0e\uff11\uff10', shown: '192.168.1.10',
      sends: '192.168.1.10' },
    { text: '192.168.001.010', shown: '192.168.001.010', sends: '192.168.001.010' },
    { text: '192.168.1.1O', shown: '192.168.1.1O', why: WHY.char('O') },
    { text: '1a2.3', shown: '1a2.3', why: WHY.char('a') },
    { text: ' 1.2.3.4.5 ', shown: '1.2.3.4.5', why: WHY.parts },
    { text: 'ip: 1.2.3.4.5.6x', shown: 'ip: 1.2.3.4.5.6x', why: WHY.blank },
    { text: '192.168.1.1000', shown: '192.168.1.1000', why: WHY.range },
    { text: '1.2.3.4/245', shown: '1.2.3.4/245', why: WHY.char('/') },
    { text: '1.2/24.3.4', shown: '1.2/24.3.4', why: WHY.char('/') },
    { text: '1.2.3.4/', shown: '1.2.3.4/', why: WHY.char('/') },
  ];
  for (const c of cases) {
    await ipField(page).fill(c.text);
    const why = c.why || '';
    assert.deepEqual(await fieldDetail(ipField(page)),
                     { value: c.shown, caret: c.shown.length, invalid: why !== '', why },
                     `pasted: ${JSON.stringify(c.text)}`);
    assert.equal(await whatApplySends(page, requests), c.sends || 'Invalid ip.',
                 `pasted: ${JSON.stringify(c.text)}: Apply`);
  }
  // Text that is no address is outlined in red.
  await ipField(page).fill('1.2.3');
  assert.equal(await ipField(page).evaluate((input) => getComputedStyle(input).outlineColor),
               'rgb(255, 0, 0)');
  await ipField(page).fill('1.2.3.4');
  assert.notEqual(await ipField(page).evaluate((input) => getComputedStyle(input).outlineColor),
                  'rgb(255, 0, 0)');
});

test('the caret stays after what was put in', async () => {
  const page = await env.open('/');
  const cases = [
    { what: 'a digit after the first dot', value: '192.168.1.10', at: [4, 4], insert: '5', pasted: false,
      shown: '192.5168.1.10', after: 5 },
    { what: 'a letter stays where it was typed', value: '192.168.1.10', at: [4, 4], insert: 'x', pasted: false,
      shown: '192.x168.1.10', after: 5 },
    { what: 'a pasted word that is no address goes in as it is', value: '192.168.1.10', at: [4, 4],
      insert: 'x5', pasted: true, shown: '192.x5168.1.10', after: 6 },
    { what: 'a pasted prefix length stays visible', value: '10.0.0.1', at: [8, 8], insert: ' /24', pasted: true,
      shown: '10.0.0.1/24', after: 11 },
    { what: 'a blank typed at the start', value: '10.0.0.1', at: [0, 0], insert: ' ', pasted: false,
      shown: '10.0.0.1', after: 0 },
    { what: 'a blank and a digit typed at the end', value: '10.0.0.1', at: [8, 8], insert: ' 5', pasted: false,
      shown: '10.0.0.1 5', after: 10 },
    { what: 'a full-width digit typed at the end', value: '10.0.0.1', at: [8, 8], insert: '\uff12', pasted: false,
      shown: '10.0.0.12', after: 9 },
    { what: 'an address pasted over the selection', value: '10.0.0.1', at: [0, 8], insert: '172.16.0.5/16',
      pasted: true, shown: '172.16.0.5', after: 10 },
    { what: 'a pasted text without an address over the last part', value: '10.0.0.1', at: [7, 8], insert: '(eth0) 99',
      pasted: true, shown: '10.0.0.(eth0) 99', after: 16 },
  ];
  for (const c of cases) {
    await ipField(page).fill(c.value);
    await ipField(page).evaluate((input, [start, end]) => { input.focus(); input.setSelectionRange(start, end); },
                                 c.at);
    if (c.pasted) {
      await page.keyboard.insertText(c.insert);
    } else {
      await page.keyboard.type(c.insert);
    }
    const state = await ipField(page).evaluate((input) => ({ value: input.value, after: input.selectionStart }));
    assert.deepEqual(state, { value: c.shown, after: c.after }, c.what);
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
    { what: 'five parts left by the filter', ip: '1.2.3.4.5', gw: '10.0.0.1', message: 'Invalid ip.' },
    { what: 'a four-digit part left by the filter', ip: '10.0.0.1000', gw: '10.0.0.1', message: 'Invalid ip.' },
    { what: 'a typed prefix length', ip: '10.0.0.5/24', gw: '10.0.0.1', message: 'Invalid ip.' },
    { what: 'empty gateway', ip: '10.0.0.5', gw: '', message: 'Invalid gw.' },
    { what: 'gateway with five parts', ip: '10.0.0.5', gw: '10.0.0.1.1', message: 'Invalid gw.' },
    { what: 'automatic addressing still needs a gateway', ip: '0.0.0.0', gw: '', message: 'Invalid gw.' },
  ];
  for (const c of cases) {
    // Set as typed, past the filter, to see what Apply itself refuses.
    await page.evaluate(({ iface, ip, gw }) => {
      document.getElementById(`id_ip_${iface}`).value = ip;
      document.getElementById(`id_gw_${iface}`).value = gw;
    }, { iface: IFACE, ip: c.ip, gw: c.gw });
    assert.equal(await dialogText(page, () => applyButton(page).click()), c.message, c.what);
    const refused = c.message === 'Invalid ip.' ? ipField(page) : gwField(page);
    const detail = await fieldDetail(refused);
    assert.equal(detail.invalid, true, `${c.what}: the refused field is marked`);
    assert.match(detail.why, /^eth0 (IP|Gateway): ./, `${c.what}: and says why`);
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
    body: JSON.stringify({ connection: CONNECTION, ip: '10.1.2.3', gw: '10.1.2.1', rollback: 120 }),
    contentType: 'application/json',
  }]);
  assert.deepEqual(modifyCalls().at(-1),
                   ['nmcli', 'connection', 'modify', 'id', CONNECTION,
                    'ipv4.addresses', '10.1.2.3/24', 'ipv4.gateway', '10.1.2.1',
                    'ipv4.method', 'manual']);
  assert.deepEqual((await page.evaluate(() => window.sentTimeouts)).filter((r) => r.url === '/setip'),
                   [{ url: '/setip', timeout: 45000 }]);
});

test('Apply sends the address as typed, 0.0.0.0 included', async () => {
  const page = await env.open('/');
  const requests = setipRequests(page);
  // NetworkManager refuses leading zeros; the page sends them all the same.
  const cases = [
    { ip: '192.168.001.010', gw: '192.168.001.001',
      shown: 'Failed: Error: failed to modify ipv4.addresses: invalid IP address: ' +
             'Invalid IPv4 address \'192.168.001.010\'.' },
    { ip: '0.0.0.0', gw: '0.0.0.0', shown: 'Success' },
  ];
  for (const c of cases) {
    await ipField(page).fill(c.ip);
    await gwField(page).fill(c.gw);
    assert.equal(await dialogText(page, () => applyButton(page).click()), c.shown);
    assert.equal(requests.at(-1).body,
                 JSON.stringify({ connection: CONNECTION, ip: c.ip, gw: c.gw, rollback: 120 }));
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
               JSON.stringify({ connection: other.connection, ip: '172.16.0.9', gw: '172.16.0.1', rollback: 120 }));
});

// A change takes effect when NetworkManager reapplies the profile to its device.
const reapplies = () => recordedCalls().filter((call) => call[0] === 'nmcli' && call[1] === 'device' && call[2] === 'reapply');

test('Apply shows NetworkManager\'s reason for a refused change and applies nothing', async (t) => {
  // eth1's profile is one NetworkManager does not have.
  t.after(editState('devices/eth1', { connection: 'Ghost profile' }));
  const page = await env.open('/');
  const cases = [
    { what: 'leading zeros', iface: IFACE, ip: '192.168.001.010', gw: '192.168.1.1',
      shown: 'Failed: Error: failed to modify ipv4.addresses: invalid IP address: ' +
             'Invalid IPv4 address \'192.168.001.010\'.' },
    { what: 'gateway with leading zeros', iface: IFACE, ip: '192.168.1.10', gw: '192.168.01.1',
      shown: 'Failed: Error: failed to modify ipv4.gateway: invalid IP address: ' +
             'Invalid IPv4 address \'192.168.01.1\'.' },
    { what: 'unknown connection', iface: 'eth1', ip: '10.0.0.5', gw: '10.0.0.1',
      // The page's changes are guarded: the connection's device is looked up
      // before anything is modified, and NetworkManager has no such profile.
      shown: 'Failed: Error: Ghost profile - no such connection profile.' },
  ];
  for (const c of cases) {
    const before = reapplies().length;
    await ipField(page, c.iface).fill(c.ip);
    await gwField(page, c.iface).fill(c.gw);
    assert.equal(await dialogText(page, () => applyButton(page, c.iface).click()), c.shown, c.what);
    assert.equal(reapplies().length, before, `${c.what}: nothing reapplied`);
  }
  // A reason of the service's that is not one line, and an empty one.
  const answers = [
    { body: 'first line\nsecond line', shown: 'Failed: first line' },
    { body: '', shown: 'Failed' },
    { body: 'ok', shown: 'Failed: ok' },
  ];
  for (const a of answers) {
    await page.route('**/setip', (route) => route.fulfill({ status: 200, body: a.body }));
    assert.equal(await dialogText(page, () => applyButton(page).click()), a.shown, JSON.stringify(a.body));
    await page.unroute('**/setip');
  }
});

test('after Success the page shows what NetworkManager then reports', async (t) => {
  t.after(editState('connections/2', { method: 'auto', addresses: '10.20.0.7/16', gateway: '' }));
  const page = await env.open('/');
  await page.evaluate(() => { RELOAD_DELAY_MS = 300; });
  const other = FIXTURE.secondConnected;
  const before = reapplies().length;
  const methodOf = (iface) => page.evaluate((name) => {
    const row = document.getElementById(`id_ip_${name}`).parentElement;
    return row.children[1].textContent;
  }, iface);
  assert.equal(await methodOf(other.iface), 'auto');
  await ipField(page, other.iface).fill('172.16.0.9');
  await gwField(page, other.iface).fill('172.16.0.1');
  assert.equal(await dialogText(page, () => applyButton(page, other.iface).click()), 'Success');
  assert.equal(reapplies().length, before + 1);
  await page.waitForFunction((name) => document.getElementById(`id_ip_${name}`)
    .parentElement.children[1].textContent === 'manual', other.iface);
  const forms = await readForms(page);
  assert.deepEqual(forms[1], formCells('manual', other.iface, '172.16.0.9', '172.16.0.1'));
  assert.deepEqual(page.scriptErrors, []);

  // When the page cannot be read afterwards (the address this page uses has
  // changed, say), the operator is told so, in the current locale.
  await keepPendingChange();
  await page.click('#id_locales_zh');
  await page.route((url) => url.pathname === '/', (route) =>
    route.request().method() === 'GET' ? route.abort() : route.continue());
  const dialogs = collectDialogs(page);
  await ipField(page, other.iface).fill('172.16.0.10');
  await applyButton(page, other.iface).click();
  const deadline = Date.now() + 10000;
  while (dialogs.length < 2 && Date.now() < deadline) {
    await page.waitForTimeout(50);
  }
  assert.deepEqual(dialogs, ['Success',
    '无法读取新的设置。如果更改的是本页面所用连接的地址，请用新地址打开本页面。\n请求失败：无法连接到控制器。']);
});

test('every refused request shows a message in the current locale', async () => {
  const page = await env.open('/');
  await ipField(page).fill('10.1.2.3');
  await gwField(page).fill('10.1.2.1');
  const cases = [
    { what: 'a 500 with its reason', answer: { status: 500, body: 'Something broke\nmore' },
      en: 'Request failed (HTTP 500).\nSomething broke', zh: '请求失败（HTTP 500）。\nSomething broke' },
    { what: 'a 503 without a body', answer: { status: 503, body: '' },
      en: 'Request failed (HTTP 503).', zh: '请求失败（HTTP 503）。' },
    { what: 'a 400', answer: { status: 400, body: 'Invalid body' },
      en: 'Request failed (HTTP 400).\nInvalid body', zh: '请求失败（HTTP 400）。\nInvalid body' },
    { what: 'a 404 answered OK', answer: { status: 404, body: 'OK' },
      en: 'Request failed (HTTP 404).\nOK', zh: '请求失败（HTTP 404）。\nOK' },
  ];
  for (const locale of ['en', 'zh']) {
    await page.click(locale === 'zh' ? '#id_locales_zh' : '#id_locales_en');
    for (const c of cases) {
      await page.route('**/setip', (route) => route.fulfill(c.answer));
      assert.equal(await dialogText(page, () => applyButton(page).click()), c[locale], `${locale}: ${c.what}`);
      await page.unroute('**/setip');
    }
  }
});

test('names holding quotes, backslash, "<" and a line feed are shown and sent unchanged',
     async (t) => {
  // An interface, its connection and a GPIO line with hostile names, laid into
  // the simulated sysfs and NetworkManager state. A connection name cannot hold
  // a line feed: nmcli shows it on one line; nor can an interface name (the
  // kernel refuses blanks in it), and the change looks its device up by name.
  const iface = 'et\'h"\\<b>9';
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
               JSON.stringify({ connection, ip: '10.9.9.10', gw: '10.9.9.1', rollback: 120 }));
  assert.deepEqual(modifyCalls().at(-1),
                   ['nmcli', 'connection', 'modify', 'id', connection,
                    'ipv4.addresses', '10.9.9.10/24', 'ipv4.gateway', '10.9.9.1',
                    'ipv4.method', 'manual']);
});

test('a lost or late answer is not called a failure: the change may have been made', async () => {
  const modifiedBefore = modifyCalls().length;
  const page = await env.open('/');
  await page.evaluate(() => { REQUEST_TIMEOUT_MS = 500; });
  const cases = [
    { what: 'the connection is lost', answer: (route) => route.abort('connectionreset'),
      en: 'No answer came from the controller (the connection was lost). The change may have been made.',
      zh: '控制器没有应答（连接中断）。更改可能已经生效。' },
    { what: 'the answer comes after the time-out',
      answer: (route) => new Promise((resolve) => setTimeout(resolve, 1500))
        .then(() => route.fulfill({ status: 200, body: 'OK' })).catch(() => {}),
      en: 'No answer came from the controller within 0.5 s. The change may have been made.',
      zh: '控制器在 0.5 秒内没有应答。更改可能已经生效。' },
  ];
  const opening = {
    en: /^Open http:\/\/10\.1\.2\.3:8100\/ and press Keep within (\d+) s, or the controller returns to its previous address\.$/,
    zh: /^请打开 http:\/\/10\.1\.2\.3:8100\/ 并在 (\d+) 秒内按“保留”，否则控制器将恢复原来的地址。$/,
  };
  for (const locale of ['en', 'zh']) {
    await page.click(locale === 'zh' ? '#id_locales_zh' : '#id_locales_en');
    for (const c of cases) {
      await ipField(page).fill('10.1.2.3');
      await gwField(page).fill('10.1.2.1');
      // The route is answered before it is removed: a request still held
      // when the last route goes is let through to the service.
      let answered = null;
      await page.route('**/setip', (route) => { answered = c.answer(route); });
      const message = await dialogText(page, () => applyButton(page).click());
      await answered;
      await page.unroute('**/setip');
      const lines = message.split('\n');
      assert.equal(lines.length, 3, message);
      assert.equal(lines[1], c[locale], `${locale}: ${c.what}`);
      const seconds = Number(opening[locale].exec(lines[2])?.[1]);
      assert.ok(seconds > 100 && seconds <= 120, `${locale}: ${c.what}: ${lines[2]}`);
      assert.doesNotMatch(message, /fail|失败/i);
      const panel = await page.evaluate(() => {
        const box = document.getElementById('id_pending');
        return { hidden: box.hidden, status: document.getElementById('id_pending_status').textContent,
                 link: box.querySelector('a') && box.querySelector('a').href,
                 apply: document.querySelector('.ip-input-container button').disabled };
      });
      assert.deepEqual(panel, { hidden: false, status: c[locale], link: 'http://10.1.2.3:8100/', apply: false },
                       `${locale}: ${c.what}`);
    }
  }
  assert.deepEqual(modifyCalls().slice(modifiedBefore), [], 'no request reached the service');
});

test('while Apply waits its button is disabled and counts the seconds: one click, one request', async () => {
  const page = await env.open('/');
  const requests = setipRequests(page);
  let answer = null;
  await page.route('**/setip', (route) => new Promise((resolve) => { answer = resolve; })
    .then(() => route.fulfill({ status: 200, body: 'refused by the test' })));
  await ipField(page).fill('10.1.2.3');
  await gwField(page).fill('10.1.2.1');
  const dialogs = collectDialogs(page);
  await applyButton(page).dblclick();
  await ipField(page).press('Enter');
  const button = () => applyButton(page).evaluate((b) => ({ disabled: b.disabled, text: b.textContent }));
  // The count shown and the whole seconds since Apply, read together: the
  // count never runs ahead, and it moves on.
  const counted = async (pattern) => {
    const shown = await applyButton(page).evaluate((b) => ({
      disabled: b.disabled, text: b.textContent, waited: Math.floor((Date.now() - g_applying.eth0.since) / 1000) }));
    const count = pattern.exec(shown.text);
    assert.ok(shown.disabled && count && Number(count[1]) <= shown.waited, JSON.stringify(shown));
    return Number(count[1]);
  };
  await counted(/^Applying\u2026 (\d+) s$/);
  await page.waitForFunction(() => /Applying… [1-9]/.test(document.querySelector('.ip-input-container button').textContent));
  await page.click('#id_locales_zh');
  assert.ok(await counted(/^应用中 (\d+) 秒$/) >= 1);
  // A count of two digits keeps the button's one line, in both languages.
  const height = await page.evaluate(() => document.querySelector('.ip-input-container button')
    .getBoundingClientRect().height);
  await page.evaluate(() => {
    g_applying.eth0.since -= 12000;
    show_applying('eth0');
  });
  for (const [locale, text] of [['zh', /^应用中 1\d 秒$/], ['en', /^Applying\u2026 1\d s$/]]) {
    await page.click(`#id_locales_${locale}`);
    const shown = await page.evaluate(() => {
      const b = document.querySelector('.ip-input-container button');
      return { text: b.textContent, height: b.getBoundingClientRect().height };
    });
    assert.match(shown.text, text, locale);
    assert.equal(shown.height, height, `${locale}: ${shown.text} on one line`);
  }
  // The other form is free.
  assert.equal(await applyButton(page, FIXTURE.secondConnected.iface).isDisabled(), false);
  answer();
  await page.waitForFunction(() => !document.querySelector('.ip-input-container button').disabled);
  assert.deepEqual(await button(), { disabled: false, text: 'Apply' });
  assert.equal(requests.length, 1);
  assert.deepEqual(dialogs, ['Failed: refused by the test']);
});

test('Enter in a field applies that field\'s form', async () => {
  const page = await env.open('/');
  const requests = setipRequests(page);
  await page.route('**/setip', (route) => route.fulfill({ status: 200, body: 'refused by the test' }));
  const other = FIXTURE.secondConnected;
  const cases = [
    { field: gwField(page, other.iface), iface: other.iface, connection: other.connection,
      ip: '10.20.0.8', gw: '10.20.0.1' },
    { field: ipField(page), iface: IFACE, connection: CONNECTION, ip: '192.168.1.11', gw: '192.168.1.1' },
  ];
  for (const c of cases) {
    await ipField(page, c.iface).fill(c.ip);
    await gwField(page, c.iface).fill(c.gw);
    assert.equal(await dialogText(page, () => c.field.press('Enter')), 'Failed: refused by the test');
    assert.equal(requests.at(-1).body,
                 JSON.stringify({ connection: c.connection, ip: c.ip, gw: c.gw, rollback: 120 }));
  }
  assert.equal(requests.length, cases.length);
  // A refused address: the message, nothing sent.
  await ipField(page).fill('10.1.2');
  assert.equal(await dialogText(page, () => ipField(page).press('Enter')), 'Invalid ip.');
  assert.equal(requests.length, cases.length);
});

test('the reload after Success keeps what the operator is typing, and the focus', async (t) => {
  t.after(editState('connections/2', { method: 'auto', addresses: '10.20.0.7/16', gateway: '' }));
  const page = await env.open('/');
  await page.evaluate(() => { RELOAD_DELAY_MS = 1000; });
  const other = FIXTURE.secondConnected;
  const methodOf = (iface) => page.evaluate((name) =>
    document.getElementById(`id_ip_${name}`).parentElement.children[1].textContent, iface);
  const before = await readForms(page);
  await ipField(page, other.iface).fill('172.16.0.9');
  await gwField(page, other.iface).fill('172.16.0.1');
  assert.equal(await dialogText(page, () => applyButton(page, other.iface).click()), 'Success');
  // Typing into the other form while the page reads its data afresh.
  await ipField(page).fill('');
  await ipField(page).focus();
  await page.keyboard.type('172.1');
  await page.waitForFunction((name) => document.getElementById(`id_ip_${name}`)
    .parentElement.children[1].textContent === 'manual', other.iface);
  const state = await page.evaluate(() => ({ focus: document.activeElement.id,
                                             value: document.activeElement.value,
                                             caret: document.activeElement.selectionStart }));
  assert.deepEqual(state, { focus: 'id_ip_eth0', value: '172.1', caret: 5 });
  await page.keyboard.type('6.0.1');
  assert.equal(await ipField(page).inputValue(), '172.16.0.1');
  // The untouched gateway and the applied form show what the controller has.
  const forms = await readForms(page);
  const typed = before[0].slice();
  typed[6] = { ...typed[6], value: '172.16.0.1' };
  assert.deepEqual(forms[0], typed);
  assert.deepEqual(forms[1], formCells('manual', other.iface, '172.16.0.9', '172.16.0.1'));
  assert.equal(await methodOf(other.iface), 'manual');
  assert.deepEqual(page.scriptErrors, []);
});
