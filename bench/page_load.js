#!/usr/bin/env node
// Loads pages in Debian's Chromium for page_bench, one at a time, as told on
// standard input; prints one JSON line per load on standard output.
//
//   node page_load.js '<JSON list of extra Chromium flags>' PROFILE
//     load URL   the tab loads URL, the cache off (a fresh name has no
//                connections yet: as a user's first visit to a site)
//     reload     the tab loads its page again, the cache off
//     quit
//
// Each answer: {"load": ms, "firstByte": ms, "responses": n, "bytes": n}, the
// times from the start of the navigation to the load event and to the first
// byte of the HTML; or {"error": text}.
'use strict';

const path = require('path');
const readline = require('readline');
const { chromium } = require(path.join(__dirname, '../tools/browser/node_modules/playwright-core'));

async function main() {
  const extra = JSON.parse(process.argv[2] || '[]');
  // The profile (a directory made by the caller, with the product's
  // preferences in it) is used as it is.
  const context = await chromium.launchPersistentContext(process.argv[3], {
    executablePath: '/usr/lib/chromium/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--test-type', ...extra],
  });
  const page = context.pages()[0] || (await context.newPage());
  const session = await context.newCDPSession(page);
  await session.send('Network.enable');
  await session.send('Network.setCacheDisabled', { cacheDisabled: true });

  const measure = async (go) => {
    await go();
    return page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const res = performance.getEntriesByType('resource');
      return {
        load: nav.loadEventStart - nav.startTime,
        firstByte: nav.responseStart - nav.startTime,
        connected: nav.connectEnd - nav.startTime,
        requested: nav.requestStart - nav.startTime,
        responses: res.length + 1,
        bytes: res.reduce((n, r) => n + r.encodedBodySize, nav.encodedBodySize),
      };
    });
  };

  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const [cmd, arg] = line.trim().split(/\s+/);
    let answer;
    try {
      if (cmd === 'load') {
        answer = await measure(() => page.goto(arg, { waitUntil: 'load', timeout: 60000 }));
      } else if (cmd === 'reload') {
        answer = await measure(() => page.reload({ waitUntil: 'load', timeout: 60000 }));
      } else if (cmd === 'quit') {
        break;
      } else {
        answer = { error: `unknown command ${cmd}` };
      }
    } catch (e) {
      answer = { error: String(e.message || e).split('\n')[0] };
    }
    process.stdout.write(JSON.stringify(answer) + '\n');
  }
  await context.close();
}

main().catch((e) => {
  process.stderr.write(`page_load: ${e.stack || e}\n`);
  process.exit(1);
});
