/*
 * Builds immutable, shareable error payloads: a bare kind reuses one payload cached in the kind,
 * while other errors get a fresh one through Make, which filters the kinds.
 */
#include "base/error.h"

#include <algorithm>

namespace tavro::base {

namespace {
// The accessors return references, so the no-error case needs objects that outlive the call.
const std::string kEmpty;
const std::vector<const ErrorKind*> kNoKinds;
}  // namespace

Error::Error(const ErrorKind& kind) {
  const Payload* p = kind.bare_.load(std::memory_order_acquire);
  if (!p) {
    auto* fresh = new Payload{std::string(kind.text()), {&kind}};
    // Threads may race to publish; a loser's failed exchange loads the winner's payload into p, so
    // it deletes its own and uses that.
    if (kind.bare_.compare_exchange_strong(p, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      p = fresh;
    } else {
      delete fresh;
    }
  }
  // Shared without ownership (no reference count): the kind keeps it.
  payload_ = std::shared_ptr<const Payload>(std::shared_ptr<const Payload>(), p);
}

Error Error::New(std::string text) { return Make(std::move(text), {}); }

Error Error::Make(std::string text, std::vector<const ErrorKind*> kinds) {
  std::vector<const ErrorKind*> unique;
  for (const ErrorKind* k : kinds) {
    // Keeps the first occurrence, so order survives: A, B, A becomes A, B.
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
