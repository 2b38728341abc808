#pragma once
// The ranking objective of ostrel._core (ranking_binding.cpp): a ranking
// loss held by a Python object, which _core.fit boosts in C++.

#include <memory>

#include <pybind11/pybind11.h>

#include "ostrel/custom_loss.h"
#include "ostrel/ranking_loss.h"

namespace ostrel_bindings {

struct RankingObjective {
    std::shared_ptr<const ostrel::RankingLoss> loss;
};

// The engine objective of a RankingObjective; null for any other object.
std::shared_ptr<const ostrel::Objective> ranking_objective_of(const pybind11::object& objective);

}  // namespace ostrel_bindings
