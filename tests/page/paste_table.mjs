// The table of pastes: texts an operator copies from consoles, spreadsheets
// and notes, in both languages, and what each field of an address form makes
// of them.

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
export const PASTES = [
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
