// How an address change ended, told by every tab from the service's
// account (GET /setip/pending's "last"): kept, rolled back (with a link to
// the old address), safety net lost; the notice's title follows, and Keep's
// answers are in the page's language. On a phone, a touch tablet and a
// desktop, in both languages; the service's answers are given by the test,
// and, last, the service itself tells a change kept, one rolled back and one
// whose safety net went with a restart of NetworkManager.

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { setUp, collectDialogs, dialogText, BASE_URL, OPERATOR_SCREENS, screenOptions, chooseLocale, recordedCalls } from './harness.mjs';
import { TEXTS, PENDING, json, notice, pendingSequence, watchReloads } from './notice_helpers.mjs';
import { FIXTURE } from './fixture.mjs';

const env = setUp({ before, after, afterEach });

test('every tab tells how the change ended, from the service\'s account, in both languages', async () => {
  const last = (outcome, extra = {}) => ({ last: { ...PENDING, ...extra, outcome, seconds_ago: 2 } });
  const cases = [
    // `everywhere`: shown on every screen; the others on the desktop.
    { what: 'kept', then: last('kept'), title: 'kept', status: 'keptStatus', link: null, reload: true,
      everywhere: true },
    { what: 'rolled back: a link to the old address', then: last('rolled_back'), title: 'undone',
      status: 'undoneOpen', link: 'http://192.168.1.10:8100/', reload: true, everywhere: true },
    { what: 'rolled back, the page at the old address', pending: { old_ip: '127.0.0.1' },
      then: last('rolled_back', { old_ip: '127.0.0.1' }), title: 'undone', status: 'undoneHere', link: null,
      reload: true },
    { what: 'rolled back to automatic addressing', pending: { old_auto: true },
      then: last('rolled_back', { old_auto: true }), title: 'undone', status: 'undoneAuto', link: null, reload: true },
    { what: 'lost: the change stays', then: last('lost'), title: 'lost', status: 'lostStatus', link: null,
      reload: true, everywhere: true },
    { what: 'nothing waits and no account', then: {}, title: 'ended', status: 'endedStatus', link: null,
      reload: true },
    { what: 'another change\'s outcome is not this one\'s', then: last('kept', { new_ip: '192.168.1.99' }),
      title: 'ended', status: 'endedStatus', link: null, reload: true },
  ];
  for (const screen of OPERATOR_SCREENS) {
    for (const c of cases.filter((k) => k.everywhere || screen.name === 'desktop')) {
      const what = `${screen.name}: ${c.what}`;
      let next = null;
      const page = await env.open('/', screenOptions(screen), null, async (context) => {
        next = await pendingSequence(context, { ...PENDING, ...(c.pending || {}) },
                                     (route) => route.fulfill(json(c.then)));
      });
      const dialogs = collectDialogs(page);
      await page.waitForSelector('#id_pending:not([hidden])');
      const reloads = watchReloads(page);
      // The page asks again every second rather than every three.
      await page.evaluate(() => { PENDING_POLL_MS = 1000; });
      next();
      await page.waitForFunction(() => document.getElementById('id_pending_keep').hidden, null, { timeout: 10000 });
      for (const locale of ['en', 'zh']) {
        await chooseLocale(page, locale);
        const shown = await notice(page);
        assert.deepEqual({ title: shown.title, status: shown.status, link: shown.statusLink, keep: shown.keep },
                         { title: TEXTS[locale][c.title], status: TEXTS[locale][c.status], link: c.link, keep: null },
                         `${what} ${locale}`);
      }
      assert.deepEqual(await reloads.settled(c.reload ? 1 : 0), c.reload ? ['GET'] : [], what);
      assert.deepEqual(dialogs, [], what);
      // A tab opened now tells the same, without having seen the change wait.
      if (c.then.last && c.what !== 'another change\'s outcome is not this one\'s') {
        const other = await page.context().newPage();
        await other.goto(page.url());
        await other.waitForSelector('#id_pending:not([hidden])');
        await other.waitForFunction(() => document.getElementById('id_pending_status').textContent !== '');
        const fresh = await notice(other);
        assert.deepEqual({ title: fresh.title, status: fresh.status, keep: fresh.keep },
                         { title: TEXTS.en[c.title], status: TEXTS.en[c.status], keep: null }, `${what}: a new tab`);
      }
      assert.deepEqual(page.scriptErrors, [], what);
    }
  }
});

test('the page at the new address that loses the controller when the time is over links to the old one',
     async () => {
  for (const screen of OPERATOR_SCREENS) {
    // This page is open at the new address (127.0.0.1).
    let next = null;
    const page = await env.open('/', screenOptions(screen), null, async (context) => {
      next = await pendingSequence(context, { ...PENDING, new_ip: '127.0.0.1', seconds_left: 2 },
                                   (route) => route.abort('connectionrefused'));
    });
    const dialogs = collectDialogs(page);
    await page.waitForSelector('#id_pending:not([hidden])');
    next();
    await page.waitForFunction(() => document.getElementById('id_pending_keep').hidden, null, { timeout: 10000 });
    for (const locale of ['en', 'zh']) {
      await chooseLocale(page, locale);
      const shown = await notice(page);
      assert.deepEqual({ title: shown.title, status: shown.status, link: shown.statusLink },
                       { title: TEXTS[locale].unknown, status: TEXTS[locale].unreachable,
                         link: 'http://192.168.1.10:8100/' }, `${screen.name} ${locale}`);
    }
    // No reload that could only fail, and no message telling to open the
    // page at the new address.
    assert.deepEqual(dialogs, [], screen.name);
  }
});

test('Keep\'s answers are told in the page\'s language, and a refusal asks the service what became of it',
     async () => {
  const cases = [
    { what: 'kept', keep: { status: 200, contentType: 'text/plain', body: 'OK' },
      then: { last: { ...PENDING, outcome: 'kept', seconds_ago: 1 } }, title: 'kept', status: 'keptStatus',
      everywhere: true },
    { what: 'nothing pending any more: the account tells why', keep: { status: 200, contentType: 'text/plain',
      body: 'No address change is pending' }, then: { last: { ...PENDING, outcome: 'rolled_back', seconds_ago: 1 } },
      title: 'undone', status: 'undoneOpen' },
    { what: 'nothing pending, no account: the notice ends', keep: { status: 200, contentType: 'text/plain',
      body: 'No address change is pending' }, then: {}, title: 'ended', status: 'endedStatus' },
    { what: 'nothing pending, while the service still tells of it waiting', keep: { status: 200,
      contentType: 'text/plain', body: 'No address change is pending' }, then: PENDING, title: 'pending',
      status: 'keepNone', keepShown: true },
    { what: 'refused with a reason', keep: { status: 200, contentType: 'text/plain',
      body: 'Error: the checkpoint does not exist.\n' }, then: PENDING, title: 'pending', status: 'keepRefused',
      keepShown: true, everywhere: true },
  ];
  // Keep is pressed in one language (alternating); its answer is then read in both.
  let round = 0;
  for (const screen of OPERATOR_SCREENS) {
    for (const c of cases.filter((k) => k.everywhere || screen.name === 'desktop')) {
      const pressedIn = ['zh', 'en'][round++ % 2];
      const what = `${screen.name}, pressed in ${pressedIn}: ${c.what}`;
      let next = null;
      const page = await env.open('/', screenOptions(screen), null, async (context) => {
        next = await pendingSequence(context, PENDING, (route) => route.fulfill(json(c.then)));
        await context.route('**/setip/keep', (route) => { next(); return route.fulfill(c.keep); });
      });
      await page.waitForSelector('#id_pending:not([hidden])');
      await chooseLocale(page, pressedIn);
      await page.locator('#id_pending_keep').click();
      await page.waitForFunction((text) => document.getElementById('id_pending_status').textContent === text,
                                 TEXTS[pressedIn][c.status], { timeout: 10000 }).catch(() => {});
      await page.waitForLoadState('networkidle');
      for (const locale of [pressedIn, pressedIn === 'zh' ? 'en' : 'zh']) {
        await chooseLocale(page, locale);
        const t = TEXTS[locale];
        const shown = await notice(page);
        assert.deepEqual({ title: shown.title, status: shown.status, keep: shown.keep },
                         { title: t[c.title], status: t[c.status], keep: c.keepShown ? t.keep : null },
                         `${what}, read in ${locale}`);
      }
      assert.deepEqual(page.scriptErrors, [], what);
    }
  }
});


test('with the service: a change kept in another tab is told as kept here; one left alone as rolled back',
     async () => {
  const iface = FIXTURE.secondConnected.iface;
  const apply = async (page, ip) => {
    await page.locator(`[id="id_ip_${iface}"]`).fill(ip);
    await page.locator(`[id="id_gw_${iface}"]`).fill('10.20.0.1');
    assert.equal(await dialogText(page, () => page.locator(`button[aria-label="Apply ${iface}"]`).click()), 'Success');
    await page.waitForFunction(() => g_pending !== null && g_pending.from_controller, null, { timeout: 10000 });
  };
  const told = async (page, key, link) => {
    for (const locale of ['en', 'zh']) {
      await chooseLocale(page, locale);
      const shown = await notice(page);
      assert.deepEqual({ title: shown.title, status: shown.status, link: shown.statusLink, keep: shown.keep },
                       { title: TEXTS[locale][key.title], status: TEXTS[locale][key.status].replace(
                         'http://192.168.1.10:8100/', link || ''), link, keep: null }, `${key.title} ${locale}`);
    }
  };

  // Kept from another tab: this one, which saw it wait, says it was kept.
  const page = await env.open('/');
  // The other tab is open before the change: it learns of it by asking.
  const other = await page.context().newPage();
  await other.goto(page.url());
  await apply(page, '10.20.0.50');
  await other.waitForSelector('#id_pending_keep:not([hidden])', { timeout: 15000 });
  await other.locator('#id_pending_keep').click();
  await other.waitForFunction(() => document.getElementById('id_pending_keep').hidden, null, { timeout: 10000 });
  await page.waitForFunction(() => document.getElementById('id_pending_keep').hidden, null, { timeout: 15000 });
  await told(page, { title: 'kept', status: 'keptStatus' }, null);
  await told(other, { title: 'kept', status: 'keptStatus' }, null);

  // Not kept: the shortest time the service allows runs out, NetworkManager
  // restores the old address, and the page links to it.
  await page.evaluate(() => { ROLLBACK_SECONDS = 10; });
  await chooseLocale(page, 'en');
  await apply(page, '10.20.0.51');
  await page.waitForFunction(() => document.getElementById('id_pending_keep').hidden, null, { timeout: 60000 });
  // The old address as the service tells it.
  const last = await (await fetch(`${BASE_URL}/setip/pending`)).json();
  assert.deepEqual([last.last.outcome, last.last.new_ip], ['rolled_back', '10.20.0.51'], JSON.stringify(last));
  assert.notEqual(last.last.old_ip, '10.20.0.51');
  await told(page, { title: 'undone', status: 'undoneOpen' }, `http://${last.last.old_ip}:8100/`);
  assert.deepEqual(page.scriptErrors, []);
});

test('with the service: NetworkManager restarted while a change waits is told as lost, the change staying',
     async () => {
  const iface = FIXTURE.secondConnected.iface;
  const callsBefore = recordedCalls().length;
  const page = await env.open('/');
  // A rollback time this test can outwait.
  await page.evaluate(() => { PENDING_POLL_MS = 1000; ROLLBACK_SECONDS = 20; });
  const applied = Date.now();
  await page.locator(`[id="id_ip_${iface}"]`).fill('10.20.0.52');
  await page.locator(`[id="id_gw_${iface}"]`).fill('10.20.0.1');
  assert.equal(await dialogText(page, () => page.locator(`button[aria-label="Apply ${iface}"]`).click()), 'Success');
  await page.waitForFunction(() => g_pending !== null && g_pending.from_controller, null, { timeout: 10000 });
  // The restart drops NetworkManager's checkpoints; the service notices it
  // by itself, and the page learns it from the service.
  execFileSync('systemctl', ['restart', 'NetworkManager.service']);
  await page.waitForFunction(() => document.getElementById('id_pending_keep').hidden, null, { timeout: 30000 });
  const pending = await (await fetch(`${BASE_URL}/setip/pending`)).json();
  assert.deepEqual([pending.connection, pending.last?.outcome, pending.last?.new_ip], [undefined, 'lost', '10.20.0.52'],
                   JSON.stringify(pending));
  for (const locale of ['en', 'zh']) {
    await chooseLocale(page, locale);
    const shown = await notice(page);
    assert.deepEqual({ title: shown.title, status: shown.status, link: shown.statusLink, keep: shown.keep },
                     { title: TEXTS[locale].lost, status: TEXTS[locale].lostStatus, link: null, keep: null },
                     `lost ${locale}`);
  }
  // The change stays: no rollback comes, also once its time is over.
  await new Promise((resolve) => setTimeout(resolve, Math.max(0, applied + 25000 - Date.now())));
  const calls = recordedCalls().slice(callsBefore);
  assert.ok(!calls.some((call) => call.includes('CheckpointRollback') || call.includes('CheckpointDestroy')),
            calls.map((call) => JSON.stringify(call)).join('\n'));
  const device = await (await fetch(`${BASE_URL}/api/device`)).json();
  assert.match(JSON.stringify(device.nets[iface]), /"10\.20\.0\.52/, JSON.stringify(device.nets[iface]));
  assert.deepEqual(page.scriptErrors, []);
});

test('a tab open before the change asks while it is shown, learns of the change and is told how it ended',
     async () => {
  const kept = { last: { ...PENDING, outcome: 'kept', seconds_ago: 1 } };
  let next = null;
  let asked = 0;
  const page = await env.open('/', {}, null, async (context) => {
    // Nothing waits until the change is made elsewhere; then it waits for
    // two questions, and then it was kept.
    next = await pendingSequence(context, {}, (route, n) => route.fulfill(json(n <= 2 ? PENDING : kept)));
    context.on('request', (request) => {
      if (new URL(request.url()).pathname === '/setip/pending') asked += 1;
    });
  });
  const dialogs = collectDialogs(page);
  // The tab knows of no change and keeps asking.
  const seen = asked;
  while (asked < seen + 2) {
    await page.waitForRequest((r) => new URL(r.url()).pathname === '/setip/pending', { timeout: 15000 });
  }
  assert.equal(await page.evaluate(() => document.getElementById('id_pending').hidden), true);
  next();
  await page.waitForSelector('#id_pending_keep:not([hidden])', { timeout: 15000 });
  const waiting = await notice(page);
  assert.deepEqual({ title: waiting.title, keep: waiting.keep, focused: waiting.focused },
                   { title: TEXTS.en.pending, keep: TEXTS.en.keep, focused: 'notice' });
  assert.ok(waiting.rect.top >= waiting.top && waiting.rect.bottom <= waiting.windowHeight, 'notice in view');
  await page.waitForFunction(() => document.getElementById('id_pending_keep').hidden, null, { timeout: 15000 });
  for (const locale of ['en', 'zh']) {
    await chooseLocale(page, locale);
    const shown = await notice(page);
    assert.deepEqual({ title: shown.title, status: shown.status },
                     { title: TEXTS[locale].kept, status: TEXTS[locale].keptStatus }, locale);
  }
  assert.deepEqual(dialogs, []);

  // A hidden tab asks nothing until it is shown again.
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await page.waitForLoadState('networkidle');
  const hiddenFrom = asked;
  // Longer than a few of its questions would take.
  await page.waitForTimeout(7000);
  assert.equal(asked, hiddenFrom, 'a hidden tab asked');
  const shownAgain = page.waitForResponse((r) => new URL(r.url()).pathname === '/setip/pending');
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await shownAgain;
  assert.deepEqual(page.scriptErrors, []);
});
