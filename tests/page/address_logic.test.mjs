// The page's address logic without a browser: what a pasted text gives each
// field of an address form, and the checks of what the fields hold.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { pasted_for, isValidIPv4, address_problem, prefix_parse, dns_problem, address_check,
         gateway_problem } from '../../templates/address_logic.mjs';
import { IPCONFIG, IPCONFIG_ZH } from '../browser/fixture.mjs';

const NMCLI_DEVICE = ['IP4.ADDRESS[1]:                         10.20.0.7/16',
                      'IP4.GATEWAY:                            10.20.0.1',
                      'IP4.DNS[1]:                             10.20.0.53',
                      'IP4.DNS[2]:                             10.20.0.54'].join('\n');
const NMCLI_CONNECTION = ['ipv4.method:                            manual',
                          'ipv4.dns:                               8.8.8.8',
                          'ipv4.dns-search:                        --',
                          'ipv4.addresses:                         10.0.0.5/24',
                          'ipv4.gateway:                           10.0.0.1'].join('\n');
const SHEET = 'IP\tMask\tGateway\n10.0.0.5\t255.255.255.0\t10.0.0.1';
const SHEET_TWO_ROWS = 'Name\tIP\tMask\tGateway\nplc1\t10.0.0.5\t255.255.255.0\t10.0.0.1\n' +
                       'plc2\t10.0.0.6\t255.255.255.0\t10.0.0.1';
const IP_ROUTE = 'default via 10.0.0.1 dev eth0 proto static\n10.0.0.0/24 dev eth0 proto kernel scope link src 10.0.0.5';

// Each row: the pasted text and what each field named makes of it:
// - a text: the field takes it (ip: also `ipPrefix`, what the prefix field
//   then takes, when the text gives the address a prefix length);
// - { why }: nothing goes in, for that reason;
// - { choose: [[value, words before it], ...] }: nothing goes in, the
//   candidates are offered;
// - null: the text holds no address and goes in as it is.
const why = (key) => ({ why: `why_paste_${key}` });
const PASTES = [
  // Labelled: each field its own, whatever comes first.
  { text: 'IP: 192.168.1.12; GW: 192.168.1.1', ip: '192.168.1.12', gw: '192.168.1.1', prefix: why('no_prefix'),
    dns: why('no_dns') },
  { text: 'IP 192.168.1.12. Gateway 192.168.1.1', ip: '192.168.1.12', gw: '192.168.1.1' },
  { text: '地址 192.168.1.12，网关 192.168.1.1', ip: '192.168.1.12', gw: '192.168.1.1' },
  { text: 'Gateway: 192.168.1.1, IP address: 192.168.1.12', ip: '192.168.1.12', gw: '192.168.1.1' },
  { text: IPCONFIG, ip: '192.168.1.12', gw: '192.168.1.1', prefix: '/24', dns: '192.168.1.2, 8.8.8.8' },
  { text: IPCONFIG_ZH, ip: '192.168.1.12', gw: '192.168.1.1', prefix: '/16', dns: '192.168.1.2' },
  { text: NMCLI_DEVICE, ip: '10.20.0.7', ipPrefix: '16', gw: '10.20.0.1', prefix: '/16',
    dns: '10.20.0.53, 10.20.0.54' },
  { text: 'IP地址：192.168.1.10', ip: '192.168.1.10', gw: why('labelled') },
  { text: 'inet 192.168.1.10/24 brd 192.168.1.255 scope global eth0', ip: '192.168.1.10', ipPrefix: '24',
    gw: why('labelled') },
  { text: 'inet 10.1.2.3/8 brd 10.255.255.255 scope global eth0', prefix: '/8', dns: why('no_dns') },
  { text: 'default via 192.168.1.1 dev eth0', ip: why('labelled'), gw: '192.168.1.1' },
  { text: 'gateway 10.0.0.254, mask 255.0.0.0', ip: why('labelled'), gw: '10.0.0.254', prefix: '/8' },
  { text: 'DNS: 8.8.8.8, 8.8.4.4', ip: why('labelled'), gw: why('labelled'), dns: '8.8.8.8, 8.8.4.4' },
  { text: 'IP: 192.168.1.12/24; GW: 192.168.1.1', ip: '192.168.1.12', ipPrefix: '24', prefix: '/24',
    dns: why('no_dns') },
  { text: 'Subnet mask: 255.255.252.0', prefix: '/22', dns: why('no_dns'), ip: why('labelled') },
  { text: '子网掩码：255.255.255.128', prefix: '/25', dns: why('no_dns') },
  { text: 'mask 255.0.255.0', prefix: '255.0.255.0', dns: why('no_dns') },
  { text: 'nameserver 10.0.0.53\nnameserver 10.0.0.54\nsearch plant.local', prefix: why('no_prefix'),
    dns: '10.0.0.53, 10.0.0.54', ip: why('labelled') },
  { text: 'DNS: 1.1.1.1 2.2.2.2 3.3.3.3 4.4.4.4', prefix: why('no_prefix'),
    dns: '1.1.1.1, 2.2.2.2, 3.3.3.3, 4.4.4.4' },
  { text: 'IP 192.168.1.12, gateway 192.168.1.1', prefix: why('no_prefix'), dns: why('no_dns') },
  // A label is of a kind when a kind word appears anywhere in it: never the address.
  { text: 'Gateway IP: 10.0.0.1, Device IP: 10.0.0.5', ip: '10.0.0.5', gw: '10.0.0.1' },
  { text: 'Router IP 10.9.0.1 PLC IP 10.9.0.12', ip: '10.9.0.12', gw: '10.9.0.1' },
  { text: 'DNS server address: 8.8.8.8 / IP address: 10.0.0.5', ip: '10.0.0.5', gw: why('labelled'),
    dns: '8.8.8.8' },
  { text: 'Subnet mask address: 255.255.0.0 / IP address: 10.0.0.5', ip: '10.0.0.5', prefix: '/16',
    gw: why('labelled') },
  { text: 'Gateway IP: 192.168.1.1, PLC IP: 192.168.1.12', ip: '192.168.1.12', gw: '192.168.1.1' },
  { text: '网关 IP：10.0.0.1，设备 IP：10.0.0.5', ip: '10.0.0.5', gw: '10.0.0.1' },
  { text: '路由器 IP 10.9.0.1 PLC IP 10.9.0.12', ip: '10.9.0.12', gw: '10.9.0.1' },
  { text: 'DNS 服务器地址：8.8.8.8 / IP 地址：10.0.0.5', ip: '10.0.0.5', dns: '8.8.8.8' },
  { text: '子网掩码地址：255.255.0.0 / IP 地址：10.0.0.5', ip: '10.0.0.5', prefix: '/16' },
  { text: 'DHCP Server: 10.0.0.2, IP: 10.0.0.5', ip: '10.0.0.5', gw: why('labelled'), dns: why('no_dns') },
  // Console and spreadsheet copies.
  { text: NMCLI_CONNECTION, ip: '10.0.0.5', ipPrefix: '24', gw: '10.0.0.1', prefix: '/24', dns: '8.8.8.8' },
  { text: SHEET, ip: '10.0.0.5', gw: '10.0.0.1', prefix: '/24', dns: why('no_dns') },
  { text: 'IP, Mask, Gateway\n10.0.0.5, 255.255.0.0, 10.0.0.1', ip: '10.0.0.5', gw: '10.0.0.1', prefix: '/16' },
  { text: 'IP地址\t子网掩码\t网关\n10.0.0.5\t255.255.255.0\t10.0.0.1', ip: '10.0.0.5', gw: '10.0.0.1',
    prefix: '/24' },
  { text: SHEET_TWO_ROWS, ip: { choose: [['10.0.0.5', 'plc1 IP'], ['10.0.0.6', 'plc2 IP']] }, gw: '10.0.0.1',
    prefix: '/24' },
  { text: IP_ROUTE, ip: '10.0.0.5', gw: '10.0.0.1' },
  // An address with its prefix fills the address and the prefix.
  { text: '10.0.0.5/255.255.255.0', ip: '10.0.0.5', ipPrefix: '24', gw: '10.0.0.5', prefix: '/24' },
  { text: '192.168.1.10/24', ip: '192.168.1.10', ipPrefix: '24', gw: '192.168.1.10' },
  { text: '192.168.1.10/23', prefix: '/23', dns: '192.168.1.10' },
  // A URL's host is an address.
  // One address alone goes into the prefix field to be judged as a mask.
  { text: 'http://10.0.0.5:8100/', ip: '10.0.0.5', gw: '10.0.0.5', prefix: '10.0.0.5' },
  { text: 'Open https://192.168.1.12/admin?x=1 to see it', ip: '192.168.1.12' },
  // Several of the field's kind: none taken, each offered with the words before it.
  { text: '192.168.1.20 192.168.1.21 192.168.1.22',
    ip: { choose: [['192.168.1.20', ''], ['192.168.1.21', ''], ['192.168.1.22', '']] },
    gw: { choose: [['192.168.1.20', ''], ['192.168.1.21', ''], ['192.168.1.22', '']] } },
  { text: 'plc1 192.168.1.20, plc2 192.168.1.21', ip: { choose: [['192.168.1.20', 'plc1'], ['192.168.1.21', 'plc2']] },
    gw: { choose: [['192.168.1.20', 'plc1'], ['192.168.1.21', 'plc2']] } },
  { text: 'IP: 10.0.0.5, IP: 10.0.0.6, GW: 10.0.0.1', ip: { choose: [['10.0.0.5', 'IP'], ['10.0.0.6', 'IP']] },
    gw: '10.0.0.1' },
  { text: 'PLC1 的地址 10.0.0.5，PLC2 的地址 10.0.0.6', ip: { choose: [['10.0.0.5', 'PLC1 的地址'], ['10.0.0.6', 'PLC2 的地址']] } },
  { text: 'IP: 10.0.0.5 (IP: 10.0.0.5)', ip: '10.0.0.5' },
  { text: '10.0.0.53, 10.0.0.54', prefix: why('several'), dns: '10.0.0.53, 10.0.0.54' },
  // One address: that one, once what is around it is taken off.
  { text: '192.168.1.10 (eth0)', ip: '192.168.1.10', gw: '192.168.1.10' },
  { text: '192.168.1.10\tplc2', ip: '192.168.1.10', gw: '192.168.1.10' },
  { text: '10.0.0.1 port 8', ip: '10.0.0.1', gw: '10.0.0.1' },
  { text: 'plc2 192.168.1.12', ip: '192.168.1.12', gw: '192.168.1.12' },
  { text: '  192.168.1.10 / 24 \t', ip: '192.168.1.10', gw: '192.168.1.10' },
  { text: '[10.0.0.1/8],', ip: '10.0.0.1', ipPrefix: '8', gw: '10.0.0.1' },
  { text: '\uff11\uff19\uff12\uff0e\uff11\uff16\uff18\uff0e\uff11\uff0e\uff11\uff10', ip: '192.168.1.10',
    gw: '192.168.1.10' },
  { text: 'IP: 192.168.001.010', ip: '192.168.001.010', gw: why('labelled') },
  { text: '192.168.001.010', ip: '192.168.001.010' },
  { text: '255.255.240.0', prefix: '/20' },
  // No address in it: the text goes in as it is.
  { text: '192.168.1.1O', ip: null }, { text: '1a2.3', ip: null }, { text: ' 1.2.3.4.5 ', ip: null },
  { text: 'ip: 1.2.3.4.5.6x', ip: null }, { text: '192.168.1.1000', ip: null }, { text: '1.2.3.4/245', ip: null },
  { text: '1.2/24.3.4', ip: null }, { text: '1.2.3.4/', ip: null }, { text: ' /24 ', prefix: null },
  { text: '16', prefix: null }, { text: 'no address here', prefix: null, dns: null },
];

const FIELDS = { ip: 'address', gw: 'gateway', prefix: 'prefix', dns: 'dns' };

test('a paste gives each field its own address, or offers several, and never guesses', () => {
  const failures = [];
  for (const row of PASTES) {
    for (const [name, kind] of Object.entries(FIELDS)) {
      if (row[name] === undefined) {
        continue;
      }
      const got = pasted_for(row.text, kind);
      let shown;
      if (got === null) {
        shown = null;
      } else if (got.candidates) {
        shown = { choose: got.candidates.map((c) => [c.value, c.label]) };
      } else if (got.why) {
        shown = { why: got.why };
      } else {
        shown = got.value;
      }
      const want = row[name];
      if (JSON.stringify(shown) !== JSON.stringify(want)) {
        failures.push(`${name} of ${JSON.stringify(row.text)}: ${JSON.stringify(shown)}, want ${JSON.stringify(want)}`);
      }
      if (name === 'ip' && got !== null && got.value !== undefined) {
        const prefix = row.ipPrefix === undefined ? null : row.ipPrefix;
        if (got.prefix !== prefix) {
          failures.push(`prefix with the address of ${JSON.stringify(row.text)}: ${got.prefix}, want ${prefix}`);
        }
      }
      if (name === 'gw' && got !== null && got.value !== undefined && got.prefix !== null) {
        failures.push(`the gateway of ${JSON.stringify(row.text)} gives a prefix`);
      }
    }
  }
  assert.deepEqual(failures, []);
});

test('a candidate taken gives its prefix length to the prefix field too', () => {
  const got = pasted_for('plc1 10.0.0.5/24, plc2 10.0.0.6/16', 'address');
  assert.deepEqual(got.candidates.map((c) => [c.value, c.prefix, c.label]),
                   [['10.0.0.5', '24', 'plc1'], ['10.0.0.6', '16', 'plc2']]);
});

test('isValidIPv4 accepts dotted addresses with numbers 0 to 255 without leading zeros', () => {
  for (const text of ['0.0.0.0', '255.255.255.255', '1.2.3.4', '100.0.0.9', '199.0.10.90', '249.250.199.100']) {
    assert.equal(isValidIPv4(text), true, text);
  }
  for (const text of ['256.1.1.1', '1.2.3', '1.2.3.4.5', ' 1.2.3.4', '1.2.3.4 ', '', '1..2.3', '1.2.3.4.',
                      'a.b.c.d', '1.2.3.-4', '1.2.3.4\n', '192.168.001.010', '00.1.2.3', '１.2.3.4']) {
    assert.equal(isValidIPv4(text), false, JSON.stringify(text));
  }
});

test('the reason a text is no address, a prefix or name servers', () => {
  const cases = [
    [address_problem(''), { key: 'why_empty' }],
    [address_problem('10.0.0.1 5'), { key: 'why_blank' }],
    [address_problem('1a2.3'), { key: 'why_char', values: { char: 'a' } }],
    [address_problem('1.2.3.4.5'), { key: 'why_parts' }],
    [address_problem('10.0.0.01'), { key: 'why_zero' }],
    [address_problem('999.256.1.1'), { key: 'why_range' }],
    [prefix_parse('/24'), { length: 24 }], [prefix_parse('24'), { length: 24 }],
    [prefix_parse('255.255.240.0'), { length: 20 }], [prefix_parse('255.255.255.255'), { length: 32 }],
    [prefix_parse('/33'), { problem: { key: 'why_prefix_range' } }],
    [prefix_parse('/0'), { problem: { key: 'why_prefix_range' } }],
    [prefix_parse('08'), { problem: { key: 'why_prefix_zero' } }],
    [prefix_parse('255.0.255.0'), { problem: { key: 'why_mask', values: { mask: '255.0.255.0' } } }],
    [prefix_parse('0.0.0.0'), { problem: { key: 'why_mask', values: { mask: '0.0.0.0' } } }],
    [prefix_parse('mask'), { problem: { key: 'why_prefix_form' } }],
    [dns_problem(''), null], [dns_problem('8.8.8.8, 1.1.1.1，9.9.9.9'), null],
    [dns_problem('1.1.1.1 2.2.2.2 3.3.3.3 4.4.4.4'), { key: 'why_dns_count', values: { count: 3 } }],
    [dns_problem('8.8.8.8, 8.8.8'), { key: 'why_parts' }],
  ];
  cases.forEach(([got, want], i) => assert.deepEqual(got, want, `case ${i}`));
});

// The checks a network engineer expects of an address and its gateway.
const CHECKS = [
  // address, prefix, gateway; the address's reason, the gateway's reason (null: accepted)
  ['192.168.1.10', '/24', '192.168.1.1', null, null],
  ['192.168.1.0', '/24', '192.168.1.1', 'why_ip_network', null],
  ['192.168.1.255', '/24', '192.168.1.1', 'why_ip_broadcast', null],
  ['192.168.1.10', '/24', '192.168.1.10', null, 'why_gw_self'],
  ['192.168.1.10', '/24', '192.168.1.0', null, 'why_gw_network'],
  ['192.168.1.10', '/24', '192.168.1.255', null, 'why_gw_broadcast'],
  ['192.168.1.10', '/24', '192.168.2.1', null, 'why_gw_outside'],
  ['10.0.0.5', '255.255.255.0', '10.0.0.255', null, 'why_gw_broadcast'],
  ['10.0.0.5', '/30', '10.0.0.6', null, null],
  ['10.0.0.4', '/30', '10.0.0.5', 'why_ip_network', null],
  ['10.0.0.5', '/30', '10.0.0.7', null, 'why_gw_broadcast'],
  // A /31 has two ends and neither network nor broadcast address.
  ['10.0.0.4', '/31', '10.0.0.5', null, null],
  ['10.0.0.5', '/31', '10.0.0.4', null, null],
  ['10.0.0.5', '/31', '10.0.0.5', null, 'why_gw_self'],
  ['10.0.0.5', '/31', '10.0.0.6', null, 'why_gw_outside'],
  // A /32 is the address alone: no gateway beside it.
  ['10.0.0.5', '/32', '10.0.0.1', null, 'why_gw_outside'],
  ['10.0.0.5', '/32', '10.0.0.5', null, 'why_gw_self'],
  // Automatic addressing, no gateway, a field that is no address yet: not judged.
  ['0.0.0.0', '/24', '0.0.0.0', null, null],
  ['10.0.0.5', '/24', '0.0.0.0', null, null],
  ['10.0.0', '/24', '10.0.0.0', null, null],
  ['10.0.0.0', 'x', '10.0.0.0', null, null],
  ['10.0.0.0', '/8', '10.0.0.1', 'why_ip_network', null],
];

test('an address or gateway that is the network or broadcast address, or a gateway that is the address, is refused',
     () => {
  for (const [ip, prefix, gw, ipWhy, gwWhy] of CHECKS) {
    const what = `${ip} ${prefix} via ${gw}`;
    assert.equal(address_check(ip, prefix)?.key ?? null, ipWhy, `${what}: address`);
    assert.equal(gateway_problem(ip, prefix, gw)?.key ?? null, gwWhy, `${what}: gateway`);
  }
  assert.deepEqual(address_check('192.168.1.255', '/24').values,
                   { address: '192.168.1.255', network: '192.168.1.0/24' });
  assert.deepEqual(gateway_problem('10.0.0.5', '/24', '10.0.0.0').values, { gw: '10.0.0.0', network: '10.0.0.0/24' });
});

test('every reason the logic gives has a text in both languages of the page', () => {
  const page = fs.readFileSync(new URL('../../templates/index.html', import.meta.url), 'utf8');
  const logic = fs.readFileSync(new URL('../../templates/address_logic.mjs', import.meta.url), 'utf8');
  const keys = [...new Set([...logic.matchAll(/"(why_[a-z_]+)"/g)].map((m) => m[1]))];
  assert.ok(keys.length > 10);
  const zh = page.indexOf('"zh": {');
  const en = page.indexOf('"en": {');
  assert.ok(zh > 0 && en > zh);
  for (const key of keys) {
    for (const [locale, from, to] of [['zh', zh, en], ['en', en, page.length]]) {
      assert.ok(page.substring(from, to).includes(`"${key}": "`), `${key} in ${locale}`);
    }
  }
});
