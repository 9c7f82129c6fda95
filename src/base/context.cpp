#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace tavro::base {
namespace detail {

struct CancelState {
  std::mutex mu;
  std::atomic<bool> done{false};
  Error err;
  uint64_t next_id = 1;
  // The callbacks registered, oldest first (ids ascend). A context has few at
  // a time, so they are held in place.
  boost::container::small_vector<std::pair<uint64_t, std::move_only_function<void()>>, 2> callbacks;
  // The callback being run by Cancel, and on which thread: unregistering it
  // waits until it has finished, so after Reset a callback neither runs nor
  // holds anything it captured.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable running_done;
  Registration parent_reg;  // our registration on the parent's state
  uint64_t timer_id = 0;    // our entry in the deadline timer, 0 when none
  std::weak_ptr<CancelState> self;

  void Cancel(const Error& why);
  Registration Add(std::move_only_function<void()> fn);
  bool Remove(uint64_t id) {
    std::unique_lock lock(mu);
    auto it = std::find_if(callbacks.begin(), callbacks.end(), [id](const auto& c) { return c.first == id; });
    if (it != callbacks.end()) {
      callbacks.erase(it);
      return true;
    }
    running_done.wait(lock, [&] { return running_id != id || running_thread == std::this_thread::get_id(); });
    return false;
  }
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  // The nearest cancellable state, this node's own or an ancestor's (which
  // the chain of parents keeps); null = never done.
  CancelState* cancel = nullptr;
  std::optional<Clock::time_point> deadline;
  const void* key = nullptr;
  std::any value;
};

// A cancellable context's node and its state, made in one allocation.
struct CancelNode {
  ContextNode node;
  CancelState state;
};

// One thread for all deadlines, like a runtime timer wheel: it cancels each
// context whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static auto* timer = new DeadlineTimer();  // lives for the whole process
    return *timer;
  }

  uint64_t Schedule(Clock::time_point when, std::weak_ptr<CancelState> state) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    by_time_.emplace(std::make_pair(when, id), std::move(state));
    by_id_.emplace(id, when);
    cv_.notify_one();
    return id;
  }

  void Unschedule(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    by_time_.erase(std::make_pair(it->second, id));
    by_id_.erase(it);
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (by_time_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = by_time_.begin();
      auto now = Clock::now();
      if (first->first.first > now) {
        // Copied: Unschedule may erase the entry while we wait.
        const Clock::time_point when = first->first.first;
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<CancelState> weak = std::move(first->second);
      by_id_.erase(first->first.second);
      by_time_.erase(first);
      lock.unlock();
      if (auto s = weak.lock()) s->Cancel(Error(ErrDeadlineExceeded));
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_id_ = 1;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<CancelState>> by_time_;
  std::map<uint64_t, Clock::time_point> by_id_;
};

void CancelState::Cancel(const Error& why) {
  uint64_t timer = 0;
  bool none = false;
  {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_relaxed)) return;
    err = why;
    done.store(true, std::memory_order_release);
    timer = std::exchange(timer_id, 0);
    // Once done, nothing is added any more.
    none = callbacks.empty();
  }
  if (timer) DeadlineTimer::Instance().Unschedule(timer);
  parent_reg.Reset();
  if (none) return;
  // One callback at a time, each destroyed before it counts as finished.
  std::unique_lock lock(mu);
  while (!callbacks.empty()) {
    auto [id, fn] = std::move(callbacks.front());
    callbacks.erase(callbacks.begin());
    running_id = id;
    running_thread = std::this_thread::get_id();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
    running_id = 0;
    running_done.notify_all();
  }
}

Registration CancelState::Add(std::move_only_function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lock(mu);
    id = next_id++;
    if (!done.load(std::memory_order_relaxed)) {
      callbacks.emplace_back(id, std::move(fn));
      return Registration(self, id);
    }
  }
  fn();
  // An id never listed: Reset reports that the callback has run.
  return Registration(self, id);
}

}  // namespace detail

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

bool Registration::Unregister() {
  const uint64_t id = std::exchange(id_, 0);
  auto s = state_.lock();
  state_.reset();
  return s && s->Remove(id);
}

namespace {

// Every background context shares one node.
const std::shared_ptr<const detail::ContextNode>& BackgroundNode() {
  static const auto* node = new std::shared_ptr<const detail::ContextNode>(std::make_shared<detail::ContextNode>());
  return *node;
}

}  // namespace

Context::Context() : node_(BackgroundNode()) {}

std::optional<Clock::time_point> Context::Deadline() const { return node_->deadline; }

bool Context::Done() const {
  return node_->cancel && node_->cancel->done.load(std::memory_order_acquire);
}

Error Context::Err() const {
  if (!Done()) return Error();
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->err;
}

const std::any* Context::Value(const void* key) const {
  for (const detail::ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key && key != nullptr) return &n->value;
  }
  return nullptr;
}

Registration Context::AfterDone(std::move_only_function<void()> fn) const {
  if (!node_->cancel) return Registration();
  return node_->cancel->Add(std::move(fn));
}

void CancelFunc::operator()() {
  if (auto s = std::move(state_)) s->Cancel(Error(ErrCanceled));
}

void SharedCancel::operator()() const {
  if (auto s = state_.lock()) s->Cancel(Error(ErrCanceled));
}

// A cancellable child of `parent`, done when the parent is if `tied`.
std::pair<Context, CancelFunc> WithCancelCause(const Context& parent, std::optional<Clock::time_point> deadline,
                                               bool tied) {
  auto owner = std::make_shared<detail::CancelNode>();
  detail::ContextNode& node = owner->node;
  std::shared_ptr<detail::CancelState> state(owner, &owner->state);
  state->self = state;
  node.parent = parent.node_;
  node.deadline = parent.node_->deadline;
  if (deadline && (!node.deadline || *deadline < *node.deadline)) node.deadline = deadline;
  node.cancel = state.get();
  detail::CancelState* parent_state = tied ? parent.node_->cancel : nullptr;
  if (parent_state) {
    // Runs only while the parent's state runs its callbacks (or at once, when
    // the parent is already done), so the parent is there to ask.
    Registration reg = parent.AfterDone([weak = state->self, parent_state] {
      if (auto s = weak.lock()) {
        Error why;
        {
          std::lock_guard lock(parent_state->mu);
          why = parent_state->err;
        }
        s->Cancel(why);
      }
    });
    std::lock_guard lock(state->mu);
    if (!state->done) state->parent_reg = std::move(reg);
  }
  if (deadline && node.deadline == deadline && !state->done) {
    if (*deadline <= Clock::now()) {
      state->Cancel(Error(ErrDeadlineExceeded));
    } else {
      uint64_t id = detail::DeadlineTimer::Instance().Schedule(*deadline, state);
      std::lock_guard lock(state->mu);
      if (state->done) {
        detail::DeadlineTimer::Instance().Unschedule(id);
      } else {
        state->timer_id = id;
      }
    }
  }
  return {Context(std::shared_ptr<const detail::ContextNode>(owner, &owner->node)), CancelFunc(std::move(state))};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithCancelCause(parent, std::nullopt, true);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return WithCancelCause(parent, deadline, true);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithCancelCause(parent, Clock::now() + timeout, true);
}

std::pair<Context, CancelFunc> WithCancelApart(const Context& parent) {
  return WithCancelCause(parent, parent.Deadline(), false);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = parent.node_;
  node->cancel = parent.node_->cancel;
  node->deadline = parent.node_->deadline;
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

Context WithoutCancel(const Context& parent) {
  // A value-less node whose cancel state is null: values still resolve through
  // the parent chain, but it is never done.
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = parent.node_;
  return Context(std::move(node));
}

}  // namespace tavro::base
