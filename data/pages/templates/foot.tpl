{{%AUTOESCAPE context="HTML"}}</main>
<script nonce="{{Nonce}}">
(function () {
  var button = document.getElementById("theme");
  if (!button) return;
  var root = document.documentElement;
  var cycle = ["system", "light", "dark"];
  function stored() {
    try {
      var v = localStorage.getItem("tavro-theme");
      if (v === "light" || v === "dark") return v;
    } catch (e) {}
    return "system";
  }
  function apply(mode) {
    if (mode === "system") root.removeAttribute("data-theme");
    else root.setAttribute("data-theme", mode);
    button.setAttribute("data-mode", mode);
    var label = button.getAttribute("data-label") + ": " + button.getAttribute("data-" + mode);
    button.setAttribute("aria-label", label);
    button.title = label;
  }
  var mode = stored();
  apply(mode);
  button.hidden = false;
  button.addEventListener("click", function () {
    mode = cycle[(cycle.indexOf(mode) + 1) % cycle.length];
    try { localStorage.setItem("tavro-theme", mode); } catch (e) {}
    apply(mode);
  });
})();
</script>
</body>
</html>
