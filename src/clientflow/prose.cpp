#include "clientflow/prose.h"

#include <algorithm>
#include <map>

#include "base/lang.h"

namespace tavro::clientflow {

namespace {

// Must match the marker in the consent texts letter for letter; a translation that spells it
// otherwise would show the marker to the user and no hosts.
constexpr std::string_view kHostsPlaceholder = "{hosts}";

using Table = std::map<std::string, std::vector<std::string>, std::less<>>;

// The marker stands in the fourth of the five paragraphs in each language. The table is built on
// the first call and lives until the program ends, so references into it stay valid between calls.
const Table& consentLines() {
  static const Table table{
      {"en",
       {"Tavro Browser opens Tavro Internet sites straight from this device. That has three prices:",
        "1. The site sees your real address.",
        "2. Your network can see which Tavro Internet sites you open: the name travels in the clear when the "
        "connection starts.",
        "3. The blockchain providers the browser asks ({hosts}) see which names you look up, from your real address.",
        "It is not a way around censorship: on networks that block unknown names it does not work, and the browser "
        "will say so."}},
      {"ru",
       {"Tavro Браузер открывает сайты Tavro Интернета прямо с этого устройства. У этого три цены:",
        "1. Сайт видит ваш настоящий адрес.",
        "2. Ваша сеть может видеть, какие сайты Tavro Интернета вы открываете: имя передаётся открытым текстом в "
        "начале соединения.",
        "3. Провайдеры блокчейна, к которым обращается браузер ({hosts}), видят, какие имена вы ищете, и видят ваш "
        "настоящий адрес.",
        "Это не способ обойти цензуру: в сетях, которые блокируют незнакомые имена, это не работает, и браузер так "
        "и скажет."}},
      {"de",
       {"Tavro Browser öffnet Seiten des Tavro Internet direkt von diesem Gerät aus. Das hat drei Preise:",
        "1. Die Seite sieht Ihre echte Adresse.",
        "2. Ihr Netzwerk kann sehen, welche Seiten des Tavro Internet Sie öffnen: Der Name wird beim "
        "Verbindungsaufbau im Klartext übertragen.",
        "3. Die Blockchain-Anbieter, die der Browser fragt ({hosts}), sehen, welche Namen Sie nachschlagen, und zwar "
        "von Ihrer echten Adresse aus.",
        "Es ist kein Weg um Zensur herum: In Netzwerken, die unbekannte Namen sperren, funktioniert es nicht, und "
        "der Browser sagt das auch."}},
      {"es",
       {"Tavro Browser abre los sitios de Tavro Internet directamente desde este dispositivo. Eso tiene tres precios:",
        "1. El sitio ve tu dirección real.",
        "2. Tu red puede ver qué sitios de Tavro Internet abres: el nombre viaja sin cifrar al iniciarse la conexión.",
        "3. Los proveedores de blockchain a los que pregunta el navegador ({hosts}) ven qué nombres buscas, desde tu "
        "dirección real.",
        "No es una forma de eludir la censura: en redes que bloquean nombres desconocidos no funciona, y el "
        "navegador lo dirá."}},
      {"pl",
       {"Przeglądarka Tavro otwiera strony Internetu Tavro bezpośrednio z tego urządzenia. Ma to trzy ceny:",
        "1. Strona widzi Twój prawdziwy adres.",
        "2. Twoja sieć może zobaczyć, które strony Internetu Tavro otwierasz: nazwa jest przesyłana jawnym tekstem "
        "na początku połączenia.",
        "3. Dostawcy blockchaina, których pyta przeglądarka ({hosts}), widzą, jakie nazwy sprawdzasz, i to z Twojego "
        "prawdziwego adresu.",
        "To nie jest sposób na obejście cenzury: w sieciach, które blokują nieznane nazwy, to nie działa, a "
        "przeglądarka o tym powie."}},
      {"cs",
       {"Prohlížeč Tavro otevírá stránky Tavro Internetu přímo z tohoto zařízení. Má to tři ceny:",
        "1. Stránka vidí vaši skutečnou adresu.",
        "2. Vaše síť může vidět, které stránky Tavro Internetu otevíráte: název putuje nešifrovaně při navazování "
        "spojení.",
        "3. Poskytovatelé blockchainu, kterých se prohlížeč ptá ({hosts}), vidí, jaká jména vyhledáváte, a to z vaší "
        "skutečné adresy.",
        "Není to způsob, jak obejít cenzuru: v sítích, které blokují neznámá jména, to nefunguje, a prohlížeč to "
        "řekne."}},
  };
  return table;
}

// The first of each pair agrees, the second declines; swapping them in one language would turn a
// refusal into consent there.
const std::map<std::string, std::pair<std::string, std::string>, std::less<>>& consentButtons() {
  static const std::map<std::string, std::pair<std::string, std::string>, std::less<>> table{
      {"en", {"Switch on", "Not now"}},   {"ru", {"Включить", "Не сейчас"}},
      {"de", {"Einschalten", "Nicht jetzt"}}, {"es", {"Activar", "Ahora no"}},
      {"pl", {"Włącz", "Nie teraz"}},     {"cs", {"Zapnout", "Teď ne"}},
  };
  return table;
}

// The note has to agree with what the stored settings do: piecesFor hands out the same numbers for
// the automatic mode as for "on", which is what the text says about the numbers below.
const std::map<std::string, std::string, std::less<>>& piecesNotes() {
  static const std::map<std::string, std::string, std::less<>> table{
      {"en",
       "For networks that cut a connection after its first few kilobytes: each file is fetched in pieces, every "
       "piece on its own connection, and handed to the browser whole. Leave it off where sites load normally — it "
       "only adds handshakes there. Works for http:// and padlocked https:// sites, not for those opened with a "
       "certificate warning. The numbers below apply to the automatic mode as well — it chooses WHEN to fetch in "
       "pieces, not how big they are. There the parallel count is a ceiling rather than a setting: the app starts "
       "with one connection and works up towards it until the network objects."},
      {"ru",
       "Для сетей, которые обрывают соединение после первых нескольких килобайт: каждый файл загружается по "
       "частям, каждая часть — по своему соединению, и передаётся браузеру целиком. Не включайте там, где сайты "
       "открываются нормально, — там это лишь добавляет рукопожатий. Работает для сайтов http:// и https:// с "
       "замком, но не для открытых с предупреждением о сертификате. Числа ниже действуют и в автоматическом "
       "режиме — он выбирает, КОГДА загружать по частям, а не их размер. Там число параллельных частей — потолок, "
       "а не настройка: приложение начинает с одного соединения и поднимается к нему, пока сеть не начнёт "
       "возражать."},
      {"de",
       "Für Netzwerke, die eine Verbindung nach den ersten paar Kilobyte kappen: Jede Datei wird in Stücken "
       "geholt, jedes Stück über eine eigene Verbindung, und dem Browser als Ganzes übergeben. Lassen Sie es aus, "
       "wo Seiten normal laden — dort kostet es nur zusätzliche Handshakes. Funktioniert für http:// und https://"
       "-Seiten mit Schloss, nicht für solche, die mit einer Zertifikatswarnung geöffnet wurden. Die Zahlen unten "
       "gelten auch für den automatischen Modus — er entscheidet, WANN in Stücken geholt wird, nicht wie groß sie "
       "sind. Dort ist die Zahl paralleler Stücke eine Obergrenze statt einer Einstellung: Die App beginnt mit einer "
       "Verbindung und arbeitet sich zu ihr hoch, bis das Netzwerk sich wehrt."},
      {"es",
       "Para redes que cortan una conexión tras sus primeros kilobytes: cada archivo se descarga en trozos, cada "
       "trozo por su propia conexión, y se entrega entero al navegador. Déjalo desactivado donde los sitios cargan "
       "con normalidad: allí solo añade negociaciones. Funciona con sitios http:// y https:// con candado, no con "
       "los abiertos con una advertencia de certificado. Los números de abajo también valen para el modo "
       "automático: este elige CUÁNDO descargar en trozos, no de qué tamaño. Allí el número de trozos en paralelo "
       "es un techo más que un ajuste: la aplicación empieza con una conexión y sube hacia él hasta que la red se "
       "opone."},
      {"pl",
       "Dla sieci, które zrywają połączenie po pierwszych kilku kilobajtach: każdy plik jest pobierany w "
       "kawałkach, każdy kawałek przez osobne połączenie, i przekazywany przeglądarce w całości. Zostaw to "
       "wyłączone tam, gdzie strony ładują się normalnie — tam dodaje tylko uzgadniania połączeń. Działa dla stron "
       "http:// i https:// z kłódką, nie dla tych otwartych z ostrzeżeniem o certyfikacie. Poniższe liczby dotyczą "
       "też trybu automatycznego — wybiera on, KIEDY pobierać w kawałkach, a nie jak duże są kawałki. Tam liczba "
       "równoległych kawałków to pułap, a nie ustawienie: aplikacja zaczyna od jednego połączenia i dochodzi do "
       "niego, dopóki sieć nie zaprotestuje."},
      {"cs",
       "Pro sítě, které přeruší spojení po prvních několika kilobajtech: každý soubor se stahuje po částech, každá "
       "část vlastním spojením, a prohlížeči se předá celý. Kde se stránky načítají normálně, nechte to vypnuté — "
       "tam to jen přidává navazování spojení. Funguje pro stránky http:// a https:// se zámkem, ne pro ty "
       "otevřené s varováním o certifikátu. Čísla níže platí i pro automatický režim — ten volí, KDY stahovat po "
       "částech, ne jak velké části jsou. Tam je počet souběžných částí strop, nikoli nastavení: aplikace začne s "
       "jedním spojením a postupně k němu stoupá, dokud se síť nebrání."},
  };
  return table;
}

// Shown after the decline button: nothing was set up, and how to switch on.
// "{agree}" is the agree button's label in the same language.
const std::map<std::string, std::string, std::less<>>& declinedNotes() {
  static const std::map<std::string, std::string, std::less<>> table{
      {"en", "Tavro Browser stays off and has set nothing up. To switch it on later, start Tavro Browser again and "
             "choose “{agree}”."},
      {"ru", "Tavro Браузер остаётся выключенным и ничего не настроил. Чтобы включить его позже, снова запустите "
             "Tavro Браузер и выберите «{agree}»."},
      {"de", "Tavro Browser bleibt aus und hat nichts eingerichtet. Um ihn später einzuschalten, starten Sie Tavro "
             "Browser erneut und wählen Sie „{agree}“."},
      {"es", "Tavro Browser sigue desactivado y no ha configurado nada. Para activarlo más tarde, vuelve a abrir "
             "Tavro Browser y elige «{agree}»."},
      {"pl", "Przeglądarka Tavro pozostaje wyłączona i niczego nie skonfigurowała. Aby włączyć ją później, uruchom "
             "ponownie Przeglądarkę Tavro i wybierz „{agree}”."},
      {"cs", "Prohlížeč Tavro zůstává vypnutý a nic nenastavil. Chcete-li ho zapnout později, spusťte Prohlížeč "
             "Tavro znovu a zvolte „{agree}“."},
  };
  return table;
}

// Returns a view into s, so the result is valid only as long as the text behind s. Without sep the
// whole of s comes back, which lets calls be chained for separators that may be absent.
std::string_view cutAt(std::string_view s, char sep) {
  size_t i = s.find(sep);
  return i == std::string_view::npos ? s : s.substr(0, i);
}

// Only s is lowered, so prefix must be given in lower case. The cast matters because std::tolower
// is undefined for negative char values, which bytes above 127 can be.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string Lang(std::string_view code) { return base::NormalizeLang(code); }

// The text has to go through fillHosts before it is shown.
const std::vector<std::string>& browserConsentLines(std::string_view lang) {
  return consentLines().find(Lang(lang))->second;
}

std::pair<std::string, std::string> BrowserConsentButtons(std::string_view lang) {
  return consentButtons().find(Lang(lang))->second;
}

std::string BrowserDeclined(std::string_view lang) {
  std::string text = declinedNotes().find(Lang(lang))->second;
  constexpr std::string_view placeholder = "{agree}";
  text.replace(text.find(placeholder), placeholder.size(), BrowserConsentButtons(lang).first);
  return text;
}

std::string PiecesNote(std::string_view lang) { return piecesNotes().find(Lang(lang))->second; }

// Gives exactly one entry per URL, repeated hosts included, so front() is valid on the result for
// a single URL. Example: behind the scheme, u:p@node:8545/k?x is cut to u:p@node:8545 and then to
// node:8545. Nothing is validated: a text without a scheme is cut the same way from its first
// character.
std::vector<std::string> hostsOf(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  out.reserve(urls.size());
  for (std::string_view u : urls) {
    if (startsWithNoCase(u, "https://")) {
      u.remove_prefix(8);
    } else if (startsWithNoCase(u, "http://")) {
      u.remove_prefix(7);
    }
    // The authority ends at the path, the query or the fragment.
    u = cutAt(cutAt(cutAt(u, '/'), '?'), '#');
    // Credentials in a URL are never shown.
    if (size_t at = u.rfind('@'); at != std::string_view::npos) u.remove_prefix(at + 1);
    // The path was cut off before the search for "@", so one inside the path cannot be mistaken
    // for the end of the credentials. The last "@" counts, because a password may hold one itself.
    out.emplace_back(u);
  }
  return out;
}

// With the hosts a and b, "ask ({hosts})" becomes "ask (a, b)". An empty list leaves "ask ()": the
// marker is still removed.
std::vector<std::string> fillHosts(const std::vector<std::string>& lines, const std::vector<std::string>& hosts) {
  std::string joined;
  for (const auto& h : hosts) joined += (joined.empty() ? "" : ", ") + h;
  // A copy, since the paragraphs of the static table are shared by later calls and must keep their
  // marker.
  std::vector<std::string> out = lines;
  for (auto& line : out) {
    // The search resumes behind the inserted hosts, not at them. Otherwise a host text that itself
    // holds the marker would be replaced again and again without end.
    for (size_t at = line.find(kHostsPlaceholder); at != std::string::npos;
         at = line.find(kHostsPlaceholder, at + joined.size())) {
      line.replace(at, kHostsPlaceholder.size(), joined);
    }
  }
  return out;
}

}  // namespace tavro::clientflow
