#include "clientflow/stored.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "altls/lookup/chainpins.h"
#include "base/gofmt.h"
#include "base/statefile.h"
#include "clientflow/prose.h"
#include "base/atomicfile.h"

namespace tavro::clientflow {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string join(std::string_view dir, std::string_view file) { return (fs::path(dir) / file).string(); }

base::Error errnoError(std::string_view op, const std::string& path, int err) {
  return base::Errorf("%s %s: %s", op, path, std::strerror(err));
}

// mkdir -p with 0700 for every directory it creates; existing ones are left
// as they are.
base::Error makeDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Errorf("mkdir %s: not a directory", dir.string());
  }
  // The parent comes first, since mkdir creates one level only. The comparison ends the recursion
  // at the root, whose parent path is the root itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (base::Error err = makeDirs(dir.parent_path())) return err;
  }
  // EEXIST covers another process creating the directory between stat and mkdir, which is as good
  // as creating it here.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errnoError("mkdir", dir.string(), errno);
  return {};
}

base::Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError("remove", path, errno);
  return {};
}

// Reads a stored JSON object; `status` Missing when there is no file,
// Damaged when it is not a small regular file holding a JSON object, Refused
// when another user may have put it there.
StoredRead readObject(const std::string& path, json& out) {
  StoredRead r;
  r.path = path;
  base::StateFile file = base::ReadStateFile(path);
  switch (file.status) {
    case base::StateFile::Missing:
      return r;
    case base::StateFile::Damaged:
    case base::StateFile::Refused:
      r.status = file.status == base::StateFile::Damaged ? StoredRead::Damaged : StoredRead::Refused;
      r.problem = std::move(file.problem);
      return r;
    case base::StateFile::Fine:
      break;
  }
  json doc = json::parse(file.text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    r.status = StoredRead::Damaged;
    r.problem = file.text.empty() ? "empty file" : "not JSON";
    return r;
  }
  if (!doc.is_object()) {
    r.status = StoredRead::Damaged;
    r.problem = "not a JSON object";
    return r;
  }
  out = std::move(doc);
  r.status = StoredRead::Fine;
  return r;
}

// An integer member: absent keeps `out`; a value of another type (a fraction,
// a text, a number beyond 64 bits) is damage.
bool intMember(const json& obj, const char* key, int64_t& out, StoredRead& r) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (it->is_number_integer()) {
    // The parser keeps non-negative numbers as unsigned. 9223372036854775808 fits there but not in
    // int64_t, so it becomes the largest int64_t instead of turning negative; from
    // 18446744073709551616 on the parser yields a floating-point number, which is damage.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      out = std::numeric_limits<int64_t>::max();
    } else {
      out = it->get<int64_t>();
    }
    return true;
  }
  r.status = StoredRead::Damaged;
  r.problem = base::Sprintf("%q is not an integer", key);
  return false;
}

// A plain cast would wrap: with a 32-bit int, 5000000000 would become 705032704 rather than
// 2147483647.
int clampInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

struct piecesJSON {
  int64_t size = 0;
  int64_t parallel = 0;
  int64_t delayMs = 0;
  std::string mode;
};

std::pair<piecesJSON, StoredRead> readPieces(std::string_view stateDir) {
  piecesJSON p;
  json doc;
  StoredRead r = readObject(join(stateDir, kDirectPiecesFile), doc);
  if (r.status != StoredRead::Fine) return {p, r};
  // Stops at the first bad member. The numbers read before it stay in p, so callers must look at
  // the status before using p.
  if (!intMember(doc, "size", p.size, r) || !intMember(doc, "parallel", p.parallel, r) ||
      !intMember(doc, "delay_ms", p.delayMs, r)) {
    return {p, r};
  }
  if (auto it = doc.find("mode"); it != doc.end()) {
    if (!it->is_string()) {
      r.status = StoredRead::Damaged;
      r.problem = "\"mode\" is not a string";
      return {p, r};
    }
    p.mode = it->get<std::string>();
  }
  return {p, r};
}

// Stored numbers as the choice they stand for (Pieces::Chosen). The
// milliseconds are bounded first: they could overflow a duration.
altls::Pieces chosen(int64_t size, int64_t parallel, int64_t delayMs) {
  const int64_t maxMs = std::chrono::duration_cast<std::chrono::milliseconds>(altls::MaxPieceDelay).count();
  return altls::Pieces{size, parallel, std::chrono::milliseconds(std::clamp<int64_t>(delayMs, 0, maxMs))}.Chosen();
}

std::string trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

base::Error ErrInvalidArgument() { return base::Error::New("invalid argument"); }

base::Error writeFileWhole(const std::string& path, std::string_view data) {
  fs::path target(path);
  fs::path dir = target.parent_path();
  if (base::Error err = makeDirs(dir)) return err;

  std::string tmpl = (dir.empty() ? fs::path(".") : dir).string() + "/." + target.filename().string() + ".XXXXXX";
  if (auto failed = base::ReplaceFileAtomic(path, data, std::move(tmpl))) {
    const std::string_view op = failed->step == "create" ? std::string_view("create a temporary file for") : failed->step;
    return errnoError(op, path, failed->errnum);
  }
  // Make the rename itself durable; a failure here leaves a complete file.
  if (int dfd = ::open((dir.empty() ? fs::path(".") : dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// ---- consent --------------------------------------------------------------

bool DirectOn(std::string_view stateDir) {
  if (stateDir.empty()) return false;
  base::StateFile marker = base::ReadStateFile(join(stateDir, kDirectFile));
  return marker.fine() && trimmed(marker.text) == "1";
}

base::Error SetDirect(std::string_view stateDir, bool on) {
  if (stateDir.empty()) return ErrInvalidArgument();
  const std::string path = join(stateDir, kDirectFile);
  if (!on) return removeFile(path);
  return writeFileWhole(path, "1");
}

// ---- chain providers ------------------------------------------------------

base::Error checkProviderList(const std::vector<std::string>& rpcs) {
  // Counted first: a longer list is refused whole whatever it holds (with an
  // entry twice it would be refused anyway), so its length alone decides.
  if (rpcs.size() > altls::maxProviders) return base::Errorf("more than %d", altls::maxProviders);
  for (const auto& url : rpcs) {
    // One entry must read back as exactly itself: no separators inside, a
    // URL the settings page would take.
    auto parsed = altls::ParseProviders(url);
    if (!parsed) return parsed.error();
    if (parsed->size() != 1 || parsed->front() != url) return base::Error::New(url);
  }
  if (auto distinct = altls::distinctProviders(rpcs); !distinct.repeated.empty()) {
    return base::Errorf("%s is listed twice", distinct.repeated.front());
  }
  return {};
}

StoredChain readDirectChain(std::string_view stateDir) {
  StoredChain c;
  if (stateDir.empty()) return c;
  json doc;
  c.read = readObject(join(stateDir, kDirectChainFile), doc);
  if (c.read.status != StoredRead::Fine) return c;
  auto damaged = [&](std::string problem) {
    c.rpcs.clear();
    c.agree = 0;
    c.read.status = StoredRead::Damaged;
    c.read.problem = std::move(problem);
    return c;
  };
  if (auto it = doc.find("rpcs"); it != doc.end()) {
    if (!it->is_array()) return damaged("\"rpcs\" is not a list");
    for (const auto& v : *it) {
      if (!v.is_string()) return damaged("\"rpcs\" holds something other than a text");
      c.rpcs.push_back(v.get<std::string>());
    }
  }
  int64_t agree = 0;
  if (!intMember(doc, "agree", agree, c.read)) return damaged(c.read.problem);
  c.agree = clampInt(agree);
  // A list that would let one provider count twice, or that the settings
  // page would refuse, is not used. The reason names hosts only: a URL may
  // carry an access key, and the reason goes to the log.
  if (checkProviderList(c.rpcs)) {
    if (c.rpcs.size() > altls::maxProviders) return damaged(base::Sprintf("more than %d providers", altls::maxProviders));
    for (const auto& url : c.rpcs) {
      if (checkProviderList({url})) return damaged(base::Sprintf("%q is not a provider URL", hostsOf({url}).front()));
    }
    const std::string twice = altls::distinctProviders(c.rpcs).repeated.front();
    return damaged(base::Sprintf("%s is listed twice", hostsOf({twice}).front()));
  }
  return c;
}

std::tuple<std::vector<std::string>, int, bool> LoadDirectChain(std::string_view stateDir) {
  StoredChain c = readDirectChain(stateDir);
  if (!c.found()) return {{}, 0, false};
  return {std::move(c.rpcs), c.agree, true};
}

base::Error SaveDirectChain(std::string_view stateDir, const std::vector<std::string>& rpcs, int agree) {
  if (stateDir.empty()) return ErrInvalidArgument();
  const std::string path = join(stateDir, kDirectChainFile);
  // An empty list means going back to no stored choice, so the file is deleted.
  if (rpcs.empty()) return removeFile(path);
  if (base::Error err = checkProviderList(rpcs)) return err;
  ojson doc;
  doc["rpcs"] = rpcs;
  doc["agree"] = agree;
  return writeFileWhole(path, doc.dump());
}

// ---- pieces ---------------------------------------------------------------

StoredRead readPiecesFile(std::string_view stateDir) {
  if (stateDir.empty()) return {};
  return readPieces(stateDir).second;
}

std::string LoadPiecesMode(std::string_view stateDir) {
  if (stateDir.empty()) return "auto";
  auto [p, r] = readPieces(stateDir);
  if (r.status != StoredRead::Fine) return "auto";
  if (p.mode == "on" || p.mode == "off" || p.mode == "auto") return p.mode;
  // A file with numbers but no mode counts as switched on: a size of 4096 alone gives "on", a size
  // of 0 "auto".
  if (p.mode.empty()) return p.size > 0 ? "on" : "auto";
  return "auto";
}

altls::Pieces LoadPieces(std::string_view stateDir) {
  if (stateDir.empty()) return {};
  auto [p, r] = readPieces(stateDir);
  if (r.status != StoredRead::Fine || p.size <= 0) return {};
  return chosen(p.size, p.parallel, p.delayMs);
}

base::Error SavePiecesMode(std::string_view stateDir, std::string_view mode, altls::Pieces p) {
  if (stateDir.empty()) return ErrInvalidArgument();
  // The numbers are kept while the mode is "off", so switching back on
  // finds them.
  p = p.Chosen();
  ojson doc;
  doc["size"] = p.Size;
  doc["parallel"] = p.Parallel;
  doc["delay_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(p.Delay).count();
  if (!mode.empty()) doc["mode"] = std::string(mode);
  std::string text;
  try {
    text = doc.dump();
  } catch (const nlohmann::json::exception&) {
    return base::Errorf("the piece mode %q is not valid text", mode);
  }
  return writeFileWhole(join(stateDir, kDirectPiecesFile), text);
}

altls::Pieces piecesFor(std::string_view stateDir) {
  if (LoadPiecesMode(stateDir) == "off") return {};
  return LoadPieces(stateDir).Chosen();
}

}  // namespace tavro::clientflow
