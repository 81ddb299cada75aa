#include "quoralin/backend/gui_queue.hpp"

#include <QMetaObject>
#include <QtGlobal>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "bridge/bridge_guard.hpp"
#include "quoralin/backend/chat_backend.hpp"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace quoralin::backend {
namespace {

// Qt's event queue is not instrumented, so ThreadSanitizer cannot see that posting a call
// happens before the GUI thread handles it; these mark that hand-off explicitly.
void publish(const void* call) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(call));
#else
    (void)call;
#endif
}

void receive(const void* call) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(call));
#else
    (void)call;
#endif
}

// Guards this thread holds shared. A closure running under the lock may post again (or spin a
// nested event loop that runs another queued call); taking a shared_mutex twice on one thread
// is undefined, so a nested hold reuses the outer one.
thread_local std::vector<const GuiQueueGuard*> held_guards;

bool held_here(const GuiQueueGuard& guard) {
    return std::find(held_guards.begin(), held_guards.end(), &guard) != held_guards.end();
}

class SharedHold {
public:
    explicit SharedHold(GuiQueueGuard& guard) : guard_(guard), owns_(!held_here(guard)) {
        if (owns_) {
            guard_.lock.lock_shared();
            held_guards.push_back(&guard_);
        }
    }
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;
    ~SharedHold() { release(); }

    void release() {
        if (!owns_) return;
        owns_ = false;
        held_guards.erase(std::find(held_guards.begin(), held_guards.end(), &guard_));
        guard_.lock.unlock_shared();
    }

private:
    GuiQueueGuard& guard_;
    bool owns_;
};

}  // namespace

GuiQueuePostResult GuiQueue::enqueue(const std::shared_ptr<GuiQueueGuard>& guard, GuiQueuedClosure closure) {
    if (!guard) {
        closure.destroy();
        return GuiQueuePostResult::ObjectDestroyed;
    }
    SharedHold hold(*guard);
    ChatBackend* object = guard->object;
    if (object == nullptr) {
        hold.release();
        closure.destroy();
        return GuiQueuePostResult::ObjectDestroyed;
    }
    // Qt owns the call from here whatever it answers; a refused call is destroyed inside, with
    // its closure, on this thread.
    const bool accepted = QMetaObject::invokeMethod(
        static_cast<QObject*>(object), QueuedCall(guard, std::move(closure)), Qt::QueuedConnection);
    return accepted ? GuiQueuePostResult::Posted : GuiQueuePostResult::PostFailed;
}

void GuiQueue::run_posted_call(QueuedCall& call) {
    receive(&call);
    bridge_call("GuiQueue::run_posted_call", [&] {
        if (!call.guard_) return;
        SharedHold hold(*call.guard_);
        ChatBackend* object = call.guard_->object;
        if (object == nullptr) {
            qWarning("Could not call the function pointer as object has been destroyed");
            return;
        }
        std::move(call.closure_).run(*object);
    });
}

// Qt moves the call into the event it posts; this is its last step on the posting thread.
GuiQueue::QueuedCall::QueuedCall(QueuedCall&& other) noexcept
    : guard_(std::move(other.guard_)), closure_(std::move(other.closure_)) {
    publish(this);
}

GuiQueue::QueuedCall::~QueuedCall() {
    receive(this);
    bridge_call("GuiQueue::run_posted_call", [&] { closure_.destroy(); });
}

GuiQueueOwner::~GuiQueueOwner() {
    bridge_call("GuiQueueOwner::~GuiQueueOwner", [&] {
        if (held_here(*guard_)) {
            // Waiting for the exclusive lock here would wait for ourselves.
            throw std::logic_error("ChatBackend destroyed inside one of its queued closures");
        }
        std::unique_lock exclusive(guard_->lock);
        guard_->object = nullptr;
    });
    guard_.reset();
}

}  // namespace quoralin::backend
