// The page's layout on a phone, a tablet and a desktop: nothing wider than
// the window, fixed widths that hold, where the navigation and the form
// fields go, targets a finger can hit, titles that keep their line, forms
// that keep Apply beside their fields, the highlight at the end of the page,
// what a screen reader is told, and whole-page screenshots in both languages
// for a look.

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setUp, writeState, addInterface, routePending, chooseLocale, BASE_URL } from './harness.mjs';

const env = setUp({ before, after, afterEach });

const SCREENS = [
  // A phone's name servers stand on a line of their own, under their label.
  { name: 'phone', width: 390, height: 844, navOnTop: true, oneFieldPerLine: true, serversUnderLabel: true,
    touch: { isMobile: true, hasTouch: true } },
  { name: 'tablet', width: 768, height: 1024, navOnTop: false, oneFieldPerLine: true,
    touch: { isMobile: true, hasTouch: true } },
  // From 1280 px address, prefix and gateway take one row; the name servers
  // (three of them shown) join that row from 1660 px, and stand on a row of
  // their own with Apply below that.
  { name: 'small desktop', width: 1024, height: 768, navOnTop: false, oneFieldPerLine: true },
  { name: 'desktop', width: 1280, height: 800, navOnTop: false, oneFieldPerLine: false, serversBelow: true },
];

// Where a form's name servers stand on a row of their own.
const SERVERS_BELOW_UNDER = 1660;

const LINE_NAMES = '/sys/bus/i2c/devices/1-0021/gpiochip2/of_node/gpio-line-names';
const LONG_LINE = 'BUZZER_OF_THE_CABINET_DOOR_WITH_A_NAME_FAR_TOO_LONG_FOR_A_PHONE_SCREEN_TO_SHOW';

// Values that push against the widths: a long model code and GPIO line name.
function withLongValues(t) {
  const originalNames = fs.readFileSync(LINE_NAMES);
  writeState('model', 'vx3568-hmi-cabinet-door-controller-rev-b');
  fs.writeFileSync(LINE_NAMES, `${LONG_LINE}\0`);
  t.after(() => {
    writeState('model', 'vx3568-hmi');
    fs.writeFileSync(LINE_NAMES, originalNames);
  });
}

const openOn = (screen, extra = {}, prepare = null) =>
  env.open('/', { viewport: { width: screen.width, height: screen.height }, ...(screen.touch || {}), ...extra },
           null, prepare);

// Every element that reaches past the window's left or right edge, except
// those inside the GPIO table's box, which scrolls by itself if it must.
function overflowing(page) {
  return page.evaluate(() => {
    const box = document.getElementById('id_table_gpio');
    const width = document.documentElement.clientWidth;
    const out = [];
    for (const element of document.body.querySelectorAll('*')) {
      if (element.tagName === 'SCRIPT' || (box.contains(element) && element !== box)) {
        continue;
      }
      const rect = element.getBoundingClientRect();
      if (rect.width > 0 && (rect.left < -0.5 || rect.right > width + 0.5)) {
        out.push(`${element.tagName}#${element.id}.${element.className}: ${rect.left}..${rect.right}`);
      }
    }
    return { pageWidth: document.documentElement.scrollWidth, window: width, elements: out };
  });
}

// Rendered widths of the items whose widths the page fixes.
function fixedWidths(page) {
  return page.evaluate(() => {
    const width = (element) => Math.round(element.getBoundingClientRect().width * 10) / 10;
    const forms = Array.from(document.querySelectorAll('.ip-input-container'));
    const unique = (values) => Array.from(new Set(values));
    return {
      method: unique(forms.map((row) => width(row.children[1]))),
      // Spacers that break a form's row (flex-basis 100%) are not spacers.
      gaps: unique(Array.from(document.querySelectorAll('.ip-input-container .gap'))
        .filter((gap) => getComputedStyle(gap).flexBasis !== '100%').map(width)),
      apply: unique(forms.map((row) => width(row.querySelector('button')))),
      titles: unique(Array.from(document.querySelectorAll('.device_info_title')).map(width)),
      download: [width(document.getElementById('id_deivce_file')),
                 document.getElementById('id_deivce_file').getBoundingClientRect().height],
    };
  });
}

const FIXED_WIDTHS = { method: [68], gaps: [4], apply: [100], titles: [100], download: [240, 40] };
// A phone's download button is as high as a finger needs.
const PHONE_DOWNLOAD = [240, 44];

// Where the navigation and the parts of the first address form are.
function placement(page) {
  return page.evaluate(() => {
    const box = (element) => element.getBoundingClientRect();
    const nav = box(document.querySelector('.right-nav'));
    const row = document.querySelector('.ip-input-container');
    const line = (element) => Math.round(box(element).top + box(element).height / 2);
    const c = row.children;
    return {
      nav: { left: nav.left, top: nav.top, width: nav.width, height: nav.height },
      contentTop: box(document.getElementById('section2')).top + window.pageYOffset,
      contentLeft: box(document.querySelector('.content')).left,
      lines: { name: line(c[3]), ipLabel: line(c[5]), ip: line(c[6]), prefixLabel: line(c[8]), prefix: line(c[9]),
               gwLabel: line(c[11]), gw: line(c[12]), dnsLabel: line(c[14]), dns: line(c[15]),
               apply: line(c[17]) },
    };
  });
}

test('nothing is wider than the window and fixed widths hold', async (t) => {
  withLongValues(t);
  for (const screen of SCREENS) {
    const page = await openOn(screen);
    assert.deepEqual(page.scriptErrors, []);
    const overflow = await overflowing(page);
    assert.deepEqual(overflow.elements, [], screen.name);
    assert.ok(overflow.pageWidth <= overflow.window, `${screen.name}: page ${overflow.pageWidth} px wide`);
    const widths = await fixedWidths(page);
    const expected = { ...FIXED_WIDTHS, download: screen.touch ? PHONE_DOWNLOAD : FIXED_WIDTHS.download };
    if (screen.oneFieldPerLine) {
      // The spacers are what breaks the lines there.
      delete expected.gaps;
      delete widths.gaps;
    }
    assert.deepEqual(widths, expected, screen.name);
    // The long line name wraps in its cell: the table fits its box and every
    // GPIO number is in view without scrolling.
    const gpio = await page.evaluate(() => {
      const box = document.getElementById('id_table_gpio');
      const width = document.documentElement.clientWidth;
      const numbers = Array.from(document.querySelectorAll('#dynamicTable tbody tr'))
        .map((row) => row.cells[row.cells.length - 1].getBoundingClientRect());
      return { scrolls: box.scrollWidth > box.clientWidth,
               numbersInView: numbers.every((rect) => rect.left >= 0 && rect.right <= width) };
    });
    assert.deepEqual(gpio, { scrolls: false, numbersInView: true }, screen.name);
  }
});

test('the navigation and the address forms on each screen', async () => {
  for (const screen of SCREENS) {
    const page = await openOn(screen);
    const at = await placement(page);
    if (screen.navOnTop) {
      assert.equal(at.nav.top, 0, screen.name);
      assert.equal(at.nav.left, 0, screen.name);
      assert.equal(at.nav.width, screen.width, screen.name);
      assert.ok(at.nav.height < 120, `${screen.name}: bar ${at.nav.height} px high`);
      assert.ok(at.contentTop >= at.nav.height, `${screen.name}: content starts below the bar`);
      assert.equal(at.contentLeft, 0, screen.name);
    } else {
      assert.deepEqual(at.nav, { left: 0, top: 0, width: 200, height: screen.height }, screen.name);
      assert.equal(at.contentLeft, 200, screen.name);
    }
    const l = at.lines;
    if (screen.oneFieldPerLine) {
      // Each field on a line of its own, beside its label.
      assert.equal(l.ipLabel, l.ip, `${screen.name}: IP label beside its field`);
      assert.equal(l.prefixLabel, l.prefix, `${screen.name}: Prefix label beside its field`);
      assert.equal(l.gwLabel, l.gw, `${screen.name}: Gateway label beside its field`);
      if (screen.serversUnderLabel) {
        assert.ok(l.dnsLabel < l.dns, `${screen.name}: DNS field under its label`);
      } else {
        assert.equal(l.dnsLabel, l.dns, `${screen.name}: DNS label beside its field`);
      }
      assert.ok(l.name < l.ip && l.ip < l.prefix && l.prefix < l.gw && l.gw < l.dns && l.dns < l.apply,
                `${screen.name}: ${JSON.stringify(l)}`);
    } else {
      const row = (lines) => Math.max(...lines) - Math.min(...lines) <= 2;
      const first = [l.name, l.ipLabel, l.ip, l.prefixLabel, l.prefix, l.gwLabel, l.gw];
      const servers = [l.dnsLabel, l.dns, l.apply];
      if (screen.serversBelow) {
        assert.ok(row(first) && row(servers) && servers[0] > first[0], `${screen.name}: two rows ${JSON.stringify(l)}`);
      } else {
        assert.ok(row([...first, ...servers]), `${screen.name}: one row ${JSON.stringify(l)}`);
      }
    }
  }
});

// At the very end of the page the last section's link is highlighted, even
// where that section's top cannot reach 100 px from the window's top (the
// rule for the other positions would highlight the section before it, while
// the operator looks at the last one).
test('at the end of the page the last section\'s link is highlighted', async () => {
  for (const [screen, locale] of SCREENS.flatMap((s) => [[s, 'en'], [s, 'zh']])) {
    const page = await openOn(screen);
    await chooseLocale(page, locale);
    const reachable = await page.evaluate(() => document.getElementById('section4').offsetTop - 100 <=
      document.documentElement.scrollHeight - window.innerHeight);
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.waitForFunction(() => window.pageYOffset > 0);
    await page.waitForFunction(() => document.querySelector('.right-nav a.active') !== null &&
      document.querySelector('.right-nav a.active').getAttribute('href') === '#section4');
    const active = await page.evaluate(() => Array.from(document.querySelectorAll('.right-nav a.active'))
      .map((a) => a.getAttribute('href')));
    assert.deepEqual(active, ['#section4'], `${screen.name} ${locale}`);
    if (screen.width >= 1024) {
      // Where the rule alone would give the section before.
      assert.equal(reachable, false, `${screen.name}: the last section cannot reach the top`);
    }
  }
});

// A device with eight connected interfaces, long names among them, one
// without a connection profile, and a long GPIO line name.
const EIGHT = [
  { iface: 'enp1s0f1np1', number: 11 },
  { iface: 'wlx00e04c1234ab', number: 12, connection: 'Cabinet door uplink (VLAN 12, do not unplug)' },
  { iface: 'eth-cabinet-12', number: 13 },
  { iface: 'usb0', number: 14, method: 'auto' },
  { iface: 'bond0', number: 15 },
  { iface: 'eth-noprofile', number: 16, connection: null },
];

function withEightInterfaces(t) {
  const removals = EIGHT.map((spec) => addInterface(spec));
  t.after(() => removals.forEach((remove) => remove()));
}

test('on a phone and on any touch screen every link, button and field is at least 44 px high', async (t) => {
  withEightInterfaces(t);
  for (const [screen, locale] of SCREENS.flatMap((s) => [[s, 'en'], [s, 'zh']])) {
    const page = await openOn(screen);
    await chooseLocale(page, locale);
    // Playwright's touch emulation is what a touch screen tells the page.
    assert.equal(await page.evaluate(() => matchMedia('(pointer: coarse)').matches), Boolean(screen.touch),
                 screen.name);
    const targets = await page.evaluate(() => Array.from(document.querySelectorAll('a, button, input'))
      .filter((element) => element.getClientRects().length > 0)
      .map((element) => ({ what: `${element.tagName} ${element.id || element.textContent}`,
                           height: element.getBoundingClientRect().height })));
    assert.ok(targets.length > 20, `${screen.name}: ${targets.length} targets`);
    const low = targets.filter((target) => target.height < 44);
    // The prefix and name-server fields are as high as the address fields.
    const heights = await page.evaluate(() => Array.from(document.querySelectorAll('.ip-input-container'))
      .map((row) => Array.from(row.querySelectorAll('input')).map((input) => input.getBoundingClientRect().height)));
    for (const row of heights) {
      assert.deepEqual(row, [row[0], row[0], row[0], row[0]], `${screen.name} ${locale}: field heights`);
    }
    if (screen.touch) {
      assert.deepEqual(low, [], `${screen.name} ${locale}`);
    } else {
      // The desktop sizes stay as they were: the language links are small.
      assert.ok(low.some((target) => target.what === 'A id_locales_zh'), screen.name);
    }
  }
});

test('address fields: 16 px below 1024 px, a decimal keyboard but for the name servers\' blanks and commas',
     async () => {
  for (const screen of SCREENS) {
    const page = await openOn(screen);
    const fields = await page.evaluate(() => Array.from(document.querySelectorAll('.ip_format'))
      .map((input) => ({ id: input.id, size: parseFloat(getComputedStyle(input).fontSize), mode: input.inputMode })));
    assert.equal(fields.length, 8, screen.name);
    for (const field of fields) {
      assert.equal(field.mode, field.id.startsWith('id_dns_') ? 'text' : 'decimal', `${screen.name} ${field.id}`);
      if (screen.width < 1024) {
        assert.ok(field.size >= 16, `${screen.name}: ${field.size} px`);
      }
    }
  }
});

test('titles keep one line at every width, in both languages', async () => {
  const widths = [390, 700, 725, 750, 775, 800, 825, 850, 1024, 1280];
  const page = await env.open('/');
  for (const locale of ['en', 'zh']) {
    await page.click(locale === 'zh' ? '#id_locales_zh' : '#id_locales_en');
    for (const width of widths) {
      await page.setViewportSize({ width, height: 800 });
      const lines = await page.evaluate(() => ['id_title', 'id_plc_title', 'id_gpio_title',
        'id_setting_sub_title1', 'id_setting_sub_title2'].map((id) => {
        const element = document.getElementById(id);
        const range = document.createRange();
        range.selectNodeContents(element);
        // One rectangle per line of text.
        const tops = new Set(Array.from(range.getClientRects()).map((rect) => Math.round(rect.top)));
        return `${id}:${tops.size}`;
      }));
      assert.deepEqual(lines, ['id_title:1', 'id_plc_title:1', 'id_gpio_title:1',
                               'id_setting_sub_title1:1', 'id_setting_sub_title2:1'], `${locale} ${width}`);
    }
  }
});

// Each form's fields and Apply: the middle of each and Apply's right edge.
function formRows(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('.ip-input-container')).map((row) => {
    const middle = (element) => {
      const rect = element.getBoundingClientRect();
      return Math.round(rect.top + rect.height / 2);
    };
    const c = row.children;
    return { iface: c[3].textContent, fields: Array.from(row.querySelectorAll('input')).map(middle),
             labels: [c[5], c[8], c[11], c[14]].map(middle), apply: middle(c[17]),
             right: row.querySelector('button').getBoundingClientRect().right };
  }));
}

test('from 1280 px a form with a long interface name keeps address, prefix and gateway on one row, ' +
     'the name servers and Apply beside them or on the next', async (t) => {
  withEightInterfaces(t);
  const page = await env.open('/');
  for (const locale of ['en', 'zh']) {
    await chooseLocale(page, locale);
    // `bar`: a window whose scroll bar takes 15 px of its width (the
    // headless browser's take none).
    for (const [width, bar] of [[1280, 0], [1280, 15], [1300, 0], [1366, 0], [1440, 0], [1920, 0]]) {
      await page.setViewportSize({ width, height: 800 });
      await page.evaluate((px) => { document.body.style.paddingRight = `${px}px`; }, bar);
      const rows = await formRows(page);
      assert.equal(rows.length, 7, `${width}: a form for each interface with a profile`);
      const window = await page.evaluate(() => document.documentElement.clientWidth -
                                               parseFloat(document.body.style.paddingRight || '0'));
      for (const row of rows) {
        const what = `${locale} ${width}${bar ? ' with a scroll bar' : ''} ${row.iface}`;
        const ip = row.fields[0];
        const dns = row.fields[3];
        assert.deepEqual(row.fields.slice(0, 3), [ip, ip, ip], `${what}: fields on one line`);
        assert.ok(row.labels.every((middle, i) => Math.abs(middle - row.fields[i]) <= 2),
                  `${what}: labels beside their fields`);
        assert.ok(width + bar < SERVERS_BELOW_UNDER ? dns > ip : dns === ip, `${what}: name servers ${dns}, ${ip}`);
        assert.ok(Math.abs(row.apply - dns) <= 2, `${what}: Apply beside the name servers`);
        assert.ok(row.right <= window, `${what}: Apply in the window`);
      }
    }
  }
});

test('narrower than 1280 px each field of a form is on a line of its own, beside its label', async (t) => {
  withEightInterfaces(t);
  const page = await env.open('/');
  for (const locale of ['en', 'zh']) {
    await chooseLocale(page, locale);
    for (const width of [1279, 1200, 1024, 900, 700, 390]) {
      await page.setViewportSize({ width, height: 800 });
      const window = await page.evaluate(() => document.documentElement.clientWidth);
      for (const row of await formRows(page)) {
        const what = `${locale} ${width} ${row.iface}`;
        // Below 700 px the name servers stand under their label.
        assert.deepEqual(row.labels.slice(0, 3), row.fields.slice(0, 3), `${what}: each label beside its field`);
        assert.ok(width < 700 ? row.labels[3] < row.fields[3] : row.labels[3] === row.fields[3],
                  `${what}: name servers ${row.labels[3]}, ${row.fields[3]}`);
        const lines = [...row.fields, row.apply];
        assert.ok(lines.every((middle, i) => i === 0 || middle > lines[i - 1]), `${what}: ${lines}`);
        assert.ok(row.right <= window, `${what}: Apply in the window`);
      }
    }
  }
});

test('a screen reader hears the language, the title and which interface Apply changes', async () => {
  const page = await env.open('/');
  const cases = [
    { locale: 'en', lang: 'en', title: 'PLC Setting' },
    { locale: 'zh', lang: 'zh-CN', title: 'PLC配置管理' },
    { locale: 'en', lang: 'en', title: 'PLC Setting' },
  ];
  for (const c of cases) {
    await page.click(c.locale === 'zh' ? '#id_locales_zh' : '#id_locales_en');
    assert.equal(await page.evaluate(() => document.documentElement.lang), c.lang);
    assert.equal(await page.title(), c.title);
  }
  const viewport = await page.evaluate(() =>
    document.querySelector('meta[name="viewport"]').getAttribute('content'));
  assert.equal(viewport, 'width=device-width, initial-scale=1');
  // The controls' names in the page's language.
  const names = {
    en: { fields: ['IP', 'Prefix', 'Gateway', 'DNS'].map((f) => (i) => `${i} ${f}`), apply: (i) => `Apply ${i}` },
    zh: { fields: ['IP地址', '前缀', '网关 Gateway', 'DNS服务器'].map((f) => (i) => `${i} ${f}`),
          apply: (i) => `应用 Apply ${i}` },
  };
  for (const locale of ['zh', 'en']) {
    await chooseLocale(page, locale);
    for (const iface of ['eth0', 'eth1']) {
      for (const name of names[locale].fields.map((f) => f(iface))) {
        assert.equal(await page.getByRole('textbox', { name, exact: true }).count(), 1, name);
      }
      const apply = names[locale].apply(iface);
      assert.equal(await page.getByRole('button', { name: apply, exact: true }).count(), 1, apply);
    }
  }
  // One main landmark, holding the sections; one top heading, the title.
  assert.deepEqual(await page.evaluate(() => ({
    main: Array.from(document.querySelectorAll('main, [role="main"]')).map((m) => m.querySelectorAll('section').length),
    h1: Array.from(document.querySelectorAll('h1')).map((h) => h.id),
  })), { main: [3], h1: ['id_title'] });
  const unnamed = await page.evaluate(() => Array.from(document.querySelectorAll('input'))
    .filter((input) => !input.getAttribute('aria-label') && !input.labels.length).map((input) => input.id));
  assert.deepEqual(unnamed, []);
});

test('the name-server field shows three servers at every width, in both languages', async () => {
  const servers = '192.168.1.53, 8.8.8.8, 1.1.1.1';
  const page = await env.open('/');
  for (const locale of ['en', 'zh']) {
    await chooseLocale(page, locale);
    for (const width of [390, 700, 1024, 1279, 1280, 1440, 1659, 1660, 1920]) {
      await page.setViewportSize({ width, height: 800 });
      for (const iface of ['eth0', 'eth1']) {
        const field = page.locator(`[id="id_dns_${iface}"]`);
        await field.fill(servers);
        const shown = await field.evaluate((input) => ({ text: input.scrollWidth, box: input.clientWidth }));
        assert.ok(shown.text <= shown.box, `${locale} ${width} ${iface}: ${JSON.stringify(shown)}`);
      }
    }
  }
  assert.deepEqual(page.scriptErrors, []);
});

test('the keyboard focus is visible on every control it reaches', async () => {
  const page = await env.open('/');
  const seen = [];
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press('Tab');
    seen.push(await page.evaluate(() => {
      const element = document.activeElement;
      const style = getComputedStyle(element);
      const ring = (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2) ||
                   style.boxShadow !== 'none';
      return { what: `${element.tagName} ${element.id || element.textContent}`, ring };
    }));
  }
  assert.deepEqual(seen.filter((s) => !s.ring), []);
  const reached = seen.map((s) => s.what);
  for (const what of ['A id_locales_zh', 'BUTTON id_deivce_file', 'INPUT id_ip_eth0', 'BUTTON Apply']) {
    assert.ok(reached.includes(what), `${what} in ${JSON.stringify(reached)}`);
  }
});

// Contrast of two CSS colours "rgb(r, g, b)", as WCAG computes it.
function contrastIn(page) {
  return page.evaluate(() => {
    window.contrastOf = (a, b) => {
      const luminance = (css) => {
        const [r, g, b] = css.match(/[\d.]+/g).slice(0, 3).map(Number).map((v) => {
          const c = v / 255;
          return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const [l1, l2] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return (l1 + 0.05) / (l2 + 0.05);
    };
    // The colour behind an element: the first ancestor's that is not transparent.
    window.backgroundBehind = (element) => {
      for (let e = element; e; e = e.parentElement) {
        const colour = getComputedStyle(e).backgroundColor;
        if (!/rgba\(.*, 0\)$/.test(colour) && colour !== 'transparent') {
          return colour;
        }
      }
      return 'rgb(255, 255, 255)';
    };
  });
}

test('the focus ring and a busy button\'s text stand out at least 3:1', async () => {
  for (const screen of SCREENS.filter((s) => s.width !== 1024)) {
    const page = await openOn(screen, {}, (context) => routePending(context, {
      connection: 'Wired connection 1', device: 'eth0', old_ip: '192.168.1.10', old_gw: '192.168.1.1',
      old_auto: false, new_ip: '192.168.1.77', new_gw: '192.168.1.1', seconds_left: 97 }));
    await page.waitForSelector('#id_pending:not([hidden])');
    await contrastIn(page);
    const rings = [];
    for (let i = 0; i < 16; i++) {
      await page.keyboard.press('Tab');
      rings.push(await page.evaluate(() => {
        const element = document.activeElement;
        const style = getComputedStyle(element);
        // The ring is drawn outside the element, on what is behind it.
        const behind = window.backgroundBehind(element.parentElement);
        return { what: `${element.tagName} ${element.id || element.textContent}`,
                 contrast: Math.round(window.contrastOf(style.outlineColor, behind) * 100) / 100 };
      }));
    }
    assert.deepEqual(rings.filter((ring) => ring.contrast < 3), [], screen.name);
    assert.ok(rings.some((ring) => ring.what === 'A id_locales_zh') &&
              rings.some((ring) => ring.what === 'BUTTON id_pending_keep'), JSON.stringify(rings));
    // Busy: the download button (its answer held back) and Keep.
    await page.route('**/devdesc', () => {});
    await page.route('**/setip/keep', () => {});
    await page.click('#id_deivce_file');
    await page.click('#id_pending_keep');
    const busy = await page.evaluate(() => ['id_deivce_file', 'id_pending_keep'].map((id) => {
      const button = document.getElementById(id);
      const style = getComputedStyle(button);
      return { id, busy: button.getAttribute('aria-busy'),
               contrast: Math.round(window.contrastOf(style.color, window.backgroundBehind(button)) * 100) / 100 };
    }));
    for (const b of busy) {
      assert.equal(b.busy, 'true', `${screen.name} ${b.id}`);
      assert.ok(b.contrast >= 3, `${screen.name} ${b.id}: ${b.contrast}:1`);
    }
  }
});

// A browser with a window asks /favicon.ico of a page that names no icon
// (a 404 in its console); headless chromium does not, so what is checked is
// that the page names its own inline icon, and that nothing asks the file.
test('the page has its own icon: no request for /favicon.ico, no error in the console', async () => {
  for (const screen of SCREENS) {
    const errors = [];
    const requests = [];
    const page = await openOn(screen, {}, (context) => {
      context.on('console', (message) => {
        if (message.type() === 'error') errors.push(message.text());
      });
      context.on('request', (request) => requests.push(new URL(request.url()).pathname));
    });
    await page.waitForLoadState('networkidle');
    const icon = await page.evaluate(() => {
      const link = document.querySelector('link[rel="icon"]');
      return link ? link.href.slice(0, 19) : null;
    });
    assert.equal(icon, 'data:image/svg+xml,', screen.name);
    assert.deepEqual(requests.filter((p) => p === '/favicon.ico'), [], screen.name);
    assert.deepEqual(errors, [], screen.name);
  }
  // The service itself has no such file: it is the page that must not ask.
  const answer = await fetch(`${BASE_URL}/favicon.ico`);
  assert.equal(answer.status, 404);
});

test('screenshots of the whole page on each screen, in English and in Chinese', async () => {
  const out = env.options.out;
  if (!out) {
    return;
  }
  fs.mkdirSync(out, { recursive: true });
  for (const screen of SCREENS) {
    const page = await openOn(screen);
    for (const locale of ['en', 'zh']) {
      if (locale === 'zh') {
        await page.click('#id_locales_zh');
        await page.evaluate(() => window.scrollTo(0, 0));
      }
      // Let the scroll's highlight and the links' transitions finish.
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() =>
        requestAnimationFrame(resolve))));
      const file = path.join(out, `layout-${screen.width}x${screen.height}-${locale}.png`);
      await page.screenshot({ path: file, fullPage: true, animations: 'disabled' });
      assert.ok(fs.statSync(file).size > 0, file);
    }
  }
});

test('screenshots of a full device: eight interfaces, a refused field, a busy Apply, a change waiting for Keep',
     async (t) => {
  const out = env.options.out;
  if (!out) {
    return;
  }
  withLongValues(t);
  withEightInterfaces(t);
  fs.mkdirSync(out, { recursive: true });
  const pending = { connection: 'Wired connection 1', device: 'eth0', old_ip: '192.168.1.10',
                    old_gw: '192.168.1.1', old_auto: false, new_ip: '192.168.1.77',
                    new_gw: '192.168.1.1', seconds_left: 97 };
  for (const screen of SCREENS) {
    const page = await openOn(screen, {}, (context) => routePending(context, pending));
    await page.waitForSelector('#id_pending:not([hidden])');
    await page.locator('[id="id_gw_eth1"]').fill('');
    await page.locator('[id="id_ip_eth1"]').fill('192.168.1.1O');
    // eth0's Apply waits for an answer that does not come.
    await page.route('**/setip', () => {});
    await page.locator('.ip-input-container').filter({ has: page.locator('[id="id_ip_eth0"]') })
      .locator('button').click();
    // As if it had waited 12 s, to see a count of two digits in the button.
    await page.evaluate(() => {
      g_applying.eth0.since -= 12000;
      show_applying('eth0');
    });
    for (const locale of ['en', 'zh']) {
      if (locale === 'zh') {
        await page.click('#id_locales_zh');
      }
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() =>
        requestAnimationFrame(resolve))));
      const file = path.join(out, `device-${screen.width}x${screen.height}-${locale}.png`);
      await page.screenshot({ path: file, fullPage: true, animations: 'disabled' });
      assert.ok(fs.statSync(file).size > 0, file);
    }
  }
});
