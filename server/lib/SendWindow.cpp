/*
 * Counts held bytes in an atomic and hands out each hold as a shared_ptr whose deleter returns
 * them. Both take paths go through hold. take_for first registers the holder under the mutex, so
 * that holder gets null until release erases it.
 */
#include "SendWindow.h"

#include <utility>

namespace rrm {

std::shared_ptr<const void> SendWindow::take(std::size_t bytes)
{
    return hold(bytes, 0, false);
}

std::shared_ptr<const void> SendWindow::take_for(std::size_t bytes, uint64_t holder)
{
    {
        std::lock_guard<std::mutex> guard(waker_mutex_);
        if (!holders_.insert(holder).second)
            return nullptr;
    }
    return hold(bytes, holder, true);
}

std::shared_ptr<const void> SendWindow::hold(std::size_t bytes, uint64_t holder, bool for_holder)
{
    held_.fetch_add(bytes);
    // Needs the window owned by a shared_ptr; the captured self keeps it alive until the last hold
    // is released.
    std::shared_ptr<SendWindow> self = shared_from_this();
    // The hold points at the window only to be non-null; its deleter gives
    // the bytes back.
    return std::shared_ptr<const void>(
        this, [self, bytes, holder, for_holder](const void*) { self->release(bytes, holder, for_holder); });
}

bool SendWindow::holds(uint64_t holder) const
{
    std::lock_guard<std::mutex> guard(waker_mutex_);
    return holders_.count(holder) != 0;
}

bool SendWindow::has_room() const
{
    const std::size_t held = held_.load();
    return held == 0 || held < capacity_;
}

std::size_t SendWindow::held_bytes() const
{
    return held_.load();
}

void SendWindow::set_waker(std::function<void()> waker)
{
    std::lock_guard<std::mutex> guard(waker_mutex_);
    waker_ = std::move(waker);
}

void SendWindow::release(std::size_t bytes, uint64_t holder, bool for_holder)
{
    // Subtracted before the waker runs, so a woken sender's has_room sees the freed bytes.
    held_.fetch_sub(bytes);
    std::lock_guard<std::mutex> guard(waker_mutex_);
    if (for_holder)
        holders_.erase(holder);
    if (waker_)
        waker_();
}

}  // namespace rrm
