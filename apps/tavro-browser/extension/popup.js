// The toolbar popup: what the bridge knows about the current tab's site, and
// a way to the check page. The report comes from the bridge's check page
// host, which the browser reaches through the bridge's PAC file.
'use strict';

const CHECK_PAGE = 'https://check.tavro.ulvo/';
const REPORT = CHECK_PAGE + 'tavro/name?name=';

const msg = (key, ...subs) => chrome.i18n.getMessage(key, subs) || key;

function row(list, label, value) {
  if (value === undefined || value === null || value === '' || (Array.isArray(value) && !value.length)) return;
  const dt = document.createElement('dt');
  dt.textContent = label;
  const dd = document.createElement('dd');
  if (Array.isArray(value)) {
    value.forEach((v) => {
      const line = document.createElement('div');
      line.textContent = v;
      dd.appendChild(line);
    });
  } else {
    dd.textContent = String(value);
  }
  list.append(dt, dd);
}

function status(text, kind) {
  const el = document.getElementById('status');
  el.textContent = text;
  el.className = 'status' + (kind ? ' ' + kind : '');
}

// The refusal's technical text, folded under its explanation.
function technical(text) {
  const box = document.getElementById('technical');
  document.getElementById('problem').textContent = text || '';
  box.hidden = !text;
}

// Shows a report (the bridge's NameReport JSON).
function show(report) {
  const details = document.getElementById('details');
  details.textContent = '';
  technical('');
  if (report.local) {
    status(msg('localPage'), 'ok');
    return;
  }
  if (!report.in_zone) {
    status(msg('notZone'));
    return;
  }
  if (!report.known) {
    status(msg('notChecked'));
  } else if (report.verified) {
    status(msg('verified'), 'ok');
  } else {
    // The bridge's explanation in the browser's language; its technical
    // text only on request.
    status(report.problem_title || msg('refused'), 'bad');
    technical(report.problem);
  }
  row(details, msg('keys'), report.keys);
  row(details, msg('address'), report.addr);
  row(details, msg('checkedAt'), report.checked_at);
  if (report.providers) {
    row(details, msg('providers'), [msg('agreed', String(report.agree), String(report.providers))]
      .concat(report.provider_hosts || []));
  }
  row(details, msg('registry'), report.registry);
  row(details, msg('authority'), report.authority);
}

async function main() {
  document.documentElement.lang = chrome.i18n.getUILanguage();
  document.querySelectorAll('[data-msg]').forEach((el) => { el.textContent = msg(el.dataset.msg); });
  document.getElementById('open-check').addEventListener('click', async () => {
    await chrome.tabs.create({ url: CHECK_PAGE });
    window.close();
  });

  const [tab] = await chrome.tabs.query({ active: true, currentWindow: true });
  let host = '';
  try {
    const url = new URL(tab && tab.url ? tab.url : '');
    if (url.protocol === 'https:' || url.protocol === 'http:') host = url.hostname;
  } catch (e) {
    host = '';
  }
  if (!host) {
    status(msg('noPage'));
    return;
  }
  document.getElementById('host').textContent = host;
  status(msg('asking'));
  try {
    const lang = chrome.i18n.getUILanguage().split('-')[0];
    const resp = await fetch(REPORT + encodeURIComponent(host) + '&lang=' + encodeURIComponent(lang),
      { cache: 'no-store' });
    if (!resp.ok) throw new Error(String(resp.status));
    show(await resp.json());
  } catch (e) {
    status(msg('noReport'));
  }
}

main();
