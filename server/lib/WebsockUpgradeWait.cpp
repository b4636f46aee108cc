// The wait of accepted connections for their upgrade: taken over from the
// library, and its closes made a share at a time.
#include "WebsockServerWorker.h"

#include "Log.h"
#include "WebsockServerDetail.h"

#include <algorithm>
#include <type_traits>

namespace rrm {

using namespace websock_detail;

void WebsockServerWorker::connection_upgraded(lws* wsi)
{
    upgrade_deadlines.remove(wsi);
}

void WebsockServerWorker::take_over_upgrade_waits()
{
    for (lws* wsi : fresh_connections) {
        // Its wait is ours from now on: the library's list of timers stays
        // short, so arming one costs little however many connections wait.
        if (upgrade_deadlines.waiting(wsi))
            lws_set_timeout(wsi, NO_PENDING_TIMEOUT, 0);
    }
    fresh_connections.clear();
}

void WebsockServerWorker::arm_upgrade_timer(int64_t delay_us)
{
    lws_context* ctx = context.load();
    if (!ctx)
        return;
    const int64_t due_us = monotonic_ms() * 1000 + delay_us;
    // Armed for sooner already: that pass arms it again.
    if (upgrade_timer.armed && upgrade_timer.due_us <= due_us)
        return;
    if (upgrade_timer.armed)
        lws_sul_cancel(&upgrade_timer.sul);
    upgrade_timer.server = this;
    upgrade_timer.tsi = t_service_tsi < 0 ? 0 : t_service_tsi;
    upgrade_timer.armed = true;
    upgrade_timer.due_us = due_us;
    lws_sul_schedule(ctx, upgrade_timer.tsi, &upgrade_timer.sul,
                     &WebsockServerWorker::upgrade_timer_fired, std::max<int64_t>(delay_us, 0));
}

void WebsockServerWorker::upgrade_timer_fired(lws_sorted_usec_list_t* sul)
{
    static_assert(std::is_standard_layout<UpgradeTimer>::value, "sul must start the timer");
    auto* timer = reinterpret_cast<UpgradeTimer*>(sul);
    timer->armed = false;
    timer->server->close_late_upgrades();
}

void WebsockServerWorker::close_late_upgrades()
{
    take_over_upgrade_waits();
    const int64_t now = monotonic_ms();
    const int64_t began_us = lws_now_usecs();
    for (size_t closed = 0; closed < UPGRADE_CLOSE_SHARE; ++closed) {
        upgrade_due.clear();
        if (upgrade_deadlines.take_due(now, 1, upgrade_due) == 0)
            break;
        lws* wsi = static_cast<lws*>(const_cast<void*>(upgrade_due.front()));
        if (connections.find(wsi) == connections.end())
            continue;
        upgrade_close_count.fetch_add(1);
        // Closed here (the library reports it gone within the call), so
        // that the share is measured by what the closes cost.
        lws_set_timeout(wsi, PENDING_TIMEOUT_HOLDING_AH, LWS_TO_KILL_SYNC);
        if (lws_now_usecs() - began_us >= UPGRADE_CLOSE_BUDGET_US)
            break;
    }
    const int64_t next = upgrade_deadlines.next_due_ms();
    if (next < 0)
        return;
    // More are due: the established sessions are served before the next
    // share.
    arm_upgrade_timer(next <= now ? UPGRADE_CLOSE_GAP_US : (next - now) * 1000);
}

}  // namespace rrm
