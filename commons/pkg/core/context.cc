#include "commons/pkg/core/context.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace ov {

const Error& ErrCanceled() {
  static const Error err("context canceled", ErrorKind::kCanceled);
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  return err;
}

namespace context_internal {

using TimePoint = std::chrono::steady_clock::time_point;

struct ValueNode {
  std::shared_ptr<const ValueNode> parent;
  const void* typed_key;  // nullptr for text keys
  std::string name;
  std::any value;
};

// One registered callback, owned by its CancelRegistration and linked into the scope's
// list until it runs or is unregistered.
struct CallbackNode {
  std::shared_ptr<CancelState> state;  // keeps the scope alive while registered
  std::move_only_function<void()> fn;
  CallbackNode* prev = nullptr;
  CallbackNode* next = nullptr;
  bool linked = false;
  // While the callback runs: the runner's flag, set when the registration is destroyed
  // from inside the callback, so that the runner no longer touches the node.
  bool* destroyed = nullptr;
};

struct Access {
  static const std::shared_ptr<CancelState>& State(const Context& ctx) {
    return ctx.done_.state_;
  }
  static const std::shared_ptr<const ValueNode>& Values(const Context& ctx) {
    return ctx.values_;
  }
  static Context Make(std::shared_ptr<const ValueNode> values,
                      std::shared_ptr<CancelState> state) {
    Context ctx;
    ctx.values_ = std::move(values);
    ctx.done_ = DoneSignal(std::move(state));
    return ctx;
  }
  static CancelFunc MakeCancel(const std::shared_ptr<CancelState>& state) {
    return CancelFunc(state);
  }
  static CancelRegistration MakeRegistration(std::unique_ptr<CallbackNode> node) {
    return CancelRegistration(std::move(node));
  }
};

// One cancellation scope: the shared state behind WithCancel/WithDeadline contexts.
// A child scope is linked to its parent by an ordinary callback registration, so a
// parent holds no reference to its children: a child unregisters when it ends by
// itself or is destroyed, and the parent's list only ever holds live children.
class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  // `timed`: the scope has a deadline of its own and is queued in the timer (a child
  // that only inherits its parent's deadline is ended by the parent).
  CancelState(std::optional<TimePoint> deadline, bool timed)
      : deadline_(deadline), timed_(timed) {}
  ~CancelState();

  bool IsDone() const { return err_.load(std::memory_order_acquire) != nullptr; }

  std::optional<Error> Err() const {
    const Error* err = err_.load(std::memory_order_acquire);
    if (err == nullptr) return std::nullopt;
    return *err;
  }

  // The (static) error of an ended scope.
  const Error& ErrRef() const { return *err_.load(std::memory_order_acquire); }

  const std::optional<TimePoint>& deadline() const { return deadline_; }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return IsDone(); });
  }

  bool WaitUntil(TimePoint until) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, until, [this] { return IsDone(); });
  }

  // Ends the scope with `err` (one of the static errors) and runs its callbacks (children included) in the order
  // they were registered. False when it had already ended. `from_parent` is set when a
  // parent's callback ends this scope: the link to the parent is then already spent.
  bool Cancel(const Error& err, bool from_parent);

  // Registers `fn`; runs it at once (empty registration) when the scope has ended.
  CancelRegistration Register(std::move_only_function<void()> fn);
  void Unregister(CallbackNode* node);

  // Links this fresh scope below `parent` (nullptr: a root scope that nothing above ends).
  void AttachTo(const std::shared_ptr<CancelState>& parent);

  // Position in the deadline timer's heap; guarded by the timer's mutex.
  static constexpr std::size_t kNotQueued = std::numeric_limits<std::size_t>::max();
  std::size_t heap_index = kNotQueued;

 private:
  void Unlink(CallbackNode* node);

  const std::optional<TimePoint> deadline_;
  const bool timed_;
  std::mutex mu_;
  std::condition_variable cv_;  // signals the end and the end of each running callback
  // Why the scope ended (ErrCanceled or ErrDeadlineExceeded, both static); nullptr
  // while it runs. Set once, under mu_.
  std::atomic<const Error*> err_{nullptr};
  CallbackNode* head_ = nullptr;
  CallbackNode* tail_ = nullptr;
  CallbackNode* running_ = nullptr;
  std::thread::id running_thread_;
  CancelRegistration parent_link_;  // guarded by mu_
};

namespace {

// Runs a user callback. Callbacks must not throw: like std::stop_callback, an exception
// escaping one ends the process rather than leaving the scope half cancelled.
void RunCallback(std::move_only_function<void()>& fn) noexcept { fn(); }

// The process-wide timer that ends deadline scopes: one thread and a min-heap of
// scopes ordered by deadline. A scope leaves the heap when it fires, ends otherwise or
// is destroyed, so the heap only holds scopes that are alive and running.
class DeadlineTimer {
 public:
  // Never destroyed: contexts may still be released during static destruction, and the
  // thread must stay valid until the process ends.
  static DeadlineTimer& Get() {
    alignas(DeadlineTimer) static unsigned char storage[sizeof(DeadlineTimer)];
    static DeadlineTimer* timer = ::new (storage) DeadlineTimer();
    return *timer;
  }

  void Add(CancelState* state) {
    std::lock_guard lock(mu_);
    // Checked under the lock: a scope that ends after this check removes itself (after
    // taking the lock), so no ended scope stays queued.
    if (state->IsDone() || state->heap_index != CancelState::kNotQueued) return;
    state->heap_index = heap_.size();
    heap_.push_back(state);
    SiftUp(state->heap_index);
    if (state->heap_index == 0) cv_.notify_one();
  }

  void Remove(CancelState* state) {
    std::lock_guard lock(mu_);
    RemoveLocked(state);
  }

 private:
  DeadlineTimer() : thread_([this] { Run(); }) {}

  static bool Earlier(const CancelState* a, const CancelState* b) {
    return *a->deadline() < *b->deadline();
  }

  void Place(std::size_t i, CancelState* s) {
    heap_[i] = s;
    s->heap_index = i;
  }

  void SiftUp(std::size_t i) {
    CancelState* s = heap_[i];
    while (i > 0) {
      std::size_t parent = (i - 1) / 2;
      if (!Earlier(s, heap_[parent])) break;
      Place(i, heap_[parent]);
      i = parent;
    }
    Place(i, s);
  }

  void SiftDown(std::size_t i) {
    CancelState* s = heap_[i];
    for (;;) {
      std::size_t child = 2 * i + 1;
      if (child >= heap_.size()) break;
      if (child + 1 < heap_.size() && Earlier(heap_[child + 1], heap_[child])) ++child;
      if (!Earlier(heap_[child], s)) break;
      Place(i, heap_[child]);
      i = child;
    }
    Place(i, s);
  }

  void RemoveLocked(CancelState* state) {
    std::size_t i = state->heap_index;
    if (i == CancelState::kNotQueued) return;
    state->heap_index = CancelState::kNotQueued;
    CancelState* last = heap_.back();
    heap_.pop_back();
    if (last == state) return;
    Place(i, last);
    SiftDown(i);
    SiftUp(last->heap_index);
  }

  void Run() {
    pthread_setname_np(pthread_self(), "ov-ctx-timer");
    std::unique_lock lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      CancelState* top = heap_.front();
      // A copy: the scope may be destroyed while the lock is released in the wait.
      const TimePoint when = *top->deadline();
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      RemoveLocked(top);
      // A scope being destroyed waits for mu_ in its destructor before it is freed, so
      // `top` is still valid here; lock() fails for such a scope and it is skipped.
      std::shared_ptr<CancelState> state = top->weak_from_this().lock();
      lock.unlock();
      if (state) state->Cancel(ErrDeadlineExceeded(), /*from_parent=*/false);
      state.reset();  // may destroy the scope, which takes mu_
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CancelState*> heap_;
  std::thread thread_;  // lives as long as the process
};

}  // namespace

CancelState::~CancelState() {
  // First, before any member goes: the timer may be looking at this scope.
  if (timed_) DeadlineTimer::Get().Remove(this);
  // parent_link_ unregisters from the parent when it is destroyed below.
}

void CancelState::Unlink(CallbackNode* node) {
  (node->prev ? node->prev->next : head_) = node->next;
  (node->next ? node->next->prev : tail_) = node->prev;
  node->prev = node->next = nullptr;
  node->linked = false;
}

bool CancelState::Cancel(const Error& err, bool from_parent) {
  CancelRegistration parent_link;  // released after the lock, see below
  std::unique_lock lock(mu_);
  if (err_.load(std::memory_order_relaxed) != nullptr) return false;
  err_.store(&err, std::memory_order_release);
  if (!from_parent) parent_link = std::move(parent_link_);
  cv_.notify_all();
  while (head_ != nullptr) {
    CallbackNode* node = head_;
    Unlink(node);
    running_ = node;
    running_thread_ = std::this_thread::get_id();
    bool destroyed = false;
    node->destroyed = &destroyed;
    lock.unlock();
    RunCallback(node->fn);
    lock.lock();
    if (!destroyed) node->destroyed = nullptr;
    running_ = nullptr;
    cv_.notify_all();
  }
  lock.unlock();
  if (timed_) DeadlineTimer::Get().Remove(this);
  // Ended on its own: leave the parent's list now rather than when destroyed, so a
  // long-lived parent does not collect finished children. Unregistering may wait for
  // the parent to finish running our link on another thread, which in turn only needs
  // our (released) mutex.
  parent_link.Reset();
  return true;
}

CancelRegistration CancelState::Register(std::move_only_function<void()> fn) {
  std::unique_lock lock(mu_);
  if (IsDone()) {
    lock.unlock();
    RunCallback(fn);
    return CancelRegistration();
  }
  auto node = std::make_unique<CallbackNode>();
  node->state = shared_from_this();
  node->fn = std::move(fn);
  node->prev = tail_;
  (tail_ ? tail_->next : head_) = node.get();
  tail_ = node.get();
  node->linked = true;
  return Access::MakeRegistration(std::move(node));
}

void CancelState::Unregister(CallbackNode* node) {
  std::unique_lock lock(mu_);
  if (node->linked) {
    Unlink(node);
    return;
  }
  if (running_ != node) return;  // already ran
  if (running_thread_ == std::this_thread::get_id()) {
    // Destroyed from inside its own callback: tell the runner to leave the node alone.
    if (node->destroyed != nullptr) *node->destroyed = true;
    return;
  }
  cv_.wait(lock, [this, node] { return running_ != node; });
}

void CancelState::AttachTo(const std::shared_ptr<CancelState>& parent) {
  if (!parent) return;
  if (parent->IsDone()) {
    Cancel(parent->ErrRef(), /*from_parent=*/true);
    return;
  }
  // The parent is alive while it runs its callbacks, so the raw pointer is safe there;
  // the child is held weakly so that the parent never keeps it alive.
  CancelRegistration link = parent->Register(
      [child = weak_from_this(), p = parent.get()] {
        if (auto c = child.lock()) c->Cancel(p->ErrRef(), /*from_parent=*/true);
      });
  std::lock_guard lock(mu_);
  parent_link_ = std::move(link);
}

namespace {

Context ValueChild(const Context& parent, const void* typed_key, std::string name,
                   std::any value) {
  auto node = std::make_shared<ValueNode>(ValueNode{.parent = Access::Values(parent),
                                                    .typed_key = typed_key,
                                                    .name = std::move(name),
                                                    .value = std::move(value)});
  return Access::Make(std::move(node), Access::State(parent));
}

}  // namespace

Context WithTypedValue(const Context& parent, const void* key, std::string_view name,
                       std::any value) {
  return ValueChild(parent, key, std::string(name), std::move(value));
}

}  // namespace context_internal

using context_internal::Access;
using context_internal::CancelState;

// --- CancelRegistration ---

CancelRegistration::CancelRegistration(std::unique_ptr<context_internal::CallbackNode> node)
    : node_(std::move(node)) {}

CancelRegistration::CancelRegistration() noexcept = default;
CancelRegistration::CancelRegistration(CancelRegistration&&) noexcept = default;

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    node_ = std::move(other.node_);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Reset(); }

void CancelRegistration::Reset() {
  if (!node_) return;
  // Keep the scope alive across the node's destruction: the node holds a reference.
  std::shared_ptr<CancelState> state = node_->state;
  state->Unregister(node_.get());
  node_.reset();
}

// --- DoneSignal ---

bool DoneSignal::IsDone() const { return state_ && state_->IsDone(); }

void DoneSignal::Wait() const {
  if (state_) {
    state_->Wait();
    return;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

bool DoneSignal::WaitFor(std::chrono::nanoseconds timeout) const {
  return WaitUntil(std::chrono::steady_clock::now() + timeout);
}

bool DoneSignal::WaitUntil(std::chrono::steady_clock::time_point until) const {
  if (state_) return state_->WaitUntil(until);
  std::this_thread::sleep_until(until);
  return false;
}

// --- CancelFunc ---

void CancelFunc::operator()() const {
  if (auto state = state_.lock()) state->Cancel(ErrCanceled(), /*from_parent=*/false);
}

// --- Context ---

const std::any* Context::Value(std::string_view key) const {
  for (const auto* n = values_.get(); n != nullptr; n = n->parent.get()) {
    if (n->typed_key == nullptr && n->name == key) return &n->value;
  }
  return nullptr;
}

const std::any* Context::FindTyped(const void* key) const {
  for (const auto* n = values_.get(); n != nullptr; n = n->parent.get()) {
    if (n->typed_key == key) return &n->value;
  }
  return nullptr;
}

std::optional<Error> Context::Err() const {
  const auto& state = Access::State(*this);
  return state ? state->Err() : std::nullopt;
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  const auto& state = Access::State(*this);
  return state ? state->deadline() : std::nullopt;
}

CancelRegistration Context::OnCancel(std::move_only_function<void()> callback) const {
  const auto& state = Access::State(*this);
  if (!state) return CancelRegistration();
  return state->Register(std::move(callback));
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  return context_internal::ValueChild(parent, nullptr, std::move(key), std::move(value));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  const auto& parent_state = Access::State(parent);
  auto state = std::make_shared<CancelState>(
      parent_state ? parent_state->deadline() : std::nullopt, /*timed=*/false);
  state->AttachTo(parent_state);
  CancelFunc cancel = Access::MakeCancel(state);
  return {Access::Make(Access::Values(parent), std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point deadline) {
  std::optional<std::chrono::steady_clock::time_point> parent_deadline = parent.Deadline();
  // The parent ends first anyway: a plain child inherits its deadline and its end.
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  const auto& parent_state = Access::State(parent);
  auto state = std::make_shared<CancelState>(deadline, /*timed=*/true);
  state->AttachTo(parent_state);
  if (deadline <= std::chrono::steady_clock::now()) {
    state->Cancel(ErrDeadlineExceeded(), /*from_parent=*/false);
  } else {
    context_internal::DeadlineTimer::Get().Add(state.get());
  }
  CancelFunc cancel = Access::MakeCancel(state);
  return {Access::Make(Access::Values(parent), std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  return Access::Make(Access::Values(parent), nullptr);
}

}  // namespace ov
