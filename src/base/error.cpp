#include "base/error.h"

#include <algorithm>

namespace tavro::base {

namespace {
const std::string kEmpty;
const std::vector<const ErrorKind*> kNoKinds;
}  // namespace

Error::Error(const ErrorKind& kind)
    : payload_(std::make_shared<Payload>(Payload{std::string(kind.text()), {&kind}})) {}

Error Error::New(std::string text) { return Make(std::move(text), {}); }

Error Error::Make(std::string text, std::vector<const ErrorKind*> kinds) {
  std::vector<const ErrorKind*> unique;
  for (const ErrorKind* k : kinds) {
    if (k && std::find(unique.begin(), unique.end(), k) == unique.end()) unique.push_back(k);
  }
  Error e;
  e.payload_ = std::make_shared<Payload>(Payload{std::move(text), std::move(unique)});
  return e;
}

const std::string& Error::text() const { return payload_ ? payload_->text : kEmpty; }

const std::vector<const ErrorKind*>& Error::kinds() const {
  return payload_ ? payload_->kinds : kNoKinds;
}

bool Error::Is(const ErrorKind& kind) const {
  const auto& ks = kinds();
  return std::find(ks.begin(), ks.end(), &kind) != ks.end();
}

Error WithKind(const ErrorKind& kind, const Error& err) {
  if (!err) return err;
  std::vector<const ErrorKind*> ks{&kind};
  ks.insert(ks.end(), err.kinds().begin(), err.kinds().end());
  return Error::Make(err.text(), std::move(ks));
}

}  // namespace tavro::base
