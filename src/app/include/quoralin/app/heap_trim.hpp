#pragma once
#include <QQuickWindow>

#include <chrono>
#include <functional>

namespace quoralin::app {

// Paging a long chat in, a reload or a closed view frees much of what it took, but the C library
// keeps freed pages resident until asked to hand them back. Once `window` has drawn nothing for
// `rest`, `release` runs once (by default the heap is trimmed); the next frame starts the wait
// again. The watch ends with the window.
void release_heap_at_rest(QQuickWindow& window, std::chrono::milliseconds rest,
                          std::function<void()> release = {});

// Hands the heap's free pages back to the system; nothing where the C library cannot.
void trim_heap();

}  // namespace quoralin::app
