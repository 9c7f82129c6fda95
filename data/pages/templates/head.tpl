{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="{{Lang}}" translate="no">
<head>
<meta charset="utf-8">
<meta name="google" content="notranslate">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{PageTitle}}</title>
<link rel="icon" type="image/png" href="{{Icon:none}}">
<script nonce="{{Nonce}}">
try { var t = localStorage.getItem("tavro-theme"); if (t === "light" || t === "dark") document.documentElement.setAttribute("data-theme", t); } catch (e) {}
</script>
<style>
:root { --bg: #eef1f8; --panel: #fff; --line: #d9dfe7; --fg: #10161d; --muted: #5b6672; --accent: #1c6fa8; --ok: #2fa35a; --bad: #d64545; color-scheme: light; }
:root[data-theme="dark"] { --bg: #0f1419; --panel: #1a2027; --line: #2b333d; --fg: #d7dde4; --muted: #8a95a1; --accent: #4ea1ff; --ok: #5fcf86; --bad: #ff6b6b; color-scheme: dark; }
@media (prefers-color-scheme: dark) {
  :root:not([data-theme="light"]) { --bg: #0f1419; --panel: #1a2027; --line: #2b333d; --fg: #d7dde4; --muted: #8a95a1; --accent: #4ea1ff; --ok: #5fcf86; --bad: #ff6b6b; color-scheme: dark; }
}
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--fg); font: 16px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
main { max-width: 820px; margin: 0 auto; padding: 16px 16px 48px; }
a { color: var(--accent); }
h1 { font-size: 1.6em; margin: 0; }
h2 { font-size: 1.2em; margin: 28px 0 10px; }
h3 { font-size: 1.05em; margin: 0 0 6px; word-break: break-all; }
h4 { font-size: 1em; margin: 14px 0 4px; }
.card h2 { margin-top: 0; }
.card { background: var(--panel); border: 1px solid var(--line); border-radius: 12px; box-shadow: 0 1px 4px rgba(0, 0, 0, .08); padding: 14px 18px; margin: 12px 0; }
.card > p:first-child { margin-top: 0; }
.card > p:last-child { margin-bottom: 0; }
.ok { color: var(--ok); font-weight: bold; }
.bad { color: var(--bad); font-weight: bold; }
.mark { font-size: 13px; white-space: nowrap; }
.muted { color: var(--muted); }
code { font: 13px/1.4 ui-monospace, "SFMono-Regular", Menlo, Consolas, "DejaVu Sans Mono", monospace; word-break: break-all; overflow-wrap: anywhere; }
details summary { cursor: pointer; color: var(--accent); }
header.top { display: flex; align-items: center; justify-content: space-between; gap: 12px; padding: 8px 0 12px; }
header.top .tools { display: flex; gap: 8px; align-items: center; }
.round { width: 40px; height: 40px; border-radius: 50%; border: 1px solid var(--line); background: var(--panel); color: var(--fg); display: inline-flex; align-items: center; justify-content: center; cursor: pointer; font: bold 13px/1 system-ui, sans-serif; padding: 0; list-style: none; }
.round::-webkit-details-marker { display: none; }
details.langs { position: relative; }
details.langs ul { position: absolute; right: 0; top: 46px; z-index: 2; margin: 0; padding: 6px 0; list-style: none; background: var(--panel); border: 1px solid var(--line); border-radius: 12px; box-shadow: 0 2px 10px rgba(0, 0, 0, .15); min-width: 150px; }
details.langs li a { display: block; padding: 6px 14px; color: var(--fg); text-decoration: none; }
details.langs li a:hover { background: var(--bg); }
details.langs li a[aria-current] { color: var(--accent); font-weight: bold; }
#theme svg { display: none; width: 20px; height: 20px; }
#theme[data-mode="system"] .i-system, #theme[data-mode="light"] .i-light, #theme[data-mode="dark"] .i-dark { display: block; }
ul.sites { columns: 2 260px; padding-left: 20px; }
ul.sites.one { columns: 1; }
ul.sites li { break-inside: avoid; margin: 4px 0; }
ul.sites a.lock, ul.sites a.also { text-decoration: none; font-size: .85em; }
.shot { margin: 6px 0 14px; color: var(--muted); }
.shot img { display: block; width: 100%; border: 1px solid var(--line); border-radius: 8px; }
form p { margin: 10px 0; }
label { display: block; margin-bottom: 4px; }
input[type="text"], input[type="number"], select { font: inherit; color: var(--fg); background: var(--bg); border: 1px solid var(--line); border-radius: 8px; padding: 6px 8px; }
input[type="text"] { width: 100%; }
input[type="number"] { width: 10em; }
button.apply { font: inherit; color: #fff; background: var(--accent); border: 0; border-radius: 8px; padding: 7px 18px; cursor: pointer; }
</style>
</head>
<body>
<main>
