/*
 * Checks per-row score offsets, finds the constant start that fits best with them in place, and
 * adds them to a fit's scores. check_row_offsets should run before the other two functions, which
 * index the offsets by output and row on the strength of its size checks.
 */
#include "ostrel/row_offsets.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace ostrel {

namespace {

// The output count is tested first, then each column's length before its entries are read, so the
// loop never runs past a short column. NaN and infinities are both refused.
void check_set(const Columns& set, Eigen::Index K, Eigen::Index rows, const char* name) {
    if (static_cast<Eigen::Index>(set.size()) != K) {
        throw std::invalid_argument(std::string(name) + " has " + std::to_string(set.size()) +
                                    " outputs, the estimator " + std::to_string(K));
    }
    for (std::size_t k = 0; k < set.size(); ++k) {
        if (set[k].size() != rows) {
            throw std::invalid_argument(std::string(name) + " has " + std::to_string(set[k].size()) +
                                        " rows, the rows it offsets " + std::to_string(rows));
        }
        for (Eigen::Index i = 0; i < rows; ++i) {
            if (!std::isfinite(set[k][i])) {
                throw std::invalid_argument(std::string(name) + " must be finite, got " + std::to_string(set[k][i]) +
                                            " at row " + std::to_string(i));
            }
        }
    }
}

double weighted_sum(const Eigen::VectorXd& v, const Eigen::VectorXd* w) { return w ? w->dot(v) : v.sum(); }

}  // namespace

void check_row_offsets(const RowOffsets& offsets, Eigen::Index K, Eigen::Index rows, Eigen::Index held_rows,
                       Eigen::Index observed_rows) {
    check_set(offsets.train, K, rows, "init_score");
    if (!offsets.held.empty()) {
        // A negative held_rows means there is no held-out set; 0 passes here and then demands
        // empty columns.
        if (held_rows < 0) throw std::invalid_argument("init_score_val offsets held-out rows, and the fit has none");
        check_set(offsets.held, K, held_rows, "init_score_val");
    }
    if (!offsets.observed.empty()) check_set(offsets.observed, K, observed_rows, "train_init_score");
}

Eigen::VectorXd offset_initial_scores(BoostingLoss& loss, const Columns& T, const Eigen::VectorXd* w,
                                      const Columns& offsets) {
    const std::size_t K = T.size();
    // Only the residual matters here, so offsets move to the target side: targets 3 and 5 with
    // offsets 1 and 1 start like targets 2 and 4 without any.
    if (!loss.has_hessians()) {
        Columns shifted(K);
        for (std::size_t k = 0; k < K; ++k) shifted[k] = T[k] - offsets[k];
        return loss.initial_scores(shifted, w, nullptr, nullptr);
    }
    Eigen::VectorXd c = loss.initial_scores(T, w, nullptr, nullptr);
    Columns F(K), G, H;
    const double scale = loss.newton_scale();
    for (int step = 0; step < 100; ++step) {
        // Scores are rebuilt from c at each step, and all outputs' gradients are taken before any
        // constant moves.
        for (std::size_t k = 0; k < K; ++k) F[k] = offsets[k].array() + c[static_cast<Eigen::Index>(k)];
        loss.round_gradients(T, F, G, &H);
        bool settled = true;
        for (std::size_t k = 0; k < K; ++k) {
            const double h = weighted_sum(H[k], w);
            // A zero h gives infinity or NaN here, which the next test discards. A skipped output
            // doesn't clear `settled`, so it can't keep the loop running.
            const double delta = scale * weighted_sum(G[k], w) / h;
            // A flat or undefined step leaves the constant where it is.
            if (!(h > 0.0) || !std::isfinite(delta)) continue;
            double& ck = c[static_cast<Eigen::Index>(k)];
            ck += delta;
            // The tolerance is relative above 1 and absolute below: 5e-11 at c = 50, 1e-12 at c =
            // 0.1.
            if (std::abs(delta) > 1e-12 * std::max(1.0, std::abs(ck))) settled = false;
        }
        if (settled) break;
    }
    return c;
}

void add_offsets(Columns& F, const Columns* offsets) {
    if (offsets == nullptr || offsets->empty()) return;
    for (std::size_t k = 0; k < F.size(); ++k) F[k] += (*offsets)[k];
}

}  // namespace ostrel
