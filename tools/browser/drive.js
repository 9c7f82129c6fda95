#!/usr/bin/env node
// Drives a running headless Chromium (tools/browser/chromium-headless) over
// the DevTools protocol with playwright-core. Commands run in order; each
// prints one JSON line on standard output.
//
//   node drive.js --profile DIR [command ...]
//     open URL [FILE]   load URL in a new tab; print its status, title and
//                       text; save a screenshot to FILE when given
//     previews URL FILE open the sites page at URL, turn its previews on, wait
//                       until every site has its picture (or its failure)
//                       and save a full-page screenshot to FILE
//     popup ID SITE [FILE]
//                       open SITE in a tab, press extension ID's toolbar
//                       button on it and print the popup's text, its
//                       language and whether anything overflows its box once
//                       it has its answer (the browser needs
//                       --enable-unsafe-extension-debugging); save a
//                       screenshot of the popup to FILE when given
//     wait-tabs TEXT N  wait until N tabs' URLs contain TEXT
//     tabs              list the tabs' URLs
//     read TEXT         print the URL and text of the first tab whose URL
//                       contains TEXT
//     pref NAME         print the browser's value of the preference NAME, as
//                       its settings page reads it
//     close             ask the browser to quit
'use strict';

const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

function fail(msg) {
  process.stderr.write(`drive: ${msg}\n`);
  process.exit(1);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Connects to the browser whose profile is `profile`, through the DevTools
// port it writes there. A file left by an earlier browser names a port that
// is closed, so keep trying until the limit.
async function connect(profile, limitMs) {
  const file = path.join(profile, 'DevToolsActivePort');
  const deadline = Date.now() + limitMs;
  let last = '';
  for (;;) {
    let port = '';
    try {
      port = fs.readFileSync(file, 'utf8').split('\n')[0].trim();
    } catch (e) {
      last = `no ${file}`;
    }
    if (port) {
      try {
        return await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { timeout: 10000 });
      } catch (e) {
        last = String(e.message || e).split('\n')[0];
      }
    }
    if (Date.now() > deadline) fail(`no browser to drive after ${limitMs} ms: ${last}`);
    await sleep(250);
  }
}

const allPages = (browser) => browser.contexts().flatMap((c) => c.pages());

// Sends protocol commands to a target that playwright does not list as a
// page (an extension popup), through a session of its own: the function it
// gives takes a method and its parameters and resolves to the result.
async function sessionTo(session, targetId) {
  const { sessionId } = await session.send('Target.attachToTarget', { targetId, flatten: false });
  let next = 0;
  return async (method, params) => {
    const id = ++next;
    const answer = new Promise((resolve) => {
      const listen = (e) => {
        if (e.sessionId !== sessionId) return;
        const m = JSON.parse(e.message);
        if (m.id !== id) return;
        session.off('Target.receivedMessageFromTarget', listen);
        resolve(m.result);
      };
      session.on('Target.receivedMessageFromTarget', listen);
    });
    const message = JSON.stringify({ id, method, params });
    await session.send('Target.sendMessageToTarget', { sessionId, message });
    return answer;
  };
}

// Evaluates `expression` in such a target.
async function evaluateIn(session, targetId, expression) {
  const call = await sessionTo(session, targetId);
  return async () => {
    const r = await call('Runtime.evaluate', { expression, returnByValue: true });
    return r && r.result ? r.result.value : undefined;
  };
}

async function popupFor(browser, context, id, site, shot) {
  const out = { cmd: 'popup', site, text: '', error: '' };
  const tab = await context.newPage();
  try {
    await tab.goto(site, { waitUntil: 'load', timeout: 60000 }).catch((e) => {
      out.error = String(e.message || e).split('\n')[0];
    });
    await tab.bringToFront();
    const session = await browser.newBrowserCDPSession();
    const popupURL = `chrome-extension://${id}/popup.html`;
    const { targetInfos: tabs } = await session.send('Target.getTargets', { filter: [{ type: 'tab' }] });
    const mine = tabs.filter((t) => t.url === tab.url()).pop();
    if (!mine) throw new Error(`no tab shows ${tab.url()}`);
    const before = new Set((await session.send('Target.getTargets')).targetInfos.map((t) => t.targetId));
    await session.send('Extensions.triggerAction', { id, targetId: mine.targetId });
    let popup = null;
    for (const deadline = Date.now() + 30000; !popup && Date.now() < deadline; await sleep(100)) {
      const { targetInfos } = await session.send('Target.getTargets');
      popup = targetInfos.find((t) => !before.has(t.targetId) && t.url === popupURL) || null;
    }
    if (!popup) throw new Error('the popup did not open');
    // Done once the status is no longer the question to the bridge.
    const read = await evaluateIn(session, popup.targetId, `(() => {
      const s = document.getElementById('status');
      const done = !!(s && s.textContent && s.textContent !== chrome.i18n.getMessage('asking'));
      return { done, text: document.body ? document.body.innerText : '' };
    })()`);
    let seen = { done: false, text: '' };
    for (const deadline = Date.now() + 30000; !seen.done && Date.now() < deadline; await sleep(100)) {
      seen = (await read()) || seen;
    }
    out.text = seen.text.slice(0, 4000);
    if (!seen.done) out.error = out.error || 'the popup got no answer';
    // Whether anything sticks out of the popup's box, sideways.
    const measure = await evaluateIn(session, popup.targetId, `(() => {
      const d = document.documentElement;
      const wide = [...document.querySelectorAll('body *')].filter((e) => e.getBoundingClientRect().right > d.clientWidth + 0.5);
      return { overflow: d.scrollWidth > d.clientWidth || wide.length > 0, lang: d.lang };
    })()`);
    Object.assign(out, (await measure()) || {});
    if (shot) {
      const call = await sessionTo(session, popup.targetId);
      const r = await call('Page.captureScreenshot', { format: 'png', captureBeyondViewport: true });
      if (r && r.data) fs.writeFileSync(shot, Buffer.from(r.data, 'base64'));
    }
    await session.send('Target.closeTarget', { targetId: popup.targetId }).catch(() => {});
  } catch (e) {
    out.error = out.error || String(e.message || e).split('\n')[0];
  }
  await tab.close();
  return out;
}

async function main() {
  const argv = process.argv.slice(2);
  if (argv[0] !== '--profile' || !argv[1]) fail('usage: drive.js --profile DIR [command ...]');
  const profile = argv[1];
  const cmds = argv.slice(2);
  const browser = await connect(profile, 120000);
  const context = browser.contexts()[0];
  const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

  for (let i = 0; i < cmds.length; i++) {
    const cmd = cmds[i];
    if (cmd === 'open') {
      const url = cmds[++i];
      const commands = ['open', 'previews', 'popup', 'wait-tabs', 'tabs', 'read', 'pref', 'close'];
      const shot = cmds[i + 1] && !commands.includes(cmds[i + 1]) ? cmds[++i] : '';
      const page = await context.newPage();
      let status = 0;
      let error = '';
      try {
        const resp = await page.goto(url, { waitUntil: 'load', timeout: 60000 });
        status = resp ? resp.status() : 0;
      } catch (e) {
        error = String(e.message || e).split('\n')[0];
      }
      const title = await page.title().catch(() => '');
      const text = await page.evaluate(() => (document.body ? document.body.innerText : '')).catch(() => '');
      if (shot) await page.screenshot({ path: shot }).catch((e) => { error = error || String(e.message || e); });
      say({ cmd, url, status, title, text: text.slice(0, 4000), error, screenshot: shot });
      await page.close();
    } else if (cmd === 'previews') {
      const url = cmds[++i];
      const shot = cmds[++i];
      const page = await context.newPage();
      let error = '';
      let sites = [];
      try {
        await page.goto(url, { waitUntil: 'load', timeout: 60000 });
        await page.check('#pv');
        // Pictures come two at a time; each takes a browser start and a page load.
        await page.waitForFunction(() => Array.from(document.querySelectorAll('#sites li')).every(
          (li) => li.querySelector('.shot img') || li.querySelector('.shot .bad')), null, { timeout: 180000 });
        sites = await page.$$eval('#sites li', (lis) => lis.map((li) => {
          const img = li.querySelector('.shot img');
          return { name: li.getAttribute('data-name'),
            picture: img ? img.naturalWidth + 'x' + img.naturalHeight : '',
            failed: img ? '' : li.querySelector('.shot').textContent };
        }));
        await page.screenshot({ path: shot, fullPage: true });
      } catch (e) {
        error = String(e.message || e).split('\n')[0];
      }
      say({ cmd, url, sites, error, screenshot: shot });
      await page.close();
    } else if (cmd === 'popup') {
      // Presses the extension's toolbar button on a tab showing SITE, as a
      // user would (so the popup may read that tab's address), and prints
      // the popup's text once it has its answer.
      const id = cmds[++i];
      const site = cmds[++i];
      const commands = ['open', 'previews', 'popup', 'wait-tabs', 'tabs', 'read', 'pref', 'close'];
      const shot = cmds[i + 1] && !commands.includes(cmds[i + 1]) ? cmds[++i] : '';
      say(await popupFor(browser, context, id, site, shot));
    } else if (cmd === 'wait-tabs') {
      const want = cmds[++i];
      const count = Number(cmds[++i]);
      const deadline = Date.now() + 30000;
      let found = [];
      for (;;) {
        found = allPages(browser).map((p) => p.url()).filter((u) => u.includes(want));
        if (found.length >= count || Date.now() > deadline) break;
        await sleep(200);
      }
      say({ cmd, want, count: found.length });
    } else if (cmd === 'tabs') {
      say({ cmd, tabs: allPages(browser).map((p) => p.url()) });
    } else if (cmd === 'read') {
      const want = cmds[++i];
      const page = allPages(browser).find((p) => p.url().includes(want));
      let text = '';
      let lang = '';
      if (page) {
        await page.waitForLoadState('load').catch(() => {});
        text = await page.evaluate(() => document.body ? document.body.innerText : '').catch((e) => String(e));
        lang = await page.evaluate(() => document.documentElement.lang).catch(() => '');
      }
      say({ cmd, want, url: page ? page.url() : '', text, lang });
    } else if (cmd === 'pref') {
      const name = cmds[++i];
      const page = await context.newPage();
      await page.goto('chrome://settings/', { waitUntil: 'load', timeout: 60000 });
      const value = await page.evaluate((n) => new Promise((resolve) => {
        chrome.settingsPrivate.getPref(n, (p) => resolve(p ? p.value : null));
      }), name).catch((e) => `error: ${e}`);
      await page.close();
      say({ cmd, name, value });
    } else if (cmd === 'close') {
      const session = await browser.newBrowserCDPSession();
      await session.send('Browser.close').catch(() => {});
      say({ cmd });
      return;
    } else {
      fail(`unknown command ${cmd}`);
    }
  }
  // Leave the browser running; only this connection ends.
  await browser.close().catch(() => {});
}

main().catch((e) => fail(String(e && e.stack ? e.stack : e)));
