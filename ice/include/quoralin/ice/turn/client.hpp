#pragma once
// What the agent needs of a TURN client: a relay candidate keeps its client so that closing the
// candidate closes the allocation.
#include <quoralin/ice/agent/error.hpp>
#include <quoralin/ice/rt/task.hpp>

namespace quoralin::ice::turn {

class Client {
public:
    virtual ~Client() = default;
    virtual rt::Task<agent::Result<void>> close() = 0;
};

}  // namespace quoralin::ice::turn
