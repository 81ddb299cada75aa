#pragma once
// The queue by which any thread hands a closure to the GUI thread to run against ChatBackend.
// A closure posted after the object is gone, or still waiting when it goes, is destroyed
// without running.
#include <memory>
#include <shared_mutex>
#include <type_traits>
#include <utility>

class ChatBackend;

namespace quoralin::backend {

enum class GuiQueuePostResult : int {
    Posted = 0,           // handed to Qt; runs on the GUI thread or is destroyed with the object
    ObjectDestroyed = 1,  // the object was gone; the closure was destroyed on the posting thread
    PostFailed = 2,       // Qt refused the queued call; the closure was destroyed on the posting thread
};

// One per ChatBackend, shared by the object, every handle and every waiting queued call.
struct GuiQueueGuard {
    explicit GuiQueueGuard(ChatBackend* live) : object(live) {}

    std::shared_mutex lock;  // shared: posting and running closures; exclusive: the destructor only
    ChatBackend* object;     // guarded by `lock`; cleared once, never set again
};

// A move-only, run-once callable taking the backend on the GUI thread. It owns what it captured.
class GuiQueuedClosure {
public:
    GuiQueuedClosure() = default;
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, GuiQueuedClosure>>>
    GuiQueuedClosure(F&& f)  // NOLINT(google-explicit-constructor): closures convert implicitly
        : box_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
    GuiQueuedClosure(GuiQueuedClosure&&) noexcept = default;
    GuiQueuedClosure& operator=(GuiQueuedClosure&&) noexcept = default;

    explicit operator bool() const { return box_ != nullptr; }

    // Runs once; the captured values are released when the run returns.
    void run(ChatBackend& backend) && {
        auto box = std::move(box_);
        if (box) box->run(backend);
    }
    // Releases the captured values on the calling thread without running.
    void destroy() { box_.reset(); }

private:
    struct Box {
        virtual ~Box() = default;
        virtual void run(ChatBackend& backend) = 0;
    };
    template <typename F>
    struct Impl final : Box {
        explicit Impl(F&& fn) : f(std::move(fn)) {}
        explicit Impl(const F& fn) : f(fn) {}
        void run(ChatBackend& backend) override { f(backend); }
        F f;
    };
    std::unique_ptr<Box> box_;
};

// The handle a worker keeps; movable to any thread.
class GuiQueue {
public:
    GuiQueue() = default;
    explicit GuiQueue(std::shared_ptr<GuiQueueGuard> guard) : guard_(std::move(guard)) {}

    GuiQueue clone() const { return GuiQueue(guard_); }
    void drop() { guard_.reset(); }

    // Callable from any thread, the GUI thread included.
    GuiQueuePostResult post(GuiQueuedClosure closure) const { return enqueue(guard_, std::move(closure)); }

    // The entry behind every post; destroys the closure itself when the post did not take it.
    static GuiQueuePostResult enqueue(const std::shared_ptr<GuiQueueGuard>& guard, GuiQueuedClosure closure);

    // One queued call as Qt holds it: Qt runs it on the GUI thread, or destroys it unrun.
    class QueuedCall {
    public:
        QueuedCall(std::shared_ptr<GuiQueueGuard> guard, GuiQueuedClosure closure)
            : guard_(std::move(guard)), closure_(std::move(closure)) {}
        QueuedCall(QueuedCall&& other) noexcept;
        QueuedCall& operator=(QueuedCall&&) = delete;
        ~QueuedCall();

        void operator()() { run_posted_call(*this); }
        bool holds_closure() const { return static_cast<bool>(closure_); }

    private:
        friend class GuiQueue;
        std::shared_ptr<GuiQueueGuard> guard_;
        GuiQueuedClosure closure_;
    };

    // What Qt invokes on the GUI thread: runs the closure under the shared lock, or warns and
    // leaves it to be destroyed with the call when the object is already gone.
    static void run_posted_call(QueuedCall& call);

private:
    std::shared_ptr<GuiQueueGuard> guard_;
};

// Mix-in of ChatBackend: holds the object's guard and clears it on destruction, waiting for
// every post and running closure, before the backend state is dropped.
class GuiQueueOwner {
public:
    explicit GuiQueueOwner(ChatBackend* self) : guard_(std::make_shared<GuiQueueGuard>(self)) {}
    GuiQueueOwner(const GuiQueueOwner&) = delete;
    GuiQueueOwner& operator=(const GuiQueueOwner&) = delete;
    virtual ~GuiQueueOwner();

protected:
    GuiQueue make_queue() const { return GuiQueue(guard_); }

private:
    std::shared_ptr<GuiQueueGuard> guard_;
};

}  // namespace quoralin::backend
