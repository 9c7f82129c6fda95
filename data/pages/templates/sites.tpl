{{%AUTOESCAPE context="HTML"}}{{! fragment head }}{{! fragment top }}
<p>{{S_SitesIntro}}</p>
{{#IfCatalogErr}}<div class="card"><p><span class="bad">{{S_SitesFailed}}</span> <code class="problem">{{CatalogErr}}</code></p></div>
{{/IfCatalogErr}}{{#HaveSites}}<div class="card">
{{#IfSitesCount}}<p class="muted">{{SitesCount}} · {{S_SitesRead}} {{CatalogAt}}</p>
{{/IfSitesCount}}{{#IfSitesUnreadNote}}<p class="bad">{{SitesUnreadNote}}</p>
{{/IfSitesUnreadNote}}{{#Previews}}<p><label class="switch"><input type="checkbox" id="pv" data-loading="{{S_PreviewLoading}}" data-failed="{{S_PreviewFailed}}"> {{S_PreviewLabel}}</label></p>
<p class="muted">{{S_PreviewNote}}</p>
{{/Previews}}<ul class="sites" id="sites">
{{#Sites}}<li data-name="{{Name}}"><a href="https://{{Name}}/">{{Name}}</a>{{#LockLink}} <a class="lock" href="{{ExplorerBase}}{{Zone}}#events" title="{{S_LockLink}}" target="_blank" rel="noopener noreferrer">🔒</a>{{/LockLink}}{{#Lock}} <span class="lock" title="{{S_SitesKey}}">🔒</span>{{/Lock}}{{#VerifiedMark}} <span class="ok mark">✓ {{S_SitesVerified}}</span>{{/VerifiedMark}}{{#RefusedMark}} <span class="bad mark" title="{{Problem}}">✗ {{S_SitesRefused}}</span>{{/RefusedMark}}{{#Also}} <a class="also" href="https://{{AliasName}}/" title="{{AliasName}}">{{S_SitesAlso}} {{AliasLabel}}</a>{{/Also}}
<div class="shot" hidden></div></li>
{{/Sites}}</ul>
<p class="muted">{{S_SitesLegend}}</p>
{{#Marked}}<p class="muted">{{S_SitesMarks}}</p>
{{/Marked}}</div>
{{/HaveSites}}{{#NoSites}}<div class="card"><p>{{S_SitesEmpty}}</p></div>
{{/NoSites}}{{#Previews}}<script nonce="{{Nonce}}">
(function () {
  var pv = document.getElementById("pv");
  var list = document.getElementById("sites");
  if (!pv || !list) return;
  var items = Array.prototype.slice.call(list.querySelectorAll("li[data-name]"));
  var asked = {};
  var watcher = null;
  function show(on) {
    items.forEach(function (item) { item.querySelector(".shot").hidden = !on; });
    list.classList.toggle("one", on);
  }
  function fail(box, text) {
    var span = document.createElement("span");
    span.className = "bad";
    span.textContent = pv.getAttribute("data-failed") + " " + text;
    box.replaceChildren(span);
  }
  function load(item) {
    var name = item.getAttribute("data-name");
    if (asked[name]) return;
    asked[name] = true;
    var box = item.querySelector(".shot");
    box.textContent = pv.getAttribute("data-loading");
    fetch("/preview/" + encodeURIComponent(name)).then(function (r) {
      if (!r.ok) return r.text().then(function (t) { fail(box, t); });
      return r.blob().then(function (b) {
        var img = new Image();
        img.alt = name;
        img.src = URL.createObjectURL(b);
        box.replaceChildren(img);
      });
    }).catch(function (e) { fail(box, String(e)); });
  }
  pv.checked = false;
  show(false);
  pv.addEventListener("change", function () {
    if (watcher) { watcher.disconnect(); watcher = null; }
    show(pv.checked);
    if (!pv.checked) return;
    watcher = new IntersectionObserver(function (seen) {
      seen.forEach(function (e) {
        if (!e.isIntersecting) return;
        watcher.unobserve(e.target);
        load(e.target);
      });
    }, { rootMargin: "200px" });
    items.forEach(function (item) {
      if (!asked[item.getAttribute("data-name")]) watcher.observe(item);
    });
  });
})();
</script>
{{/Previews}}{{! fragment foot }}
