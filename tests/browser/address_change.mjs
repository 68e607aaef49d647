// An address change that waits for Keep: the notice after "OK", the notice of
// a page loaded while a change waits (GET /setip/pending), the count down,
// Keep (POST /setip/keep) and the end of the time. The routes are answered
// by the test where it needs a given state.

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { setUp, dialogText, routePending, collectDialogs, until } from './harness.mjs';
import { FIXTURE } from './fixture.mjs';
import { watchReloads } from './notice_helpers.mjs';

const env = setUp({ before, after, afterEach });

const PENDING = { connection: 'Wired connection 1', device: 'eth0', old_ip: '192.168.1.10',
                  old_gw: '192.168.1.1', old_auto: false, new_ip: '192.168.1.77',
                  new_gw: '192.168.1.1', seconds_left: 97 };

// The notice as shown: its title, the change, what to do (with the seconds
// left), the link, the Keep button and the status line.
function notice(page) {
  return page.evaluate(() => {
    const box = document.getElementById('id_pending');
    const keep = document.getElementById('id_pending_keep');
    const link = box.querySelector('a');
    return {
      hidden: box.hidden,
      title: document.getElementById('id_pending_title').textContent,
      change: document.getElementById('id_pending_change').textContent,
      action: document.getElementById('id_pending_action').textContent,
      link: link ? link.href : null,
      keep: keep.hidden ? null : keep.textContent,
      status: document.getElementById('id_pending_status').textContent,
    };
  });
}

const secondsIn = (text) => Number(/(\d+)/.exec(text.replace(/http\S+/, ''))[1]);

test('a page loaded while a change waits shows it, counting down, in both languages', async () => {
  const cases = [
    { what: 'another address', pending: PENDING,
      en: { title: 'Address change waiting for confirmation',
            change: 'Connection Wired connection 1 (eth0): 192.168.1.10 \u2192 192.168.1.77',
            action: /^Open http:\/\/192\.168\.1\.77:8100\/ and press Keep within (9[0-7]) s, or the controller returns to its previous address\.$/,
            link: 'http://192.168.1.77:8100/' },
      zh: { title: '地址更改等待确认',
            change: '连接 Wired connection 1（eth0）：192.168.1.10 \u2192 192.168.1.77',
            action: /^请打开 http:\/\/192\.168\.1\.77:8100\/ 并在 (9[0-7]) 秒内按“保留”，否则控制器将恢复原来的地址。$/,
            link: 'http://192.168.1.77:8100/' } },
    { what: 'the address this page is open at', pending: { ...PENDING, new_ip: '127.0.0.1' },
      en: { title: 'Address change waiting for confirmation',
            change: 'Connection Wired connection 1 (eth0): 192.168.1.10 \u2192 127.0.0.1',
            action: /^Press Keep within (9[0-7]) s, or the controller returns to its previous address\.$/, link: null },
      zh: { title: '地址更改等待确认',
            change: '连接 Wired connection 1（eth0）：192.168.1.10 \u2192 127.0.0.1',
            action: /^请在 (9[0-7]) 秒内按“保留”，否则控制器将恢复原来的地址。$/, link: null } },
    { what: 'automatic addressing, old address unknown',
      pending: { ...PENDING, old_ip: '', old_gw: '', new_ip: '0.0.0.0', new_gw: '0.0.0.0' },
      en: { title: 'Address change waiting for confirmation',
            change: 'Connection Wired connection 1 (eth0): ? \u2192 automatic',
            action: /^Open the page at the new address and press Keep within (9[0-7]) s, or the controller returns to its previous address\.$/,
            link: null },
      zh: { title: '地址更改等待确认',
            change: '连接 Wired connection 1（eth0）：? \u2192 自动获取',
            action: /^请在新地址打开本页面并在 (9[0-7]) 秒内按“保留”，否则控制器将恢复原来的地址。$/,
            link: null } },
  ];
  for (const c of cases) {
    const page = await env.open('/', {}, null, (context) => routePending(context, c.pending));
    await page.waitForSelector('#id_pending:not([hidden])');
    for (const locale of ['en', 'zh']) {
      await page.click(locale === 'zh' ? '#id_locales_zh' : '#id_locales_en');
      const shown = await notice(page);
      const want = c[locale];
      assert.match(shown.action, want.action, `${c.what} ${locale}`);
      assert.deepEqual({ ...shown, action: null },
                       { hidden: false, title: want.title, change: want.change, action: null, link: want.link,
                         keep: locale === 'zh' ? '保留' : 'Keep', status: '' }, `${c.what} ${locale}`);
    }
    // The count goes down by itself.
    const first = secondsIn((await notice(page)).action);
    await page.waitForFunction((was) => {
      const text = document.getElementById('id_pending_action').textContent.replace(/http\S+/, '');
      return Number(/(\d+)/.exec(text)[1]) < was;
    }, first, { timeout: 5000 });
    assert.deepEqual(page.scriptErrors, []);
  }
});

test('nothing waiting, or no answer from the route: no notice', async () => {
  const cases = [
    { what: 'nothing waits', prepare: (context) => routePending(context, {}) },
    { what: 'the route answers 404', prepare: (context) => context.route('**/setip/pending',
      (route) => route.fulfill({ status: 404, body: 'Not Found' })) },
    { what: 'the route cannot be reached', prepare: (context) => context.route('**/setip/pending',
      (route) => route.abort()) },
    { what: 'the answer is no JSON', prepare: (context) => context.route('**/setip/pending',
      (route) => route.fulfill({ status: 200, body: 'pending' })) },
  ];
  for (const c of cases) {
    const page = await env.open('/', {}, null, c.prepare);
    const dialogs = collectDialogs(page);
    await page.waitForLoadState('networkidle');
    assert.equal((await notice(page)).hidden, true, c.what);
    assert.deepEqual(dialogs, [], c.what);
    assert.deepEqual(page.scriptErrors, [], c.what);
  }
});

test('Keep sends one request; its answer is shown', async () => {
  const cases = [
    { what: 'kept', answer: (route) => route.fulfill({ status: 200, body: 'OK' }),
      status: 'The new address is kept.', keep: null },
    { what: 'refused', answer: (route) => route.fulfill({ status: 200, contentType: 'text/plain',
                                                          body: 'The checkpoint is gone.\nmore' }),
      status: 'Keep was refused: The checkpoint is gone.', keep: 'Keep' },
    { what: 'not reachable at this address', answer: (route) => route.abort(),
      status: 'The controller cannot be reached at this address: open http://192.168.1.77:8100/ and press Keep there.',
      keep: 'Keep' },
    { what: 'an error status', answer: (route) => route.fulfill({ status: 500, body: 'broken' }),
      status: 'Request failed (HTTP 500).\nbroken', keep: 'Keep' },
  ];
  for (const c of cases) {
    const keeps = [];
    let answer = null;
    const page = await env.open('/', {}, null, async (context) => {
      await routePending(context, PENDING);
      await context.route('**/setip/keep', (route) => {
        keeps.push(route.request().method());
        return new Promise((resolve) => { answer = resolve; }).then(() => c.answer(route));
      });
    });
    await page.waitForSelector('#id_pending:not([hidden])');
    await page.dblclick('#id_pending_keep');
    await page.waitForFunction(() => document.getElementById('id_pending_keep').getAttribute('aria-busy') === 'true');
    assert.equal(await page.locator('#id_pending_keep').textContent(), 'Keeping\u2026', c.what);
    assert.ok(await until(page, () => answer), c.what);  // the request reaches the route after the busy state
    answer();
    await page.waitForFunction(() => !document.getElementById('id_pending_keep').hasAttribute('aria-busy') ||
                                     document.getElementById('id_pending_keep').hidden);
    await page.waitForFunction(() => document.getElementById('id_pending_status').textContent !== '');
    const shown = await notice(page);
    assert.equal(shown.status, c.status, c.what);
    assert.equal(shown.keep, c.keep, c.what);
    assert.deepEqual(keeps, ['POST'], c.what);
  }
});

test('when the time is over and nothing waits any more, the notice says so and the data is read again',
     async () => {
  // What GET /setip/pending answers once the time is over.
  const cases = [
    { what: 'nothing waits', answer: (route) => route.fulfill({ status: 200, contentType: 'application/json',
                                                               body: '{}' }) },
    { what: 'no such route', answer: (route) => route.fulfill({ status: 404, body: 'Not Found' }) },
    { what: 'not reachable', answer: (route) => route.abort() },
    { what: 'still waiting a moment, then nothing', answer: (route, asked) => route.fulfill({
      status: 200, contentType: 'application/json',
      body: JSON.stringify(asked === 1 ? { ...PENDING, seconds_left: 0 } : {}) }) },
  ];
  for (const c of cases) {
    let over = false;
    let asked = 0;
    const page = await env.open('/', {}, null, (context) => context.route('**/setip/pending', (route) => {
      if (!over) {
        return route.fulfill({ status: 200, contentType: 'application/json',
                               body: JSON.stringify({ ...PENDING, seconds_left: 2 }) });
      }
      asked += 1;
      return c.answer(route, asked);
    }));
    await page.waitForSelector('#id_pending:not([hidden])');
    over = true;
    const reloads = watchReloads(page);
    await page.waitForFunction(() => document.getElementById('id_pending_status').textContent !== '',
                               null, { timeout: 10000 });
    // Asked once when the time is over, and once more a moment later when
    // the change was still shown waiting; the page's regular questions
    // (every few seconds) come after.
    const askedToEnd = asked;
    const shown = await notice(page);
    assert.equal(shown.status,
                 'The time to keep the change is over; the page shows the controller\'s addresses as they are now.',
                 c.what);
    assert.equal(shown.keep, null, c.what);
    assert.equal(shown.action, '', c.what);
    assert.deepEqual(await reloads.settled(1), ['GET'], c.what);
    assert.ok(askedToEnd <= 2, `${c.what}: asked ${askedToEnd} times`);
  }
});

test('after "OK" the page tells where to press Keep, with the time left', async () => {
  const page = await env.open('/');
  const iface = FIXTURE.secondConnected.iface;
  await page.locator(`[id="id_ip_${iface}"]`).fill('10.20.0.9');
  await page.locator(`[id="id_gw_${iface}"]`).fill('10.20.0.1');
  const apply = page.locator('.ip-input-container').filter({ has: page.locator(`[id="id_ip_${iface}"]`) })
    .locator('button');
  assert.equal(await dialogText(page, () => apply.click()), 'Success');
  const shown = await notice(page);
  assert.match(shown.action,
               /^Open http:\/\/10\.20\.0\.9:8100\/ and press Keep within (\d+) s, or the controller returns to its previous address\.$/);
  const seconds = secondsIn(shown.action);
  assert.ok(seconds > 100 && seconds <= 120, shown.action);
  assert.equal(shown.link, 'http://10.20.0.9:8100/');
  assert.equal(shown.title, 'Address change waiting for confirmation');
  // The old address as this page had it, or as the controller reports it ("?" when it cannot tell).
  assert.match(shown.change, /^Connection Wired connection 2 \(eth1\): ([0-9.]+|\?) \u2192 10\.20\.0\.9$/);
  assert.equal(shown.keep, 'Keep');
});

test('on a phone the notice\'s link and Keep are big enough for a finger', async () => {
  const page = await env.open('/', { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
                              null, (context) => routePending(context, PENDING));
  await page.waitForSelector('#id_pending:not([hidden])');
  const heights = await page.evaluate(() => ['#id_pending a', '#id_pending_keep'].map((selector) =>
    document.querySelector(selector).getBoundingClientRect().height));
  assert.ok(heights.every((height) => height >= 44), JSON.stringify(heights));
});
