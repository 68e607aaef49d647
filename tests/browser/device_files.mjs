// The device description download: the archive the button saves, and the
// answers of POST /devdesc that show a message or nothing at all.

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setUp, writeState, BASE_URL, collectDialogs, dialogText, recordTimeouts, until } from './harness.mjs';

const env = setUp({ before, after, afterEach });

const BUTTON = '#id_deivce_file';

// Clicks the download button and returns the saved file's name and entries.
async function downloadArchive(page) {
  const started = page.waitForEvent('download', { timeout: 60000 });
  await page.click(BUTTON);
  const download = await started;
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kvm-download-'));
  try {
    const file = path.join(folder, download.suggestedFilename());
    await download.saveAs(file);
    const entries = execFileSync('unzip', ['-Z1', file], { encoding: 'utf8' })
      .split('\n').filter((line) => line !== '').sort();
    return { name: download.suggestedFilename(), url: download.url(), entries };
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

function generatedFiles() {
  return fs.readdirSync(path.join(env.service.workDir, 'static', 'devdescs')).sort();
}

test('the button saves Devdesc.zip holding the generated documents', async (t) => {
  t.after(() => {
    writeState('model', 'vx3568-hmi');
    writeState('edition', '255');
  });
  const cases = [
    { what: 'default controller', model: 'vx3568-hmi', edition: '255',
      entries: ['KELTRA-VX3568-HMI-255-ARM64.devdesc.xml', 'KELTRA_GPIO_1.0.0.3.devdesc.xml'] },
    { what: 'the EtherCAT model', model: 'tmx-ec1', edition: '117',
      entries: ['KELTRA-TALMOX-EC_20260318.xml', 'KELTRA-TMX-EC1-117-ARM64.devdesc.xml',
                'KELTRA_GPIO_1.0.0.3.devdesc.xml'] },
  ];
  for (const c of cases) {
    writeState('model', c.model);
    writeState('edition', c.edition);
    const page = await env.open('/', {}, recordTimeouts);
    const archive = await downloadArchive(page);
    assert.deepEqual((await page.evaluate(() => window.sentTimeouts)).filter((r) => r.url === '/devdesc'),
                     [{ url: '/devdesc', timeout: 45000 }], c.what);
    assert.deepEqual(archive, { name: 'Devdesc.zip', url: `${BASE_URL}/static/Devdesc.zip`,
                                entries: c.entries }, c.what);
    assert.deepEqual(archive.entries, generatedFiles(), c.what);
  }
});

test('the saved name is the last part of the answered path', async () => {
  const page = await env.open('/');
  const cases = [
    { answer: '/static/other/Report.txt', name: 'Report.txt', url: `${BASE_URL}/static/other/Report.txt` },
    { answer: 'plain.bin', name: 'plain.bin', url: `${BASE_URL}/plain.bin` },
  ];
  for (const c of cases) {
    await page.route('**/devdesc', (route) => route.fulfill({ status: 200, body: c.answer }));
    await page.route(c.url, (route) => route.fulfill({ status: 200, body: 'content' }));
    const started = page.waitForEvent('download');
    await page.click(BUTTON);
    const download = await started;
    assert.equal(download.suggestedFilename(), c.name, c.answer);
    assert.equal(download.url(), c.url, c.answer);
    await page.unrouteAll();
  }
});

test('the answer device_file_err1 shows the current locale\'s text', async () => {
  const page = await env.open('/');
  let downloads = 0;
  page.on('download', () => { downloads += 1; });
  await page.route('**/devdesc', (route) => route.fulfill({ status: 200, body: 'device_file_err1' }));

  assert.equal(await dialogText(page, () => page.click(BUTTON)), 'Not file found.');
  await page.click('#id_locales_zh');
  assert.equal(await dialogText(page, () => page.click(BUTTON)), '没有找到文件');
  await page.click('#id_locales_en');
  assert.equal(await dialogText(page, () => page.click(BUTTON)), 'Not file found.');
  assert.equal(downloads, 0);
});

test('a failed request shows why, in the current locale, and downloads nothing', async (t) => {
  t.after(() => writeState('model', 'vx3568-hmi'));
  const page = await env.open('/');
  let downloads = 0;
  page.on('download', () => { downloads += 1; });

  // A model missing from the devices config: the service answers 500.
  writeState('model', 'zz-unknown');
  assert.equal(await dialogText(page, () => page.click(BUTTON)),
               'Request failed (HTTP 500).\nCreate devdesc files failed');
  await page.click('#id_locales_zh');
  assert.equal(await dialogText(page, () => page.click(BUTTON)),
               '请求失败（HTTP 500）。\nCreate devdesc files failed');
  writeState('model', 'vx3568-hmi');

  await page.route('**/devdesc', (route) => route.abort());
  assert.equal(await dialogText(page, () => page.click(BUTTON)), '请求失败：无法连接到控制器。');
  await page.unrouteAll();
  await page.evaluate(() => { REQUEST_TIMEOUT_MS = 300; });
  // Held until the page has given up, then ended: a request still held when
  // the last route goes is let through to the service.
  let held = null;
  await page.route('**/devdesc', (route) => { held = route; });
  await page.click('#id_locales_en');
  assert.equal(await dialogText(page, () => page.click(BUTTON)), 'Request failed: no answer within 0.3 s.');
  await held?.abort().catch(() => {});
  await page.unrouteAll();
  assert.equal(downloads, 0);
});

// Every POST /devdesc the page sends.
function devdescRequests(page) {
  const requests = [];
  page.on('request', (request) => {
    if (request.method() === 'POST' && new URL(request.url()).pathname === '/devdesc') {
      requests.push(request.url());
    }
  });
  return requests;
}

test('while the archive is made the button is busy and says so: one press, one archive', async () => {
  const expected = ['KELTRA-VX3568-HMI-255-ARM64.devdesc.xml', 'KELTRA_GPIO_1.0.0.3.devdesc.xml'];
  const cases = [
    { what: 'a double click', press: (page) => page.dblclick(BUTTON) },
    { what: 'five quick presses', press: async (page) => {
      for (let i = 0; i < 5; i++) {
        await page.click(BUTTON, { delay: 0, force: true });
      }
    } },
  ];
  for (const c of cases) {
    const page = await env.open('/');
    const dialogs = collectDialogs(page);
    const requests = devdescRequests(page);
    const downloads = [];
    page.on('download', (download) => downloads.push(download));
    // The answer is held back until the busy state has been seen.
    let release = null;
    await page.route('**/devdesc', (route) => new Promise((resolve) => { release = resolve; })
      .then(() => route.continue()));
    await c.press(page);
    await page.waitForFunction(() => document.getElementById('id_deivce_file').getAttribute('aria-busy') === 'true');
    assert.equal(await page.locator(BUTTON).textContent(), 'Generating the archive\u2026', c.what);
    await page.click('#id_locales_zh');
    assert.equal(await page.locator(BUTTON).textContent(), '正在生成压缩包…', c.what);
    assert.ok(await until(page, () => release), c.what);  // the request reaches the route after the busy state
    release();
    await page.waitForFunction(() => !document.getElementById('id_deivce_file').hasAttribute('aria-busy'));
    assert.equal(await page.locator(BUTTON).textContent(), '[下载] 设备描述文件', c.what);
    const deadline = Date.now() + 5000;
    while (downloads.length < 1 && Date.now() < deadline) {
      await page.waitForTimeout(50);
    }
    await page.waitForTimeout(300);
    assert.equal(requests.length, 1, c.what);
    assert.equal(downloads.length, 1, c.what);
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kvm-downloads-'));
    try {
      const file = path.join(folder, downloads[0].suggestedFilename());
      await downloads[0].saveAs(file);
      execFileSync('unzip', ['-tq', file]);  // throws on a truncated or damaged archive
      assert.deepEqual(execFileSync('unzip', ['-Z1', file], { encoding: 'utf8' })
        .split('\n').filter((line) => line !== '').sort(), expected, c.what);
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
    }
    assert.deepEqual(dialogs, [], c.what);
  }
});
