// What the notice of an address change shows, shared by the tests of the
// operator's safety net.

import { until } from './harness.mjs';

export const TEXTS = {
  en: { pending: 'Address change waiting for confirmation', keep: 'Keep', kept: 'Address change kept',
        keptStatus: 'The new address is kept.', undone: 'Address change undone',
        undoneOpen: 'The change was not kept in time: the controller has returned to its previous address. ' +
                    'Open http://192.168.1.10:8100/ to go on.',
        undoneHere: 'The change was not kept in time: the controller has returned to its previous address.',
        undoneAuto: 'The change was not kept in time: the controller has returned to automatic addressing.',
        lost: 'Address change no longer guarded',
        lostStatus: 'NetworkManager no longer holds what it needs to undo this change: the new address ' +
                    'stays, and no rollback will come.',
        ended: 'Address change no longer waiting',
        endedStatus: 'The change no longer waits for Keep; the page shows the controller\'s addresses as ' +
                     'they are now.',
        unknown: 'Outcome of the address change unknown',
        unreachable: 'The controller no longer answers at this address: the change was most likely undone. ' +
                     'Open http://192.168.1.10:8100/.',
        keepNone: 'No address change waits for Keep any more.',
        keepRefused: 'Keep was refused: Error: the checkpoint does not exist.' },
  zh: { pending: '地址更改等待确认', keep: '保留', kept: '地址更改已保留', keptStatus: '新地址已保留。',
        undone: '地址更改已撤销',
        undoneOpen: '更改未在规定时间内保留：控制器已恢复原来的地址。请打开 http://192.168.1.10:8100/ 继续。',
        undoneHere: '更改未在规定时间内保留：控制器已恢复原来的地址。',
        undoneAuto: '更改未在规定时间内保留：控制器已恢复为自动获取地址。',
        lost: '地址更改不再受保护',
        lostStatus: 'NetworkManager 已不再保存撤销此更改所需的状态：新地址保持不变，不会再恢复原来的地址。',
        ended: '地址更改不再等待确认', endedStatus: '该更改已不再等待确认；页面显示控制器当前的地址。',
        unknown: '地址更改的结果未知',
        unreachable: '控制器在此地址不再应答：更改很可能已被撤销。请打开 http://192.168.1.10:8100/。',
        keepNone: '已没有等待保留的地址更改。',
        keepRefused: '保留被拒绝：Error: the checkpoint does not exist.' },
};

export const PENDING = { connection: 'Wired connection 1', device: 'eth0', old_ip: '192.168.1.10',
                  old_gw: '192.168.1.1', old_auto: false, new_ip: '192.168.1.77',
                  new_gw: '192.168.1.1', seconds_left: 97 };

export const json = (body) => ({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });

// The notice as shown, where it is and whether it has the focus.
export function notice(page) {
  return page.evaluate(() => {
    const box = document.getElementById('id_pending');
    const keep = document.getElementById('id_pending_keep');
    const link = document.getElementById('id_pending_status').querySelector('a');
    const nav = document.querySelector('.right-nav');
    const rect = box.getBoundingClientRect();
    const keepRect = keep.getBoundingClientRect();
    return {
      hidden: box.hidden,
      title: document.getElementById('id_pending_title').textContent,
      status: document.getElementById('id_pending_status').textContent,
      statusLink: link ? link.href : null,
      keep: keep.hidden ? null : keep.textContent,
      // The part of the window the page's own bar does not cover.
      top: getComputedStyle(nav).position === 'sticky' ? nav.getBoundingClientRect().bottom : 0,
      rect: { top: rect.top, bottom: rect.bottom },
      keepRect: { top: keepRect.top, bottom: keepRect.bottom },
      windowHeight: window.innerHeight,
      focused: document.activeElement === box ? 'notice' : `${document.activeElement.tagName} ${document.activeElement.id}`,
      under: box.previousElementSibling ? box.previousElementSibling.className : null,
    };
  });
}

// GET /setip/pending answers `first` until the test calls next(), then each
// later answer from `then` (a function of the number of the question).
export async function pendingSequence(context, first, then) {
  let moved = false;
  let asked = 0;
  await context.route((url) => url.pathname === '/setip/pending', (route) => {
    if (!moved) {
      return route.fulfill(json(first));
    }
    asked += 1;
    return then(route, asked);
  });
  return () => { moved = true; };
}

export const applyButton = (page, iface) =>
  page.locator('.ip-input-container').filter({ has: page.locator(`[id="id_ip_${iface}"]`) }).locator('button');

// Records the page's reads of its own data (GET /) from now on. `settled`
// waits until at least `expected` reads were seen (the request event can come
// after the text that announced it) and the network is idle, and gives the
// methods seen.
export function watchReloads(page) {
  const seen = [];
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/') seen.push(request.method());
  });
  return {
    async settled(expected) {
      await until(page, () => seen.length >= expected);
      await page.waitForLoadState('networkidle');
      return [...seen];
    },
  };
}
