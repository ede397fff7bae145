// What the sweeps share.  A sweep is a table of hundreds of cases, run
// whole by a test in a suite whose name ends in Accuracy (RoomAccuracy):
// those carry the ctest label accuracy, which CI runs once, in the
// optimised build, and the sanitizer passes leave out.  The same table's
// slice, a few rows of each family, runs through the same check in a test
// of the plain suite (Room), so that the sanitizers still see every path
// the sweep reaches.
//
// As it ends, a sweep prints the worst error each family of its cases met
// in each quantity, against the tolerance it holds that quantity to, one
// line each, passed or not; scripts/accuracy gathers them into one table
// for whoever changes an estimator:
//
//   [ WORST    ] Suite.Test | family | quantity | worst | tolerance | unit | case
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace toneladder::degrade {

// The rows of `table` that `keep` takes, in the table's order.
template <class Case, class Keep>
std::vector<Case> slice_of(const std::vector<Case>& table, Keep keep)
{
    std::vector<Case> rows;
    for (const Case& c : table) {
        if (keep(c))
            rows.push_back(c);
    }
    return rows;
}

// The worst error of each family and quantity over a sweep's cases,
// printed when the sweep ends.
class WorstErrors {
public:
    WorstErrors() = default;
    WorstErrors(const WorstErrors&) = delete;
    WorstErrors& operator=(const WorstErrors&) = delete;

    ~WorstErrors()
    {
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        const std::string name =
            test ? std::string(test->test_suite_name()) + "." + test->name() : "";
        for (const Worst& w : worst_) {
            std::printf("[ WORST    ] %s | %s | %s | %.3g | %.3g | %s | %s\n", name.c_str(),
                        w.family.c_str(), w.quantity.c_str(), w.error, w.tolerance, w.unit.c_str(),
                        w.what.c_str());
        }
        std::fflush(stdout);
    }

    // The case the next errors are met in, and the family it belongs to.
    void in(std::string family, std::string what)
    {
        family_ = std::move(family);
        what_ = std::move(what);
    }

    // Whether `actual` lies within `tolerance` of `truth`, as EXPECT_NEAR
    // has it; the error counts towards its family's worst either way, a
    // figure that is not a number as the worst there is.
    testing::AssertionResult near(const std::string& quantity, const std::string& unit,
                                  double actual, double truth, double tolerance)
    {
        const double found = std::fabs(actual - truth);
        const double error = std::isnan(found) ? std::numeric_limits<double>::infinity() : found;
        Worst& w = worst(quantity, unit, tolerance);
        if (error / tolerance > w.error / w.tolerance) {
            w.error = error;
            w.tolerance = tolerance;
            w.what = what_;
        }
        if (error <= tolerance)
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << quantity << " " << actual << " " << unit << " is " << found << " from the truth "
               << truth << ", beyond the tolerance " << tolerance;
    }

private:
    struct Worst {
        std::string family;
        std::string quantity;
        std::string unit;
        double error = 0;
        double tolerance = 1;
        std::string what;
    };

    Worst& worst(const std::string& quantity, const std::string& unit, double tolerance)
    {
        for (Worst& w : worst_) {
            if (w.family == family_ && w.quantity == quantity)
                return w;
        }
        return worst_.emplace_back(Worst{family_, quantity, unit, 0, tolerance, what_});
    }

    std::string family_;
    std::string what_;
    // In the order the sweep first met them.
    std::vector<Worst> worst_;
};

}  // namespace toneladder::degrade
