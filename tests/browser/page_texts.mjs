// The configuration page as shown: locale texts, device information, the GPIO
// table, which interfaces get an address form, scroll highlighting, and a
// screenshot of the whole window for a look at the layout.

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setUp, writeState, removeState, editState, readForms, addInterface, VIEWPORT, SCREENS_AND_LOCALES,
         screenOptions, chooseLocale } from './harness.mjs';
import { EXPECTED_GPIO_ROWS, EXPECTED_FORMS, formCells } from './fixture.mjs';

const env = setUp({ before, after, afterEach });

const ENGLISH = {
  id_title: 'PLC Setting',
  id_plc_title: 'Device Info',
  id_deivce_file: '[Download] Device Description File',
  id_gpio_title: 'Expand GPIO',
  id_setting_title: 'Setting',
  id_setting_sub_title1: 'Setting',
  id_setting_sub_title2: 'Set IP',
  id_setting_ip_msg: 'Setting the IP address to 0.0.0.0 will switch it to dynamic IP allocation.',
};

const CHINESE = {
  id_title: 'PLC配置管理',
  id_plc_title: '设备信息',
  id_deivce_file: '[下载] 设备描述文件',
  id_gpio_title: '扩展GPIO信息',
  id_setting_title: '设置',
  id_setting_sub_title1: '设置',
  id_setting_sub_title2: '设置IP',
  id_setting_ip_msg: 'IP设置为0.0.0.0，将为自动切为动态获取IP',
};

// What the browser shows before the script has run.
const STATIC = {
  id_title: '配置管理',
  id_plc_title: 'Device Info',
  id_deivce_file: '',
  id_gpio_title: '扩展GPIO信息',
  id_setting_title: '设置',
  id_setting_sub_title1: '设置',
  id_setting_sub_title2: '配置IP,',
  id_setting_ip_msg: '说明',
};

async function textsOf(page, ids) {
  const texts = {};
  for (const id of ids) {
    texts[id] = await page.locator(`#${id}`).textContent();
  }
  return texts;
}

// The parts of the page that stay the same in both locales.
async function localeIndependentParts(page) {
  return page.evaluate(() => ({
    // The forms' texts but the labels placed in the page's language.
    forms: Array.from(document.querySelectorAll('#id_setting_ip > .ip-input-container'))
      .map((row) => Array.from(row.children).filter((cell) => !cell.hasAttribute('data-text'))
        .map((cell) => cell.textContent).join('')).join('|'),
    tableHead: document.querySelector('#dynamicTable thead').textContent,
    navLinks: Array.from(document.querySelectorAll('.right-nav ul a'))
      .slice(0, 2).map((a) => a.textContent),
    deviceTitles: Array.from(document.querySelectorAll('.device_info_title'))
      .map((div) => div.textContent),
  }));
}

test('before the script runs the page shows its static texts', async () => {
  const page = await env.open('/', { javaScriptEnabled: false });
  assert.deepEqual(await textsOf(page, Object.keys(STATIC)), STATIC);
  assert.equal(await page.locator('#id_table_gpio').innerHTML(), '');
  assert.equal(await page.locator('#id_setting_ip').innerHTML(), '');
});

test('the page opens in English and switches to Chinese and back', async () => {
  const page = await env.open('/');
  assert.deepEqual(page.scriptErrors, []);
  assert.deepEqual(await textsOf(page, Object.keys(ENGLISH)), ENGLISH);
  const fixedParts = await localeIndependentParts(page);
  assert.match(fixedParts.forms, /IP:.*Gateway:.*Apply/);
  assert.equal(fixedParts.tableHead, 'GPIOCHIPLableGPIO');
  assert.deepEqual(fixedParts.navLinks, ['PLC', 'GPIO']);
  assert.deepEqual(fixedParts.deviceTitles, ['Firmware:', 'Power:']);

  const fieldLabels = () => page.evaluate(() => Array.from(
    document.querySelectorAll('#id_setting_ip > .ip-input-container .label[data-text]')).map((l) => l.textContent));
  assert.deepEqual(await fieldLabels(), ['Prefix:', 'DNS:', 'Prefix:', 'DNS:']);

  await page.click('#id_locales_zh');
  assert.deepEqual(await textsOf(page, Object.keys(CHINESE)), CHINESE);
  assert.deepEqual(await localeIndependentParts(page), fixedParts);
  assert.deepEqual(await fieldLabels(), ['前缀：', 'DNS：', '前缀：', 'DNS：']);

  await page.click('#id_locales_en');
  assert.deepEqual(await textsOf(page, Object.keys(ENGLISH)), ENGLISH);
  assert.deepEqual(await localeIndependentParts(page), fixedParts);
});

test('GET /admin shows the same page as GET /', async () => {
  const user = await env.open('/');
  const admin = await env.open('/admin');
  const body = (page) => page.evaluate(() => document.body.innerText);
  assert.equal(await body(admin), await body(user));
  assert.equal(await admin.evaluate(() => g_name), 'admin');
  assert.equal(await user.evaluate(() => g_name), 'user');
});

test('device information: upper-case model, edition name with its code', async (t) => {
  const shown = async () => {
    const page = await env.open('/');
    assert.deepEqual(page.scriptErrors, []);
    return textsOf(page, ['id_device_firmware', 'id_device_power']);
  };
  t.after(() => {
    writeState('model', 'vx3568-hmi');
    writeState('edition', '255');
  });

  const cases = [
    { what: 'default controller', model: 'vx3568-hmi', edition: '255',
      firmware: 'VX3568-HMI', power: 'KT-CODESYS-TV-WV-SM-CNC-MC(255)' },
    { what: 'single-core edition', model: 'tmx-ec1', edition: '117',
      firmware: 'TMX-EC1', power: 'KT-CODESYS-TV-SM-SC(117)' },
    { what: 'second code of a shared name', model: 'vx3568-hmi', edition: '128',
      firmware: 'VX3568-HMI', power: 'KT-CODESYS-MC(128)' },
    { what: 'unknown edition code shown alone', model: 'vx3568-hmi', edition: '200',
      firmware: 'VX3568-HMI', power: '200' },
    { what: 'quotes, backslash and "<" in the model code', model: 'q\'u"o\\t<e>', edition: '255',
      firmware: 'Q\'U"O\\T<E>', power: 'KT-CODESYS-TV-WV-SM-CNC-MC(255)' },
    { what: 'no runtime package', model: 'vx3568-hmi', edition: null,
      firmware: 'VX3568-HMI', power: '' },
    { what: 'no firmware package', model: null, edition: '255',
      firmware: '', power: 'KT-CODESYS-TV-WV-SM-CNC-MC(255)' },
  ];
  for (const c of cases) {
    if (c.model === null) removeState('model'); else writeState('model', c.model);
    if (c.edition === null) removeState('edition'); else writeState('edition', c.edition);
    assert.deepEqual(await shown(), { id_device_firmware: c.firmware, id_device_power: c.power },
                     c.what);
  }
});

test('GPIO table: one row per line, the chip cell spans its chip\'s rows', async () => {
  const page = await env.open('/');
  const table = await page.evaluate(() => {
    const t = document.getElementById('dynamicTable');
    return {
      inside: t.parentElement.id,
      className: t.className,
      head: Array.from(t.tHead.rows[0].cells).map((c) => c.textContent),
      body: Array.from(t.tBodies[0].rows).map((row) => Array.from(row.cells)
        .map((c) => ({ text: c.textContent, rowSpan: c.rowSpan }))),
    };
  });
  assert.equal(table.inside, 'id_table_gpio');
  assert.equal(table.className, 'table-rounded');
  assert.deepEqual(table.head, ['GPIOCHIP', 'Lable', 'GPIO']);
  assert.deepEqual(table.body, EXPECTED_GPIO_ROWS);
});

test('address forms only for connected interfaces, with the method label', async () => {
  const page = await env.open('/');
  assert.deepEqual(await readForms(page), EXPECTED_FORMS);
});

test('a connected interface whose method is unknown shows a blank method', async (t) => {
  // A profile NetworkManager does not have: no method, no address, no gateway.
  t.after(editState('devices/eth1', { connection: 'Ghost profile' }));
  const page = await env.open('/');
  assert.deepEqual(await readForms(page), [EXPECTED_FORMS[0], formCells(' ', 'eth1', '', '')]);
});

test('an automatic interface without an address keeps its form and says it waits for DHCP', async (t) => {
  // eth5: NetworkManager still activating it, no DHCP server answering;
  // eth6: connected, automatic, no lease yet; eth7: unplugged.
  const removals = [
    addInterface({ iface: 'eth5', number: 25, method: 'auto', address: '', gateway: '',
                   state: '70 (connecting (getting IP configuration))' }),
    addInterface({ iface: 'eth6', number: 26, method: 'auto', address: '', gateway: '' }),
    addInterface({ iface: 'eth7', number: 27, method: 'auto', address: '', gateway: '',
                   state: '20 (unavailable)' }),
  ];
  t.after(() => removals.forEach((remove) => remove()));
  const waits = { en: 'Waiting for an address from a DHCP server.', zh: '正在等待 DHCP 服务器分配地址。' };
  for (const { screen, locale } of SCREENS_AND_LOCALES) {
    const what = `${screen.name} ${locale}`;
    const page = await env.open('/', screenOptions(screen));
    await chooseLocale(page, locale);
    const forms = await readForms(page);
    assert.deepEqual(forms.map((cells) => cells[3]), ['eth0\u00a0>', 'eth1\u00a0>', 'eth5\u00a0>', 'eth6\u00a0>'],
                     what);
    assert.deepEqual(forms[2], formCells('auto', 'eth5', '', '', '/24', '', locale), what);
    const lines = await page.evaluate(() => Array.from(document.querySelectorAll('.ip-form-note .dhcp'))
      .map((line) => line.textContent));
    assert.deepEqual(lines, ['', '', waits[locale], waits[locale]], what);
    // The form works: Apply sends the change for the connection.
    const sent = [];
    await page.route('**/setip', (route) => {
      sent.push(JSON.parse(route.request().postData()));
      return route.fulfill({ status: 200, body: 'held by the test' });
    });
    await page.locator('[id="id_ip_eth5"]').fill('10.25.0.2');
    await page.locator('[id="id_gw_eth5"]').fill('10.25.0.1');
    page.once('dialog', (dialog) => dialog.accept());
    // Apply of eth5's form (its name follows the language).
    await page.locator('.ip-input-container').filter({ has: page.locator('[id="id_ip_eth5"]') }).locator('button')
      .click();
    await page.waitForFunction(() => !document.getElementById('id_ip_eth5').parentElement.querySelector('button')
      .hasAttribute('aria-busy'));
    // No prefix is known without an address: the form's /24 is sent.
    assert.deepEqual(sent, [{ connection: 'Profile eth5', ip: '10.25.0.2', gw: '10.25.0.1', prefix: 24,
                              rollback: 120 }], what);
    assert.deepEqual(page.scriptErrors, [], what);
  }
});

// The lines of text the page shows where the device has nothing to show,
// null for those it does not show.
function notes(page) {
  return page.evaluate(() => Object.fromEntries(['id_identity_note', 'id_gpio_note', 'id_net_note']
    .map((id) => {
      const element = document.getElementById(id);
      return [id, element.hidden ? null : element.textContent];
    })));
}

test('a device with nothing: table head only, no form, a line of text for each', async (t) => {
  const driver = '/sys/bus/i2c/drivers/pca953x';
  fs.renameSync(driver, `${driver}.off`);
  const restoreEth0 = editState('devices/eth0', { state: '30 (disconnected)' });
  const restoreEth1 = editState('devices/eth1', { state: '20 (unavailable)' });
  removeState('model');
  removeState('edition');
  t.after(() => {
    fs.renameSync(`${driver}.off`, driver);
    restoreEth0();
    restoreEth1();
    writeState('model', 'vx3568-hmi');
    writeState('edition', '255');
  });
  const page = await env.open('/');
  assert.equal(await page.evaluate(() => gpiochips_str), '{}');
  const table = await page.evaluate(() => {
    const t = document.getElementById('dynamicTable');
    return { headRows: t.tHead.rows.length, bodyRows: t.tBodies[0].rows.length };
  });
  assert.deepEqual(table, { headRows: 1, bodyRows: 0 });
  assert.deepEqual(await readForms(page), []);
  assert.deepEqual(await notes(page), {
    id_identity_note: 'Neither the firmware nor the runtime package was found: model and edition are unknown.',
    id_gpio_note: 'No GPIO expander lines were found.',
    id_net_note: 'No network interface is connected.',
  });
  await page.click('#id_locales_zh');
  assert.deepEqual(await notes(page), {
    id_identity_note: '未找到固件和运行时软件包：设备型号和版本未知。',
    id_gpio_note: '未找到扩展GPIO线路。',
    id_net_note: '没有已连接的网络接口。',
  });
});

test('a device with everything shows none of those lines; a missing package is named', async (t) => {
  t.after(() => {
    writeState('model', 'vx3568-hmi');
    writeState('edition', '255');
  });
  const cases = [
    { what: 'all there', model: 'vx3568-hmi', edition: '255', identity: null },
    { what: 'no firmware package', model: null, edition: '255',
      identity: 'The firmware package was not found: the model is unknown.' },
    { what: 'no runtime package', model: 'vx3568-hmi', edition: null,
      identity: 'The runtime package was not found: the edition is unknown.' },
  ];
  for (const c of cases) {
    if (c.model === null) removeState('model'); else writeState('model', c.model);
    if (c.edition === null) removeState('edition'); else writeState('edition', c.edition);
    const page = await env.open('/');
    assert.deepEqual(await notes(page), { id_identity_note: c.identity, id_gpio_note: null, id_net_note: null },
                     c.what);
  }
});

test('each form names the connection it changes; an interface without a profile or IPv4 gets a note', async (t) => {
  t.after(addInterface({ iface: 'eth7', number: 17, connection: null }));
  t.after(addInterface({ iface: 'eth8', number: 18, connection: 'Isolated', method: 'disabled' }));
  const page = await env.open('/');
  const shown = () => page.evaluate(() => Array.from(document.getElementById('id_setting_ip').children)
    .map((child) => `${child.className}: ${child.className === 'ip-input-container'
      ? child.children[3].textContent : child.textContent}`));
  assert.deepEqual(await shown(), [
    'ip-input-container: eth0\u00a0>',
    'ip-form-note: Connection: Wired connection 1',
    'ip-input-container: eth1\u00a0>',
    'ip-form-note: Connection: Wired connection 2',
    'no-profile: eth7 is connected without a NetworkManager connection profile: its address cannot be changed here.',
    "no-profile ipv4-disabled: eth8: IPv4 is disabled in its connection 'Isolated': it has no IPv4 address and " +
      'waits for no DHCP server.',
  ]);
  assert.equal(await page.evaluate(() => nets_str.includes('"eth7":{"wifi":false,"connected":true,"connection":"--"')),
               true);
  await page.click('#id_locales_zh');
  assert.deepEqual(await shown(), [
    'ip-input-container: eth0\u00a0>',
    'ip-form-note: 连接：Wired connection 1',
    'ip-input-container: eth1\u00a0>',
    'ip-form-note: 连接：Wired connection 2',
    'no-profile: eth7 已连接，但没有 NetworkManager 连接配置，无法在此更改其地址。',
    'no-profile ipv4-disabled: eth8 的连接“Isolated”已禁用 IPv4：它没有 IPv4 地址，也不等待 DHCP。',
  ]);
  assert.equal(await page.locator('[id="id_ip_eth7"]').count(), 0);
  assert.equal(await page.locator('[id="id_ip_eth8"]').count(), 0);
});

test('scrolling highlights the link of the section in view', async () => {
  // A short window, so that the last section can reach the top.
  const page = await env.open('/', { viewport: { width: VIEWPORT.width, height: 400 } });
  const active = () => page.evaluate(() => Array.from(document.querySelectorAll('.right-nav a'))
    .filter((a) => a.classList.contains('active')).map((a) => a.getAttribute('href')));
  assert.deepEqual(await active(), ['#section2']);
  // Every link loses the class, the language links included.
  await page.evaluate(() => document.getElementById('id_locales_zh').classList.add('active'));

  const highlightAfterScrollTo = async (y) => {
    await page.evaluate((top) => window.scrollTo(0, top), y);
    await page.waitForFunction((top) => window.pageYOffset === top, y);
    // The scroll event is delivered with the next frame.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() =>
      requestAnimationFrame(resolve))));
    return active();
  };
  const sectionTop = (id) => page.evaluate((sid) => document.getElementById(sid).offsetTop, id);

  assert.deepEqual(await highlightAfterScrollTo(await sectionTop('section4') - 100), ['#section4']);
  assert.deepEqual(await highlightAfterScrollTo(await sectionTop('section4') - 101), ['#section3']);
  assert.deepEqual(await highlightAfterScrollTo(await sectionTop('section3')), ['#section3']);
  assert.deepEqual(await highlightAfterScrollTo(0), ['#section2']);
});

test('screenshots of the page at 1280x800, in English and in Chinese', async () => {
  const page = await env.open('/');
  const out = env.options.out;
  if (!out) {
    return;
  }
  fs.mkdirSync(out, { recursive: true });
  const shoot = async (name) => {
    // Let a scroll's event reach the page first, and show the navigation
    // links' colour transitions finished, so the link of the section in
    // view appears highlighted.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() =>
      requestAnimationFrame(resolve))));
    const file = path.join(out, name);
    await page.screenshot({ path: file, animations: 'disabled' });
    assert.ok(fs.statSync(file).size > 0, file);
  };
  await shoot('page-1280x800.png');
  await page.click('#id_locales_zh');
  await page.evaluate(() => window.scrollTo(0, 0));
  await shoot('page-1280x800-zh.png');
  // The settings section at the bottom of the page.
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await shoot('page-1280x800-zh-settings.png');
});
