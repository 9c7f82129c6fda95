{{%AUTOESCAPE context="HTML"}}{{! fragment head }}{{! fragment top }}
<p>{{S_Intro}}</p>
<p class="muted">{{S_Reload}}</p>
<div class="card">
{{#IfSitesHost}}<p><a href="https://{{SitesHost}}/" target="_blank" rel="noopener noreferrer">{{S_CatalogLink}}</a></p>
<p class="muted">{{S_CatalogNote}}</p>
{{/IfSitesHost}}<p><a href="https://{{SettingsHost}}/" target="_blank" rel="noopener noreferrer">{{SettingsLink}}</a></p>
</div>

<h2>{{S_SitesH}}</h2>
{{#NoEntries}}<div class="card">
<p>{{S_None}}</p>
<p><a href="https://tavro.ulvo/">{{S_OpenHome}}</a></p>
</div>
{{/NoEntries}}{{#Entries}}<div class="card entry" data-name="{{Name}}">
<h3><a href="https://{{Name}}/">{{Name}}</a></h3>
{{#Verified}}<p class="ok">{{S_OK}}</p>
{{#Digests}}<p>{{S_OnChainKey}}: <code>{{Digest}}</code></p>
{{/Digests}}{{#IfRecordLink}}<p><a href="{{RecordLink}}" target="_blank" rel="noopener noreferrer">{{S_RecordLink}}</a></p>
{{/IfRecordLink}}{{#IfRecordHex}}<details class="record">
<summary>{{S_RecordH}}</summary>
<p>{{S_KeyNames}}</p>
<h4>{{S_KeyRecH}} <code>_443._tcp.,TLSA</code></h4>
<p>{{S_RecordAsBytes}}: <code class="hex">{{RecordHex}}</code></p>
{{#IfRecordText}}<p>{{S_RecordAsText}}: <code class="text">{{RecordText}}</code></p>
<p class="explain">{{S_RecordExplain}}</p>
{{/IfRecordText}}{{#IfAddrHex}}<h4>{{S_AddrRecH}} <code>.,A</code>{{#IfAddrOwner}} (<code class="owner">{{AddrOwner}}</code>){{/IfAddrOwner}}</h4>
<p><code class="hex">{{AddrHex}}</code></p>
{{#IfAddrText}}<p><code class="text">{{AddrText}}</code></p>
<p class="explain">{{S_AddrExplain}}</p>
{{/IfAddrText}}{{/IfAddrHex}}<p class="muted">{{S_RecordUTF8}}</p>
</details>
{{/IfRecordHex}}{{/Verified}}{{#Refused}}<p class="bad">{{S_Refused}}</p>
<p><code class="problem">{{Problem}}</code></p>
{{/Refused}}<p class="muted">{{S_LastChecked}}: {{When}}</p>
</div>
{{/Entries}}
<h2>{{S_SourceH}}</h2>
<div class="card">
{{#IfRule}}<p>{{Rule}}</p>
{{/IfRule}}{{#IfProviders}}<p>{{S_Providers}}: {{#Providers}}<code>{{Host}}</code>{{#Providers_separator}}, {{/Providers_separator}}{{/Providers}}</p>
{{/IfProviders}}{{#IfRegistry}}<p>{{S_Registry}}: <code>{{Registry}}</code></p>
{{/IfRegistry}}<p>{{S_YourselfA}} <code>resolve</code> {{S_YourselfB}} <code>{{RecordName}}</code> {{RecordType}}{{#IfExplorer}} <a href="{{Explorer}}" target="_blank" rel="noopener noreferrer">{{S_Explore}}</a>.{{/IfExplorer}}</p>
</div>

<h2>{{S_AuthorityH}}</h2>
<div class="card">
<p>{{S_AuthorityA}} <code>{{Zones}}</code> {{S_AuthorityB}}</p>
{{#IfAuthority}}<p>{{S_Fingerprint}}: <code class="fingerprint">{{Authority}}</code></p>
{{/IfAuthority}}<p class="muted">{{S_ViewerNote}}</p>
</div>
{{! fragment foot }}
