#pragma once
// The backend's hold on its running sync loop: wakes it when new work is queued, and stops it
// when the backend state goes away.
#include <memory>

#include <quoralin/sync/sync_loop.hpp>

namespace quoralin::backend {

class SyncHandle {
public:
    SyncHandle() = default;
    SyncHandle(const SyncHandle&) = delete;
    SyncHandle& operator=(const SyncHandle&) = delete;
    ~SyncHandle() { stop(); }

    // The control of a newly started loop; the previous loop, if any, has ended or is ending.
    void adopt(std::shared_ptr<client_core::SyncControl> control) { control_ = std::move(control); }
    void wake() const {
        if (control_) control_->wake();
    }
    void stop() {
        if (!control_) return;
        control_->request_stop();
        control_->wake();
        control_.reset();
    }

private:
    std::shared_ptr<client_core::SyncControl> control_;
};

}  // namespace quoralin::backend
