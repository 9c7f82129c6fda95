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
//     wait-tabs TEXT N  wait until N tabs' URLs contain TEXT
//     tabs              list the tabs' URLs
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
      const shot = cmds[i + 1] && !['open', 'previews', 'wait-tabs', 'tabs', 'close'].includes(cmds[i + 1]) ? cmds[++i] : '';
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
