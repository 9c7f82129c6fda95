#!/usr/bin/env node
// Drives the sites page in Debian's Chromium (through the bridge's PAC file)
// with playwright-core and prints one JSON object of what it saw: the listed
// sites, the preview switch, which pictures were asked for before and after
// scrolling, a real picture, a failed one, and screenshots in two languages.
//
//   node sites_page.js PAC_URL SPKI_LIST OUT_DIR REAL_NAME
//
// Picture requests for names other than REAL_NAME are answered here with a
// 502, so only one real headless run happens.
'use strict';

const path = require('path');
const { chromium } = require(path.join(__dirname, '../../tools/browser/node_modules/playwright-core'));

async function main() {
  const [pac, spki, out, real] = process.argv.slice(2);
  const args = [`--proxy-pac-url=${pac}`, `--ignore-certificate-errors-spki-list=${spki}`, '--disable-quic',
    '--test-type', '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath: '/usr/lib/chromium/chromium', headless: true, args });
  const result = {};
  try {
    const page = await browser.newPage({ viewport: { width: 900, height: 700 } });
    const asked = [];
    await page.route('**/preview/**', (route) => {
      const name = decodeURIComponent(new URL(route.request().url()).pathname.slice('/preview/'.length));
      asked.push(name);
      if (name === real) return route.continue();
      return route.fulfill({ status: 502, contentType: 'text/plain', body: 'stand-in failure\n' });
    });

    await page.goto('https://sites.tavro.ulvo/?lang=ru', { waitUntil: 'load', timeout: 60000 });
    await page.screenshot({ path: path.join(out, 'sites_ru.png'), fullPage: true });
    await page.goto('https://sites.tavro.ulvo/?lang=en', { waitUntil: 'load', timeout: 60000 });
    await page.screenshot({ path: path.join(out, 'sites_en.png'), fullPage: true });

    result.listed = await page.$$eval('#sites li', (lis) => lis.map((li) => li.getAttribute('data-name')));
    result.switchOn = await page.isChecked('#pv');
    result.boxesShown = await page.$$eval('.shot', (bs) => bs.filter((b) => !b.hidden).length);

    await page.check('#pv');
    await page.waitForFunction(() => document.querySelector('#sites li .shot').textContent !== '');
    await page.waitForTimeout(500);
    result.boxesShownOn = await page.$$eval('.shot', (bs) => bs.filter((b) => !b.hidden).length);
    result.oneColumn = await page.$eval('#sites', (l) => l.classList.contains('one'));
    result.askedAtFirst = asked.slice();

    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await page.waitForFunction((n) => {
      const img = document.querySelector(`li[data-name="${n}"] .shot img`);
      return img && img.complete && img.naturalWidth > 0;
    }, real, { timeout: 60000 });
    await page.waitForTimeout(500);
    result.askedAfterScroll = asked.slice();
    result.picture = await page.$eval(`li[data-name="${real}"] .shot img`,
      (img) => ({ alt: img.alt, width: img.naturalWidth, height: img.naturalHeight }));
    const first = result.askedAtFirst[0];
    result.failed = await page.$eval(`li[data-name="${first}"] .shot`,
      (b) => ({ text: b.textContent, bad: !!b.querySelector('.bad') }));
    await page.screenshot({ path: path.join(out, 'sites_previews.png') });

    // Off hides the boxes; on again asks for nothing already asked for.
    await page.uncheck('#pv');
    result.boxesShownOff = await page.$$eval('.shot', (bs) => bs.filter((b) => !b.hidden).length);
    await page.check('#pv');
    await page.waitForTimeout(1000);
    result.askedInTheEnd = asked.slice();
  } catch (e) {
    result.error = String(e.message || e).split('\n')[0];
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main().catch((e) => {
  process.stderr.write(`sites_page: ${e.stack || e}\n`);
  process.exit(1);
});
