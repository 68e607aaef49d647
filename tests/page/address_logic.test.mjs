// The page's address logic without a browser: what a pasted text gives each
// field of an address form, and the checks of what the fields hold.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { pasted_for, isValidIPv4, address_problem, prefix_parse, dns_problem, address_check,
         gateway_problem } from '../../templates/address_logic.mjs';
import { PASTES } from './paste_table.mjs';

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
