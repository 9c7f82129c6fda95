#include "altls/core/prose.h"

#include <algorithm>

#include "base/lang.h"

namespace tavro::altls {

// The other languages put the zone list in parentheses where English uses
// dashes, so zones_one/zones_many carry their own punctuation and spacing.
const ProseTable certProse = {
    {"consent_1",
     {
         {"en", "To give ulvo sites an ordinary padlock, the app creates a small certificate authority on this device "
                "and asks to add it to your trust store."},
         {"ru", "Чтобы сайты ulvo получили обычный замок, приложение создаёт на этом устройстве небольшой "
                "удостоверяющий центр и просит добавить его в ваше хранилище доверенных сертификатов."},
         {"de", "Damit ulvo-Seiten ein gewöhnliches Schloss bekommen, erstellt die App auf diesem Gerät eine kleine "
                "Zertifizierungsstelle und bittet darum, sie Ihrem Zertifikatsspeicher hinzuzufügen."},
         {"es", "Para que los sitios ulvo tengan un candado normal, la aplicación crea una pequeña autoridad de "
                "certificación en este dispositivo y pide añadirla a tu almacén de confianza."},
         {"pl", "Aby strony ulvo miały zwykłą kłódkę, aplikacja tworzy na tym urządzeniu mały urząd certyfikacji "
                "i prosi o dodanie go do twojego magazynu zaufanych certyfikatów."},
         {"cs", "Aby weby ulvo měly běžný zámek, aplikace vytvoří na tomto zařízení malou certifikační autoritu "
                "a požádá o její přidání do vašeho úložiště důvěryhodných certifikátů."},
     }},
    {"consent_2",
     {
         {"en", "It is generated on your device and never leaves it. We do not have it; there is no master copy "
                "anywhere."},
         {"ru", "Он создаётся на вашем устройстве и никогда его не покидает. У нас его нет; главной копии нет "
                "нигде."},
         {"de", "Sie wird auf Ihrem Gerät erzeugt und verlässt es nie. Wir haben sie nicht; es gibt nirgendwo eine "
                "Hauptkopie."},
         {"es", "Se genera en tu dispositivo y nunca sale de él. Nosotros no la tenemos; no existe ninguna copia "
                "maestra en ninguna parte."},
         {"pl", "Jest generowany na twoim urządzeniu i nigdy go nie opuszcza. My go nie mamy; nigdzie nie ma kopii "
                "głównej."},
         {"cs", "Vzniká ve vašem zařízení a nikdy ho neopouští. Nemáme ji; nikde neexistuje žádná hlavní kopie."},
     }},
    {"consent_limit_head",
     {
         {"en", "It is restricted to ulvo names. The certificate carries a built-in list of the name groups it may "
                "vouch for"},
         {"ru", "Он ограничен именами ulvo. Сертификат содержит встроенный список групп имён, за которые он может "
                "ручаться"},
         {"de", "Sie ist auf ulvo-Namen beschränkt. Das Zertifikat enthält eine eingebaute Liste der Namensgruppen, "
                "für die es bürgen darf"},
         {"es", "Está limitada a nombres ulvo. El certificado lleva una lista integrada de los grupos de nombres "
                "que puede avalar"},
         {"pl", "Jest ograniczony do nazw ulvo. Certyfikat zawiera wbudowaną listę grup nazw, za które może "
                "poręczyć"},
         {"cs", "Je omezena na jména ulvo. Certifikát nese vestavěný seznam skupin jmen, za které smí ručit"},
     }},
    {"consent_limit_tail",
     {
         {"en", " and your browser enforces that limit. It cannot be used for your bank, your email, or any other "
                "site."},
         {"ru", ", и ваш браузер следит за соблюдением этого ограничения. Его нельзя использовать для вашего банка, "
                "вашей почты или любого другого сайта."},
         {"de", " und Ihr Browser setzt diese Grenze durch. Sie kann nicht für Ihre Bank, Ihre E-Mail oder "
                "irgendeine andere Website verwendet werden."},
         {"es", " y tu navegador hace cumplir ese límite. No se puede usar para tu banco, tu correo electrónico ni "
                "ningún otro sitio."},
         {"pl", ", a twoja przeglądarka pilnuje tego ograniczenia. Nie da się go użyć do twojego banku, twojej "
                "poczty ani żadnej innej strony."},
         {"cs", " a váš prohlížeč toto omezení vynucuje. Nelze ji použít pro vaši banku, váš e-mail ani žádný jiný "
                "web."},
     }},
    {"consent_4",
     {
         {"en", "Every device gets its own. Yours is not the same as anyone else's, so there is no single key "
                "anywhere whose theft would affect other people."},
         {"ru", "У каждого устройства он свой. Ваш не совпадает ни с чьим другим, поэтому нигде нет единого ключа, "
                "кража которого затронула бы других людей."},
         {"de", "Jedes Gerät bekommt seine eigene. Ihre ist nicht dieselbe wie die irgendeines anderen, daher gibt "
                "es nirgendwo einen einzelnen Schlüssel, dessen Diebstahl andere Menschen treffen würde."},
         {"es", "Cada dispositivo tiene la suya. La tuya no es igual a la de nadie más, así que no existe en "
                "ninguna parte una clave única cuyo robo afectaría a otras personas."},
         {"pl", "Każde urządzenie dostaje własny. Twój nie jest taki sam jak czyjkolwiek inny, więc nigdzie nie ma "
                "jednego klucza, którego kradzież dotknęłaby innych ludzi."},
         {"cs", "Každé zařízení dostane vlastní. Ta vaše není stejná jako kohokoli jiného, takže nikde neexistuje "
                "jediný klíč, jehož krádež by postihla jiné lidi."},
     }},
    {"decline",
     {
         {"en", "If you would rather not: ulvo sites still work and are still checked against the blockchain — you "
                "get your browser's certificate warning per site instead. Nothing is less verified; it is only less "
                "comfortable. One thing to know if you click through that warning: the browser remembers it, and "
                "keeps showing the site as not secure until you quit the browser completely — not just close the "
                "window."},
         {"ru", "Если не хотите: сайты ulvo всё равно работают и всё равно проверяются по блокчейну — вместо этого "
                "браузер показывает предупреждение о сертификате для каждого сайта. Ничего не проверяется слабее; "
                "это лишь менее удобно. Одно стоит знать, если вы пройдёте мимо этого предупреждения: браузер "
                "запоминает это и показывает сайт как небезопасный, пока вы полностью не закроете браузер — не "
                "просто окно."},
         {"de", "Wenn Sie lieber darauf verzichten: ulvo-Seiten funktionieren weiterhin und werden weiterhin gegen "
                "die Blockchain geprüft — stattdessen zeigt Ihr Browser pro Seite seine Zertifikatswarnung. Nichts "
                "wird weniger geprüft; es ist nur weniger bequem. Eines sollten Sie wissen, wenn Sie sich über diese "
                "Warnung hinwegklicken: Der Browser merkt sich das und zeigt die Seite weiter als nicht sicher an, "
                "bis Sie den Browser vollständig beenden — nicht nur das Fenster schließen."},
         {"es", "Si prefieres no hacerlo: los sitios ulvo siguen funcionando y se siguen comprobando contra la "
                "blockchain — en su lugar, tu navegador muestra su advertencia de certificado en cada sitio. Nada se "
                "verifica menos; solo es menos cómodo. Algo que conviene saber si aceptas esa advertencia: el "
                "navegador lo recuerda y sigue mostrando el sitio como no seguro hasta que cierras el navegador por "
                "completo — no basta con cerrar la ventana."},
         {"pl", "Jeśli wolisz nie: strony ulvo nadal działają i nadal są sprawdzane w blockchainie — zamiast tego "
                "przeglądarka pokazuje ostrzeżenie o certyfikacie dla każdej strony. Nic nie jest mniej "
                "zweryfikowane; jest tylko mniej wygodnie. Jedna rzecz, o której warto wiedzieć, jeśli klikniesz "
                "mimo tego ostrzeżenia: przeglądarka to zapamiętuje i pokazuje stronę jako niezabezpieczoną, dopóki "
                "całkowicie nie zamkniesz przeglądarki — nie wystarczy zamknąć okna."},
         {"cs", "Pokud nechcete: weby ulvo dál fungují a dál se ověřují proti blockchainu — místo toho prohlížeč "
                "u každého webu zobrazí varování o certifikátu. Nic není ověřeno méně; je to jen méně pohodlné. "
                "Jedna věc, kterou je dobré vědět, když toto varování odkliknete: prohlížeč si to zapamatuje a bude "
                "web zobrazovat jako nezabezpečený, dokud prohlížeč úplně neukončíte — nestačí zavřít okno."},
     }},
    {"removal",
     {
         {"en", "Removing the certificate is a separate, always-available action, and it never asks for "
                "confirmation the way installing did: it takes something away."},
         {"ru", "Удаление сертификата — отдельное, всегда доступное действие, и оно никогда не просит "
                "подтверждения, как это делала установка: оно что-то убирает."},
         {"de", "Das Entfernen des Zertifikats ist eine eigene, jederzeit verfügbare Aktion und fragt nie nach einer "
                "Bestätigung, wie es die Installation tat: Es nimmt etwas weg."},
         {"es", "Quitar el certificado es una acción aparte, siempre disponible, y nunca pide confirmación como lo "
                "hizo la instalación: quita algo."},
         {"pl", "Usunięcie certyfikatu to osobna, zawsze dostępna czynność i nigdy nie prosi o potwierdzenie tak "
                "jak instalacja: ona coś zabiera."},
         {"cs", "Odebrání certifikátu je samostatná, vždy dostupná akce a nikdy nežádá o potvrzení tak jako "
                "instalace: něco odebírá."},
     }},
    {"unmeasured",
     {
         {"en", "The trusted certificate is not offered on this computer yet: this platform has not been measured "
                "for the name-limit guarantee the certificate relies on. ulvo sites still open and the key check is "
                "exactly the same — the browser just shows its warning per site."},
         {"ru", "Доверенный сертификат на этом компьютере пока не предлагается: эта платформа ещё не проверена на "
                "гарантию ограничения имён, на которую опирается сертификат. Сайты ulvo по-прежнему открываются, и "
                "проверка ключа точно такая же — браузер просто показывает своё предупреждение для каждого сайта."},
         {"de", "Das vertrauenswürdige Zertifikat wird auf diesem Computer noch nicht angeboten: Diese Plattform "
                "wurde noch nicht auf die Namensgrenzen-Garantie geprüft, auf die sich das Zertifikat stützt. "
                "ulvo-Seiten öffnen sich weiterhin und die Schlüsselprüfung ist genau dieselbe — der Browser zeigt "
                "nur pro Seite seine Warnung."},
         {"es", "El certificado de confianza aún no se ofrece en este ordenador: esta plataforma no se ha medido "
                "para la garantía de límite de nombres en la que se basa el certificado. Los sitios ulvo siguen "
                "abriéndose y la comprobación de la clave es exactamente la misma — el navegador solo muestra su "
                "advertencia en cada sitio."},
         {"pl", "Zaufany certyfikat nie jest jeszcze oferowany na tym komputerze: ta platforma nie została jeszcze "
                "sprawdzona pod kątem gwarancji ograniczenia nazw, na której opiera się certyfikat. Strony ulvo "
                "nadal się otwierają, a sprawdzanie klucza jest dokładnie takie samo — przeglądarka po prostu "
                "pokazuje swoje ostrzeżenie dla każdej strony."},
         {"cs", "Důvěryhodný certifikát se na tomto počítači zatím nenabízí: tato platforma ještě nebyla ověřena "
                "z hlediska záruky omezení jmen, na kterou certifikát spoléhá. Weby ulvo se dál otevírají a kontrola "
                "klíče je úplně stejná — prohlížeč jen u každého webu zobrazí své varování."},
     }},
    {"single_layer",
     {
         {"en", "One difference from a desktop: this system takes the ulvo-only limit from the certificate the app "
                "presents with each site, and ignores the copy of that limit inside the certificate you install. "
                "The limit is enforced either way — but by one thing here rather than two, so there is nothing in "
                "reserve if that one ever changes."},
         {"ru", "Одно отличие от настольного компьютера: эта система берёт ограничение «только ulvo» из "
                "сертификата, который приложение предъявляет с каждым сайтом, и не учитывает копию этого "
                "ограничения в сертификате, который вы устанавливаете. Ограничение соблюдается в любом случае — но "
                "здесь его обеспечивает одна вещь, а не две, так что в запасе ничего нет, если она когда-нибудь "
                "изменится."},
         {"de", "Ein Unterschied zum Desktop: Dieses System übernimmt die Beschränkung auf ulvo aus dem Zertifikat, "
                "das die App mit jeder Seite vorlegt, und ignoriert die Kopie dieser Beschränkung im Zertifikat, das "
                "Sie installieren. Die Grenze wird so oder so durchgesetzt — hier aber durch eine Sache statt durch "
                "zwei, es gibt also keine Reserve, falls sich diese eine je ändert."},
         {"es", "Una diferencia con un ordenador de escritorio: este sistema toma el límite de solo ulvo del "
                "certificado que la aplicación presenta con cada sitio e ignora la copia de ese límite dentro del "
                "certificado que instalas. El límite se aplica de todos modos — pero aquí lo hace una sola cosa en "
                "lugar de dos, así que no queda nada en reserva si esa llegara a cambiar."},
         {"pl", "Jedna różnica w porównaniu z komputerem stacjonarnym: ten system bierze ograniczenie „tylko ulvo” "
                "z certyfikatu, który aplikacja przedstawia przy każdej stronie, i pomija kopię tego ograniczenia "
                "w certyfikacie, który instalujesz. Ograniczenie działa tak czy inaczej — ale tutaj pilnuje go jedna "
                "rzecz zamiast dwóch, więc nie ma żadnej rezerwy, jeśli ta jedna kiedyś się zmieni."},
         {"cs", "Jeden rozdíl oproti stolnímu počítači: tento systém přebírá omezení „jen ulvo“ z certifikátu, "
                "který aplikace předkládá s každým webem, a kopii tohoto omezení v certifikátu, který instalujete, "
                "ignoruje. Omezení platí tak či tak — zde ho ale hlídá jedna věc místo dvou, takže není nic "
                "v záloze, kdyby se ta jedna někdy změnila."},
     }},
    {"needs_import",
     {
         {"en", "This device has a certificate that has not been imported yet — until it is, ulvo sites open with a "
                "certificate warning each time. They still work and are still checked against the chain; the "
                "padlock is what is missing."},
         {"ru", "На этом устройстве есть сертификат, который ещё не импортирован — пока это не сделано, сайты ulvo "
                "каждый раз открываются с предупреждением о сертификате. Они по-прежнему работают и проверяются по "
                "блокчейну; не хватает только замка."},
         {"de", "Dieses Gerät hat ein Zertifikat, das noch nicht importiert wurde — bis dahin öffnen sich "
                "ulvo-Seiten jedes Mal mit einer Zertifikatswarnung. Sie funktionieren weiterhin und werden "
                "weiterhin gegen die Blockchain geprüft; es fehlt nur das Schloss."},
         {"es", "Este dispositivo tiene un certificado que aún no se ha importado — hasta que lo esté, los sitios "
                "ulvo se abren cada vez con una advertencia de certificado. Siguen funcionando y se siguen "
                "comprobando contra la blockchain; lo que falta es el candado."},
         {"pl", "To urządzenie ma certyfikat, który nie został jeszcze zaimportowany — dopóki to nie nastąpi, "
                "strony ulvo za każdym razem otwierają się z ostrzeżeniem o certyfikacie. Nadal działają i nadal są "
                "sprawdzane w blockchainie; brakuje tylko kłódki."},
         {"cs", "Toto zařízení má certifikát, který ještě nebyl importován — dokud se tak nestane, weby ulvo se "
                "pokaždé otevírají s varováním o certifikátu. Dál fungují a dál se ověřují proti blockchainu; chybí "
                "jen zámek."},
     }},
    {"needs_install_again",
     {
         {"en", "The admin-zone list changed, so this device has a new certificate — install it again to get the "
                "padlock back. ulvo sites still work and are still checked against the chain, with a certificate "
                "warning each time until you do."},
         {"ru", "Список административных зон изменился, поэтому у этого устройства новый сертификат — установите "
                "его снова, чтобы вернуть замок. Сайты ulvo по-прежнему работают и проверяются по блокчейну, но до "
                "тех пор каждый раз с предупреждением о сертификате."},
         {"de", "Die Liste der Admin-Zonen hat sich geändert, daher hat dieses Gerät ein neues Zertifikat — "
                "installieren Sie es erneut, um das Schloss zurückzubekommen. ulvo-Seiten funktionieren weiterhin "
                "und werden weiterhin gegen die Blockchain geprüft, bis dahin jedes Mal mit einer "
                "Zertifikatswarnung."},
         {"es", "La lista de zonas de administración ha cambiado, así que este dispositivo tiene un certificado "
                "nuevo — vuelve a instalarlo para recuperar el candado. Los sitios ulvo siguen funcionando y se "
                "siguen comprobando contra la blockchain, con una advertencia de certificado cada vez hasta que lo "
                "hagas."},
         {"pl", "Lista stref administracyjnych się zmieniła, więc to urządzenie ma nowy certyfikat — zainstaluj go "
                "ponownie, aby odzyskać kłódkę. Strony ulvo nadal działają i nadal są sprawdzane w blockchainie, "
                "do tego czasu za każdym razem z ostrzeżeniem o certyfikacie."},
         {"cs", "Seznam administrátorských zón se změnil, takže toto zařízení má nový certifikát — nainstalujte ho "
                "znovu, abyste zámek získali zpět. Weby ulvo dál fungují a dál se ověřují proti blockchainu, do té "
                "doby pokaždé s varováním o certifikátu."},
     }},
    {"android_padlock_scope",
     {
         {"en", "The padlock is a browser thing. Since Android 7 other apps ignore certificates you add yourself, "
                "so this changes what your browser shows and nothing else."},
         {"ru", "Замок — это дело браузера. Начиная с Android 7 другие приложения не учитывают сертификаты, "
                "добавленные вами самостоятельно, так что это меняет только то, что показывает ваш браузер, и больше "
                "ничего."},
         {"de", "Das Schloss ist Sache des Browsers. Seit Android 7 ignorieren andere Apps Zertifikate, die Sie "
                "selbst hinzufügen, daher ändert dies nur, was Ihr Browser anzeigt, und sonst nichts."},
         {"es", "El candado es cosa del navegador. Desde Android 7, las demás aplicaciones ignoran los "
                "certificados que añades tú mismo, así que esto cambia lo que muestra tu navegador y nada más."},
         {"pl", "Kłódka to sprawa przeglądarki. Od Androida 7 inne aplikacje ignorują certyfikaty dodane przez "
                "ciebie, więc zmienia to tylko to, co pokazuje twoja przeglądarka, i nic więcej."},
         {"cs", "Zámek je věc prohlížeče. Od Androidu 7 ostatní aplikace ignorují certifikáty, které si přidáte "
                "sami, takže se tím změní jen to, co zobrazuje váš prohlížeč, a nic jiného."},
     }},
    {"chain_privacy",
     {
         {"en", "those providers learn which ulvo names you look up. The request rides the tunnel and reaches them "
                "from the node, not from you, so nobody in your country sees it — but the node already carries all "
                "your traffic, while a provider did not. This trades less trust in the node for more disclosure to "
                "a company you had no dealings with."},
         {"ru", "эти провайдеры узнают, какие имена ulvo вы ищете. Запрос идёт через туннель и приходит к ним от "
                "узла, а не от вас, поэтому в вашей стране его никто не видит — но узел и так передаёт весь ваш "
                "трафик, а провайдер — нет. Это меньшее доверие к узлу в обмен на большую открытость перед "
                "компанией, с которой вы не имели никаких дел."},
         {"de", "diese Anbieter erfahren, welche ulvo-Namen Sie nachschlagen. Die Anfrage läuft durch den Tunnel "
                "und erreicht sie vom Knoten aus, nicht von Ihnen, daher sieht sie niemand in Ihrem Land — aber der "
                "Knoten trägt ohnehin schon Ihren gesamten Verkehr, ein Anbieter dagegen nicht. Das tauscht weniger "
                "Vertrauen in den Knoten gegen mehr Offenlegung gegenüber einer Firma, mit der Sie nie zu tun "
                "hatten."},
         {"es", "esos proveedores se enteran de qué nombres ulvo consultas. La petición viaja por el túnel y les "
                "llega desde el nodo, no desde ti, así que nadie en tu país la ve — pero el nodo ya lleva todo tu "
                "tráfico, mientras que un proveedor no. Esto cambia menos confianza en el nodo por más exposición "
                "ante una empresa con la que no tenías ningún trato."},
         {"pl", "ci dostawcy dowiadują się, jakie nazwy ulvo sprawdzasz. Zapytanie idzie tunelem i dociera do nich "
                "z węzła, nie od ciebie, więc nikt w twoim kraju go nie widzi — ale węzeł i tak przenosi cały twój "
                "ruch, a dostawca nie. To zamiana mniejszego zaufania do węzła na większe ujawnienie firmie, z którą "
                "nie miałeś nic wspólnego."},
         {"cs", "tito poskytovatelé se dozvědí, která jména ulvo vyhledáváte. Požadavek jde tunelem a dorazí k nim "
                "z uzlu, ne od vás, takže ho nikdo ve vaší zemi nevidí — ale uzel už přenáší veškerý váš provoz, "
                "kdežto poskytovatel ne. Tím se menší důvěra v uzel vyměňuje za větší odhalení firmě, se kterou jste "
                "nikdy neměli nic společného."},
     }},
    {"chain_single_endpoint",
     {
         {"en", "reading pins from the chain via ONE RPC endpoint — no cross-check. That provider alone cannot "
                "impersonate a site (the address still comes from the node), but it can refuse you one, and it is "
                "a single party to trust. Configure a second, independent endpoint to get the agreement check."},
         {"ru", "пины читаются из блокчейна через ОДНУ точку RPC — без перекрёстной проверки. Этот провайдер в "
                "одиночку не может выдать себя за сайт (адрес по-прежнему приходит от узла), но может отказать вам в "
                "нём, и это единственная сторона, которой приходится доверять. Добавьте вторую, независимую точку, "
                "чтобы получить проверку согласия."},
         {"de", "Pins werden über EINEN RPC-Endpunkt aus der Blockchain gelesen — ohne Gegenprüfung. Dieser "
                "Anbieter allein kann keine Seite vortäuschen (die Adresse kommt weiterhin vom Knoten), aber er kann "
                "Ihnen eine verweigern, und er ist eine einzelne Partei, der Sie vertrauen müssen. Richten Sie einen "
                "zweiten, unabhängigen Endpunkt ein, um die Übereinstimmungsprüfung zu erhalten."},
         {"es", "se leen los pines de la blockchain a través de UN solo punto de acceso RPC — sin verificación "
                "cruzada. Ese proveedor por sí solo no puede suplantar un sitio (la dirección sigue viniendo del "
                "nodo), pero sí puede negarte uno, y es una única parte en la que confiar. Configura un segundo punto "
                "de acceso independiente para obtener la comprobación de acuerdo."},
         {"pl", "odczyt pinów z blockchaina przez JEDEN punkt końcowy RPC — bez kontroli krzyżowej. Ten dostawca "
                "sam nie może podszyć się pod stronę (adres nadal pochodzi z węzła), ale może ci jej odmówić i jest "
                "jedną stroną, której trzeba ufać. Skonfiguruj drugi, niezależny punkt końcowy, aby uzyskać "
                "sprawdzanie zgodności."},
         {"cs", "čtení pinů z blockchainu přes JEDEN koncový bod RPC — bez křížové kontroly. Tento poskytovatel "
                "sám nemůže podvrhnout web (adresa dál přichází z uzlu), ale může vám ho odepřít a je jedinou "
                "stranou, které je třeba věřit. Nastavte druhý, nezávislý koncový bod, abyste získali kontrolu "
                "shody."},
     }},
    {"dropped_zones",
     {
         {"en", "public-suffix filter: dropped {zones} — the authority is not constrained to it "
                "(docs/admin-zone-list.md §3)"},
         {"ru", "фильтр публичных суффиксов: отброшено {zones} — удостоверяющий центр этим не ограничен "
                "(docs/admin-zone-list.md §3)"},
         {"de", "Public-Suffix-Filter: {zones} verworfen — die Zertifizierungsstelle ist nicht darauf beschränkt "
                "(docs/admin-zone-list.md §3)"},
         {"es", "filtro de sufijos públicos: descartado {zones} — la autoridad no queda restringida a ello "
                "(docs/admin-zone-list.md §3)"},
         {"pl", "filtr sufiksów publicznych: odrzucono {zones} — urząd certyfikacji nie jest do tego ograniczony "
                "(docs/admin-zone-list.md §3)"},
         {"cs", "filtr veřejných sufixů: vyřazeno {zones} — certifikační autorita na to není omezena "
                "(docs/admin-zone-list.md §3)"},
     }},
    {"zones_one",
     {
         {"en", " — currently just {zones} —"},
         {"ru", " (сейчас только {zones})"},
         {"de", " (derzeit nur {zones})"},
         {"es", " (ahora solo {zones})"},
         {"pl", " (obecnie tylko {zones})"},
         {"cs", " (nyní jen {zones})"},
     }},
    {"zones_many",
     {
         {"en", " — currently {zones} —"},
         {"ru", " (сейчас {zones})"},
         {"de", " (derzeit {zones})"},
         {"es", " (ahora {zones})"},
         {"pl", " (obecnie {zones})"},
         {"cs", " (nyní {zones})"},
     }},
    {"zones_and",
     {
         {"en", "and"},
         {"ru", "и"},
         {"de", "und"},
         {"es", "y"},
         {"pl", "i"},
         {"cs", "a"},
     }},
};

std::string ProseLang(std::string_view code) { return base::NormalizeLang(code); }

std::string say(std::string_view key, std::string_view lang) {
  auto row = certProse.find(key);
  if (row == certProse.end()) return {};
  const auto& texts = row->second;
  if (auto t = texts.find(ProseLang(lang)); t != texts.end() && !t->second.empty()) return std::string(t->second);
  auto en = texts.find("en");
  return en == texts.end() ? std::string() : std::string(en->second);
}

}  // namespace tavro::altls
