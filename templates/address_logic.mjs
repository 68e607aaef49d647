// The address logic of the configuration page: what a pasted text gives each
// field of an address form, and the checks of what the fields hold. Plain
// functions without the document, so that `node --test` runs them; the build
// puts this file into the page's script (its `export` words dropped), so the
// page stays one document that needs nothing from the network.
//
// Reasons are answered as {key, values}: a key of the page's locale texts and
// the values its "{name}" places take.

// Name servers a connection takes at most.
export const MAX_DNS = 3;

// Full-width digits, dots and slash (a Chinese input method types them) as
// their ASCII forms, one character for one.
export function ascii_digits(text) {
  return text.replace(/[\uff10-\uff19\uff0e\u3002\uff61\uff0f]/g, function (c) {
    var code = c.charCodeAt(0);
    if (code >= 0xff10 && code <= 0xff19) {
      return String.fromCharCode(48 + code - 0xff10);
    }
    return code === 0xff0f ? "/" : ".";
  });
}

// Four dot-separated numbers 0..255 written without leading zeros (0 itself
// is one digit): NetworkManager refuses "010", and a browser would read it
// as octal.
export function isValidIPv4(text) {
  var part = "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])";
  var pattern = new RegExp("^" + part + "\\." + part + "\\." + part + "\\." + part + "$");
  return pattern.test(text);
}

// Why a text is not an address; null for an address.
export function address_problem(text) {
  if (isValidIPv4(text)) {
    return null;
  }
  if (text === "") {
    return { key: "why_empty" };
  }
  if (/\s/.test(text)) {
    return { key: "why_blank" };
  }
  var other = /[^0-9.]/.exec(text);
  if (other) {
    return { key: "why_char", values: { "char": other[0] } };
  }
  var parts = text.split(".");
  if (parts.length !== 4 || parts.indexOf("") >= 0) {
    return { key: "why_parts" };
  }
  // NetworkManager refuses a number with a leading zero, and a browser reads
  // it as octal in a link (192.168.001.010 is 192.168.1.8 there).
  if (parts.some(function (p) { return p.length > 1 && p.charAt(0) === "0"; })) {
    return { key: "why_zero" };
  }
  return { key: "why_range" };
}

// A dotted address as a number 0 .. 2^32-1.
export function address_number(text) {
  return text.split(".").reduce(function (value, p) { return value * 256 + Number(p); }, 0);
}

export function number_address(value) {
  var parts = [];
  for (var i = 0; i < 4; i++) {
    parts.unshift(String(value % 256));
    value = Math.floor(value / 256);
  }
  return parts.join(".");
}

// The prefix length of a subnet mask (ones from the left, then zeros only),
// or undefined; 0.0.0.0 is no mask a device takes.
export function mask_length(text) {
  if (!isValidIPv4(text)) {
    return undefined;
  }
  var value = address_number(text);
  for (var length = 1; length <= 32; length++) {
    if (value === 4294967296 - Math.pow(2, 32 - length)) {
      return length;
    }
  }
  return undefined;
}

// A prefix field's text as {length} (1 to 32) or {problem}: "24", "/24" or
// a subnet mask ("255.255.240.0"), each number without a leading zero.
export function prefix_parse(text) {
  var number = /^\/?([0-9]+)$/.exec(text);
  if (number) {
    if (number[1].length > 1 && number[1].charAt(0) === "0") {
      return { problem: { key: "why_prefix_zero" } };
    }
    var n = Number(number[1]);
    if (n < 1 || n > 32) {
      return { problem: { key: "why_prefix_range" } };
    }
    return { length: n };
  }
  if (/^[0-9.]*\.[0-9.]*$/.test(text)) {
    var problem = address_problem(text);
    if (problem !== null) {
      return { problem: problem };
    }
    var length = mask_length(text);
    if (length !== undefined) {
      return { length: length };
    }
    return { problem: { key: "why_mask", values: { "mask": text } } };
  }
  return { problem: { key: "why_prefix_form" } };
}

// The name servers of a field's text: separated by commas (also the
// full-width ones of a Chinese input method) or blanks.
export function dns_servers(text) {
  return text.split(/[\s,\uff0c\u3001]+/).filter(function (server) { return server !== ""; });
}

// Why a name-server field's text is refused: a server that is not an
// address, or more than MAX_DNS of them.
export function dns_problem(text) {
  var servers = dns_servers(text);
  for (var i = 0; i < servers.length; i++) {
    var problem = address_problem(servers[i]);
    if (problem !== null) {
      return problem;
    }
  }
  return servers.length > MAX_DNS ? { key: "why_dns_count", values: { "count": MAX_DNS } } : null;
}

// The network of an address and prefix length: {network, broadcast, size}
// as numbers, and its name "10.0.0.0/24".
export function network_of(ip, length) {
  var size = Math.pow(2, 32 - length);
  var network = Math.floor(address_number(ip) / size) * size;
  return { network: network, broadcast: network + size - 1, size: size,
           name: number_address(network) + "/" + length };
}

// Why an address is refused as a device's own beside its prefix: it is the
// network or the broadcast address of its network. A /31 has neither (both
// addresses are its two ends' own) and a /32 is the address alone. Not
// judged for automatic addressing (0.0.0.0) or a prefix that is none.
export function address_check(ip, prefix_text) {
  var length = prefix_parse(prefix_text).length;
  if (!isValidIPv4(ip) || ip === "0.0.0.0" || length === undefined || length >= 31) {
    return null;
  }
  var net = network_of(ip, length);
  var value = address_number(ip);
  var values = { "address": ip, "network": net.name };
  if (value === net.network) {
    return { key: "why_ip_network", values: values };
  }
  if (value === net.broadcast) {
    return { key: "why_ip_broadcast", values: values };
  }
  return null;
}

// Why a gateway is refused beside a static address and its prefix: it is
// the address itself, outside their network, or the network's network or
// broadcast address. On a /31 the gateway is the other end; a /32 is the
// address alone, with no room for a gateway beside it. Not judged while
// address or prefix are no such, for automatic addressing (0.0.0.0), nor for
// the gateway 0.0.0.0 (none).
export function gateway_problem(ip, prefix_text, gw) {
  var length = prefix_parse(prefix_text).length;
  if (!isValidIPv4(ip) || !isValidIPv4(gw) || ip === "0.0.0.0" || gw === "0.0.0.0" || length === undefined) {
    return null;
  }
  var net = network_of(ip, length);
  var values = { "gw": gw, "network": net.name };
  if (gw === ip) {
    return { key: "why_gw_self", values: values };
  }
  var value = address_number(gw);
  if (value < net.network || value > net.broadcast) {
    return { key: "why_gw_outside", values: values };
  }
  if (length <= 30 && value === net.network) {
    return { key: "why_gw_network", values: values };
  }
  if (length <= 30 && value === net.broadcast) {
    return { key: "why_gw_broadcast", values: values };
  }
  return null;
}

// --- Reading a pasted text --------------------------------------------------

// What a label says the address after it is, from the words it holds: a
// label is of a kind when a word of that kind appears anywhere in it, so
// "Gateway IP", "DNS server address" and "Subnet mask address" are never the
// device's address; only a label with no other kind's word is "address".
// Kinds: "gateway", "dns" (a name server), "mask" (or prefix), "other" (a
// DHCP server, a broadcast or peer address, a route), "address"; null for
// words that say none of these ("plc2", "Preferred").
var KIND_ORDER = ["gateway", "dns", "mask", "other", "address"];

// The parts of a word that name a kind: "ipv4.dns-search" is "ipv4", "dns",
// "search"; words in Chinese are matched as they stand.
function word_kinds(word) {
  var kinds = {};
  var w = word.toLowerCase();
  if (/网关|路由/.test(w)) kinds.gateway = true;
  if (/域名|dns/.test(w)) kinds.dns = true;
  if (/掩码|前缀/.test(w)) kinds.mask = true;
  if (/服务器|广播|网络号/.test(w)) kinds.other = true;
  if (/地址/.test(w)) kinds.address = true;
  w.split(/[^a-z0-9]+/).forEach(function (sub) {
    if (/gateway|^gw$|^router|^via$|^nexthop$|^gateway4$/.test(sub)) {
      kinds.gateway = true;
    } else if (/dns|nameservers?$/.test(sub)) {
      kinds.dns = true;
    } else if (/mask$|^prefix(len|length)?$|^subnet$|^cidr$/.test(sub)) {
      kinds.mask = true;
    } else if (/^servers?$|^dhcp$|^brd$|^bcast$|^broadcast$|^peer$|^routes?$|^dst$|^ntp$|^wins$|^network$/.test(sub)) {
      kinds.other = true;
    } else if (/^(ip|ipv4|ip4|inet|addr|address|addresses|ipaddr|ipaddress|adresse|src|host)$/.test(sub)) {
      kinds.address = true;
    }
  });
  return kinds;
}

// The kind of a label made of `words`; "name server" (two words) is a name
// server.
export function label_kind(words) {
  var kinds = {};
  words.forEach(function (word) {
    var of_word = word_kinds(word);
    Object.keys(of_word).forEach(function (k) { kinds[k] = true; });
  });
  if (/\bname\s+servers?\b/i.test(words.join(" "))) {
    kinds.dns = true;
  }
  for (var i = 0; i < KIND_ORDER.length; i++) {
    if (kinds[KIND_ORDER[i]]) {
      return KIND_ORDER[i];
    }
  }
  return null;
}

// Four numbers of one to three digits: an address as far as a paste goes,
// refused afterwards if a number is out of range or begins with 0.
export function address_shaped(word) {
  return /^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$/.test(word);
}

// A word as an address with its prefix length ("10.0.0.5", "10.0.0.5/24",
// "10.0.0.5/255.255.255.0"): {address, prefix} (prefix null without one),
// or null for a word that is no address.
function address_word(word) {
  var slash = /^([^/]*)\/([0-9.]+)$/.exec(word);
  if (slash && address_shaped(slash[1])) {
    if (/^[0-9]{1,2}$/.test(slash[2]) && Number(slash[2]) <= 32) {
      return { address: slash[1], prefix: String(Number(slash[2])) };
    }
    var length = mask_length(slash[2]);
    return length === undefined ? null : { address: slash[1], prefix: String(length) };
  }
  return address_shaped(word) ? { address: word, prefix: null } : null;
}

// A URL's host is an address: "http://10.0.0.5:8100/" reads as 10.0.0.5.
function url_hosts(text) {
  return text.replace(/\b[a-z][a-z0-9+.\-]*:\/\/(?:[^\s/@]*@)?([0-9]{1,3}(?:\.[0-9]{1,3}){3})(?::[0-9]*)?(?:[/?#][^\s]*)?/gi,
                      " $1 ");
}

var WORD_SEPARATORS = /[\s;,:()\[\]{}<>=|'"\uff0c\uff1b\uff1a\uff08\uff09\u3001\u201c\u201d]+/;
var WORD = /[^\s;,:()\[\]{}<>=|'"\uff0c\uff1b\uff1a\uff08\uff09\u3001\u201c\u201d]+/g;

// The words of a text, blanks and the punctuation around them taken off (a
// full stop ending a sentence too); dots of a console's ". . . :" go.
function line_words(line) {
  return line.split(WORD_SEPARATORS).map(function (raw) {
    return raw.replace(/^\.+|\.+$/g, "");
  }).filter(function (word) { return word !== ""; });
}

// The cells of a table row: separated by tabs, two blanks or more, or a
// comma, semicolon or bar.
function line_cells(line) {
  return line.split(/\t|\s{2,}|\s*[,;|\uff0c\uff1b]\s*/).map(function (c) { return c.trim(); })
    .filter(function (c) { return c !== ""; });
}

// The label in the text between two addresses: the words of its last
// stretch that has any, stretches being parted by line ends, tabs and runs
// of blanks. So "DHCP Enabled . . : No   IPv4 Address . . : " (a console's
// lines run together) is labelled "IPv4 Address", and "Subnet mask  . . :"
// "Subnet mask".
function label_words(between) {
  var stretches = between.split(/\n|\t|\s{2,}/);
  for (var i = stretches.length - 1; i >= 0; i--) {
    var words = line_words(stretches[i]);
    if (words.length > 0) {
      return words;
    }
  }
  return [];
}

// The words of a label as they are shown with a candidate.
function label_text(words) {
  var text = words.join(" ");
  return text.length > 40 ? text.substring(0, 39) + "\u2026" : text;
}

// The addresses of a pasted text, in order, each as {address, prefix,
// kind, label}. An address's label is in the text before it on its line
// since the address before; with no word there, in the lines above since
// the address before (a console's value on a line of its own). An address
// with no word at all since the one before is of that one's kind (a list:
// "DNS: 8.8.8.8, 8.8.4.4"); one with words of no kind, or none, is "none".
// A line of labels alone ("IP<TAB>Mask<TAB>Gateway") heads the rows below
// it that have as many cells: each address takes its column's label.
export function pasted_addresses(text) {
  var lines = url_hosts(ascii_digits(text)).split(/\r\n|\r|\n/);
  var found = [];
  var carried = "";
  var previous = null;
  var head = null;
  lines.forEach(function (line) {
    var cells = line_cells(line);
    var tokens = [];
    var match;
    WORD.lastIndex = 0;
    while ((match = WORD.exec(line)) !== null) {
      var word = match[0].replace(/^\.+|\.+$/g, "");
      var address = address_word(word);
      if (address !== null) {
        tokens.push({ at: match.index, end: match.index + match[0].length, address: address });
      }
    }
    if (tokens.length === 0) {
      if (line_words(line).length > 0) {
        var kinds = cells.map(function (c) { return label_kind(line_words(c)); });
        var named = kinds.filter(function (k) { return k !== null; }).length;
        head = cells.length >= 2 && named >= 2 ? { cells: cells, kinds: kinds } : null;
      }
      carried += line + "\n";
      return;
    }
    if (head !== null && cells.length === head.cells.length) {
      var before = [];
      cells.forEach(function (cell, i) {
        var a = address_word(cell);
        if (a === null) {
          before.push(cell);
          return;
        }
        found.push({ address: a.address, prefix: a.prefix, kind: head.kinds[i] || "none",
                     label: label_text(before.concat([head.cells[i]])) });
      });
      carried = "";
      previous = null;
      return;
    }
    head = null;
    var from = 0;
    tokens.forEach(function (token) {
      var own = line.substring(from, token.at);
      var label = label_words(line_words(own).length > 0 ? own : carried);
      var kind = label.length > 0 ? (label_kind(label) || "none")
                                  : (line_words(carried + own).length === 0 && previous !== null ? previous : "none");
      found.push({ address: token.address.address, prefix: token.address.prefix, kind: kind,
                   label: label_text(label) });
      previous = kind;
      from = token.end;
      carried = "";
    });
    carried = line.substring(from) + "\n";
  });
  return found;
}

// Candidates with one address once each, the first label kept (and the
// first prefix length given).
function distinct(found) {
  var seen = {};
  var out = [];
  found.forEach(function (f) {
    if (Object.prototype.hasOwnProperty.call(seen, f.address)) {
      var was = seen[f.address];
      if (was.prefix === null) {
        was.prefix = f.prefix;
      }
      return;
    }
    var candidate = { value: f.address, prefix: f.prefix, label: f.label };
    seen[f.address] = candidate;
    out.push(candidate);
  });
  return out;
}

// One candidate is taken; several are offered, none taken.
function one_of(candidates, none_why) {
  if (candidates.length === 1) {
    return candidates[0];
  }
  if (candidates.length === 0) {
    return { why: none_why };
  }
  return { why: "why_paste_choose", candidates: candidates };
}

// What a paste gives the prefix field: the mask labelled as one; else the
// prefix length written after an address ("inet 10.0.0.5/24"); else a mask
// without a label; else the one address there is, to be judged as a mask.
function prefix_for(found, bare, of_kind) {
  var masks = distinct(of_kind("mask"));
  if (masks.length > 0) {
    return one_of(masks, "why_paste_no_prefix");
  }
  var lengths = distinct(of_kind("address").concat(bare).filter(function (f) {
    return f.prefix !== null;
  }).map(function (f) {
    return { address: "/" + f.prefix, prefix: null, label: f.label };
  }));
  if (lengths.length > 0) {
    return one_of(lengths, "why_paste_no_prefix");
  }
  // Of several addresses without a label only masks are of this field's
  // kind; one address alone goes in to be judged as a mask.
  var bare_masks = distinct(bare.filter(function (f) { return mask_length(f.address) !== undefined; }));
  if (bare_masks.length > 0) {
    return one_of(bare_masks, "why_paste_no_prefix");
  }
  if (bare.length > 1) {
    return { why: "why_paste_several" };
  }
  if (bare.length === 0) {
    return { why: "why_paste_no_prefix" };
  }
  return { value: bare[0].address, prefix: null, label: bare[0].label };
}

// A prefix length or mask the prefix field takes shows as "/NN".
function shown_as_prefix(result) {
  var shown = function (value) {
    var length = prefix_parse(value).length;
    return length === undefined ? value : "/" + length;
  };
  if (result.value !== undefined) {
    result.value = shown(result.value);
  }
  (result.candidates || []).forEach(function (c) { c.value = shown(c.value); });
  return result;
}

// What a pasted text gives a field of `kind`:
// - null when it holds no address at all (the text goes in as it is);
// - {value, prefix}: the field takes value; for the address field, prefix
//   (a length, or null) is what "A.B.C.D/NN" gives the prefix field;
// - {why}: nothing goes in, for the reason `why` (a locale key);
// - {why, candidates}: several addresses of the field's kind remain; nothing
//   goes in, and each candidate {value, prefix, label} is offered.
// The address and gateway fields take those labelled for them; with none,
// those without a label. Never one labelled as something else.
export function pasted_for(text, kind) {
  var found = pasted_addresses(text);
  if (found.length === 0) {
    return null;
  }
  var of_kind = function (k) { return found.filter(function (f) { return f.kind === k; }); };
  var bare = of_kind("none");
  if (kind === "prefix") {
    return shown_as_prefix(prefix_for(found, bare, of_kind));
  }
  if (kind === "dns") {
    var servers = of_kind("dns");
    if (servers.length === 0 && bare.length === found.length) {
      servers = found;
    }
    if (servers.length === 0) {
      return { why: "why_paste_no_dns" };
    }
    return { value: distinct(servers).map(function (c) { return c.value; }).join(", "), prefix: null };
  }
  var labelled = of_kind(kind);
  var taken = one_of(distinct(labelled.length > 0 ? labelled : bare), "why_paste_labelled");
  if (kind !== "address" && taken.value !== undefined) {
    taken.prefix = null;
  }
  return taken;
}
