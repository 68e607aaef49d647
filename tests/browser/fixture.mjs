// What the simulated controller's default state shows on the page (sim/).

export const FIXTURE = {
  // eth0: connected, manual addressing.
  wired: { iface: 'eth0', connection: 'Wired connection 1' },
  // eth1: connected, automatic addressing; of its two addresses the last is shown.
  // Its DHCP server gives the name server 192.168.2.1.
  secondConnected: { iface: 'eth1', connection: 'Wired connection 2', dhcpDns: ['192.168.2.1'] },
};

// The expanders: gpiochip10 (base 496) with names on lines 0, 1, 3, 4, 5 and 6,
// "NC" twice, and gpiochip2 (base 480) with one line. The page lists the chips
// in ascending number, so the one-line chip comes first.
const cell = (text, rowSpan = 1) => ({ text, rowSpan });
export const EXPECTED_GPIO_ROWS = [
  [cell('gpiochip2'), cell('BUZZER'), cell('480')],
  [cell('gpiochip10', 5), cell('DO_0'), cell('496')],
  [cell('DO_1'), cell('497')],
  [cell('DO_3'), cell('499')],
  [cell('NC'), cell('501')],
  [cell('RUN_LED'), cell('502')],
];

// One address form, as its children read from left to right. A form shows
// the interface's prefix, /24 where the page's data gives none, and its name
// servers.
// The labels of the prefix and name-server fields follow the page's language.
const FIELD_LABELS = { en: ['Prefix:', 'DNS:'], zh: ['前缀：', 'DNS：'] };

export function formCells(method, iface, ip, gw, prefix = '/24', dns = '', locale = 'en') {
  const [prefixLabel, dnsLabel] = FIELD_LABELS[locale];
  const field = (kind, value, className = 'ip_format', placeholder = '000.000.000.000') =>
    ({ input: `id_${kind}_${iface}`, value, className, placeholder });
  return ['[', method, ']', `${iface}\u00a0>`,
          'gap', 'IP:', field('ip', ip),
          'gap', prefixLabel, field('prefix', prefix, 'ip_format prefix_format', '/00'),
          'gap', 'Gateway:', field('gw', gw),
          'gap', dnsLabel, field('dns', dns, 'ip_format dns_format', ''),
          'gap', { button: 'Apply', type: 'button' }];
}

// wlan0 is disconnected and gets no form.
// eth0's profile has a name server; eth1's DHCP server gives one.
export const EXPECTED_FORMS = [
  formCells('manual', 'eth0', '192.168.1.10', '192.168.1.1', '/24', '192.168.1.1'),
  formCells('auto', 'eth1', '10.20.0.7', '192.168.2.1', '/16', '192.168.2.1'),
];

// A Windows "ipconfig /all" block, as copied from its console (English and
// Chinese).
export const IPCONFIG = [
  'Ethernet adapter Ethernet:',
  '',
  '   Connection-specific DNS Suffix  . : plant.local',
  '   Description . . . . . . . . . . . : Intel(R) Ethernet Connection (7) I219-LM',
  '   Physical Address. . . . . . . . . : 00-1A-2B-3C-4D-5E',
  '   DHCP Enabled. . . . . . . . . . . : No',
  '   IPv4 Address. . . . . . . . . . . : 192.168.1.12(Preferred)',
  '   Subnet Mask . . . . . . . . . . . : 255.255.255.0',
  '   Default Gateway . . . . . . . . . : fe80::1%12',
  '                                       192.168.1.1',
  '   DHCP Server . . . . . . . . . . . : 192.168.1.3',
  '   DNS Servers . . . . . . . . . . . : 192.168.1.2',
  '                                       8.8.8.8',
].join('\r\n');
export const IPCONFIG_ZH = [
  '以太网适配器 以太网:',
  '   IPv4 地址 . . . . . . . . . . . . : 192.168.1.12(首选)',
  '   子网掩码  . . . . . . . . . . . . : 255.255.0.0',
  '   默认网关. . . . . . . . . . . . . : 192.168.1.1',
  '   DNS 服务器  . . . . . . . . . . . : 192.168.1.2',
].join('\r\n');
