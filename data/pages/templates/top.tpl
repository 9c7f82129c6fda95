{{%AUTOESCAPE context="HTML"}}<header class="top">
<h1>{{PageTitle}}</h1>
<div class="tools">
<details class="langs">
<summary class="round" role="button" aria-label="{{S_LanguageLabel}}" title="{{S_LanguageLabel}}">{{LangUpper}}</summary>
<ul>
{{#Langs}}<li><a href="?lang={{Code}}" hreflang="{{Code}}" lang="{{Code}}"{{#Here}} aria-current="true"{{/Here}}>{{Name}}</a></li>
{{/Langs}}</ul>
</details>
<button type="button" id="theme" class="round" hidden data-mode="system" data-label="{{S_ThemeLabel}}" data-system="{{S_ThemeSystem}}" data-light="{{S_ThemeLight}}" data-dark="{{S_ThemeDark}}" aria-label="{{S_ThemeLabel}}: {{S_ThemeSystem}}" title="{{S_ThemeLabel}}: {{S_ThemeSystem}}">
<svg class="i-system" viewBox="0 0 20 20" aria-hidden="true"><circle cx="10" cy="10" r="7" fill="none" stroke="currentColor" stroke-width="2"/><path d="M10 3a7 7 0 0 1 0 14z" fill="currentColor"/></svg>
<svg class="i-light" viewBox="0 0 20 20" aria-hidden="true"><circle cx="10" cy="10" r="4" fill="currentColor"/><g stroke="currentColor" stroke-width="2" stroke-linecap="round"><path d="M10 1.5v2M10 16.5v2M1.5 10h2M16.5 10h2M4 4l1.4 1.4M14.6 14.6 16 16M4 16l1.4-1.4M14.6 5.4 16 4"/></g></svg>
<svg class="i-dark" viewBox="0 0 20 20" aria-hidden="true"><path d="M13.5 2.5a7.5 7.5 0 1 0 4 11.5 6 6 0 0 1-4-11.5z" fill="currentColor"/></svg>
</button>
</div>
</header>
