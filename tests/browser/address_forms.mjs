// The address forms: the input filter, the address check, and what Apply
// sends and shows.

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setUp, recordedCalls, dialogText, collectDialogs, readForms, writeState,
         removeState, editState, recordTimeouts, keepPendingChange, SCREENS_AND_LOCALES,
         screenOptions, chooseLocale, pasteInto, until } from './harness.mjs';
import { FIXTURE, formCells, IPCONFIG, IPCONFIG_ZH } from './fixture.mjs';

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

// The reasons a field gives, by language, for the field named `field`.
const REASONS = {
  en: (field) => ({
    parts: `${field}: an address is four numbers separated by dots.`,
    range: `${field}: each number of an address is 0 to 255.`,
    blank: `${field}: a blank is not part of an address.`,
    char: (c) => `${field}: \u201c${c}\u201d is not part of an address; only digits and dots are.`,
    zero: `${field}: a number of an address does not begin with 0 (write 10, not 010).`,
    several: `${field}: the pasted text holds several addresses and does not say which one is meant; ` +
             'nothing was put in.',
    labelled: `${field}: the pasted text holds no address for this field, only addresses labelled as ` +
              'something else (such as a gateway, mask or DNS server); nothing was put in.',
    choose: `${field}: the pasted text holds several addresses for this field; nothing was put in. Choose one below (down arrow):`,
    ipNetwork: (a, n) => `${field}: ${a} is the network address of ${n} and cannot be a device's.`,
    ipBroadcast: (a, n) => `${field}: ${a} is the broadcast address of ${n} and cannot be a device's.`,
    gwSelf: (g) => `${field}: ${g} is this device's own address; a gateway is another device (the router).`,
    gwNetwork: (g, n) => `${field}: ${g} is the network address of ${n}, not a device's.`,
    gwBroadcast: (g, n) => `${field}: ${g} is the broadcast address of ${n}, not a device's.`,
  }),
  zh: (field) => ({
    parts: `${field}：地址由四个用点分隔的数字组成。`,
    range: `${field}：地址中的每个数字须在 0 到 255 之间。`,
    blank: `${field}：地址中不能有空格。`,
    char: (c) => `${field}：\u201c${c}\u201d不能用于地址，只能输入数字和点。`,
    zero: `${field}：地址中的数字不能以 0 开头（应写 10，而不是 010）。`,
    several: `${field}：粘贴的文本含有多个地址，但没有说明是哪一个；未填入任何内容。`,
    labelled: `${field}：粘贴的文本中没有此栏的地址，只有标为其他用途（如网关、掩码或 DNS 服务器）的地址；未填入任何内容。`,
    choose: `${field}：粘贴的文本含有多个此栏的地址；未填入任何内容。请在下面选择一个（向下箭头键）：`,
    ipNetwork: (a, n) => `${field}：${a} 是网络 ${n} 的网络地址，不能作为设备的地址。`,
    ipBroadcast: (a, n) => `${field}：${a} 是网络 ${n} 的广播地址，不能作为设备的地址。`,
    gwSelf: (g) => `${field}：${g} 是本设备自己的地址；网关是另一台设备（路由器）。`,
    gwNetwork: (g, n) => `${field}：${g} 是网络 ${n} 的网络地址，不是设备的地址。`,
    gwBroadcast: (g, n) => `${field}：${g} 是网络 ${n} 的广播地址，不是设备的地址。`,
  }),
};
// The fields' accessible names (and the names their reasons give), by language.
const NAMES = {
  en: { ip: 'eth0 IP', gw: 'eth0 Gateway' },
  zh: { ip: 'eth0 IP地址', gw: 'eth0 网关 Gateway' },
};
const WHY = REASONS.en('eth0 IP');

test('typed text: nothing inside is removed, so digits that were apart stay apart', async () => {
  const page = await env.open('/');
  const requests = setipRequests(page);
  await gwField(page).fill('10.0.0.1');
  // Typed key by key into an empty field; `sends` is the ip Apply sends, or its message.
  const cases = [
    { what: 'an address', text: '10.0.0.1', shown: '10.0.0.1', why: '', sends: '10.0.0.1', gw: '10.0.0.254' },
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
    { what: 'leading zeros', text: '192.168.001.010', shown: '192.168.001.010', why: WHY.zero, sends: 'Invalid ip.' },
    { what: 'a leading zero in the last number', text: '10.0.0.01', shown: '10.0.0.01', why: WHY.zero,
      sends: 'Invalid ip.' },
    { what: 'full-width digits and ideographic full stops', text: '\uff11\uff19\uff12\u3002\uff11\uff16\uff18\u3002\uff11\u3002\uff11\uff10',
      shown: '192.168.1.10', why: '', sends: '192.168.1.10', gw: '192.168.1.1' },
    { what: 'a blank typed after the address, then removed on leaving the field', text: '10.0.0.9 ',
      shown: '10.0.0.9 ', why: WHY.blank, sends: '10.0.0.9' },
  ];
  for (const c of cases) {
    // A gateway in the address's network.
    await gwField(page).fill(c.gw || '10.0.0.1');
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

// What a paste puts into the address field (ip) and the gateway field (gw):
// a text the field then shows, or a reason (REASONS) when nothing went in
// and the field keeps what it had. Those marked `everywhere` (the examples
// of the operator's own pastes) are tried on every screen, the others on the
// desktop, where Apply is pressed after each as well.
const PASTES = [
  // Labelled addresses: each field takes its own, whatever comes first.
  { text: 'IP: 192.168.1.12; GW: 192.168.1.1', ip: '192.168.1.12', gw: '192.168.1.1', everywhere: true },
  { text: 'IP 192.168.1.12. Gateway 192.168.1.1', ip: '192.168.1.12', gw: '192.168.1.1', everywhere: true },
  { text: '地址 192.168.1.12，网关 192.168.1.1', ip: '192.168.1.12', gw: '192.168.1.1', everywhere: true },
  { text: 'Gateway: 192.168.1.1, IP address: 192.168.1.12', ip: '192.168.1.12', gw: '192.168.1.1', everywhere: true },
  { text: IPCONFIG, ip: '192.168.1.12', gw: '192.168.1.1', everywhere: true },
  { text: IPCONFIG_ZH, ip: '192.168.1.12', gw: '192.168.1.1', everywhere: true },
  { text: 'IP地址：192.168.1.10', ip: '192.168.1.10', gw: { why: 'labelled' }, everywhere: true },
  { text: 'inet 192.168.1.10/24 brd 192.168.1.255 scope global eth0', ip: '192.168.1.10',
    gw: { why: 'labelled' } },
  { text: 'default via 192.168.1.1 dev eth0', ip: { why: 'labelled' }, gw: '192.168.1.1' },
  { text: 'gateway 10.0.0.254, mask 255.0.0.0', ip: { why: 'labelled' }, gw: '10.0.0.254' },
  { text: 'DNS: 8.8.8.8, 8.8.4.4', ip: { why: 'labelled' }, gw: { why: 'labelled' } },
  // Several addresses and no label: none is taken, whichever the field;
  // they are offered (the test of the candidates below).
  { text: '192.168.1.20 192.168.1.21 192.168.1.22', ip: { why: 'choose' }, gw: { why: 'choose' },
    everywhere: true },
  { text: 'plc1 192.168.1.20, plc2 192.168.1.21', ip: { why: 'choose' }, gw: { why: 'choose' } },
  // A label with a kind word anywhere in it is of that kind, never the address.
  { text: 'Gateway IP: 10.0.0.1, Device IP: 10.0.0.5', ip: '10.0.0.5', gw: '10.0.0.1', everywhere: true },
  { text: 'Router IP 10.9.0.1 PLC IP 10.9.0.12', ip: '10.9.0.12', gw: '10.9.0.1' },
  { text: 'DNS server address: 8.8.8.8 / IP address: 10.0.0.5', ip: '10.0.0.5', gw: { why: 'labelled' } },
  { text: 'Subnet mask address: 255.255.0.0 / IP address: 10.0.0.5', ip: '10.0.0.5', gw: { why: 'labelled' } },
  { text: '网关 IP：10.0.0.1，设备 IP：10.0.0.5', ip: '10.0.0.5', gw: '10.0.0.1', everywhere: true },
  { text: 'IP\tMask\tGateway\n10.0.0.5\t255.255.255.0\t10.0.0.1', ip: '10.0.0.5', gw: '10.0.0.1' },
  { text: 'http://10.0.0.5:8100/', ip: '10.0.0.5', gw: '10.0.0.5' },
  // One address: that one, once what is around it is taken off.
  { text: '192.168.1.10 (eth0)', ip: '192.168.1.10', gw: '192.168.1.10' },
  { text: '192.168.1.10\tplc2', ip: '192.168.1.10', gw: '192.168.1.10' },
  { text: '10.0.0.1 port 8', ip: '10.0.0.1', gw: '10.0.0.1' },
  { text: 'plc2 192.168.1.12', ip: '192.168.1.12', gw: '192.168.1.12' },
  { text: '192.168.1.10/24', ip: '192.168.1.10', gw: '192.168.1.10' },
  { text: '  192.168.1.10 / 24 \t', ip: '192.168.1.10', gw: '192.168.1.10' },
  { text: '[10.0.0.1/8],', ip: '10.0.0.1', gw: '10.0.0.1' },
  { text: '\uff11\uff19\uff12\uff0e\uff11\uff16\uff18\uff0e\uff11\uff0e\uff11\uff10', ip: '192.168.1.10',
    gw: '192.168.1.10' },
  // The one address of a text, labelled, with leading zeros: taken as it is, refused before sending.
  { text: 'IP: 192.168.001.010', ip: { shown: '192.168.001.010', why: 'zero' }, gw: { why: 'labelled' } },
  // No address in it: the text as it is, marked, never cut.
  { text: '192.168.001.010', ip: { shown: '192.168.001.010', why: 'zero' }, everywhere: true },
  { text: '192.168.1.1O', ip: { shown: '192.168.1.1O', why: ['char', 'O'] } },
  { text: '1a2.3', ip: { shown: '1a2.3', why: ['char', 'a'] } },
  { text: ' 1.2.3.4.5 ', ip: { shown: '1.2.3.4.5', why: 'parts' } },
  { text: 'ip: 1.2.3.4.5.6x', ip: { shown: 'ip: 1.2.3.4.5.6x', why: 'blank' } },
  { text: '192.168.1.1000', ip: { shown: '192.168.1.1000', why: 'range' }, everywhere: true },
  { text: '1.2.3.4/245', ip: { shown: '1.2.3.4/245', why: ['char', '/'] } },
  { text: '1.2/24.3.4', ip: { shown: '1.2/24.3.4', why: ['char', '/'] } },
  { text: '1.2.3.4/', ip: { shown: '1.2.3.4/', why: ['char', '/'] } },
];

test('pasted text: each field takes the address labelled for it, or the one address; never another\'s',
     async () => {
  // What each field holds before the paste.
  const before = { ip: '10.9.9.9', gw: '10.9.9.1' };
  for (const { screen, locale } of SCREENS_AND_LOCALES) {
    const page = await env.open('/', screenOptions(screen));
    await chooseLocale(page, locale);
    const requests = setipRequests(page);
    const applyToo = screen.name === 'desktop' && locale === 'en';
    for (const c of PASTES.filter((p) => p.everywhere || screen.name === 'desktop')) {
      for (const kind of ['ip', 'gw']) {
        if (c[kind] === undefined) {
          continue;
        }
        const field = kind === 'ip' ? ipField(page) : gwField(page);
        const reasons = REASONS[locale](NAMES[locale][kind]);
        const want = typeof c[kind] === 'string' ? { shown: c[kind], why: null } : c[kind];
        const shown = want.shown !== undefined ? want.shown : before[kind];
        const why = want.why === null ? ''
          : Array.isArray(want.why) ? reasons[want.why[0]](want.why[1]) : reasons[want.why];
        const invalid = want.why !== null && want.shown !== undefined;
        if (kind === 'gw') {
          // Without an address in its form the gateway is not judged against
          // the address's network (the prefix fields' tests do that).
          await ipField(page).fill('');
        }
        await field.fill(before[kind]);
        await pasteInto(field, c.text);
        const what = `${screen.name} ${locale}: ${kind} pasted ${JSON.stringify(c.text)}`;
        assert.deepEqual(await fieldDetail(field), { value: shown, caret: shown.length, invalid, why }, what);
        if (applyToo && kind === 'ip') {
          // A gateway in the network of the address (its /24), not the address itself.
          await gwField(page).fill(invalid ? '10.0.0.1' : shown.replace(/\.[0-9]+$/, shown.endsWith('.1') ? '.254' : '.1'));
          const sends = invalid ? 'Invalid ip.' : shown;
          assert.equal(await whatApplySends(page, requests), sends, `${what}: Apply`);
        }
      }
    }
    assert.deepEqual(page.scriptErrors, []);
  }
});

test('several addresses of a field\'s kind are offered as buttons under it; one press takes one', async () => {
  for (const locale of ['en', 'zh']) {
    const page = await env.open('/');
    await chooseLocale(page, locale);
    const prefix = page.locator(`[id="id_prefix_${IFACE}"]`);
    await ipField(page).fill('10.9.9.9');
    await pasteInto(ipField(page), 'Name\tIP\tGateway\nplc1\t10.0.0.5/16\t10.0.0.1\nplc2\t10.0.0.6/24\t10.0.0.1');
    const reasons = REASONS[locale](NAMES[locale].ip);
    assert.deepEqual(await fieldDetail(ipField(page)),
                     { value: '10.9.9.9', caret: 8, invalid: false, why: reasons.choose }, locale);
    // A group named by the reason, one button per candidate with the words before it.
    const group = page.getByRole('group', { name: reasons.choose });
    const buttons = group.getByRole('button');
    assert.deepEqual(await buttons.allTextContents(), ['plc1 IP 10.0.0.5/16', 'plc2 IP 10.0.0.6/24'], locale);
    // By keyboard: the down arrow goes from the field to the candidates and on.
    await ipField(page).focus();
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'plc1 IP 10.0.0.5/16', locale);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    assert.deepEqual(await fieldDetail(ipField(page)), { value: '10.0.0.6', caret: 8, invalid: false, why: '' },
                     locale);
    assert.equal(await prefix.inputValue(), '/24', `${locale}: the prefix of the candidate`);
    assert.equal(await page.evaluate(() => document.activeElement.id), `id_ip_${IFACE}`, `${locale}: focus back`);
    assert.equal(await group.count(), 0, `${locale}: the candidates go once one is taken`);
    // Typing after a paste takes the candidates away as well.
    await pasteInto(ipField(page), '192.168.1.20 192.168.1.21');
    assert.equal(await group.getByRole('button').count(), 2, locale);
    await ipField(page).press('End');
    await ipField(page).press('Backspace');
    assert.equal(await page.locator('.paste-choice').count(), 0, locale);
    assert.deepEqual(page.scriptErrors, [], locale);
  }
});

test('an address with its prefix length fills the prefix too; an address, network or broadcast address as gateway is refused',
     async () => {
  const page = await env.open('/');
  const requests = setipRequests(page);
  const prefix = page.locator(`[id="id_prefix_${IFACE}"]`);
  for (const [text, ip, length] of [['10.0.0.5/255.255.255.0', '10.0.0.5', '/24'], ['172.16.0.9/12', '172.16.0.9', '/12'],
                                    ['http://10.0.0.7:8100/', '10.0.0.7', '/12']]) {
    await pasteInto(ipField(page), text);
    assert.deepEqual([await ipField(page).inputValue(), await prefix.inputValue()], [ip, length], text);
  }
  for (const locale of ['en', 'zh']) {
    await chooseLocale(page, locale);
    const ipWhy = REASONS[locale](NAMES[locale].ip);
    const gwWhy = REASONS[locale](NAMES[locale].gw);
    const cases = [
      { ip: '192.168.1.0', prefix: '/24', gw: '192.168.1.1', field: 'ip', why: ipWhy.ipNetwork('192.168.1.0', '192.168.1.0/24'),
        sends: 'Invalid ip.' },
      { ip: '192.168.1.255', prefix: '/24', gw: '192.168.1.1', field: 'ip',
        why: ipWhy.ipBroadcast('192.168.1.255', '192.168.1.0/24'), sends: 'Invalid ip.' },
      { ip: '192.168.1.12', prefix: '/24', gw: '192.168.1.12', field: 'gw', why: gwWhy.gwSelf('192.168.1.12'),
        sends: 'Invalid gw.' },
      { ip: '192.168.1.12', prefix: '/24', gw: '192.168.1.0', field: 'gw', why: gwWhy.gwNetwork('192.168.1.0', '192.168.1.0/24'),
        sends: 'Invalid gw.' },
      { ip: '192.168.1.12', prefix: '/24', gw: '192.168.1.255', field: 'gw',
        why: gwWhy.gwBroadcast('192.168.1.255', '192.168.1.0/24'), sends: 'Invalid gw.' },
      // A /31's two ends are both devices'.
      { ip: '10.0.0.4', prefix: '/31', gw: '10.0.0.5', field: null, why: '', sends: '10.0.0.4' },
    ];
    for (const c of cases) {
      const what = `${locale}: ${c.ip}${c.prefix} via ${c.gw}`;
      await ipField(page).fill(c.ip);
      await prefix.fill(c.prefix);
      await gwField(page).fill(c.gw);
      for (const name of ['ip', 'gw']) {
        const detail = await fieldDetail(name === 'ip' ? ipField(page) : gwField(page));
        assert.deepEqual({ invalid: detail.invalid, why: detail.why },
                         { invalid: c.field === name, why: c.field === name ? c.why : '' }, `${what}: ${name}`);
      }
      assert.equal(await whatApplySends(page, requests), c.sends, what);
    }
    // The mark follows the prefix: 192.168.1.0 is a device's address in a /23.
    await ipField(page).fill('192.168.1.0');
    await gwField(page).fill('192.168.0.1');
    await prefix.fill('/24');
    assert.equal((await fieldDetail(ipField(page))).invalid, true, locale);
    await prefix.fill('/23');
    assert.deepEqual(await fieldDetail(ipField(page)), { value: '192.168.1.0', caret: 11, invalid: false, why: '' },
                     locale);
  }
  assert.deepEqual(page.scriptErrors, []);
});

test('text that is no address is outlined in red', async () => {
  const page = await env.open('/');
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
  const accepted = ['0.0.0.0', '255.255.255.255', '1.2.3.4', '100.0.0.9', '199.0.10.90',
                    '249.250.199.100', '10.1.2.3'];
  const rejected = ['256.1.1.1', '1.2.3', '1.2.3.4.5', ' 1.2.3.4', '1.2.3.4 ', '1.2 .3.4', '',
                    '1..2.3', '1.2.3.4.', '.1.2.3', '0000.1.1.1', 'a.b.c.d', '1.2.3.-4',
                    '1.2.3.4\n', '300.1.1.1', '25.260.1.1', '1,2,3,4', '１.2.3.4',
                    // Leading zeros: NetworkManager refuses them, a browser reads them as octal.
                    '192.168.001.010', '010.00.0.9', '10.0.0.01', '00.1.2.3', '1.2.3.000'];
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
    body: JSON.stringify({ connection: CONNECTION, ip: '10.1.2.3', gw: '10.1.2.1', prefix: 24, rollback: 120 }),
    contentType: 'application/json',
  }]);
  assert.deepEqual(modifyCalls().at(-1),
                   ['nmcli', 'connection', 'modify', 'id', CONNECTION,
                    'ipv4.addresses', '10.1.2.3/24', 'ipv4.gateway', '10.1.2.1',
                    'ipv4.method', 'manual']);
  assert.deepEqual((await page.evaluate(() => window.sentTimeouts)).filter((r) => r.url === '/setip'),
                   [{ url: '/setip', timeout: 45000 }]);
});

test('Apply sends the address as typed, 0.0.0.0 included; leading zeros are refused before sending', async () => {
  const page = await env.open('/');
  const requests = setipRequests(page);
  // NetworkManager refuses leading zeros, and a link to such an address
  // would lead elsewhere (octal): the page refuses them itself.
  const cases = [
    { ip: '192.168.001.010', gw: '192.168.1.1', shown: 'Invalid ip.', sent: false },
    { ip: '192.168.1.10', gw: '192.168.01.1', shown: 'Invalid gw.', sent: false },
    { ip: '0.0.0.0', gw: '0.0.0.0', shown: 'Success', sent: true },
  ];
  for (const c of cases) {
    const count = requests.length;
    await ipField(page).fill(c.ip);
    await gwField(page).fill(c.gw);
    assert.equal(await dialogText(page, () => applyButton(page).click()), c.shown);
    assert.equal(requests.length, count + (c.sent ? 1 : 0), c.ip);
    if (c.sent) {
      assert.equal(requests.at(-1).body,
                   JSON.stringify({ connection: CONNECTION, ip: c.ip, gw: c.gw, rollback: 120 }));
    }
  }
});

test('each form sends its own interface\'s connection', async (t) => {
  // eth1 as the simulated controller starts: automatic, with a name server from DHCP.
  t.after(editState('connections/2', { method: 'auto', addresses: '10.20.0.7/16', gateway: '' }));
  const page = await env.open('/');
  const requests = setipRequests(page);
  const other = FIXTURE.secondConnected;
  await ipField(page, other.iface).fill('172.16.0.9');
  await gwField(page, other.iface).fill('172.16.0.1');
  assert.equal(await dialogText(page, () => applyButton(page, other.iface).click()), 'Success');
  // The prefix the form shows for that interface.
  const prefix = Number((await page.locator(`[id="id_prefix_${other.iface}"]`).inputValue()).slice(1));
  // eth1 is automatic: the name servers its DHCP server gave are sent along, to be kept.
  assert.equal(requests.at(-1).body, JSON.stringify({ connection: other.connection, ip: '172.16.0.9',
                                                      gw: '172.16.0.1', prefix, dns: other.dhcpDns,
                                                      rollback: 120 }));
});

// A change takes effect when NetworkManager reapplies the profile to its device.
const reapplies = () => recordedCalls().filter((call) => call[0] === 'nmcli' && call[1] === 'device' && call[2] === 'reapply');

test('Apply shows NetworkManager\'s reason for a refused change and applies nothing', async (t) => {
  // eth1's profile is one NetworkManager does not have.
  t.after(editState('devices/eth1', { connection: 'Ghost profile' }));
  const page = await env.open('/');
  const cases = [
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
  await page.locator(`[id="id_prefix_${other.iface}"]`).fill('/24');
  await gwField(page, other.iface).fill('172.16.0.1');
  await page.locator(`[id="id_dns_${other.iface}"]`).fill('');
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
  // The page learns the change was kept, and reads its data again.
  await page.waitForFunction(() => document.getElementById('id_pending_keep').hidden, null, { timeout: 15000 });
  await page.waitForLoadState('networkidle');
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
               JSON.stringify({ connection, ip: '10.9.9.10', gw: '10.9.9.1', prefix: 24, rollback: 120 }));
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
                 apply: document.querySelector('.ip-input-container button').hasAttribute('aria-busy') };
      });
      assert.deepEqual(panel, { hidden: false, status: c[locale], link: 'http://10.1.2.3:8100/', apply: false },
                       `${locale}: ${c.what}`);
    }
  }
  assert.deepEqual(modifyCalls().slice(modifiedBefore), [], 'no request reached the service');
});

test('while Apply waits its button is busy and counts the seconds: one click, one request', async () => {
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
  const button = () => applyButton(page).evaluate((b) => ({ busy: b.getAttribute('aria-busy') === 'true',
                                                            text: b.textContent }));
  // The count shown and the whole seconds since Apply, read together: the
  // count never runs ahead, and it moves on.
  const counted = async (pattern) => {
    const shown = await applyButton(page).evaluate((b) => ({
      busy: b.getAttribute('aria-disabled') === 'true' && b.getAttribute('aria-busy') === 'true',
      text: b.textContent, waited: Math.floor((Date.now() - g_applying.eth0.since) / 1000) }));
    const count = pattern.exec(shown.text);
    assert.ok(shown.busy && count && Number(count[1]) <= shown.waited, JSON.stringify(shown));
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
  assert.equal(await applyButton(page, FIXTURE.secondConnected.iface).getAttribute('aria-busy'), null);
  assert.ok(await until(page, () => answer));
  answer();
  await page.waitForFunction(() => !document.querySelector('.ip-input-container button').hasAttribute('aria-busy'));
  assert.deepEqual(await button(), { busy: false, text: 'Apply' });
  assert.equal(requests.length, 1);
  assert.deepEqual(dialogs, ['Failed: refused by the test']);
});

test('Enter in a field applies that field\'s form', async (t) => {
  // Both as the simulated controller starts: eth0 static, eth1 automatic with
  // a name server from DHCP (earlier tests changed them).
  t.after(editState('connections/1', { method: 'manual', addresses: '192.168.1.10/24', gateway: '192.168.1.1' }));
  t.after(editState('connections/2', { method: 'auto', addresses: '10.20.0.7/16', gateway: '' }));
  const page = await env.open('/');
  const requests = setipRequests(page);
  await page.route('**/setip', (route) => route.fulfill({ status: 200, body: 'refused by the test' }));
  const other = FIXTURE.secondConnected;
  const cases = [
    { field: gwField(page, other.iface), iface: other.iface, connection: other.connection,
      ip: '10.20.0.8', gw: '10.20.0.1', dns: other.dhcpDns },
    { field: ipField(page), iface: IFACE, connection: CONNECTION, ip: '192.168.1.11', gw: '192.168.1.1' },
  ];
  for (const c of cases) {
    await ipField(page, c.iface).fill(c.ip);
    await gwField(page, c.iface).fill(c.gw);
    assert.equal(await dialogText(page, () => c.field.press('Enter')), 'Failed: refused by the test');
    const prefix = Number((await page.locator(`[id="id_prefix_${c.iface}"]`).inputValue()).slice(1));
    assert.equal(requests.at(-1).body,
                 JSON.stringify({ connection: c.connection, ip: c.ip, gw: c.gw, prefix, dns: c.dns, rollback: 120 }));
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
  await page.locator(`[id="id_prefix_${other.iface}"]`).fill('/24');
  await gwField(page, other.iface).fill('172.16.0.1');
  await page.locator(`[id="id_dns_${other.iface}"]`).fill('');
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
