{{%AUTOESCAPE context="HTML"}}{{! fragment head }}{{! fragment top }}
<p>{{T_Intro}}</p>
{{#IfSavedNote}}<div class="card"><p><span class="ok">{{T_Saved}}</span> {{SavedNote}}</p></div>
{{/IfSavedNote}}
<form class="card" method="post" action="/">
<input type="hidden" name="token" value="{{Token}}">
<p><label for="mode">{{T_Switch}}</label>
<select id="mode" name="mode">
<option value="auto"{{#ModeAuto}} selected{{/ModeAuto}}>{{T_Auto}}</option>
<option value="on"{{#ModeOn}} selected{{/ModeOn}}>{{T_Always}}</option>
<option value="off"{{#ModeOff}} selected{{/ModeOff}}>{{T_Never}}</option>
</select></p>
{{#IfNote}}<p class="muted">{{Note}}</p>
{{/IfNote}}<p><label for="size">{{T_Size}}</label>
<input type="number" id="size" name="size" min="1024" max="65536" value="{{Size}}"></p>
<p><label for="parallel" id="parallel-label" data-auto="{{T_Parallel}}" data-on="{{T_ParallelFixed}}">{{ParallelLabel}}</label>
<input type="number" id="parallel" name="parallel" min="1" max="16" value="{{Parallel}}"></p>
<p><label for="delay">{{T_Delay}}</label>
<input type="number" id="delay" name="delay" min="0" max="5000" value="{{DelayMS}}"></p>
<p><button type="submit" class="apply">{{T_Apply}}</button></p>
{{#IfActiveNote}}<p>{{ActiveNote}}</p>
{{/IfActiveNote}}{{#IfBlockedNote}}<p class="bad">{{BlockedNote}}</p>
{{/IfBlockedNote}}</form>
{{#ChainOn}}
<form class="card" method="post" action="/?section=chain">
<input type="hidden" name="token" value="{{Token}}">
<h2>{{T_ChainH}}</h2>
{{#IfChainNote}}<p class="ok">{{ChainNote}}</p>
{{/IfChainNote}}{{#IfChainError}}<p class="bad">{{ChainError}}</p>
{{/IfChainError}}{{#IfInForce}}<p id="in-force">{{InForce}}{{#IfInForceSource}} {{InForceSource}}{{/IfInForceSource}}</p>
{{/IfInForce}}{{#IfStoredOverridden}}<p class="bad">{{StoredOverridden}}</p>
{{/IfStoredOverridden}}{{#IfEnvWins}}<p class="muted">{{EnvWins}}</p>
{{/IfEnvWins}}<p><label for="providers">{{T_ProvidersLabel}}</label>
<input type="text" id="providers" name="providers" value="{{ProviderList}}" placeholder="{{DefaultList}}" autocomplete="off" spellcheck="false"></p>
<p class="muted">{{T_ProvidersNote}}</p>
<p><label for="agree">{{T_AgreeLabel}}</label>
<input type="number" id="agree" name="agree" min="1" max="10" value="{{Agree}}"></p>
<p class="muted">{{T_AgreeNote}}</p>
<p class="bad">{{T_ChainWarn}}</p>
<p><button type="submit" class="apply">{{T_Apply}}</button></p>
</form>
{{/ChainOn}}
<p><a href="https://{{CheckHost}}/">{{T_Back}}</a></p>
<script nonce="{{Nonce}}">
(function () {
  var mode = document.getElementById("mode");
  var label = document.getElementById("parallel-label");
  if (!mode || !label) return;
  mode.addEventListener("change", function () {
    label.textContent = mode.value === "on" ? label.getAttribute("data-on") : label.getAttribute("data-auto");
  });
})();
</script>
{{! fragment foot }}
