// The prefix and name-server fields of the address forms: what they show,
// what they accept and refuse (with the reason), what a paste puts in, the
// gateway checked against address and prefix, and the prefix and name
// servers Apply sends.

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { setUp, dialogText, chooseLocale, pasteInto, SCREENS_AND_LOCALES, screenOptions, addInterface,
         editState, recordedCalls, keepPendingChange } from './harness.mjs';
import { FIXTURE, IPCONFIG, IPCONFIG_ZH } from './fixture.mjs';

const env = setUp({ before, after, afterEach });

const IFACE = FIXTURE.wired.iface;
const CONNECTION = FIXTURE.wired.connection;
const field = (page, kind, iface = IFACE) => page.locator(`[id="id_${kind}_${iface}"]`);
const applyButton = (page, iface = IFACE) =>
  page.locator('.ip-input-container').filter({ has: page.locator(`[id="id_ip_${iface}"]`) }).locator('button');

// Network data as the service gives it once it reads prefixes and name
// servers: eth0 a /16 with two name servers; eth1 as a service that does not
// read them yet gives it, without prefix and dns.
const NETS = {
  eth0: { wifi: false, connected: true, connection: CONNECTION, auto: false, ip: '192.168.1.10',
          gw: '192.168.1.1', prefix: 16, dns: ['10.0.0.53', '10.0.0.54'] },
  eth1: { wifi: false, connected: true, connection: FIXTURE.secondConnected.connection, auto: true,
          ip: '10.20.0.7', gw: '10.20.0.1' },
  // Automatic, with the name server its DHCP server gave.
  eth2: { wifi: false, connected: true, connection: 'Wired connection 3', auto: true, ip: '10.30.0.7',
          prefix: 16, gw: '10.30.0.1', dns: ['10.30.0.53'] },
};

// Serves the page with `nets` as its network data, the rest as the service
// renders it.
async function withNets(context, nets) {
  await context.route((url) => url.pathname === '/', async (route) => {
    if (route.request().method() !== 'GET') {
      return route.continue();
    }
    const answer = await route.fetch();
    const page = await answer.text();
    const body = page.replace(/var nets_str *= *'[^\n]*';/, () => `var nets_str = '${JSON.stringify(nets)}';`);
    assert.notEqual(body, page, 'the page holds nets_str');
    return route.fulfill({ response: answer, body });
  });
}

const openWithNets = (nets = NETS, contextOptions = {}) =>
  env.open('/', contextOptions, null, (context) => withNets(context, nets));

// Presses Apply (of eth0 unless told) and tells what it sent (the body,
// parsed) or the message it showed instead. The service is not reached:
// the test answers.
async function whatApplySends(page, iface = IFACE) {
  let body = null;
  await page.route('**/setip', (route) => {
    body = route.request().postData();
    return route.fulfill({ status: 200, body: 'not changed by the test' });
  });
  const shown = await dialogText(page, () => applyButton(page, iface).click());
  await page.unroute('**/setip');
  if (body === null) {
    return shown;
  }
  assert.equal(shown, 'Failed: not changed by the test');
  return JSON.parse(body);
}

// A field's text, whether it is marked and the reason it is described by.
function fieldDetail(locator) {
  return locator.evaluate((input) => {
    const why = document.getElementById(input.getAttribute('aria-describedby'));
    return { value: input.value, invalid: input.getAttribute('aria-invalid') === 'true',
             why: why ? why.textContent : null };
  });
}

// Types `text` into an emptied field and leaves it.
async function typeInto(locator, text) {
  await locator.fill('');
  if (text !== '') {
    await locator.pressSequentially(text);
  }
  await locator.blur();
}

// The reasons the fields give, by language, for the field named `f`.
const REASONS = {
  en: (f) => ({
    form: `${f}: enter a prefix length such as /24 or a subnet mask such as 255.255.255.0.`,
    range: `${f}: a prefix length is a whole number from 1 to 32.`,
    zero: `${f}: a prefix length does not begin with 0 (write 8, not 08).`,
    mask: (m) => `${f}: ${m} is no subnet mask: a mask is ones from the left, then zeros only (such as 255.255.240.0).`,
    count: `${f}: at most 3 name servers.`,
    outside: (gw, net) => `${f}: ${gw} is outside the network ${net} of the address and prefix.`,
    noPrefix: `${f}: the pasted text holds no prefix length or subnet mask; nothing was put in.`,
    noDns: `${f}: the pasted text holds no name server address, only addresses labelled as something else ` +
           '(such as an address, gateway or mask); nothing was put in.',
    several: `${f}: the pasted text holds several addresses and does not say which one is meant; ` +
             'nothing was put in.',
    addressParts: `${f}: an address is four numbers separated by dots.`,
    addressRange: `${f}: each number of an address is 0 to 255.`,
    addressZero: `${f}: a number of an address does not begin with 0 (write 10, not 010).`,
    addressChar: (c) => `${f}: \u201c${c}\u201d is not part of an address; only digits and dots are.`,
  }),
  zh: (f) => ({
    form: `${f}：请输入前缀长度（如 /24）或子网掩码（如 255.255.255.0）。`,
    range: `${f}：前缀长度须为 1 到 32 之间的整数。`,
    zero: `${f}：前缀长度不能以 0 开头（应写 8，而不是 08）。`,
    mask: (m) => `${f}：${m} 不是子网掩码：掩码从左起全为 1，之后全为 0（如 255.255.240.0）。`,
    count: `${f}：最多 3 个 DNS 服务器。`,
    outside: (gw, net) => `${f}：${gw} 不在地址和前缀所属的网络 ${net} 中。`,
    noPrefix: `${f}：粘贴的文本中没有前缀长度或子网掩码；未填入任何内容。`,
    noDns: `${f}：粘贴的文本中没有 DNS 服务器的地址，只有标为其他用途（如地址、网关或掩码）的地址；未填入任何内容。`,
    several: `${f}：粘贴的文本含有多个地址，但没有说明是哪一个；未填入任何内容。`,
    addressParts: `${f}：地址由四个用点分隔的数字组成。`,
    addressRange: `${f}：地址中的每个数字须在 0 到 255 之间。`,
    addressZero: `${f}：地址中的数字不能以 0 开头（应写 10，而不是 010）。`,
    addressChar: (c) => `${f}：\u201c${c}\u201d不能用于地址，只能输入数字和点。`,
  }),
};

// A reason of REASONS: a key, or [key, ...values] for one that takes values.
function reason(locale, fieldName, why) {
  if (why === null) {
    return '';
  }
  const reasons = REASONS[locale](fieldName);
  return Array.isArray(why) ? reasons[why[0]](...why.slice(1)) : reasons[why];
}

const LABELS = { en: { prefix: 'Prefix:', dns: 'DNS:' }, zh: { prefix: '前缀：', dns: 'DNS：' } };
// The fields' accessible names, which their reasons give too, by language.
const NAMES = {
  en: { prefix: (i) => `${i} Prefix`, dns: (i) => `${i} DNS`, gw: (i) => `${i} Gateway` },
  zh: { prefix: (i) => `${i} 前缀`, dns: (i) => `${i} DNS服务器`, gw: (i) => `${i} 网关 Gateway` },
};

test('the prefix and the name servers are shown from the data, labelled in the page\'s language', async () => {
  for (const { screen, locale } of SCREENS_AND_LOCALES) {
    const what = `${screen.name} ${locale}`;
    const page = await openWithNets(NETS, screenOptions(screen));
    await chooseLocale(page, locale);
    const shown = await page.evaluate(() => ['eth0', 'eth1'].map((iface) => {
      const prefix = document.getElementById(`id_prefix_${iface}`);
      const dns = document.getElementById(`id_dns_${iface}`);
      return { prefix: prefix.value, dns: dns.value, labels: [prefix.previousElementSibling.textContent,
                                                               dns.previousElementSibling.textContent],
               names: [prefix.getAttribute('aria-label'), dns.getAttribute('aria-label')],
               invalid: [prefix.hasAttribute('aria-invalid'), dns.hasAttribute('aria-invalid')] };
    }));
    const labels = [LABELS[locale].prefix, LABELS[locale].dns];
    assert.deepEqual(shown, [
      { prefix: '/16', dns: '10.0.0.53, 10.0.0.54', labels, names: [NAMES[locale].prefix('eth0'),
                                                                    NAMES[locale].dns('eth0')],
        invalid: [false, false] },
      // Data without them: /24 (what the service sets when given none), no name servers.
      { prefix: '/24', dns: '', labels, names: [NAMES[locale].prefix('eth1'), NAMES[locale].dns('eth1')],
        invalid: [false, false] },
    ], what);
    assert.deepEqual(page.scriptErrors, [], what);
  }
});

test('the service\'s own data: a /20 with two name servers', async (t) => {
  const remove = addInterface({ iface: 'eth4', number: 40, address: '10.40.0.2/20', gateway: '10.40.0.1' });
  t.after(remove);
  editState('connections/40', { dns: '10.40.0.53, 10.40.0.54' });
  const page = await env.open('/');
  const shown = await page.evaluate(() => ['prefix', 'dns'].map((kind) =>
    document.getElementById(`id_${kind}_eth4`).value));
  assert.deepEqual(shown, ['/20', '10.40.0.53, 10.40.0.54']);
});

// Typed into eth0's prefix field (address 192.168.1.10, gateway
// 192.168.1.1): what the field shows once left, the reason it gives, and the
// prefix Apply sends (or its message).
const PREFIXES = [
  { text: '24', shown: '/24', why: null, sends: 24 },
  { text: '/16', shown: '/16', why: null, sends: 16 },
  { text: '255.255.0.0', shown: '/16', why: null, sends: 16 },
  { text: '255.255.255.128', shown: '/25', why: null, sends: 25 },
  { text: '255.0.0.0', shown: '/8', why: null, sends: 8 },
  { text: '/1', shown: '/1', why: null, sends: 1 },
  { text: '\uff12\uff14', shown: '/24', why: null, sends: 24 },
  { text: ' 20 ', shown: '/20', why: null, sends: 20 },
  { text: '/33', shown: '/33', why: 'range', sends: 'Invalid prefix.' },
  { text: '0', shown: '0', why: 'range', sends: 'Invalid prefix.' },
  { text: '/0', shown: '/0', why: 'range', sends: 'Invalid prefix.' },
  { text: '08', shown: '08', why: 'zero', sends: 'Invalid prefix.' },
  { text: '255.0.255.0', shown: '255.0.255.0', why: ['mask', '255.0.255.0'], sends: 'Invalid prefix.' },
  { text: '0.0.0.0', shown: '0.0.0.0', why: ['mask', '0.0.0.0'], sends: 'Invalid prefix.' },
  { text: '255.255.256.0', shown: '255.255.256.0', why: 'addressRange', sends: 'Invalid prefix.' },
  { text: '255.255.0', shown: '255.255.0', why: 'addressParts', sends: 'Invalid prefix.' },
  { text: '255.255.000.0', shown: '255.255.000.0', why: 'addressZero', sends: 'Invalid prefix.' },
  { text: '/2 4', shown: '/2 4', why: 'form', sends: 'Invalid prefix.' },
  { text: '2/4', shown: '2/4', why: 'form', sends: 'Invalid prefix.' },
  { text: '', shown: '', why: 'form', sends: 'Invalid prefix.' },
];

// Types each case into eth0's `kind` field (address 192.168.1.10, gateway
// 192.168.1.1) in both languages: the field shows `shown` (by default the text
// as typed), marked with the reason `why` under the name `label`, and Apply
// sends `sends` as the body's `kind` member (or shows it as its message).
async function checkTypedCases(kind, cases) {
  const page = await env.open('/');
  await field(page, 'ip').fill('192.168.1.10');
  await field(page, 'gw').fill('192.168.1.1');
  for (const locale of ['en', 'zh']) {
    await chooseLocale(page, locale);
    for (const c of cases) {
      const what = `${locale}: ${JSON.stringify(c.text)}`;
      await typeInto(field(page, kind), c.text);
      assert.deepEqual(await fieldDetail(field(page, kind)),
                       { value: c.shown ?? c.text.trim(), invalid: c.why !== null,
                         why: reason(locale, NAMES[locale][kind]('eth0'), c.why) },
                       what);
      const sent = await whatApplySends(page);
      assert.deepEqual(typeof sent === 'string' ? sent : sent[kind], c.sends, what);
    }
  }
  assert.deepEqual(page.scriptErrors, []);
}

test('the prefix field takes a prefix length or a subnet mask, shows its prefix and refuses the rest',
     () => checkTypedCases('prefix', PREFIXES));

// Typed into eth0's name-server field: the reason it gives and the dns Apply
// sends (or its message).
const SERVERS = [
  { text: '10.0.0.53, 10.0.0.54', why: null, sends: ['10.0.0.53', '10.0.0.54'] },
  { text: '10.0.0.53 10.0.0.54', why: null, sends: ['10.0.0.53', '10.0.0.54'] },
  { text: '10.0.0.53,10.0.0.54,', why: null, sends: ['10.0.0.53', '10.0.0.54'] },
  { text: '10.0.0.53\uff0c10.0.0.54', why: null, sends: ['10.0.0.53', '10.0.0.54'] },
  { text: '1.1.1.1, 2.2.2.2, 3.3.3.3', why: null, sends: ['1.1.1.1', '2.2.2.2', '3.3.3.3'] },
  { text: '1.1.1.1, 2.2.2.2, 3.3.3.3, 4.4.4.4', why: 'count', sends: 'Invalid dns.' },
  { text: '10.0.0.53, 10.0.0', why: 'addressParts', sends: 'Invalid dns.' },
  { text: '10.0.0.53; 10.0.0.54', why: ['addressChar', ';'], sends: 'Invalid dns.' },
  { text: '10.0.0.5310.0.0.54', why: 'addressParts', sends: 'Invalid dns.' },
  { text: '010.0.0.53', why: 'addressZero', sends: 'Invalid dns.' },
  { text: '10.0.0.256', why: 'addressRange', sends: 'Invalid dns.' },
  { text: 'dns.plant.local', why: ['addressChar', 'd'], sends: 'Invalid dns.' },
];

test('the name-server field takes up to 3 addresses separated by commas or blanks and refuses the rest',
     () => checkTypedCases('dns', SERVERS));

// Address, prefix and gateway of eth0: `outside` is the network the gateway
// is not in (marked, not sent), null where it is accepted.
const GATEWAYS = [
  { ip: '192.168.1.10', prefix: '/24', gw: '192.168.2.1', outside: '192.168.1.0/24' },
  { ip: '192.168.1.10', prefix: '/16', gw: '192.168.2.1', outside: null },
  { ip: '192.168.1.10', prefix: '255.255.255.0', gw: '192.168.1.254', outside: null },
  { ip: '172.16.5.4', prefix: '/12', gw: '172.31.255.254', outside: null },
  { ip: '172.16.5.4', prefix: '/12', gw: '172.32.0.1', outside: '172.16.0.0/12' },
  { ip: '192.168.1.130', prefix: '/25', gw: '192.168.1.1', outside: '192.168.1.128/25' },
  { ip: '192.168.1.130', prefix: '/25', gw: '192.168.1.129', outside: null },
  { ip: '10.1.2.3', prefix: '/8', gw: '10.200.0.1', outside: null },
  { ip: '10.1.2.3', prefix: '/8', gw: '11.0.0.1', outside: '10.0.0.0/8' },
  { ip: '10.1.2.3', prefix: '/31', gw: '10.1.2.2', outside: null },
  { ip: '10.1.2.3', prefix: '/32', gw: '10.1.2.1', outside: '10.1.2.3/32' },
  { ip: '200.1.2.3', prefix: '/1', gw: '127.0.0.1', outside: '128.0.0.0/1' },
  // No gateway: nothing to judge.
  { ip: '192.168.1.10', prefix: '/24', gw: '0.0.0.0', outside: null },
  // Automatic addressing: the prefix is not sent, nor is the gateway judged.
  { ip: '0.0.0.0', prefix: '/24', gw: '192.168.2.1', outside: null, automatic: true },
  { ip: '0.0.0.0', prefix: '/33', gw: '0.0.0.0', outside: null, automatic: true },
];

test('a gateway outside the network of address and prefix is marked and not sent', async () => {
  const page = await env.open('/');
  for (const locale of ['en', 'zh']) {
    await chooseLocale(page, locale);
    for (const c of GATEWAYS) {
      const what = `${locale}: ${c.ip} ${c.prefix} ${c.gw}`;
      await field(page, 'ip').fill(c.ip);
      await typeInto(field(page, 'prefix'), c.prefix);
      await field(page, 'gw').fill(c.gw);
      const why = c.outside === null ? null : ['outside', c.gw, c.outside];
      assert.deepEqual(await fieldDetail(field(page, 'gw')),
                       { value: c.gw, invalid: c.outside !== null, why: reason(locale, NAMES[locale].gw('eth0'), why) },
                       what);
      const sent = await whatApplySends(page);
      if (c.outside !== null) {
        assert.equal(sent, 'Invalid gw.', what);
      } else {
        assert.equal(sent.gw, c.gw, what);
        assert.equal('prefix' in sent, !c.automatic, `${what}: prefix sent`);
      }
    }
  }
  // The mark follows address and prefix as they are typed, without the
  // gateway being touched.
  await chooseLocale(page, 'en');
  const gw = () => fieldDetail(field(page, 'gw'));
  await field(page, 'ip').fill('192.168.1.10');
  await typeInto(field(page, 'prefix'), '/24');
  await field(page, 'gw').fill('192.168.2.1');
  assert.equal((await gw()).why, REASONS.en('eth0 Gateway').outside('192.168.2.1', '192.168.1.0/24'));
  await field(page, 'prefix').fill('');
  await field(page, 'prefix').pressSequentially('/16');
  assert.deepEqual(await gw(), { value: '192.168.2.1', invalid: false, why: '' }, 'a /16 holds it');
  await field(page, 'ip').fill('10.0.0.1');
  assert.deepEqual(await gw(), { value: '192.168.2.1', invalid: true,
                                 why: REASONS.en('eth0 Gateway').outside('192.168.2.1', '10.0.0.0/16') },
                   'another address');
  assert.deepEqual(page.scriptErrors, []);
});

// What Apply sends for eth0 (NETS: a /16 with two name servers) and eth1
// (data without prefix and name servers), the fields as given; `dns`
// absent leaves the field as the page showed it.
const BODIES = [
  { what: 'a /16 change, name servers untouched',
    fields: { ip: '10.1.2.3', prefix: '/16', gw: '10.1.0.1' },
    body: { connection: CONNECTION, ip: '10.1.2.3', gw: '10.1.0.1', prefix: 16, rollback: 120 } },
  { what: 'a mask for a /20',
    fields: { ip: '10.1.2.3', prefix: '255.255.240.0', gw: '10.1.0.1' },
    body: { connection: CONNECTION, ip: '10.1.2.3', gw: '10.1.0.1', prefix: 20, rollback: 120 } },
  { what: 'name servers emptied: cleared',
    fields: { ip: '192.168.1.10', prefix: '/16', gw: '192.168.1.1', dns: '' },
    body: { connection: CONNECTION, ip: '192.168.1.10', gw: '192.168.1.1', prefix: 16, dns: [], rollback: 120 } },
  { what: 'name servers changed',
    fields: { ip: '192.168.1.10', prefix: '/16', gw: '192.168.1.1', dns: '10.0.0.54 10.0.0.53' },
    body: { connection: CONNECTION, ip: '192.168.1.10', gw: '192.168.1.1', prefix: 16,
            dns: ['10.0.0.54', '10.0.0.53'], rollback: 120 } },
  { what: 'the same name servers written otherwise: untouched',
    fields: { ip: '192.168.1.10', prefix: '/16', gw: '192.168.1.1', dns: '10.0.0.53 10.0.0.54' },
    body: { connection: CONNECTION, ip: '192.168.1.10', gw: '192.168.1.1', prefix: 16, rollback: 120 } },
  { what: 'automatic addressing: no prefix, name servers untouched',
    fields: { ip: '0.0.0.0', prefix: '/16', gw: '0.0.0.0' },
    body: { connection: CONNECTION, ip: '0.0.0.0', gw: '0.0.0.0', rollback: 120 } },
  { what: 'automatic addressing with name servers of its own',
    fields: { ip: '0.0.0.0', prefix: '', gw: '0.0.0.0', dns: '10.0.0.53' },
    body: { connection: CONNECTION, ip: '0.0.0.0', gw: '0.0.0.0', dns: ['10.0.0.53'], rollback: 120 } },
  { what: 'data without prefix: the /24 shown, no name servers shown and none sent',
    iface: 'eth1', fields: { ip: '10.20.0.8', gw: '10.20.0.1' },
    body: { connection: FIXTURE.secondConnected.connection, ip: '10.20.0.8', gw: '10.20.0.1', prefix: 24,
            rollback: 120 } },
  { what: 'automatic to static: the name servers the DHCP server gave are kept',
    iface: 'eth2', fields: { ip: '10.30.0.8', gw: '10.30.0.1' },
    body: { connection: 'Wired connection 3', ip: '10.30.0.8', gw: '10.30.0.1', prefix: 16, dns: ['10.30.0.53'],
            rollback: 120 } },
  { what: 'automatic to static without name servers',
    iface: 'eth2', fields: { ip: '10.30.0.8', gw: '10.30.0.1', dns: '' },
    body: { connection: 'Wired connection 3', ip: '10.30.0.8', gw: '10.30.0.1', prefix: 16, dns: [],
            rollback: 120 } },
  { what: 'automatic staying automatic: name servers untouched',
    iface: 'eth2', fields: { ip: '0.0.0.0', gw: '0.0.0.0' },
    body: { connection: 'Wired connection 3', ip: '0.0.0.0', gw: '0.0.0.0', rollback: 120 } },
  { what: 'data without name servers, some typed',
    iface: 'eth1', fields: { ip: '10.20.0.8', gw: '10.20.0.1', dns: '10.20.0.53' },
    body: { connection: FIXTURE.secondConnected.connection, ip: '10.20.0.8', gw: '10.20.0.1', prefix: 24,
            dns: ['10.20.0.53'], rollback: 120 } },
];

test('Apply sends the prefix for a static address, and the name servers only when they were changed',
     async () => {
  for (const c of BODIES) {
    // A fresh page per case: the fields as the data shows them.
    const page = await openWithNets();
    const iface = c.iface || IFACE;
    for (const [kind, text] of Object.entries(c.fields)) {
      await typeInto(field(page, kind, iface), text);
    }
    assert.deepEqual(await whatApplySends(page, iface), c.body, c.what);
    assert.deepEqual(page.scriptErrors, [], c.what);
  }
});

// A network's settings as copied from a console.
const NMCLI = ['IP4.ADDRESS[1]:                         10.20.0.7/16',
               'IP4.GATEWAY:                            10.20.0.1',
               'IP4.DNS[1]:                             10.20.0.53',
               'IP4.DNS[2]:                             10.20.0.54'].join('\n');

// What a paste puts into the prefix field and the name-server field: the
// text the field then shows, or a reason (REASONS) when nothing went in and
// the field keeps what it had; {shown, why} for a text that goes in marked.
// Those marked `everywhere` are tried on every screen, the others on the
// desktop.
const PASTES = [
  { text: IPCONFIG, prefix: '/24', dns: '192.168.1.2, 8.8.8.8', everywhere: true },
  { text: IPCONFIG_ZH, prefix: '/16', dns: '192.168.1.2', everywhere: true },
  { text: NMCLI, prefix: '/16', dns: '10.20.0.53, 10.20.0.54', everywhere: true },
  { text: 'IP: 192.168.1.12/24; GW: 192.168.1.1', prefix: '/24', dns: { why: 'noDns' }, everywhere: true },
  { text: 'inet 10.1.2.3/8 brd 10.255.255.255 scope global eth0', prefix: '/8', dns: { why: 'noDns' } },
  { text: 'Subnet mask: 255.255.252.0', prefix: '/22', dns: { why: 'noDns' } },
  { text: '子网掩码：255.255.255.128', prefix: '/25', dns: { why: 'noDns' } },
  { text: '255.255.240.0', prefix: '/20' },
  { text: '192.168.1.10/23', prefix: '/23', dns: '192.168.1.10' },
  { text: ' /24 ', prefix: '/24' },
  { text: '16', prefix: '/16' },
  { text: 'mask 255.0.255.0', prefix: { shown: '255.0.255.0', why: ['mask', '255.0.255.0'] }, dns: { why: 'noDns' } },
  { text: '10.0.0.53, 10.0.0.54', prefix: { why: 'several' }, dns: '10.0.0.53, 10.0.0.54', everywhere: true },
  { text: 'nameserver 10.0.0.53\nnameserver 10.0.0.54\nsearch plant.local', prefix: { why: 'noPrefix' },
    dns: '10.0.0.53, 10.0.0.54' },
  { text: 'DNS: 1.1.1.1 2.2.2.2 3.3.3.3 4.4.4.4', prefix: { why: 'noPrefix' },
    dns: { shown: '1.1.1.1, 2.2.2.2, 3.3.3.3, 4.4.4.4', why: 'count' } },
  { text: 'IP 192.168.1.12, gateway 192.168.1.1', prefix: { why: 'noPrefix' }, dns: { why: 'noDns' },
    everywhere: true },
  { text: 'no address here', prefix: { shown: 'no address here', why: 'form' },
    dns: { shown: 'no address here', why: ['addressChar', 'n'] } },
];

test('pasted text: the prefix field takes the mask or prefix length, the name-server field the name servers',
     async () => {
  const before = { prefix: '/24', dns: '10.9.9.53' };
  for (const { screen, locale } of SCREENS_AND_LOCALES) {
    const names = { prefix: NAMES[locale].prefix('eth0'), dns: NAMES[locale].dns('eth0') };
    const page = await env.open('/', screenOptions(screen));
    await chooseLocale(page, locale);
    for (const c of PASTES.filter((p) => p.everywhere || screen.name === 'desktop')) {
      for (const kind of ['prefix', 'dns']) {
        if (c[kind] === undefined) {
          continue;
        }
        const want = typeof c[kind] === 'string' ? { shown: c[kind], why: null } : c[kind];
        const shown = want.shown !== undefined ? want.shown : before[kind];
        const invalid = want.why !== null && want.shown !== undefined;
        await field(page, kind).fill(before[kind]);
        await pasteInto(field(page, kind), c.text);
        const what = `${screen.name} ${locale}: ${kind} pasted ${JSON.stringify(c.text)}`;
        assert.deepEqual(await fieldDetail(field(page, kind)),
                         { value: shown, invalid, why: reason(locale, names[kind], want.why) }, what);
      }
    }
    assert.deepEqual(page.scriptErrors, []);
  }
});

test('Enter in the prefix or the name-server field applies the form', async () => {
  const page = await openWithNets();
  await field(page, 'ip').fill('10.1.2.3');
  await field(page, 'gw').fill('10.1.0.1');
  await typeInto(field(page, 'dns'), '10.0.0.53');
  for (const kind of ['prefix', 'dns']) {
    let body = null;
    await page.route('**/setip', (route) => {
      body = JSON.parse(route.request().postData());
      return route.fulfill({ status: 200, body: 'not changed by the test' });
    });
    assert.equal(await dialogText(page, () => field(page, kind).press('Enter')), 'Failed: not changed by the test');
    await page.unroute('**/setip');
    assert.deepEqual(body, { connection: CONNECTION, ip: '10.1.2.3', gw: '10.1.0.1', prefix: 16, dns: ['10.0.0.53'],
                             rollback: 120 }, kind);
  }
});

const modifyCalls = () => recordedCalls().filter((call) => call[0] === 'nmcli' && call[1] === 'connection' &&
                                                           call[2] === 'modify');

// Against the service: what reaches nmcli, and what the page shows after
// its reload (what NetworkManager then reports). Each change is kept before
// the next.
const CHANGES = [
  { what: 'a /16 given as a mask, with two name servers',
    fields: { ip: '10.1.2.3', prefix: '255.255.0.0', gw: '10.1.0.1', dns: '10.1.0.53 10.1.0.54' },
    args: ['ipv4.addresses', '10.1.2.3/16', 'ipv4.gateway', '10.1.0.1', 'ipv4.method', 'manual',
           'ipv4.dns', '10.1.0.53,10.1.0.54'],
    shown: { ip: '10.1.2.3', prefix: '/16', gw: '10.1.0.1', dns: '10.1.0.53, 10.1.0.54' } },
  { what: 'the name servers cleared',
    fields: { ip: '10.1.2.4', dns: '' },
    args: ['ipv4.addresses', '10.1.2.4/16', 'ipv4.gateway', '10.1.0.1', 'ipv4.method', 'manual', 'ipv4.dns', ''],
    shown: { ip: '10.1.2.4', prefix: '/16', gw: '10.1.0.1', dns: '' } },
  { what: 'a /25, the name servers untouched',
    fields: { ip: '10.1.2.5', prefix: '/25', gw: '10.1.2.1' },
    args: ['ipv4.addresses', '10.1.2.5/25', 'ipv4.gateway', '10.1.2.1', 'ipv4.method', 'manual'],
    shown: { ip: '10.1.2.5', prefix: '/25', gw: '10.1.2.1', dns: '' } },
];

test('the service sets the prefix and name servers the form sends, and the page then shows them', async (t) => {
  t.after(editState('connections/1', { method: 'manual', addresses: '192.168.1.10/24', gateway: '192.168.1.1',
                                       dns: '192.168.1.1' }));
  const page = await env.open('/');
  await page.evaluate(() => {
    RELOAD_DELAY_MS = 300;
    // The addresses of eth0 in the data the page showed, in order: a poll
    // that learns of the previous change's end also reads the data afresh,
    // so only data holding the new address is the reload after this change.
    window.shownIps = [];
    const show = show_data;
    show_data = function () {
      show();
      window.shownIps.push(g_nets.eth0 && g_nets.eth0.ip);
    };
  });
  for (const c of CHANGES) {
    for (const [kind, text] of Object.entries(c.fields)) {
      await typeInto(field(page, kind), text);
    }
    assert.equal(await dialogText(page, () => applyButton(page).click()), 'Success', c.what);
    assert.deepEqual(modifyCalls().at(-1), ['nmcli', 'connection', 'modify', 'id', CONNECTION, ...c.args], c.what);
    await page.waitForFunction((ip) => window.shownIps.includes(ip), c.fields.ip);
    const shown = await page.evaluate(() => Object.fromEntries(['ip', 'prefix', 'gw', 'dns'].map((kind) =>
      [kind, document.getElementById(`id_${kind}_eth0`).value])));
    assert.deepEqual(shown, c.shown, `${c.what}: shown after the reload`);
    await keepPendingChange();
  }
  assert.deepEqual(page.scriptErrors, []);
});
