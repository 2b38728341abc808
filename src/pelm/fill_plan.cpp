#include "pelm/fill_plan.h"

#include <algorithm>
#include <cstdint>

#include "pelm/parallel.h"

namespace pelm {

FillPlan plan_fill_tasks(const std::vector<std::size_t>& node_rows, std::size_t features, std::size_t threads) {
    FillPlan plan;
    std::size_t cells = 0;
    for (const std::size_t rows : node_rows) cells += rows * features;
    const std::size_t tasks = std::max<std::size_t>(threads, 1);
    plan.task_begin.push_back(0);
    std::size_t done = 0;  // cells laid out so far
    std::size_t task = 0;
    for (std::size_t j = 0; j < node_rows.size(); ++j) {
        const std::size_t rows = node_rows[j];
        std::size_t k0 = 0;
        while (k0 < features) {
            // This task ends at cell (task + 1) * cells / tasks: take the
            // node's features up to the nearest feature boundary to it.
            std::size_t k1 = features;
            if (task + 1 < tasks && rows > 0) {
                const std::size_t end = (task + 1) * cells / tasks;
                const std::size_t room = end > done ? end - done : 0;
                k1 = std::min(features, k0 + (room + rows / 2) / rows);
            }
            if (k1 > k0) {
                plan.pieces.push_back(FillTask{j, k0, k1});
                done += rows * (k1 - k0);
            }
            if (k1 < features || (task + 1 < tasks && done >= (task + 1) * cells / tasks)) {
                plan.task_begin.push_back(plan.pieces.size());
                ++task;
            }
            k0 = k1;
        }
    }
    if (plan.task_begin.back() != plan.pieces.size()) plan.task_begin.push_back(plan.pieces.size());
    return plan;
}

void run_fill_plan(const std::vector<std::size_t>& rows, std::size_t features, std::size_t threads,
                   const std::function<void(const FillTask&)>& fill) {
    // With two row sets or more a thread, two tasks a thread: equal cells do
    // not cost equal time (rows far apart in memory cost more), and a thread
    // that ends early takes a task more. The sums never depend on the tasks.
    const std::size_t tasks = threads > 1 && rows.size() >= 2 * threads ? 2 * threads : threads;
    const FillPlan plan = plan_fill_tasks(rows, features, tasks);
    parallel_for(
        static_cast<std::int64_t>(plan.task_begin.size() - 1),
        [&](std::int64_t i) {
            const std::size_t task = static_cast<std::size_t>(i);
            for (std::size_t p = plan.task_begin[task]; p < plan.task_begin[task + 1]; ++p) fill(plan.pieces[p]);
        },
        static_cast<int>(threads));
}

}  // namespace pelm
