// The operator's safety net on a phone, a touch tablet and a desktop, in
// both languages: after "Success" the notice with Keep is in view where the
// operator applied and has the focus, also after a lost answer; the focus
// stays on the button the operator pressed while its request runs.
// Screenshots of the notice after Success go to the artifacts folder.

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setUp, dialogText, collectDialogs, keepPendingChange, SCREENS_AND_LOCALES, OPERATOR_SCREENS,
         screenOptions, chooseLocale, until } from './harness.mjs';
import { FIXTURE } from './fixture.mjs';
import { TEXTS, PENDING, json, notice, applyButton } from './notice_helpers.mjs';

const env = setUp({ before, after, afterEach });

test('after "Success" the notice with Keep is in view under the form, below the bar, and has the focus',
     async () => {
  const iface = FIXTURE.secondConnected.iface;
  const out = env.options.out;
  let n = 0;
  for (const { screen, locale } of SCREENS_AND_LOCALES) {
    const what = `${screen.name} ${locale}`;
    const page = await env.open('/', screenOptions(screen));
    await chooseLocale(page, locale);
    n += 1;
    await page.locator(`[id="id_ip_${iface}"]`).fill(`10.20.0.${30 + n}`);
    await page.locator(`[id="id_gw_${iface}"]`).fill('10.20.0.1');
    assert.equal(await dialogText(page, () => applyButton(page, iface).click()), 'Success', what);
    const shown = await notice(page);
    const t = TEXTS[locale];
    assert.deepEqual({ hidden: shown.hidden, title: shown.title, keep: shown.keep, focused: shown.focused,
                       under: shown.under },
                     { hidden: false, title: t.pending, keep: t.keep, focused: 'notice', under: 'ip-form-note' },
                     what);
    assert.ok(shown.rect.top >= shown.top && shown.rect.bottom <= shown.windowHeight,
              `${what}: notice ${JSON.stringify(shown.rect)} in the window (${shown.top}..${shown.windowHeight})`);
    assert.ok(shown.keepRect.top >= shown.top && shown.keepRect.bottom <= shown.windowHeight,
              `${what}: Keep in view`);
    // The notice is what a screen reader is told about: named by its title,
    // described by the change and what to do.
    const described = await page.evaluate(() => document.getElementById('id_pending')
      .getAttribute('aria-describedby').split(' ').map((id) => document.getElementById(id).textContent).join(' '));
    assert.match(described, new RegExp(`10\\.20\\.0\\.${30 + n}`), what);
    if (out) {
      fs.mkdirSync(out, { recursive: true });
      const file = path.join(out, `notice-after-success-${screen.width}x${screen.height}-${locale}.png`);
      await page.screenshot({ path: file, animations: 'disabled' });
      assert.ok(fs.statSync(file).size > 0, file);
    }
    if (screen.name === 'desktop' && locale === 'en') {
      // The reload of the page's data after Success rebuilds the forms: the
      // notice stays under its form, in view, with the focus.
      await page.waitForRequest((request) => new URL(request.url()).pathname === '/' &&
                                             request.method() === 'GET', { timeout: 15000 });
      await page.waitForLoadState('networkidle');
      const again = await notice(page);
      assert.deepEqual({ focused: again.focused, under: again.under }, { focused: 'notice', under: 'ip-form-note' },
                       `${what}: after the reload`);
      assert.ok(again.rect.top >= again.top && again.rect.bottom <= again.windowHeight, `${what}: after the reload`);
    }
    assert.deepEqual(page.scriptErrors, [], what);
    await keepPendingChange();
  }
});

test('a lost answer puts the notice under the form too, below the bar, with the focus', async () => {
  for (const screen of OPERATOR_SCREENS) {
    const page = await env.open('/', screenOptions(screen));
    await page.route('**/setip', (route) => route.abort('connectionreset'));
    await page.locator('[id="id_ip_eth0"]').fill('10.1.2.3');
    await page.locator('[id="id_gw_eth0"]').fill('10.1.2.1');
    await dialogText(page, () => applyButton(page, 'eth0').click());
    const shown = await notice(page);
    assert.equal(shown.focused, 'notice', screen.name);
    assert.equal(shown.under, 'ip-form-note', screen.name);
    assert.ok(shown.rect.top >= shown.top && shown.rect.bottom <= shown.windowHeight,
              `${screen.name}: ${JSON.stringify(shown)}`);
  }
});

// Apply's accessible name, in the page's language.
const APPLY_NAME = { en: 'Apply eth0', zh: '应用 Apply eth0' };

test('after the browser\'s own reload while a change waits, the notice is in view and has the focus, once',
     async () => {
  for (const { screen, locale } of SCREENS_AND_LOCALES) {
    const what = `${screen.name} ${locale}`;
    let asked = 0;
    const page = await env.open('/', screenOptions(screen), null, async (context) => {
      await context.route((url) => url.pathname === '/setip/pending', (route) => {
        asked += 1;
        return route.fulfill(json(PENDING));
      });
    });
    await page.waitForSelector('#id_pending:not([hidden])');
    await chooseLocale(page, locale);
    // The operator went down to the forms, where the browser puts the page
    // back after a reload.
    await page.locator('[id="id_dns_eth1"]').scrollIntoViewIfNeeded();
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.reload();
    await page.waitForSelector('#id_pending:not([hidden])');
    await page.waitForFunction(() => document.activeElement === document.getElementById('id_pending'), null,
                               { timeout: 10000 });
    const shown = await notice(page);
    assert.ok(shown.rect.top >= shown.top && shown.rect.bottom <= shown.windowHeight,
              `${what}: notice ${JSON.stringify(shown.rect)} in the window (${shown.top}..${shown.windowHeight})`);
    assert.ok(shown.keepRect.top >= shown.top && shown.keepRect.bottom <= shown.windowHeight, `${what}: Keep in view`);
    // Once: the page asks again and again, and the operator's field keeps the focus.
    await page.locator('[id="id_gw_eth0"]').focus();
    const from = asked;
    assert.ok(await until(page, () => asked >= from + 1), `${what}: asked again`);
    await page.waitForLoadState('networkidle');
    assert.equal((await notice(page)).focused, 'INPUT id_gw_eth0', what);
    assert.deepEqual(page.scriptErrors, [], what);
  }
});

// The focused element, whether it is busy and its text.
const focusState = (page) => page.evaluate(() => {
  const element = document.activeElement;
  return { focused: element.id || element.getAttribute('aria-label') || element.tagName,
           busy: element.getAttribute('aria-busy') === 'true' && element.getAttribute('aria-disabled') === 'true' };
});

test('the focus stays on the button pressed with the keyboard while its request runs, and after', async () => {
  for (const { screen, locale } of SCREENS_AND_LOCALES) {
    const what = `${screen.name} ${locale}`;
    const held = {};
    const sent = {};
    const page = await env.open('/', screenOptions(screen), null, async (context) => {
      for (const [name, answer] of [['setip', { status: 200, body: 'refused by the test' }],
                                    ['devdesc', { status: 200, body: 'device_file_err1' }],
                                    ['setip/keep', { status: 200, contentType: 'text/plain', body: 'OK' }]]) {
        await context.route((url) => url.pathname === `/${name}`, (route) => {
          sent[name] = (sent[name] ?? 0) + 1;
          return new Promise((resolve) => { held[name] = resolve; }).then(() => route.fulfill(answer));
        });
      }
      await context.route((url) => url.pathname === '/setip/pending', (route) => route.fulfill(json(PENDING)));
    });
    await page.waitForSelector('#id_pending:not([hidden])');
    await chooseLocale(page, locale);
    const dialogs = collectDialogs(page);
    const presses = [
      { name: 'setip', focus: () => applyButton(page, 'eth0').focus(), focused: APPLY_NAME[locale],
        after: APPLY_NAME[locale] },
      { name: 'devdesc', focus: () => page.locator('#id_deivce_file').focus(), focused: 'id_deivce_file',
        after: 'id_deivce_file' },
      // Keep goes once the change is kept: the focus moves to the notice that says so.
      { name: 'setip/keep', focus: () => page.locator('#id_pending_keep').focus(), focused: 'id_pending_keep',
        after: 'id_pending' },
    ];
    for (const p of presses) {
      await p.focus();
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.activeElement.getAttribute('aria-busy') === 'true');
      assert.deepEqual(await focusState(page), { focused: p.focused, busy: true }, `${what}: ${p.name} busy`);
      // The page marks the button busy before its request reaches the route.
      assert.ok(await until(page, () => held[p.name]), `${what}: ${p.name} sent`);
      assert.equal(sent[p.name], 1, `${what}: ${p.name} sent once`);
      // A second press while it runs sends nothing more.
      await page.keyboard.press('Enter');
      await page.waitForTimeout(200);
      held[p.name]();
      await page.waitForFunction(() => document.activeElement.getAttribute('aria-busy') !== 'true');
      assert.equal(sent[p.name], 1, `${what}: ${p.name} pressed twice`);
      await page.waitForLoadState('networkidle');
      assert.deepEqual(await focusState(page), { focused: p.after, busy: false }, `${what}: ${p.name} answered`);
    }
    assert.deepEqual(dialogs, ['Failed: refused by the test', locale === 'zh' ? '没有找到文件' : 'Not file found.'],
                     what);
  }
});
