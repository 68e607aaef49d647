// The page's layout on a phone, a tablet and a desktop: nothing wider than
// the window, fixed widths that hold, where the navigation and the form
// fields go, the highlight at the end of the page, accessible names, and
// whole-page screenshots in both languages for a look.

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setUp, writeState } from './harness.mjs';

const env = setUp({ before, after, afterEach });

const SCREENS = [
  { name: 'phone', width: 390, height: 844, navOnTop: true, oneFieldPerLine: true },
  { name: 'tablet', width: 768, height: 1024, navOnTop: false, oneFieldPerLine: true },
  { name: 'small desktop', width: 1024, height: 768, navOnTop: false, oneFieldPerLine: false },
  { name: 'desktop', width: 1280, height: 800, navOnTop: false, oneFieldPerLine: false },
];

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

// Every element that reaches past the window's left or right edge, except
// those inside the GPIO table's box, which scrolls by itself.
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
      gaps: unique(Array.from(document.querySelectorAll('.ip-input-container .gap')).map(width)),
      apply: unique(forms.map((row) => width(row.querySelector('button')))),
      titles: unique(Array.from(document.querySelectorAll('.device_info_title')).map(width)),
      download: [width(document.getElementById('id_deivce_file')),
                 document.getElementById('id_deivce_file').getBoundingClientRect().height],
    };
  });
}

const FIXED_WIDTHS = { method: [68], gaps: [4], apply: [100], titles: [100], download: [240, 40] };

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
      lines: { name: line(c[3]), ipLabel: line(c[5]), ip: line(c[6]), gwLabel: line(c[8]), gw: line(c[9]),
               apply: line(c[11]) },
    };
  });
}

test('nothing is wider than the window and fixed widths hold', async (t) => {
  withLongValues(t);
  for (const screen of SCREENS) {
    const page = await env.open('/', { viewport: { width: screen.width, height: screen.height } });
    assert.deepEqual(page.scriptErrors, []);
    const overflow = await overflowing(page);
    assert.deepEqual(overflow.elements, [], screen.name);
    assert.ok(overflow.pageWidth <= overflow.window, `${screen.name}: page ${overflow.pageWidth} px wide`);
    const widths = await fixedWidths(page);
    if (screen.oneFieldPerLine) {
      // The spacers are what breaks the lines there.
      const { gaps, ...others } = FIXED_WIDTHS;
      delete widths.gaps;
      assert.deepEqual(widths, others, screen.name);
    } else {
      assert.deepEqual(widths, FIXED_WIDTHS, screen.name);
    }
    // The GPIO table is no narrower than its long line name; on the small
    // screens its box scrolls instead of the page.
    const gpio = await page.evaluate(() => {
      const box = document.getElementById('id_table_gpio');
      return { scrolls: box.scrollWidth > box.clientWidth, overflowX: getComputedStyle(box).overflowX };
    });
    if (screen.oneFieldPerLine) {
      assert.deepEqual(gpio, { scrolls: true, overflowX: 'auto' }, screen.name);
    }
  }
});

test('the navigation and the address forms on each screen', async () => {
  for (const screen of SCREENS) {
    const page = await env.open('/', { viewport: { width: screen.width, height: screen.height } });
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
      assert.equal(l.gwLabel, l.gw, `${screen.name}: Gateway label beside its field`);
      assert.ok(l.name < l.ip && l.ip < l.gw && l.gw < l.apply, `${screen.name}: ${JSON.stringify(l)}`);
    } else {
      const all = Object.values(l);
      assert.ok(Math.max(...all) - Math.min(...all) <= 2, `${screen.name}: one row ${JSON.stringify(l)}`);
    }
  }
});

test('at the end of the page the last section\'s link is highlighted', async () => {
  for (const screen of SCREENS) {
    const page = await env.open('/', { viewport: { width: screen.width, height: screen.height } });
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.waitForFunction(() => window.pageYOffset > 0);
    await page.waitForFunction(() => document.querySelector('.right-nav a.active') !== null &&
      document.querySelector('.right-nav a.active').getAttribute('href') === '#section4');
    const active = await page.evaluate(() => Array.from(document.querySelectorAll('.right-nav a.active'))
      .map((a) => a.getAttribute('href')));
    assert.deepEqual(active, ['#section4'], screen.name);
  }
});

test('the page has a title and every address field an accessible name', async () => {
  const page = await env.open('/');
  assert.equal(await page.title(), 'PLC Setting');
  const viewport = await page.evaluate(() =>
    document.querySelector('meta[name="viewport"]').getAttribute('content'));
  assert.equal(viewport, 'width=device-width, initial-scale=1');
  for (const name of ['eth0 IP', 'eth0 Gateway', 'eth1 IP', 'eth1 Gateway']) {
    const field = page.getByRole('textbox', { name, exact: true });
    assert.equal(await field.count(), 1, name);
  }
  const unnamed = await page.evaluate(() => Array.from(document.querySelectorAll('input'))
    .filter((input) => !input.getAttribute('aria-label') && !input.labels.length).map((input) => input.id));
  assert.deepEqual(unnamed, []);
});

test('screenshots of the whole page on each screen, in English and in Chinese', async () => {
  const out = env.options.out;
  if (!out) {
    return;
  }
  fs.mkdirSync(out, { recursive: true });
  for (const screen of SCREENS) {
    const page = await env.open('/', { viewport: { width: screen.width, height: screen.height } });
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
