// The name report: everything the running bridge knows about one name, for a
// user interface outside the bridge (the toolbar extension reads its JSON
// form from the check page's host).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavro::altls {

class Service;

struct NameReport {
  std::string Name;
  bool InZone = false;
  bool Local = false;
  bool Known = false;
  bool Verified = false;
  std::string Problem;
  // The latest refusal's explanation: its Kind, and its headline in the
  // language the report was asked in.
  std::string ProblemKind;
  std::string ProblemTitle;
  std::vector<std::string> Keys;
  std::string CheckedAt;
  std::string RecordLink;
  std::string RecordHex;
  std::string RecordText;
  std::string Addr;
  std::string AddrHex;
  std::string AddrText;
  std::string AddrOwner;
  int Agree = 0;
  int Providers = 0;
  std::vector<std::string> ProviderHosts;
  std::string Registry;
  std::string RegistryLink;
  std::string Authority;
  std::string CheckURL;
};

// Everything the service's run knows about the name or URL; never fails, what
// is unknown stays empty.
NameReport NameInfo(const Service& svc, std::string_view name);

// The JSON form, its keys in the order of the record's fields: "name",
// "in_zone", "known" and "verified" always; the other keys only when their
// value is not empty, false or zero.
nlohmann::ordered_json ToJSON(const NameReport& r);
// ToJSON as text. Names and record texts come from outside and may hold any
// bytes: a sequence that is not UTF-8 is written as U+FFFD, so the text is
// valid JSON whatever the report holds.
std::string ToJSONText(const NameReport& r);

// The host a name or URL refers to: with "://" the URL's host (the part
// between "://", past any user part, and the first "/", "?" or "#"; the whole
// text when it cannot be a URL), else the text up to the first "/", "?" or
// "#"; then hostOnly.
std::string nameOfURL(std::string_view text);

}  // namespace tavro::altls
